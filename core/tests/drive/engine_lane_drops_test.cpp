// test-label: net
// The drive lane on a real queue and a real state database, its remote store scripted in process:
// the checks that drop an operation without a request, the answers re-made or counted by the
// preparation, and what the completion writes for done and dropped operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "datadir.hpp"
#include "drive/engine_lane_fixture.hpp"
#include "rt/watch.hpp"
#include "support/fake_remote_drive.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using remote::Op;
using remote::ParentRef;
using remote::RemoteEntry;
using remote::Target;

// Both readers take a raw body and never fail: anything unusable reads as no size or as no job.
// answer_size accepts only an integer at the top level that fits a signed 64-bit value. So
// 9223372036854775807 is read and one more is not, 12.0 is refused although it is whole, and a
// size nested under "file" is ignored. -1 passes through, so a caller that needs a non-negative
// size has to check for itself.
TEST(DriveLaneReaders, SizeAndServerJob) {
  const struct {
    std::string_view body;
    std::optional<std::int64_t> size;
  } sizes[] = {
      {R"({"size": 12})", 12},
      {R"({"size": -1})", -1},
      {R"({"size": 0})", 0},
      {R"({"size": 9223372036854775807})", 9'223'372'036'854'775'807},
      {R"({"size": 9223372036854775808})", std::nullopt},
      {R"({"size": 18446744073709551615})", std::nullopt},
      {R"({"size": 1.5})", std::nullopt},
      {R"({"size": 12.0})", std::nullopt},
      {R"({"size": "12"})", std::nullopt},
      {R"({"size": null})", std::nullopt},
      {R"({"file": {"size": 12}})", std::nullopt},
      {R"([12])", std::nullopt},
      {"pas du JSON", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : sizes) EXPECT_EQ(answer_size(c.body), c.size) << c.body;

  // via_job asks whether the top-level object has the "$viaJob" key, not what it holds: null and
  // false count as present. A nested key, or the same text as an array element, does not count.
  const struct {
    std::string_view body;
    bool via;
  } jobs[] = {
      {R"({"$viaJob": true})", true},
      {R"({"$viaJob": null})", true},
      {R"({"$viaJob": false, "id": "x"})", true},
      {R"({"id": "x"})", false},
      {R"({"file": {"$viaJob": true}})", false},
      {R"(["$viaJob"])", false},
      {"pas du JSON", false},
  };
  for (const auto& c : jobs) EXPECT_EQ(via_job(c.body), c.via) << c.body;
}

// One link and its scripted remote, attached to the fixture's engine. A test pushes answers with
// push_send, enqueues operations, then either calls prepare for the answer of a single action or
// replay to run the lane with its completions. Answers are consumed in the order they were pushed,
// so scripts and queue order must match.
class DriveLaneDropsTest : public LaneFixture {
 protected:
  // Member initialisers run before this body, so m_link already has its id. With the flag cleared
  // here, a walk_wanted of 1 read later was set by the lane under test and not by the set-up.
  DriveLaneDropsTest() { execute("UPDATE drive_link SET walk_wanted = 0 WHERE id = ?1", m_link.id); }

  // Only the calls that stand for work on the remote are kept: sends, folder listings and route
  // questions. Other recorded calls are left out, so an empty result means that none of these
  // three was made.
  std::vector<std::string> sends() const {
    std::vector<std::string> out;
    for (const std::string& call : m_remote->calls())
      if (call.starts_with("send ") || call.starts_with("walk ") || call == "upload_route")
        out.push_back(call);
    return out;
  }
  // ASSERT_TRUE leaves only this helper on failure: the test is marked failed but runs on with the
  // item missing.
  void store(Item stored) { ASSERT_TRUE(m_engine->put_item(m_link.id, stored)); }
  // The remote id is always "id-" plus the path, which is what the tests rebuild by hand in their
  // Targets. It is built from out.rel_path because rel has been moved from by then. Hash, times
  // and file id keep their defaults.
  static Item file(std::string rel, std::optional<std::string> version, std::uint64_t size = 10) {
    Item out;
    out.rel_path = std::move(rel);
    out.remote_id = "id-" + out.rel_path;
    out.version = std::move(version);
    out.size = size;
    return out;
  }
  static Item folder(std::string rel) {
    Item out;
    out.rel_path = std::move(rel);
    out.is_folder = true;
    out.remote_id = "id-" + out.rel_path;
    return out;
  }
  // The outer optional is empty when there is no such hold; the inner ones are empty when a column
  // is NULL. A hold without a route therefore differs from no hold at all. The tuple holds
  // attempts, size, mtime_ms and route, in that order.
  std::optional<std::tuple<std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>,
                           std::optional<std::string>>>
  hold(std::string_view rel, std::string_view code) {
    auto guard = m_engine->state();
    return guard
        ->query_optional<std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>,
                         std::optional<std::string>>(
            "SELECT attempts, size, mtime_ms, route FROM drive_hold WHERE link_id = ?1 AND rel_path = ?2 AND "
            "code = ?3",
            m_link.id, rel, code)
        .value();
  }
  // One line for each issue, "KIND path: detail", in the order the engine lists them; the
  // comparisons in the tests depend on that order.
  std::vector<std::string> issues() {
    std::vector<std::string> out;
    const std::vector<Issue> listed = m_engine->issues(m_link.id).value();
    for (const Issue& issue : listed)
      out.push_back(fmt::format("{} {}: {}", issue.kind.name(), issue.rel_path, issue.detail));
    return out;
  }

  // Declaration order matters: the runtime's initialiser uses both the link and the remote, and
  // members are initialised from top to bottom.
  link::Link m_link = add_link("Docs", "O", "S", link::Zadedo{"root"}, "/");
  std::shared_ptr<test::FakeRemoteDrive> m_remote = test::FakeRemoteDrive::zadedo("O", "S", "root", "/");
  std::shared_ptr<Runtime> m_runtime = m_engine->attach_with(m_link, m_remote);
};

TEST_F(DriveLaneDropsTest, OperationsThatCannotGoAreDroppedWithoutARequest) {
  auto changes = m_engine->config().activity.changes();
  // Marks the present value as seen, so that has_changed() further down reports only what was
  // published after this line.
  changes.borrow_and_update();
  // No drive_op row; a row that is no operation; an upload whose snapshot was deleted; one whose
  // snapshot became a folder.
  const Op lost{Op::Mkdir{"perdu", std::nullopt}};
  const Op deleted = upload("effacé.txt", "a");
  const Op replaced = upload("remplacé.txt", "b");
  const std::string deleted_spool = deleted.get<Op::Upload>()->spool;
  const std::string replaced_spool = replaced.get<Op::Upload>()->spool;
  // The spool path is copied out beforehand because it is needed again for the released set. The
  // second path is recreated as a folder: it exists, so a check for mere existence would let it
  // through, yet it has no bytes to send.
  fs::remove(deleted_spool);
  fs::remove(replaced_spool);
  fs::create_directory(replaced_spool);

  std::vector<queue::Action> actions;
  // The same operation is turned into an action twice to get two keys: the first stays without a
  // row, the second gets a row that cannot be read as an operation.
  for (const Op* op : {&lost, &lost, &deleted, &replaced})
    actions.push_back(m_remote->action(*op, {}).value());
  const std::vector<KeyedOp> stored{{actions[2].key, deleted}, {actions[3].key, replaced}};
  // The rows are written on the connection the enqueue hands over, together with the actions. The
  // "teleport" row needs raw SQL, since store_ops takes typed operations and could not express it.
  auto writes = [&](sqlite::Connection& tx) -> Result<void> {
    TRY_VOID(store_ops(tx, m_link.id, stored));
    TRY_VOID(tx.execute("INSERT INTO drive_op (key, link_id, op, created_at) VALUES (?1, ?2, ?3, 0)",
                        actions[1].key, m_link.id, R"({"op":"teleport"})"));
    return {};
  };
  // The answers are read through prepare first. It leaves the actions queued, so the replay below
  // goes through the same four again and completes them.
  ASSERT_TRUE(m_queue.enqueue_all_with(queue::Lane::drive(m_link.id), actions, writes));
  for (const queue::Action& action : {actions[0], actions[1]})
    EXPECT_EQ(describe(prepare(m_link, action)), R"(done 200 {"$dropped":"OP_MISSING"})");
  EXPECT_EQ(describe(prepare(m_link, actions[2])), R"(done 200 {"$dropped":"SPOOL_MISSING"})");
  EXPECT_EQ(describe(prepare(m_link, actions[3])), R"(done 200 {"$dropped":"SPOOL_MISSING"})");

  ASSERT_TRUE(replay(m_link));
  EXPECT_EQ(sends(), std::vector<std::string>{});
  EXPECT_FALSE(changes.has_changed());  // no transfer was started
  EXPECT_EQ(queued(m_link), 0);
  // The unreadable row is left as it was; the others went with their actions.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_op"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_op WHERE key = ?1", actions[1].key), 1);
  // Both spool paths are released although one file is gone and the other is a folder: completion
  // releases what the operation names, without regard to what is on disk.
  EXPECT_EQ(m_engine->released_spool()->copy(), (std::set<fs::path>{deleted_spool, replaced_spool}));
  EXPECT_EQ(walk_wanted(m_link), 1);
  EXPECT_TRUE(m_world.service.requests().empty());
}

// Before a folder deletion is sent, the remote folder is listed and compared with the stored
// items. Content the link has not seen, whether a new path, another version or another kind, drops
// the deletion, since sending it would destroy something the user never had here.
TEST_F(DriveLaneDropsTest, AFolderDeletionGoesAheadOnlyWhenTheLinkHasSeenWhatTheFolderHolds) {
  // The same two entries as the items stored in each round, with the same ids and version, so this
  // tree alone counts as nothing new.
  const std::vector<RemoteEntry> seen = {
      RemoteEntry{"Vieux", "id-Vieux", true, 0, std::nullopt, std::nullopt},
      RemoteEntry{"Vieux/x.txt", "id-Vieux/x.txt", false, 1, std::nullopt, "v1"},
  };
  // In the last two cases the listing itself fails with an invalid response, and the deletion is
  // still sent. The next test has the opposite case, a failure that keeps it waiting.
  const struct {
    std::string name;
    std::vector<RemoteEntry> tree;
    std::optional<error::Error> failure;
    std::string outcome;  // "drop" or "sent"
  } cases[] = {
      {"nothing new", seen, std::nullopt, "sent"},
      {"a new file",
       {seen[0], seen[1], RemoteEntry{"Vieux/neuf.txt", "n", false, 1, std::nullopt, "v1"}},
       std::nullopt,
       "drop"},
      {"a new version",
       {seen[0], RemoteEntry{"Vieux/x.txt", "id-Vieux/x.txt", false, 1, std::nullopt, "v2"}},
       std::nullopt,
       "drop"},
      {"a folder in place of a file",
       {seen[0], RemoteEntry{"Vieux/x.txt", "id-Vieux/x.txt", true, 0, std::nullopt, std::nullopt}},
       std::nullopt,
       "drop"},
      {"already gone", {}, error::Error::invalid_response("dossier du Drive introuvable"), "sent"},
      {"listing refused", {}, error::Error::invalid_response("liste du dossier : HTTP 404"), "sent"},
  };
  // All rounds share one database and one remote. Items are stored afresh because a sent deletion
  // removed them, the flag is cleared because a drop sets it, and sends are compared with a count
  // taken before, as the remote's list keeps growing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(folder("Vieux"));
    store(file("Vieux/x.txt", "v1"));
    execute("UPDATE drive_link SET walk_wanted = 0 WHERE id = ?1", m_link.id);
    m_remote->set_tree(c.tree);
    if (c.failure) m_remote->fail_next_walk(*c.failure);
    const std::size_t before = m_remote->sent().size();
    enqueue_one(m_link, Op{Op::Delete{"Vieux", true}}, Target{"id-Vieux", ParentRef::root()});
    ASSERT_TRUE(replay(m_link));
    EXPECT_EQ(queued(m_link), 0);
    EXPECT_EQ(op_rows(), 0);
    if (c.outcome == "drop") {
      EXPECT_EQ(m_remote->sent().size(), before);
      EXPECT_EQ(m_engine->items(m_link.id).value().size(), 2u);  // the round sees the new content again
      // The drop asks for a walk, which is how the unseen content gets noticed; the deletion
      // itself is not kept for another try.
      EXPECT_EQ(walk_wanted(m_link), 1);
    } else {
      EXPECT_EQ(m_remote->sent().size(), before + 1);
      EXPECT_TRUE(m_engine->items(m_link.id).value().empty());
      EXPECT_EQ(walk_wanted(m_link), 0);
    }
  }
  // A file's deletion lists nothing.
  store(file("seul.txt", "v1"));
  enqueue_one(m_link, Op{Op::Delete{"seul.txt", false}}, Target{"id-seul.txt", ParentRef::root()});
  ASSERT_TRUE(replay(m_link));
  // Six walks for the six folder cases, so the file deletion just replayed added none.
  EXPECT_EQ(
      std::ranges::count_if(m_remote->calls(), [](const std::string& c) { return c.starts_with("walk "); }),
      6);
  EXPECT_FALSE(item(m_link, "seul.txt"));
}

