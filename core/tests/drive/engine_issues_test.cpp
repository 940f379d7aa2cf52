// test-label: net
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drive/engine.hpp"
#include "drive/engine/issues.hpp"
#include "queue.hpp"
#include "support/engine_config.hpp"
#include "support/files.hpp"
#include "support/session_world.hpp"

namespace quelt::drive::engine {

// Checks how the engine records, lists and clears what went wrong on a link. A link's issues come
// from two sources, rows of drive_issue and blocked actions in its queue lane, while drive_hold
// keeps what later rounds must remember, such as counted attempts. The tests write some rows
// directly in SQL, call the engine, then read both its answers and the tables. The last ones stop
// a link and set a file aside under a new name. PrintTo shows an Issue in failed comparisons; it
// stands outside the unnamed namespace so that argument-dependent lookup can reach it.
void PrintTo(const Issue& issue, std::ostream* out) {
  *out << "{" << (issue.action_id ? std::to_string(*issue.action_id) : "-") << ", " << issue.link_id << ", \""
       << issue.rel_path << "\", \"" << issue.detail << "\", " << issue.kind.name() << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::Op;

// The clock value is declared before the engine, because make_engine captures it while the members
// are being initialised.
class EngineIssuesTest : public ::testing::Test {
 protected:
  test::World m_world;
  session::Session m_session = m_world.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue m_queue = queue::Queue::open(m_world.dir).value();
  test::TempDir m_disk;
  // Milliseconds. Tests move it by hand, so the times stored with issues are known exactly.
  std::shared_ptr<std::atomic<std::int64_t>> m_now = std::make_shared<std::atomic<std::int64_t>>(1'000);
  std::shared_ptr<Engine> m_engine = make_engine();
  link::Link m_link = add_link("Compta");

  std::shared_ptr<Engine> make_engine() {
    EngineConfig config = test::engine_config();
    // The lambda holds its own shared pointer to the atomic, so a later store to m_now is seen by
    // the engine and the value outlives the fixture if need be.
    config.clock = [now = m_now] { return queue::from_millis(now->load()); };
    auto engine = Engine::create(m_session, m_queue, std::move(config));
    if (!engine) throw std::runtime_error(engine.error().debug());
    return *engine;
  }
  // Each call makes a separate folder and link, so a test can check that one link's issues stay
  // out of another's.
  link::Link add_link(const std::string& name) {
    fs::create_directories(m_disk / name);
    auto guard = m_engine->state();
    return link::Link::create(*guard, link::NewLink{"org1", "space1", m_disk / name, link::Zadedo{"f1"}},
                              "/" + name)
        .value();
  }
  template <class... A>
  void run(const std::string& sql, const A&... args) {
    // The guard lasts for this one statement. A failed ASSERT leaves this helper, not the test
    // that called it.
    auto guard = m_engine->state();
    ASSERT_TRUE(guard->execute(sql, args...));
  }
  // The optional separates a NULL column from a stored text; a query that fails throws through
  // value().
  std::optional<std::string> text(const std::string& sql, const std::string& id) {
    auto guard = m_engine->state();
    return guard->query_one<std::optional<std::string>>(sql, id).value();
  }
  std::int64_t count(const std::string& sql, const std::string& id) {
    auto guard = m_engine->state();
    return guard->query_one<std::int64_t>(sql, id).value();
  }
  // A queued action of `lane`, with its stored operation when `op` is given, settled as blocked.
  queue::ActionId blocked(const queue::Lane& lane, const std::optional<Op>& op,
                          std::optional<std::uint16_t> status, std::optional<std::string_view> code) {
    queue::Action action = queue::Action::make(queue::Method::post(), "/drive/op", queue::Payload::none());
    // Copied before the action is moved into the queue: the stored operation is tied to its action
    // by this key.
    const std::string key = action.key;
    const std::string link_id = lane.id();
    // The callback receives the connection of the enqueue, so the action and its operation are
    // written together. Without an operation it stores nothing, which gives an action with no
    // known path.
    auto id = m_queue.enqueue_with(lane, std::move(action), [&](sqlite::Connection& tx) -> Result<void> {
      if (!op) return {};
      const KeyedOp ops[] = {{key, *op}};
      return store_ops(tx, link_id, ops);
    });
    // EXPECT and not ASSERT, since this method returns a value; if the enqueue failed, the
    // dereference below would have nothing to read.
    EXPECT_TRUE(id) << id.error().debug();
    EXPECT_TRUE(m_queue.settle(*id, queue::ActionState::Blocked, status, code));
    return *id;
  }
  // File id and scan time are fixed, so two entries differ just in path, size and modification
  // time. An empty mtime_ms gives an entry without a time.
  static local::LocalEntry entry(std::string path, std::uint64_t size, std::optional<std::int64_t> mtime_ms) {
    std::optional<local::WallTime> mtime;
    if (mtime_ms) mtime = queue::from_millis(*mtime_ms);
    return local::LocalEntry(local::FileId{1, 2}, queue::from_millis(9'000), mtime, std::move(path), size,
                             false);
  }
  // The remote id follows from the path, which keeps the items of one test distinct.
  static Item item(std::string path) {
    Item item;
    item.rel_path = std::move(path);
    item.remote_id = "id-" + item.rel_path;
    item.version = "v1";
    return item;
  }
};

TEST(IssueKindTest, CodesNamesAndExactParsing) {
  // The position in this list is the expected numeric code, from 0 for ROOT_UNAVAILABLE to 13 for
  // UNSYNCED. A new kind belongs at the end, or the codes after it shift.
  const std::vector<std::string_view> names = {
      "ROOT_UNAVAILABLE", "NAME_REFUSED", "TOO_LARGE",    "NOT_SENT",  "DELETE_RESTORED",
      "MASS_DELETION",    "LOCKED",       "OTHER_DEVICE", "NO_ACCESS", "CONFLICT_KEPT",
      "REFUSED",          "ACCESS_LOST",  "ROOT_MOVED",   "UNSYNCED"};
  for (std::size_t code = 0; code < names.size(); ++code) {
    auto kind = IssueKind::parse(names[code]);
    ASSERT_TRUE(kind) << names[code];
    EXPECT_EQ(kind->code(), code);
    EXPECT_EQ(kind->name(), names[code]);
  }
  EXPECT_EQ(IssueKind::parse("UNSYNCED")->code(), 13);
  EXPECT_EQ(*IssueKind::parse("UNSYNCED"), IssueKind::Unsynced);
  // Parsing is exact: case, surrounding spaces and a shortened name all make it fail.
  for (std::string_view other : {"unsynced", "UNSYNCED ", " UNSYNCED", "", "UNSYNCE", "Unsynced"}) {
    EXPECT_FALSE(IssueKind::parse(other)) << "'" << other << "'";
  }
  // Length 9 includes the NUL after the eight letters, so the comparison must use the full length
  // and not stop at the NUL.
  EXPECT_FALSE(IssueKind::parse(std::string_view("UNSYNCED\0", 9)));
}

TEST(IssueKindTest, RefusedDetailsFirstMatchWins) {
  struct Case {
    std::optional<std::string> code;
    std::optional<std::uint16_t> status;
    std::string detail;
  };
  const std::string nas = "non envoyé : le NAS n'a pas pu assembler le fichier (3 essais), à réessayer";
  // A known code decides before the status: UPLOAD_FAILED with 423 gives the NAS text, not the
  // text for a folder being moved. An unknown code such as STEP_UP falls through to the status,
  // and a status without its own text is shown as a number. Codes are case-sensitive, so
  // "upload_failed" with 400 ends in the general text.
  const Case cases[] = {
      {"UPLOAD_FAILED", 500, nas},
      {"UPLOAD_FAILED", std::nullopt, nas},
      {"UPLOAD_FAILED", 423, nas},
      {"FILE_TOO_LARGE", 403, "refusé : fichier trop volumineux"},
      {std::nullopt, std::nullopt, "refusé"},
      {"SOMETHING", std::nullopt, "refusé"},
      {std::nullopt, 403, "refusé : vous n'avez plus ce droit sur ce Drive"},
      {"STEP_UP", 403, "refusé : vous n'avez plus ce droit sur ce Drive"},
      {std::nullopt, 404, "refusé : introuvable dans le Drive"},
      {std::nullopt, 409, "refusé : un élément du même nom existe déjà"},
      {std::nullopt, 413, "refusé : fichier trop volumineux"},
      {std::nullopt, 423, "en attente : ce dossier est en cours de déplacement sur Quelt, à réessayer"},
      {std::nullopt, 500, "refusé par Quelt (HTTP 500)"},
      {"upload_failed", 400, "refusé par Quelt (HTTP 400)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused_detail(c.code, c.status), c.detail)
        << c.code.value_or("-") << " " << c.status.value_or(0);
  }
}

TEST_F(EngineIssuesTest, ARepeatKeepsTheFirstTimeAndTiesGoByPath) {
  const std::string id = m_link.id;
  ASSERT_TRUE(m_engine->issue(id, "b.txt", IssueKind::Locked, "premier"));
  *m_now = 2'000;
  // Stored before "a.txt" at the same time of 2000, yet listed after it: equal times are ordered
  // by path and not by insertion.
  ASSERT_TRUE(m_engine->issue(id, "z.txt", IssueKind::Unsynced, "z"));
  ASSERT_TRUE(m_engine->issue(id, "a.txt", IssueKind::Unsynced, "a"));
  *m_now = 3'000;
  // Same link, path and kind as the first issue, so its row is updated: the text becomes "second"
  // while the time stays 1000.
  ASSERT_TRUE(m_engine->issue(id, "b.txt", IssueKind::Locked, "second"));
  // Another kind on the same path is a row of its own, with its own time of 3000.
  ASSERT_TRUE(m_engine->issue(id, "b.txt", IssueKind::Unsynced, "autre sorte"));
  // A kind this version does not know, and another link's issue.
  run("INSERT INTO drive_issue (link_id, rel_path, kind, detail, at) VALUES (?1, 'c', 'FUTURE_KIND', 'x', 1)",
      id);
  run("INSERT INTO drive_issue (link_id, rel_path, kind, detail, at) VALUES ('link_other', 'c', 'LOCKED', "
      "'x', 1)");

  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_issue WHERE link_id = ?1 AND rel_path = 'b.txt'", id), 2);
  EXPECT_EQ(
      count("SELECT at FROM drive_issue WHERE link_id = ?1 AND rel_path = 'b.txt' AND kind = 'LOCKED'", id),
      1'000);
  // The order is time, then path: 1000 for the locked b.txt, 2000 for a.txt and z.txt, 3000 for
  // the second issue of b.txt. The unknown kind has time 1 and would come first, but it is left
  // out without an error.
  const std::vector<Issue> expected = {
      {std::nullopt, id, "b.txt", "second", IssueKind::Locked},
      {std::nullopt, id, "a.txt", "a", IssueKind::Unsynced},
      {std::nullopt, id, "z.txt", "z", IssueKind::Unsynced},
      {std::nullopt, id, "b.txt", "autre sorte", IssueKind::Unsynced},
  };
  EXPECT_EQ(m_engine->issues(id).value(), expected);

  EXPECT_TRUE(m_engine->has_issue(id, "b.txt", IssueKind::Locked).value());
  EXPECT_FALSE(m_engine->has_issue(id, "b.txt", IssueKind::TooLarge).value());
  ASSERT_TRUE(m_engine->clear_issue(id, "b.txt", IssueKind::Locked));
  ASSERT_TRUE(m_engine->clear_issue(id, "b.txt", IssueKind::Locked));  // gone already: not an error
  EXPECT_FALSE(m_engine->has_issue(id, "b.txt", IssueKind::Locked).value());
  EXPECT_TRUE(m_engine->has_issue(id, "b.txt", IssueKind::Unsynced).value());
}

TEST_F(EngineIssuesTest, BlockedActionsOfTheLinksLaneFollowAsRefused) {
  const std::string id = m_link.id;
  const link::Link other = add_link("Autre");
  const queue::Lane lane = queue::Lane::drive(id);
  // An empty path stands for the link as a whole.
  ASSERT_TRUE(m_engine->issue(id, "", IssueKind::NoAccess, "stocké"));

  Op::Upload send;
  send.rel_path = "Docs/a.pdf";
  send.spool = "/spool/x";
  Op::Mkdir create;
  create.rel_path = "Docs/Neuf";
  // The ids are kept because each listed issue carries its action's id, by which a caller can act
  // on it in the queue.
  const auto upload = blocked(lane, Op{send}, 500, "UPLOAD_FAILED");
  const auto mkdir = blocked(lane, Op{create}, 423, std::nullopt);
  // A move has two paths; the issue is expected under the first one, where the file came from.
  const auto move = blocked(lane, Op{Op::Move{"Ancien/b.txt", "Nouveau/b.txt"}}, 500, std::nullopt);
  // With no operation stored, the path is empty and the text falls back to the plain refusal, but
  // the action is still listed.
  const auto gone = blocked(lane, std::nullopt, std::nullopt, std::nullopt);
  const auto del = blocked(lane, Op{Op::Delete{"c.txt"}}, 403, std::nullopt);
  // Not this link's: another link's lane, a discussion's lane; and a pending action of the link.
  blocked(queue::Lane::drive(other.id), Op{Op::Delete{"x"}}, 403, std::nullopt);
  blocked(queue::Lane::chat("canal"), std::nullopt, 500, std::nullopt);
  // Never settled, so it is still pending: just blocked actions become issues.
  ASSERT_TRUE(m_queue.enqueue_with(lane, queue::Action::make(queue::Method::post(), "/p", {}), {}));

  // Stored issues come first, then the blocked actions in the order they were queued.
  const std::vector<Issue> expected = {
      {std::nullopt, id, "", "stocké", IssueKind::NoAccess},
      {upload, id, "Docs/a.pdf",
       "non envoyé : le NAS n'a pas pu assembler le fichier (3 essais), à réessayer", IssueKind::Refused},
      {mkdir, id, "Docs/Neuf", "en attente : ce dossier est en cours de déplacement sur Quelt, à réessayer",
       IssueKind::Refused},
      {move, id, "Ancien/b.txt", "refusé par Quelt (HTTP 500)", IssueKind::Refused},
      {gone, id, "", "refusé", IssueKind::Refused},
      {del, id, "c.txt", "refusé : vous n'avez plus ce droit sur ce Drive", IssueKind::Refused},
  };
  EXPECT_EQ(m_engine->issues(id).value(), expected);
  // The other link sees its own blocked deletion and nothing of this one.
  EXPECT_EQ(m_engine->issues(other.id).value().size(), 1u);

  // Settled in the queue, it leaves the list without a drive_issue row.
  ASSERT_TRUE(m_queue.discard(del));
  EXPECT_EQ(m_engine->issues(id).value().size(), expected.size() - 1);
  // The single row is the stored NoAccess issue: refusals are derived from the queue at each call
  // and are not copied into the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_issue WHERE link_id = ?1", id), 1);
}

TEST_F(EngineIssuesTest, MoveHoldsCountAndTheUsersRetryForgetsThem) {
  const std::string id = m_link.id;
  // The first insert sets attempts to 1 and each conflict adds one, so three runs give 3.
  const std::string failed =
      "INSERT INTO drive_hold (link_id, rel_path, code, attempts) VALUES (?1, ?2, 'MOVE_FAILED', 1) ON "
      "CONFLICT "
      "(link_id, rel_path, code) DO UPDATE SET attempts = attempts + 1";
  // A path without a hold counts as zero attempts, not as an error.
  EXPECT_EQ(m_engine->hold_attempts(id, "a", "MOVE_FAILED").value(), 0);
  ASSERT_TRUE(m_engine->retry_held(id));  // nothing held: nothing changes

  for (int i = 0; i < 3; ++i) run(failed, id, std::string("a"));
  run(failed, id, std::string("b"));
  // The code is part of the key, so this hold on "a" is counted apart from its failed moves.
  run("INSERT INTO drive_hold (link_id, rel_path, code, attempts) VALUES (?1, 'a', 'STEP_UP', 1)", id);
  EXPECT_EQ(m_engine->hold_attempts(id, "a", "MOVE_FAILED").value(), 3);
  EXPECT_EQ(m_engine->hold_attempts(id, "b", "MOVE_FAILED").value(), 1);
  EXPECT_EQ(m_engine->hold_attempts(id, "a", "STEP_UP").value(), 1);
  // "c" gets the same issue as the others but has no hold, which shows below that the issue is
  // cleared through the hold.
  for (const char* path : {"a", "b", "c"})
    ASSERT_TRUE(m_engine->issue(id, path, IssueKind::Unsynced, "déplacé"));
  ASSERT_TRUE(m_engine->issue(id, "a", IssueKind::Locked, "ouvert"));

  // Forgets the MOVE_FAILED holds together with the Unsynced issue on each of their paths. The
  // STEP_UP hold and the Locked issue on "a" are of other kinds and stay.
  ASSERT_TRUE(m_engine->retry_held(id));
  EXPECT_EQ(m_engine->hold_attempts(id, "a", "MOVE_FAILED").value(), 0);
  EXPECT_EQ(m_engine->hold_attempts(id, "a", "STEP_UP").value(), 1);
  const std::vector<Issue> left = {
      {std::nullopt, id, "a", "ouvert", IssueKind::Locked},
      {std::nullopt, id, "c", "déplacé", IssueKind::Unsynced},
  };
  EXPECT_EQ(m_engine->issues(id).value(), left);
}

TEST_F(EngineIssuesTest, ATooLargeHoldAppliesWhileTheFileAndRouteStay) {
  const std::string id = m_link.id;
  // The first group of values is what the hold stored, the second what the file and the upload
  // route are now.
  struct Case {
    const char* name;
    std::optional<std::int64_t> size, mtime;
    std::optional<std::string> held_route;
    std::uint64_t entry_size;
    std::optional<std::int64_t> entry_mtime;
    std::optional<std::string_view> route;
    bool applies;
  };
  // A hold applies when size and time are unchanged. The size must be known, while a time absent
  // on both sides counts as equal; 11 bytes against 10, or 5001 ms against 5000, ends it. The
  // route matters just when both are known: MULTIPART against PRESIGNED ends the hold, but an
  // unknown route on either side does not.
  const Case cases[] = {
      {"same file, no stored route", 10, 5'000, std::nullopt, 10, 5'000, "PRESIGNED", true},
      {"same file and route", 10, 5'000, "MULTIPART", 10, 5'000, "MULTIPART", true},
      {"other route", 10, 5'000, "MULTIPART", 10, 5'000, "PRESIGNED", false},
      {"no current route", 10, 5'000, "MULTIPART", 10, 5'000, std::nullopt, true},
      {"size changed", 10, 5'000, std::nullopt, 11, 5'000, std::nullopt, false},
      {"no stored size", std::nullopt, 5'000, std::nullopt, 10, 5'000, std::nullopt, false},
      {"time changed", 10, 5'000, std::nullopt, 10, 5'001, std::nullopt, false},
      {"no time on either side", 10, std::nullopt, std::nullopt, 10, std::nullopt, std::nullopt, true},
      {"a time only in the hold", 10, 5'000, std::nullopt, 10, std::nullopt, std::nullopt, false},
      {"a time only on the file", 10, std::nullopt, std::nullopt, 10, 5'000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An upsert, because the row is still there after a case that applied and gone after one that
    // did not; either way all three columns take the values of the case.
    run("INSERT INTO drive_hold (link_id, rel_path, code, size, mtime_ms, route) VALUES (?1, 'big.iso', "
        "'TOO_LARGE', ?2, ?3, ?4) ON CONFLICT (link_id, rel_path, code) DO UPDATE SET size = excluded.size, "
        "mtime_ms = excluded.mtime_ms, route = excluded.route",
        id, c.size, c.mtime, c.held_route);
    ASSERT_TRUE(m_engine->issue(id, "big.iso", IssueKind::TooLarge, "trop volumineux"));
    ASSERT_TRUE(m_engine->issue(id, "big.iso", IssueKind::Locked, "ouvert"));
    EXPECT_EQ(m_engine->held_too_large(id, "big.iso", entry("big.iso", c.entry_size, c.entry_mtime), c.route)
                  .value(),
              c.applies);
    // Asking has an effect: a hold that no longer applies is deleted, and its TooLarge issue with
    // it. The Locked issue on the same path is not touched.
    EXPECT_EQ(count("SELECT COUNT(*) FROM drive_hold WHERE link_id = ?1", id), c.applies ? 1 : 0);
    EXPECT_EQ(m_engine->has_issue(id, "big.iso", IssueKind::TooLarge).value(), c.applies);
    EXPECT_TRUE(m_engine->has_issue(id, "big.iso", IssueKind::Locked).value());
  }
  // A path without a hold is not held back.
  EXPECT_FALSE(
      m_engine->held_too_large(id, "other.iso", entry("other.iso", 10, 5'000), std::nullopt).value());
}

TEST_F(EngineIssuesTest, StepUpHoldsLastWhileTheItemStaysAndTheFileIsAway) {
  const std::string id = m_link.id;
  // "forgotten.txt" is absent here on purpose: its holds refer to an item that is no longer known.
  const ItemMap items = {item("again.txt"), item("held.txt"), item("asked.txt")};
  LocalEntries local;
  // The one file present on disk, so its refused deletion has lost its object.
  local.emplace("again.txt", entry("again.txt", 1, 1));
  const std::string hold =
      "INSERT INTO drive_hold (link_id, rel_path, code, attempts) VALUES (?1, ?2, ?3, 1)";
  run(hold, id, std::string("again.txt"), std::string("STEP_UP_REFUSED"));
  run(hold, id, std::string("held.txt"), std::string("STEP_UP_REFUSED"));
  run(hold, id, std::string("asked.txt"), std::string("STEP_UP"));
  run(hold, id, std::string("forgotten.txt"), std::string("STEP_UP_REFUSED"));
  run(hold, id, std::string("forgotten.txt"), std::string("STEP_UP"));
  run(hold, id, std::string("held.txt"), std::string("MOVE_FAILED"));
  for (const char* path : {"again.txt", "held.txt", "forgotten.txt"}) {
    ASSERT_TRUE(m_engine->issue(id, path, IssueKind::Unsynced, "supprimé ici"));
  }

  // Taken after the helpers above, each of which takes the guard for itself; from here on the
  // calls use this one.
  auto guard = m_engine->state();
  const Records records = read_records(*guard, id).value();
  // Decides without writing: it works on the records already read and is told through the callback
  // which paths exist locally. The caller then has to drop what it returns.
  const StepUpHolds decided =
      step_up_holds(records, items, [&local](std::string_view path) { return local.contains(path); });
  // "forgotten.txt" appears with two codes but has a single issue, so dropping the second hold
  // must succeed although the issue is already gone.
  for (const auto& [path, code] : decided.dropped) ASSERT_TRUE(drop_hold(*guard, id, path, code));
  // Just the refused deletion keeps its path out; "asked.txt" keeps its STEP_UP hold but is not
  // listed here.
  EXPECT_EQ(decided.kept_out, std::vector<std::string>{"held.txt"});
  const auto holds =
      guard
          ->query_all<std::string, std::string>(
              "SELECT rel_path, code FROM drive_hold WHERE link_id = ?1 ORDER BY rel_path, code", id)
          .value();
  using Hold = std::tuple<std::string, std::string>;
  // The MOVE_FAILED hold stays, as these rules concern the two STEP_UP codes alone.
  EXPECT_EQ(holds,
            (std::vector<Hold>{
                {"asked.txt", "STEP_UP"}, {"held.txt", "MOVE_FAILED"}, {"held.txt", "STEP_UP_REFUSED"}}));
  const auto issues = guard
                          ->query_all<std::string>(
                              "SELECT rel_path FROM drive_issue WHERE link_id = ?1 ORDER BY rel_path", id)
                          .value();
  // Dropping a hold took the Unsynced issue of its path along; the hold that was kept still has
  // its issue.
  EXPECT_EQ(issues, std::vector<std::string>{"held.txt"});
}

TEST_F(EngineIssuesTest, ConfirmingCopiesTheHeldDeletionsAndDropsTheIssue) {
  const std::string id = m_link.id;
  // The held deletions are a JSON list stored as text, written as a raw literal to spare the
  // escapes.
  run("UPDATE drive_link SET deletions_held = ?2 WHERE id = ?1", id, std::string(R"(["L:a","R:b"])"));
  ASSERT_TRUE(
      m_engine->issue(id, "", IssueKind::MassDeletion, "2 suppressions en attente de votre confirmation"));
  ASSERT_TRUE(m_engine->issue(id, "x", IssueKind::Locked, "ouvert"));
  ASSERT_TRUE(m_engine->confirm_deletions(id));
  // Copied character for character: the confirmation covers exactly the deletions that were held.
  EXPECT_EQ(text("SELECT deletions_confirmed FROM drive_link WHERE id = ?1", id), R"(["L:a","R:b"])");
  EXPECT_FALSE(m_engine->has_issue(id, "", IssueKind::MassDeletion).value());
  EXPECT_TRUE(m_engine->has_issue(id, "x", IssueKind::Locked).value());

  // Nothing held: the confirmation is cleared too, and the issue still goes.
  run("UPDATE drive_link SET deletions_held = NULL WHERE id = ?1", id);
  ASSERT_TRUE(m_engine->issue(id, "", IssueKind::MassDeletion, "en attente"));
  ASSERT_TRUE(m_engine->confirm_deletions(id));
  // The earlier confirmation is overwritten with NULL, so an old list cannot approve later
  // deletions.
  EXPECT_EQ(text("SELECT deletions_confirmed FROM drive_link WHERE id = ?1", id), std::nullopt);
  EXPECT_FALSE(m_engine->has_issue(id, "", IssueKind::MassDeletion).value());
}

TEST_F(EngineIssuesTest, StopLinkStoresTheStopAndItsText) {
  struct Case {
    IssueKind kind;
    std::string_view stored;
    std::string_view detail;
  };
  const Case cases[] = {
      {IssueKind::RootMoved, "ROOT_MOVED",
       "le dossier du Drive lié a été déplacé hors de portée : la synchronisation est arrêtée, rien n'a été "
       "supprimé"},
      {IssueKind::AccessLost, "ACCESS_LOST",
       "le dossier du Drive lié a été supprimé ou n'est plus dans vos accès : la synchronisation est "
       "arrêtée, "
       "rien n'a été supprimé ici"},
  };
  for (const Case& c : cases) {
    // A fresh link per case, so the issue list holds just the issue of that stop.
    const link::Link link = add_link(std::string(c.stored));
    SyncReport report;
    report.uploads = 4;
    // The report already carries a stop reason, which must be replaced, while the counts gathered
    // so far, here 4 uploads, are passed on.
    report.stop = "NO_ACCESS";
    auto stopped = m_engine->stop_link(link, c.kind, report);
    ASSERT_TRUE(stopped) << stopped.error().debug();
    EXPECT_EQ(stopped->stop, std::string(c.stored));
    EXPECT_EQ(stopped->uploads, 4u);
    EXPECT_EQ(text("SELECT stopped FROM drive_link WHERE id = ?1", link.id), std::string(c.stored));
    const std::vector<Issue> issues = {{std::nullopt, link.id, "", std::string(c.detail), c.kind}};
    EXPECT_EQ(m_engine->issues(link.id).value(), issues);
  }
  // Pins the defaults: a new report has no stop, zero counts and both flags off. A field added to
  // the report has to be considered here.
  EXPECT_EQ(SyncReport{}, (SyncReport{{}, {}, std::nullopt, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, false, false}));
}

TEST_F(EngineIssuesTest, StopRootLeavesTheStoppedColumnAlone) {
  // Tried with an empty column and with one already set, since either value must survive.
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(), std::optional<std::string>("X")}) {
    run("UPDATE drive_link SET stopped = ?2 WHERE id = ?1", m_link.id, before);
    const root::ScanError failure = root::ScanError::Lost{};
    auto stopped = m_engine->stop_root(m_link, failure, SyncReport{});
    ASSERT_TRUE(stopped) << stopped.error().debug();
    // The stop shows in the report and as an issue but is not written to the link, unlike with
    // stop_link. The second pass also finds one issue and not two, because the repeat updates the
    // same row.
    EXPECT_EQ(stopped->stop, "ROOT_UNAVAILABLE");
    EXPECT_EQ(text("SELECT stopped FROM drive_link WHERE id = ?1", m_link.id), before);
    const std::vector<Issue> issues = {
        {std::nullopt, m_link.id, "", failure.display(), IssueKind::RootUnavailable}};
    EXPECT_EQ(m_engine->issues(m_link.id).value(), issues);
  }
}

TEST_F(EngineIssuesTest, KeepAsideRenamesTheFileToAFreeNameAndForgetsItsItems) {
  const fs::path b = m_link.local_root / "a" / "b";
  fs::create_directories(b);
  test::write_bytes(b / "rapport.pdf", "mien");
  // Takes the first name the engine would choose, so the file must go to the next one, with " 2"
  // before the extension.
  test::write_bytes(b / "rapport (non envoyé).pdf", "déjà là");
  // Beside the file itself, the items include a path below it, a longer name with the same
  // beginning and the parent folder.
  for (const char* path : {"a/b/rapport.pdf", "a/b/rapport.pdf/x", "a/b/rapport.pdf2", "a/b"}) {
    ASSERT_TRUE(m_engine->put_item(m_link.id, item(path)));
  }
  auto scanned = local::LocalEntry::file_at(m_link.local_root, "a/b/rapport.pdf").value();
  ASSERT_TRUE(scanned);

  ASSERT_TRUE(m_engine->keep_aside(m_link, *scanned));
  EXPECT_EQ(test::read_bytes(b / "rapport (non envoyé) 2.pdf"), "mien");
  EXPECT_EQ(test::read_bytes(b / "rapport (non envoyé).pdf"), "déjà là");
  EXPECT_FALSE(fs::exists(b / "rapport.pdf"));
  std::vector<std::string> left;
  const ItemMap items = m_engine->items(m_link.id).value();
  for (const Item& kept : items) left.push_back(kept.rel_path);
  // Forgetting covers the path and what lies under it after a slash. "rapport.pdf2" shares the
  // letters but is a different file, so it stays.
  EXPECT_EQ(left, (std::vector<std::string>{"a/b", "a/b/rapport.pdf2"}));
  // The issue goes under the new path, since the old one no longer exists.
  const std::vector<Issue> issues = {{std::nullopt, m_link.id, "a/b/rapport (non envoyé) 2.pdf",
                                      "non envoyé : vous n'avez pas le droit de déposer dans ce Drive (« "
                                      "rapport (non envoyé) 2.pdf » gardé à "
                                      "part)",
                                      IssueKind::NotSent}};
  EXPECT_EQ(m_engine->issues(m_link.id).value(), issues);

  // A name without extension, in decomposed form on disk: the items go by the composed path.
  const std::string decomposed = "note\x65\xcc\x81";  // "notee" with a combining acute accent
  test::write_bytes(m_link.local_root / decomposed, "n");
  // The item has the composed letter, bytes c3 a9, while the file name on disk has an "e" followed
  // by the accent, bytes 65 cc 81. The lookup must bring both to one form or the item would be
  // left behind.
  ASSERT_TRUE(m_engine->put_item(m_link.id, item("note\xc3\xa9")));
  auto note = local::LocalEntry::file_at(m_link.local_root, decomposed).value();
  ASSERT_TRUE(note);
  ASSERT_TRUE(m_engine->keep_aside(m_link, *note));
  // Without an extension the suffix goes at the very end, and the name keeps the decomposed bytes
  // it had on disk.
  EXPECT_EQ(test::read_bytes(m_link.local_root / (decomposed + " (non envoyé)")), "n");
  EXPECT_FALSE(m_engine->items(m_link.id).value().contains("note\xc3\xa9"));
  EXPECT_TRUE(m_engine->has_issue(m_link.id, decomposed + " (non envoyé)", IssueKind::NotSent).value());
}

TEST_F(EngineIssuesTest, KeepAsideThatCannotRenameChangesNothing) {
  const fs::path outside = m_disk / "dehors";
  fs::create_directories(outside);
  test::write_bytes(outside / "rapport.pdf", "dehors");
  fs::create_directory_symlink(outside, m_link.local_root / "out");
  fs::create_directories(m_link.local_root / "a");
  test::write_bytes(m_link.local_root / "a" / "b", "b");
  // A file that does not exist, climbing paths, an empty path, one with a NUL byte, one through a
  // symlink and an absolute one. The length 3 keeps the part after the NUL.
  const std::string_view paths[] = {"absent.pdf",      "../x",      "a/../b", "", std::string_view("x\0y", 3),
                                    "out/rapport.pdf", "/etc/hosts"};
  for (const std::string_view path : paths) {
    // Each path gets an item first, so the comparison with `before` would show one forgotten by a
    // failed rename.
    ASSERT_TRUE(m_engine->put_item(m_link.id, item(std::string(path))));
  }
  const ItemMap before = m_engine->items(m_link.id).value();
  for (const std::string_view path : paths) {
    SCOPED_TRACE(std::string(path));
    // Built by hand, so that keep_aside itself has to refuse the path without relying on an
    // earlier scan.
    const local::LocalEntry scanned(local::FileId{1, 2}, queue::from_millis(9'000), queue::from_millis(8'000),
                                    std::string(path), 6, false);
    auto kept = m_engine->keep_aside(m_link, scanned);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().is<error::Io>()) << kept.error().debug();
  }
  EXPECT_EQ(m_engine->items(m_link.id).value(), before);
  EXPECT_TRUE(m_engine->issues(m_link.id).value().empty());
  // One entry, the original file: nothing was renamed or added through the symlink.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(test::read_bytes(outside / "rapport.pdf"), "dehors");
  EXPECT_EQ(test::read_bytes(m_link.local_root / "a" / "b"), "b");
  // Where "../x" would have ended up with its suffix, beside the link's root.
  EXPECT_FALSE(fs::exists(m_disk / "x (non envoyé)"));
}

}  // namespace
}  // namespace quelt::drive::engine