// An unavailable store says nothing about the folder's content, so it leads neither to a drop nor
// to a send. prepare returns the error, and the action, its operation row and the item stay for a
// later try.
TEST_F(DriveLaneDropsTest, AListingThatFailsOtherwiseKeepsTheDeletionQueued) {
  store(folder("Vieux"));
  m_remote->fail_next_walk(error::Error(error::Unavailable{503}));
  const queue::Action action =
      enqueue_one(m_link, Op{Op::Delete{"Vieux", true}}, Target{"id-Vieux", ParentRef::root()});
  EXPECT_EQ(describe(prepare(m_link, action)), "Unavailable:503");
  EXPECT_TRUE(m_remote->sent().empty());
  EXPECT_EQ(queued(m_link), 1);
  EXPECT_EQ(m_engine->op_of(action.key).value(), (Op{Op::Delete{"Vieux", true}}));
  EXPECT_TRUE(item(m_link, "Vieux"));
}

// A TOO_LARGE drop of an upload makes the preparation ask the store for its upload route and add
// it to the answer. The completion then writes a hold with the snapshot's size and time and the
// route, plus an issue for the user.
TEST_F(DriveLaneDropsTest, TooLargeUploadsAreHeldWithTheRouteTheStoreNames) {
  const std::string text = "ne peut pas être synchronisé : trop volumineux pour cette voie de dépôt";
  // The store names its route: the answer is re-made with it.
  m_remote->set_upload_route("PRESIGNED");
  m_remote->push_send(dropped_with("TOO_LARGE"));
  const Op big = upload("gros.bin", "0123456789");
  const queue::Action first = enqueue_one(m_link, big);
  EXPECT_EQ(describe(prepare(m_link, first)), R"(done 200 {"$dropped":"TOO_LARGE","$route":"PRESIGNED"})");
  // The direct prepare used up the first scripted answer but left the action queued, so the replay
  // needs one of its own.
  m_remote->push_send(dropped_with("TOO_LARGE"));
  ASSERT_TRUE(replay(m_link));
  // Attempts stay at 0 for this code. The size is the 10 bytes of the snapshot, and size and time
  // together tell which content was refused.
  EXPECT_EQ(hold("gros.bin", "TOO_LARGE"), std::make_tuple(std::int64_t{0}, std::optional<std::int64_t>(10),
                                                           std::optional<std::int64_t>(1'700'000'000'000),
                                                           std::optional<std::string>("PRESIGNED")));
  // It cannot tell: the answer stays, the hold has no route.
  m_remote->set_upload_route(std::nullopt);
  m_remote->push_send(dropped_with("TOO_LARGE"));
  // A 12-byte snapshot of the same path overwrites the hold: the size goes from 10 to 12 and the
  // earlier route is cleared rather than kept. There is still a single issue for the path.
  enqueue_one(m_link, upload("gros.bin", "0123456789ab"));
  ASSERT_TRUE(replay(m_link));
  EXPECT_EQ(hold("gros.bin", "TOO_LARGE"),
            std::make_tuple(std::int64_t{0}, std::optional<std::int64_t>(12),
                            std::optional<std::int64_t>(1'700'000'000'000), std::optional<std::string>()));
  EXPECT_EQ(issues(), std::vector<std::string>{"TOO_LARGE gros.bin: " + text});
  // A dropped upload sent nothing: no finished transfer, none left running.
  EXPECT_TRUE(finished_uploads().empty());
  EXPECT_EQ(running_transfers(), 0u);
  EXPECT_EQ(op_rows(), 0);
  EXPECT_EQ(walk_wanted(m_link), 1);
  // One question for each TOO_LARGE upload answer: the direct prepare, the first replay and the
  // second replay.
  EXPECT_EQ(std::ranges::count(m_remote->calls(), std::string("upload_route")), 3);

  // Another drop of an upload keeps its answer; a move dropped as too large is an issue at its source.
  m_remote->push_send(dropped_with("GONE"));
  EXPECT_EQ(describe(prepare(m_link, enqueue_one(m_link, upload("autre.bin", "x")))),
            R"(done 200 {"$dropped":"GONE"})");
  EXPECT_EQ(std::ranges::count(m_remote->calls(), std::string("upload_route")), 3);
  // Empties the lane of the upload that was only prepared, so that the next scripted answer goes
  // to the move.
  ASSERT_TRUE(replay(m_link));
  store(file("a.bin", "v1"));
  m_remote->push_send(dropped_with("TOO_LARGE"));
  // For a move the issue sits at the source path, where the file still is. No hold is written
  // there and the stored item stays as it was.
  enqueue_one(m_link, Op{Op::Move{"a.bin", "b.bin", false}}, Target{"id-a.bin", ParentRef::root()});
  ASSERT_TRUE(replay(m_link));
  EXPECT_EQ(issues(), (std::vector<std::string>{"TOO_LARGE a.bin: " + text, "TOO_LARGE gros.bin: " + text}));
  EXPECT_FALSE(hold("a.bin", "TOO_LARGE"));
  EXPECT_TRUE(item(m_link, "a.bin"));
}

// A 423 normally means wait and try again. The upload state counts them, and the 48th is passed on
// as a real answer, which here blocks the action, so a file locked for good does not wait for
// ever.
TEST_F(DriveLaneDropsTest, LockedAnswersWaitAndEveryFortyEighthIsJudged) {
  for (int i = 0; i < 48; ++i) m_remote->push_send(sent(423, R"({"error":"LOCKED"})"));
  const queue::Action action = enqueue_one(m_link, upload("ouvert.odt", "texte"));
  ASSERT_TRUE(replay(m_link));  // ends with the action blocked
  EXPECT_EQ(m_remote->sent().size(), 48u);
  // Run at once as a lambda so that the state guard is released before the engine is asked for its
  // connection below.
  const auto row = [&] {
    auto guard = m_engine->state();
    return guard
        ->query_one<std::string, std::int64_t, std::optional<std::int64_t>>(
            "SELECT state, attempts, last_status FROM queue_action WHERE idempotency_key = ?1", action.key)
        .value();
  }();
  // The first 47 answers were waits and each counted as an attempt. The 48th was judged and
  // blocked the action without adding one, hence 47 attempts for 48 sends.
  EXPECT_EQ(row, std::make_tuple(std::string("blocked"), std::int64_t{47}, std::optional<std::int64_t>(423)));
  // The count starts again at zero once an answer has been judged, so a retry gets a full run of
  // waits.
  EXPECT_EQ(remote::UploadStore(m_engine->connection()).load(action.key).value().value().locked, 0u);
}

// The count lives in the stored upload state under the action's key, so it survives between
// preparations, and it applies to a move just as to an upload.
TEST_F(DriveLaneDropsTest, TheLockedCountGoesOnFromTheActionsUploadState) {
  const queue::Action action =
      enqueue_one(m_link, Op{Op::Move{"a", "b", false}}, Target{"id-a", ParentRef::root()});
  const remote::UploadStore states(m_engine->connection());
  remote::UploadState stored;
  stored.job_id = "job-1";
  // Two short of the limit: the first 423 makes 47 and waits, the second makes 48 and is handed
  // on.
  stored.locked = 46;
  ASSERT_TRUE(states.save(action.key, stored));
  for (int i = 0; i < 2; ++i) m_remote->push_send(sent(423, "{}"));
  EXPECT_EQ(describe(prepare(m_link, action)), "wait DRIVE_TRANSFER_IN_PROGRESS");
  EXPECT_EQ(states.load(action.key).value()->locked, 47u);
  EXPECT_EQ(describe(prepare(m_link, action)), "answer 423 {}");
  // The whole state is compared: only the count is reset, and the job id must survive for the job
  // to be picked up again.
  stored.locked = 0;
  EXPECT_EQ(states.load(action.key).value(), stored);
  // A count out of range starts again rather than wrapping round.
  stored.locked = 4'294'967'295u;
  ASSERT_TRUE(states.save(action.key, stored));
  m_remote->push_send(sent(423, "{}"));
  EXPECT_EQ(describe(prepare(m_link, action)), "answer 423 {}");
  EXPECT_EQ(states.load(action.key).value()->locked, 0u);
  // Other answers leave the state alone; a first 423 starts one.
  m_remote->push_send(sent(500, "{}"));
  EXPECT_EQ(describe(prepare(m_link, action)), "answer 500 {}");
  ASSERT_TRUE(states.forget(action.key));
  m_remote->push_send(sent(423, "{}"));
  EXPECT_EQ(describe(prepare(m_link, action)), "wait DRIVE_TRANSFER_IN_PROGRESS");
  remote::UploadState first;
  first.locked = 1;
  EXPECT_EQ(states.load(action.key).value(), first);
}

// Transfers are counted only when the upload was carried out. A refused upload must end its
// running transfer without entering the finished list or the byte total.
TEST_F(DriveLaneDropsTest, OnlyACarriedOutUploadIsAFinishedTransfer) {
  m_remote->push_send(sent(200, R"({"file":{"id":"f1","currentVersionId":"v1"}})"));
  enqueue_one(m_link, upload("envoyé.txt", "ok"));
  ASSERT_TRUE(replay(m_link));
  EXPECT_EQ(finished_uploads(), std::vector<std::string>{"envoyé.txt"});
  const auto snapshot = m_engine->config().activity.snapshot();
  // "ok" is 2 bytes, and as the link's only upload so far it is also the link's whole total.
  EXPECT_EQ(snapshot.finished[0].size, 2u);
  EXPECT_EQ(snapshot.done_by_link.at(m_link.id), 2u);

  m_remote->push_send(sent(409, R"({"error":"NAME_TAKEN_ELSEWHERE"})"));
  const queue::Action refused = enqueue_one(m_link, upload("refusé.txt", "non"));
  ASSERT_TRUE(replay(m_link));
  EXPECT_EQ(finished_uploads(), std::vector<std::string>{"envoyé.txt"});
  EXPECT_EQ(running_transfers(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_action WHERE idempotency_key = ?1 AND state = 'blocked'",
                  refused.key),
            1);
  // The refused operation stays stored for the user's retry or discard.
  EXPECT_TRUE(m_engine->op_of(refused.key).value());
  // Non-uploads have no transfer.
  enqueue_one(m_link, Op{Op::Mkdir{"dossier", std::nullopt}});
  // count() serves here to read one integer, the row id, and not a number of rows. The refused
  // action is discarded before the replay, which leaves the Mkdir alone in the lane.
  ASSERT_TRUE(m_queue.discard(count("SELECT id FROM queue_action WHERE idempotency_key = ?1", refused.key)));
  ASSERT_TRUE(replay(m_link));
  EXPECT_EQ(finished_uploads(), std::vector<std::string>{"envoyé.txt"});
}

// Six operations and six answers, paired by position. Each item is built from the operation's own
// data, with the answer's id and version laid over it where the answer has them.
TEST_F(DriveLaneDropsTest, DoneOperationsBecomeStoredItems) {
  store(file("parti.txt", "v1"));
  store(folder("Ancien"));
  store(file("Ancien/x.txt", "v1"));
  // No id in this answer, so a.txt keeps the r-a of its target; the next answer does name one,
  // which replaces r-b. The folder's answer carries its id at the top level rather than under
  // "file".
  m_remote->push_send(sent(200, R"({"file":{"currentVersionId":"v2"}})"));
  m_remote->push_send(sent(201, R"({"file":{"id":"r-nouveau","currentVersionId":"v3"}})"));
  m_remote->push_send(sent(200, "pas du JSON"));
  m_remote->push_send(sent(201, R"({"id":"d-1"})"));
  m_remote->push_send(sent(204, ""));
  m_remote->push_send(sent(204, ""));
  const Op kept_id = upload("a.txt", "alpha", "r-a", "v1");
  const Op new_id = upload("b.txt", "beta", "r-b", "v1");
  const Op plain = upload("c.txt", "gamma", "r-c");
  // The file reference holds its number as text: "+9" must end up as 9 in the item's file id.
  const Op made{Op::Mkdir{"Nouveau", remote::FileRef{42, "+9"}}};
  enqueue(m_link, {{kept_id, Target{"r-a", ParentRef::root()}},
                   {new_id, Target{"r-b", ParentRef::root()}},
                   {plain, Target{"r-c", ParentRef::root()}},
                   {made, {}},
                   {Op{Op::Delete{"parti.txt", false}}, Target{"id-parti.txt", ParentRef::root()}},
                   {Op{Op::Delete{"Ancien", true}}, Target{"id-Ancien", ParentRef::root()}}});
  ASSERT_TRUE(replay(m_link));

  Item a;
  a.rel_path = "a.txt";
  a.remote_id = "r-a";
  a.version = "v2";
  a.sha256 = util::sha256_hex("alpha");
  a.size = 5;
  a.mtime_ms = 1'700'000'000'000;
  a.file_id = local::FileId{42, 7};
  a.uploaded_at = kNow;
  a.checked_at = 1'700'000'005'000;
  // Compared as a whole, so a field that completion fills by mistake or forgets fails here as
  // well.
  EXPECT_EQ(item(m_link, "a.txt"), a);
  EXPECT_EQ(item(m_link, "b.txt")->remote_id, "r-nouveau");
  EXPECT_EQ(item(m_link, "b.txt")->version, "v3");
  // An answer that is not JSON is no drop: recorded with what the operation knew.
  EXPECT_EQ(item(m_link, "c.txt")->remote_id, "r-c");
  EXPECT_EQ(item(m_link, "c.txt")->version, std::nullopt);
  Item folder_made;
  folder_made.rel_path = "Nouveau";
  folder_made.is_folder = true;
  folder_made.remote_id = "d-1";
  folder_made.file_id = local::FileId{42, 9};
  EXPECT_EQ(item(m_link, "Nouveau"), folder_made);
  EXPECT_FALSE(item(m_link, "parti.txt"));
  EXPECT_FALSE(item(m_link, "Ancien"));
  // Deleting a folder removes the items below it too, although only the folder had an operation.
  EXPECT_FALSE(item(m_link, "Ancien/x.txt"));
  // The upload listener is given what the answer said, with "-" for what it lacked. a.txt is
  // therefore reported without an id although its item keeps r-a.
  EXPECT_EQ(m_uploads->calls(), (std::vector<std::string>{"a.txt - v2", "b.txt r-nouveau v3", "c.txt - -"}));
  std::set<fs::path> spools;
  for (const Op* op : {&kept_id, &new_id, &plain}) spools.insert(op->get<Op::Upload>()->spool);
  // Spools are released for uploads alone; the folder creation and the deletions have none.
  EXPECT_EQ(m_engine->released_spool()->copy(), spools);
  EXPECT_EQ(op_rows(), 0);
  EXPECT_EQ(queued(m_link), 0);
  // Answers that could be applied ask for no walk, not even the one that was not JSON.
  EXPECT_EQ(walk_wanted(m_link), 0);
}

// After a file move, the answer's size is compared with the stored size to tell whether the remote
// content is still the one known here. A version kept for other content would hide that change.
TEST_F(DriveLaneDropsTest, MovesKeepOrClearTheVersionByTheAnswersSize) {
  store(file("même.txt", "v1", 10));
  store(file("changé.txt", "v1", 10));
  store(file("muet.txt", "v1", 10));
  store(folder("F"));
  store(file("F/x.txt", "vx", 3));
  execute(
      "INSERT INTO drive_hold (link_id, rel_path, code, attempts) VALUES (?1, 'même2.txt', 'MOVE_FAILED', 2)",
      m_link.id);
  // The stored size is 10. With size 10 the new v2 is taken. With 11 the version is cleared and v3
  // is not stored. Without a readable size or version the old v1 stays. For the folder the 99
  // means nothing, and its file keeps vx.
  m_remote->push_send(sent(200, R"({"size":10,"currentVersionId":"v2"})"));
  m_remote->push_send(sent(200, R"({"size":11,"currentVersionId":"v3"})"));
  m_remote->push_send(sent(200, "pas du JSON"));
  m_remote->push_send(sent(200, R"({"size":99,"id":"id-F"})"));
  const auto move = [](std::string from, std::string to, bool is_folder) {
    // The target is built before from is moved into the operation; the other way round the id
    // would come from a moved-from string.
    const Target target{"id-" + from, ParentRef::root()};
    return std::make_pair(Op{Op::Move{std::move(from), std::move(to), is_folder}}, target);
  };
  enqueue(m_link, {move("même.txt", "même2.txt", false), move("changé.txt", "changé2.txt", false),
                   move("muet.txt", "muet2.txt", false), move("F", "G", true)});
  ASSERT_TRUE(replay(m_link));
  EXPECT_EQ(item(m_link, "même2.txt")->version, "v2");
  EXPECT_EQ(item(m_link, "changé2.txt")->version, std::nullopt);
  EXPECT_EQ(item(m_link, "muet2.txt")->version, "v1");
  // A folder move rewrites the path of each stored item below it, here from F/x.txt to G/x.txt.
  EXPECT_EQ(item(m_link, "G/x.txt")->version, "vx");
  EXPECT_TRUE(item(m_link, "G")->is_folder);
  for (const char* gone : {"même.txt", "changé.txt", "muet.txt", "F", "F/x.txt"})
    EXPECT_FALSE(item(m_link, gone)) << gone;
  // The move that went through clears the MOVE_FAILED hold of its destination, so its earlier two
  // attempts no longer count.
  EXPECT_FALSE(hold("même2.txt", "MOVE_FAILED"));
  EXPECT_EQ(walk_wanted(m_link), 0);

  // A move carried out by a server job may have done more: the next pull walks.
  m_remote->push_send(sent(200, R"({"$viaJob":true,"currentVersionId":"v4"})"));
  enqueue_one(m_link, Op{Op::Move{"même2.txt", "même3.txt", false}},
              Target{"id-même.txt", ParentRef::root()});
  ASSERT_TRUE(replay(m_link));
  EXPECT_EQ(item(m_link, "même3.txt")->version, "v4");
  EXPECT_EQ(walk_wanted(m_link), 1);
}

// What a drop leaves depends on its code and on the operation. A refused folder deletion becomes a
// counted STEP_UP hold if the link stores something below the folder, and otherwise a
// STEP_UP_REFUSED hold with an issue. A failed move is held at its destination.
TEST_F(DriveLaneDropsTest, DroppedOperationsLeaveHoldsIssuesAndAWalk) {
  const std::string unsynced =
      "UNSYNCED Vide: supprimé ici, mais le NAS y garde des fichiers cachés et demande une confirmation que "
      "l'application ne peut pas donner : à supprimer depuis Quelt web";
  store(folder("Plein"));
  store(file("Plein/x.txt", "v1"));
  store(folder("Vide"));
  store(file("m.txt", "v1"));
  // The second round shows what repetition does: the STEP_UP and MOVE_FAILED holds go from 1 to 2
  // attempts, while STEP_UP_REFUSED stays at 1 and its issue is not doubled.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    execute("UPDATE drive_link SET walk_wanted = 0 WHERE id = ?1", m_link.id);
    // The first two answers go to the two folder deletions, the third to the move.
    for (int i = 0; i < 3; ++i) m_remote->push_send(dropped_with(i < 2 ? "STEP_UP" : "MOVE_FAILED"));
    enqueue(m_link, {{Op{Op::Delete{"Plein", true}}, Target{"id-Plein", ParentRef::root()}},
                     {Op{Op::Delete{"Vide", true}}, Target{"id-Vide", ParentRef::root()}},
                     {Op{Op::Move{"m.txt", "n.txt", false}}, Target{"id-m.txt", ParentRef::root()}}});
    ASSERT_TRUE(replay(m_link));
    EXPECT_EQ(std::get<0>(hold("Plein", "STEP_UP").value()), round);
    EXPECT_EQ(std::get<0>(hold("Vide", "STEP_UP_REFUSED").value()), 1);
    EXPECT_EQ(std::get<0>(hold("n.txt", "MOVE_FAILED").value()), round);
    EXPECT_EQ(issues(), std::vector<std::string>{unsynced});
    EXPECT_EQ(walk_wanted(m_link), 1);
    // Plein, Plein/x.txt, Vide and m.txt: a dropped deletion or move leaves the stored items
    // alone.
    EXPECT_EQ(m_engine->items(m_link.id).value().size(), 4u);  // nothing applied
  }
  EXPECT_FALSE(hold("Plein", "STEP_UP_REFUSED"));
  EXPECT_FALSE(hold("Vide", "STEP_UP"));

  // The same codes on other kinds: no hold, no issue, but the walk and the dependants' drop.
  execute("UPDATE drive_link SET walk_wanted = 0 WHERE id = ?1", m_link.id);
  m_remote->push_send(dropped_with("STEP_UP"));
  m_remote->push_send(dropped_with("MOVE_FAILED"));
  m_remote->push_send(dropped_with("STEP_UP"));
  enqueue(m_link, {{upload("u.txt", "u"), {}},
                   {Op{Op::Delete{"m.txt", false}}, Target{"id-m.txt", ParentRef::root()}},
                   {Op{Op::Mkdir{"Plein", std::nullopt}}, {}}});
  ASSERT_TRUE(replay(m_link));
  // Still the three holds of the rounds above: Plein, Vide and n.txt.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_hold"), 3);
  EXPECT_EQ(issues(), std::vector<std::string>{unsynced});
  EXPECT_EQ(walk_wanted(m_link), 1);
  EXPECT_EQ(op_rows(), 0);
}

// A holds x.txt and the folder B, and B holds y.txt; z.txt and C stand alone. When the creation of
// A is dropped, everything waiting on its key must go, including y.txt, which depends on A only
// through B. Sending them would name a parent that was never created.
TEST_F(DriveLaneDropsTest, ADroppedFolderCreationTakesWhatDependsOnItAlong) {
  const Op a{Op::Mkdir{"A", std::nullopt}};
  const queue::Action made_a = m_remote->action(a, {}).value();
  const Op x = upload("A/x.txt", "x");
  // The parent has no remote id yet, so the child refers to the key of the action that creates it.
  // That key is the link the cascade follows.
  const queue::Action sent_x =
      m_remote->action(x, Target{std::nullopt, ParentRef::after(made_a.key)}).value();
  const Op b{Op::Mkdir{"A/B", std::nullopt}};
  const queue::Action made_b =
      m_remote->action(b, Target{std::nullopt, ParentRef::after(made_a.key)}).value();
  const Op y = upload("A/B/y.txt", "y");
  const queue::Action sent_y =
      m_remote->action(y, Target{std::nullopt, ParentRef::after(made_b.key)}).value();
  const Op z = upload("z.txt", "z");
  const queue::Action sent_z = m_remote->action(z, {}).value();
  const Op c{Op::Mkdir{"C", std::nullopt}};
  const queue::Action made_c = m_remote->action(c, {}).value();
  const std::vector<queue::Action> actions = {made_a, sent_x, made_b, sent_y, sent_z, made_c};
  const std::vector<KeyedOp> ops = {{made_a.key, a}, {sent_x.key, x}, {made_b.key, b},
                                    {sent_y.key, y}, {sent_z.key, z}, {made_c.key, c}};
  // Each operation gets a begun upload state, whatever its kind, so that the empty drive_upload
  // table at the end shows the rows going along with their operations.
  remote::UploadState begun;
  begun.upload_id = "u";
  auto writes = [&](sqlite::Connection& tx) -> Result<void> {
    TRY_VOID(store_ops(tx, m_link.id, ops));
    for (const auto& [key, op] : ops) {
      TRY_VOID(tx.execute("INSERT INTO drive_upload (key, state) VALUES (?1, ?2)", key, begun.serialize()));
    }
    return {};
  };
  ASSERT_TRUE(m_queue.enqueue_all_with(queue::Lane::drive(m_link.id), actions, writes));
  // Another link's lane naming the key is not this lane's business.
  const link::Link other = add_link("Autre", "O2", "S2", link::Zadedo{"f-autre"}, "/Autre");
  auto other_remote = test::FakeRemoteDrive::zadedo("O2", "S2", "f-autre", "/Autre");
  m_engine->attach_with(other, other_remote);
  const Op elsewhere = upload("A/w.txt", "w");
  const queue::Action sent_w =
      other_remote->action(elsewhere, Target{std::nullopt, ParentRef::after(made_a.key)}).value();
  const std::vector<KeyedOp> other_ops = {{sent_w.key, elsewhere}};
  ASSERT_TRUE(m_queue.enqueue_with(queue::Lane::drive(other.id), sent_w, [&](sqlite::Connection& tx) {
    return store_ops(tx, other.id, other_ops);
  }));

  // The only scripted answer is for A. z.txt and C come later in the queue and get the remote's
  // default one.
  m_remote->push_send(dropped_with("PARENT_NOT_FOUND"));
  ASSERT_TRUE(replay(m_link));
  std::vector<std::string> sent_keys;
  for (const auto& [action, op] : m_remote->sent()) sent_keys.push_back(action.key);
  // The two independent operations behind the dropped ones are still sent: the cascade follows
  // dependencies and not queue position.
  EXPECT_EQ(sent_keys, (std::vector<std::string>{made_a.key, sent_z.key, made_c.key}));
  EXPECT_EQ(queued(m_link), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_op WHERE link_id = ?1", m_link.id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_upload"), 0);
  EXPECT_TRUE(item(m_link, "z.txt"));
  EXPECT_TRUE(item(m_link, "C"));
  EXPECT_FALSE(item(m_link, "A"));
  EXPECT_EQ(queued(other), 1);
  EXPECT_TRUE(m_engine->op_of(sent_w.key).value());
}

// Completion needs the stored operation to know what an answer applies to. Without the row it
// succeeds with nothing to report and writes nothing, even for a code that otherwise leaves a
// hold, an issue and a walk.
TEST_F(DriveLaneDropsTest, CompletingWithoutItsOperationChangesNothing) {
  const queue::Action action = enqueue_one(m_link, upload("a.txt", "a"));
  execute("DELETE FROM drive_op WHERE key = ?1", action.key);
  // Items, holds, issues and walk flags added into one number, taken before and after the
  // completion.
  const std::int64_t rows_before = count(
      "SELECT (SELECT COUNT(*) FROM drive_item) + (SELECT COUNT(*) FROM drive_hold) + "
      "(SELECT COUNT(*) FROM drive_issue) + (SELECT SUM(walk_wanted) FROM drive_link)");
  // complete is called directly here, so the test supplies the connection and the transaction that
  // the completion's writes belong to. The commit comes before the second count, so that anything
  // written would be seen.
  auto conn = datadir::open_state(m_world.dir).value();
  auto tx = conn.begin(sqlite::Begin::Immediate).value();
  const queue::Lane lane = queue::Lane::drive(m_link.id);
  const api::ApiResponse answer = remote::dropped("TOO_LARGE");
  const auto done = lane_of(m_link)->complete(conn, queue::Completion{lane, action, answer, 1});
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::nullopt);
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM drive_item) + (SELECT COUNT(*) FROM drive_hold) + "
                  "(SELECT COUNT(*) FROM drive_issue) + (SELECT SUM(walk_wanted) FROM drive_link)"),
            rows_before);
  EXPECT_TRUE(m_engine->released_spool()->copy().empty());
  // complete leaves the queue row alone; with no replay in this test the action is still there.
  EXPECT_EQ(queued(m_link), 1);
}

}  // namespace
}  // namespace quelt::drive::engine
