// test-label: unit
// The status feed against a real state.sqlite (rows written with SQL as the engine writes them), the
// real transfer activity and receive gate and the drive's link statuses: which mark each fact gives,
// which links' known paths a gather reads again, how a burst of events collapses into one gather,
// the feed idle without a client, and a state database that cannot be opened. A client registers as
// the badge keeper does; gathers are seen through the board's version.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drive/remote/records.hpp"
#include "drive/runtime/runtime.hpp"
#include "drive/runtime/status.hpp"
#include "rt/time.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/session_world.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::runtime::status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quelt::drive::activity::Direction;
using quelt::drive::remote::Op;
using quelt::drive::status::PathAnswer;
using quelt::drive::status::PathRules;

// The spool path names no file the tests create. The marks checked below depend on the relative
// path and the queue row.
Op upload(std::string rel) {
  Op::Upload op;
  op.rel_path = std::move(rel);
  op.spool = "/spool/x";
  return Op{op};
}
Op mkdir(std::string rel) {
  Op::Mkdir op;
  op.rel_path = std::move(rel);
  return Op{op};
}
Op remove(std::string rel) {
  Op::Delete op;
  op.rel_path = std::move(rel);
  return Op{op};
}
// A move names two paths, and EachFactGivesItsMark expects its mark on both the source and the
// target.
Op move(std::string from, std::string to) {
  return Op{Op::Move{std::move(from), std::move(to), false}};
}

// The last test compares whole captured lines with this text, so a change of wording in the feed
// must be repeated here.
constexpr std::string_view kOpenFailed = "status: state.sqlite could not be opened, no badges";

// ---- The feed object alone ----

TEST(FeedTest, HeardEventsAndTheIdleRule) {
  Feed feed(std::nullopt, 120s);
  // Taking hands over what was heard and resets it: this first call reports all, and the next one
  // no longer does.
  auto first = feed.take_heard();
  EXPECT_TRUE(first.all) << "a new feed reads every link first";
  feed.heard(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{"link_a"}});
  feed.heard(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Activity{}});
  // Neither the Activity nor the Badges event adds a link to reread, so link_b is absent from the
  // set expected below.
  feed.heard(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Badges{"link_b"}});
  auto heard = feed.take_heard();
  EXPECT_FALSE(heard.all);
  EXPECT_EQ(heard.links, (std::set<std::string, std::less<>>{"link_a"}));
  feed.heard(ffi::drive::DriveEvent{ffi::drive::DriveEvent::AllLinks{}});
  EXPECT_TRUE(feed.take_heard().all);
  // Nothing has waited on the wake signal so far, so one is still stored from the events above.
  EXPECT_TRUE(feed.wake().try_take()) << "every event wakes the task";

  // Zero means idle right now, and nullopt means not idle at all, which holds as long as a client
  // is counted.
  EXPECT_EQ(feed.idle_in(), std::chrono::steady_clock::duration::zero()) << "no demand ever recorded";
  ++*feed.clients();
  EXPECT_EQ(feed.idle_in(), std::nullopt);
  --*feed.clients();
  // The false result doesn't mean that nothing happened: signing out still cancels the token.
  EXPECT_FALSE(feed.sign_out()) << "nothing sets live";
  EXPECT_TRUE(feed.token().cancelled());
}

TEST(FeedTest, IssueStates) {
  using quelt::drive::engine::IssueKind;
  using enum quelt::drive::status::PathState;
  // An empty state means that the issue leaves no mark on its path. The loop checks only the kinds
  // listed here, so a new kind needs its own row to be covered.
  const std::vector<std::pair<IssueKind, std::optional<quelt::drive::status::PathState>>> cases = {
      {IssueKind::RootUnavailable, Stopped},
      {IssueKind::NameRefused, Failed},
      {IssueKind::TooLarge, Failed},
      {IssueKind::NotSent, Failed},
      {IssueKind::DeleteRestored, std::nullopt},
      {IssueKind::MassDeletion, Warning},
      {IssueKind::Locked, Warning},
      {IssueKind::OtherDevice, Warning},
      {IssueKind::NoAccess, Stopped},
      {IssueKind::ConflictKept, std::nullopt},
      {IssueKind::Refused, Failed},
      {IssueKind::AccessLost, Stopped},
      {IssueKind::RootMoved, Stopped},
      {IssueKind::Unsynced, Warning},
  };
  for (const auto& [kind, state] : cases) EXPECT_EQ(issue_state(kind), state) << kind.name();
}

// A root yields the form it was given in, followed by its canonical form when the two differ. The
// feed needs both because a client may ask by either one.
TEST(FeedTest, SpellingsOfARoot) {
  test::TempDir temp;
  const fs::path real = temp.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, temp.path() / "alias");
  // The temporary directory may itself lie behind a symbolic link, so the expected value is
  // resolved and not assembled from the temporary path.
  const std::string canonical = fs::canonical(real).string();
  EXPECT_EQ(spellings(canonical), std::vector<std::string>{canonical});
  EXPECT_EQ(spellings((temp.path() / "alias").string()),
            (std::vector<std::string>{(temp.path() / "alias").string(), canonical}));
  // A missing folder can't be resolved, so the given form stands alone and no error comes out.
  EXPECT_EQ(spellings((temp.path() / "gone").string()),
            std::vector<std::string>{(temp.path() / "gone").string()});
}

// ---- The feed of a running drive ----

// A drive opened on a real account directory, with no link followed: rounds never run, so every
// fact comes from the test.
class FeedWorld : public ::testing::Test {
 protected:
  FeedWorld() {
    DriveOptions options;
    options.watch = false;
    options.follow_interval = 1h;
    // The gate measures a roomy disk unless the test takes the room away.
    options.engine_hook =
        std::make_shared<const EngineHook>([room = no_room](quelt::drive::engine::EngineConfig& c) {
          // The lambda holds its own reference to the flag and reads it at each measurement, so a
          // test can fill the disk after the gate has been built. It ignores the path, so the
          // answer is the same for every link.
          c.gate = quelt::drive::gate::ReceiveGate::measured_by(
              [room](const fs::path&) -> Result<quelt::drive::disk::Room> {
                constexpr std::uint64_t kTerabyte = 1'000'000'000'000;
                return quelt::drive::disk::Room{.free = room->load() ? 0 : kTerabyte, .total = kTerabyte};
              });
        });
    drive = Runtime::open(w.runtime->executor(), session, queue, ffi::Notifier{},
                          std::make_shared<std::atomic<bool>>(false), options)
                .value();
  }
  // A destructor body runs before the members are destroyed, so the drive goes away while the
  // runtime, session and queue it was opened with still exist.
  ~FeedWorld() override { drive.reset(); }

  const std::shared_ptr<Shared>& shared() const { return drive->shared(); }
  Feed& feed() const { return *shared()->feed(); }
  quelt::drive::status::StatusBoard& board() const { return *feed().board(); }

  // A link row on its own folder (stored canonical), with known paths.
  std::string add_link(const std::string& name, const std::vector<std::string>& known = {}) {
    // The folder has to exist before its canonical path is taken below, because fs::canonical
    // throws for a missing path.
    fs::create_directories(w.temp.path() / "disk" / name);
    // This guard lives until the function returns, so the item rows are inserted through it and
    // not through sql(), which takes a guard of its own.
    auto guard = shared()->engine()->state();
    auto link = quelt::drive::link::Link::create(
                    *guard,
                    quelt::drive::link::NewLink{"org1", "space1", w.temp.path() / "disk" / name,
                                                quelt::drive::link::Zadedo{"f1"}},
                    "/" + name)
                    .value();
    for (const auto& path : known) {
      // Known paths are what separates Synced from Pending: with no other fact, a path under a
      // root is Synced if it has a row here and Pending if it has none.
      guard
          ->execute("INSERT INTO drive_item (link_id, rel_path, is_folder) VALUES (?1, ?2, 0)", link.id, path)
          .value();
    }
    // The map keeps the canonical form so that path() builds the same spelling as the stored root.
    // A test that rewrites local_root has to update the map or build its paths itself.
    roots[link.id] = fs::canonical(w.temp.path() / "disk" / name).string();
    return link.id;
  }
  // An empty rest asks about the root itself. A link that add_link did not create makes roots.at
  // throw.
  std::string path(const std::string& link, const std::string& rest) const {
    return PathRules::join(false, roots.at(link), rest);
  }
  template <class... Args>
  void sql(std::string_view statement, const Args&... args) {
    auto guard = shared()->engine()->state();
    // ASSERT_TRUE leaves only this helper, not the calling test, and it compiles only because the
    // helper returns void.
    ASSERT_TRUE(guard->execute(statement, args...)) << statement;
  }
  // A queued drive operation: its queue row and its drive_op row.
  void queue_op(const std::string& link, const std::string& key, const Op& op,
                std::string_view state = "pending", std::optional<std::string> last_error = std::nullopt) {
    // The idempotency key ties the two rows together: the queue row carries the state and last
    // error, the drive_op row the link and the serialized operation.
    sql("INSERT INTO queue_action (lane, method, path, idempotency_key, created_at, state, last_error) "
        "VALUES "
        "(?1, 'POST', '/x', ?2, 0, ?3, ?4)",
        "drive:" + link, key, state, last_error);
    sql("INSERT INTO drive_op (key, link_id, op, created_at) VALUES (?1, ?2, ?3, 0)", key, link,
        op.serialize());
  }
  void set_state(const std::string& link, ffi::drive::DriveLinkState state) {
    // This changes the link's status in memory and leaves the drive_link row alone.
    // EachFactGivesItsMark uses both ways to stop a link.
    shared()->set(link, [&](LinkStatus& status) { status.state = state; });
  }

  // As the badge keeper registers.
  void register_client() {
    // Idleness must be read before the count goes up, because idle_in() returns nullopt once a
    // client is counted and the feed would then never be notified.
    const bool idle = feed().idle_in() == std::chrono::steady_clock::duration::zero();
    ++*feed().clients();
    if (idle) feed().demand().notify_one();
  }
  // Waits until the board's version passes `seen`; its new value.
  std::uint64_t version_after(std::uint64_t seen) {
    // The receiver and the version are passed by value so that they live in the coroutine's own
    // frame across each suspension.
    auto wait = [](rt::WatchReceiver<std::uint64_t> versions,
                   std::uint64_t past) -> asio::awaitable<std::uint64_t> {
      for (;;) {
        // Reading also marks the value as seen, so a publication that arrives between this check
        // and the wait below still ends the wait.
        const auto now = versions.borrow_and_update();
        if (now > past) co_return now;
        auto changed = co_await rt::timeout(30s, versions.changed());
        // The outer check covers the 30 second timeout, the inner one a failed wait. Both return
        // the old version, so a caller that relies on progress has to check the result.
        if (!changed || !*changed) co_return now;
      }
    };
    return test::run(*w.runtime, wait(board().subscribe(), seen));
  }
  PathAnswer state(const std::string& link, const std::string& rest) const {
    return board().state(path(link, rest));
  }

  // Members are initialised in this order, and the session and queue are built from the world. All
  // of them are ready before the constructor body opens the drive.
  test::World w;
  session::Session session = w.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue queue = queue::Queue::open(w.dir).value();
  std::shared_ptr<std::atomic<bool>> no_room = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Runtime> drive;
  std::map<std::string, std::string> roots;
};

TEST_F(FeedWorld, NoGatherWithoutAClientAndAFullOneWhenItComes) {
  const auto a = add_link("A", {"x.txt"});
  shared()->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{a}});
  shared()->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::AllLinks{}});
  // Before the first publication even a known path, or one outside every root, gets NotReady.
  // Synced and Outside can be told apart only once a gather has run.
  EXPECT_EQ(board().state(path(a, "x.txt")), PathAnswer::NotReady);
  EXPECT_EQ(board().state("/anywhere"), PathAnswer::NotReady);

  register_client();
  ASSERT_EQ(version_after(0), 1u);
  EXPECT_EQ(feed().gathers(), 1u) << "events heard while idle ran no gather";
  EXPECT_EQ(state(a, "x.txt"), PathAnswer::Synced);
  EXPECT_EQ(state(a, "new.txt"), PathAnswer::Pending);
  EXPECT_EQ(board().state("/anywhere"), PathAnswer::Outside);
}

TEST_F(FeedWorld, EachFactGivesItsMark) {
  using quelt::drive::engine::IssueKind;
  // Paths listed here show Synced when a fact gives no mark. Unlisted ones such as odd.txt fall
  // back to Pending in the same situation.
  const auto a = add_link("A", {"up.txt", "down.txt", "held2.txt", "held3.txt", "step.txt", "big.txt",
                                "restored.txt", "kept.txt", "q.txt", "locked.txt"});
  const auto off = add_link("Offline", {"from.txt", "q.txt"});
  const auto con = add_link("Conflict", {"from.txt"});
  const auto paused = add_link("Paused", {"a"});
  const auto full = add_link("Full", {"a"});
  const auto stop = add_link("Stopped", {"a"});
  const auto halted = add_link("Halted", {"a"});
  const auto bad = add_link("Bad", {"a"});

  // Transfers: an upload running for a queued upload, a download, a planned download.
  auto running_up = shared()->activity().start(a, "up.txt", Direction::Upload, 10, "key-up");
  auto running_down = shared()->activity().start(a, "down.txt", Direction::Download, 10);
  auto plan = shared()->activity().plan(a, {{"planned.txt", 5}}, 0, 0);
  // This key matches the running upload, so the transfer decides and up.txt shows Uploading. No
  // transfer runs under key-q, so q.txt stays Pending.
  queue_op(a, "key-up", upload("up.txt"));
  queue_op(a, "key-q", upload("q.txt"));
  // The last error matters for a pending row: NETWORK_TIMEOUT turns the mark into Offline, while
  // HTTP_503 leaves it Pending.
  queue_op(a, "key-net", mkdir("netdir"), "pending", "NETWORK_TIMEOUT");
  queue_op(a, "key-http", mkdir("httpdir"), "pending", "HTTP_503");
  // The blocked state outranks the network error, so this path is Failed and not Offline.
  queue_op(a, "key-blocked", remove("blocked.txt"), "blocked", "NETWORK_TIMEOUT");
  // No case below names this operation. The other marks still being published shows that such a
  // row doesn't stop the gather.
  sql("INSERT INTO queue_action (lane, method, path, idempotency_key, created_at) VALUES ('drive:x', 'POST', "
      "'/', "
      "'key-junk', 0)");
  sql("INSERT INTO drive_op (key, link_id, op, created_at) VALUES ('key-junk', ?1, '{\"op\":\"fly\"}', 0)",
      a);
  // Moves: queued while the link is offline, and one in conflict.
  queue_op(off, "key-move", move("from.txt", "to.txt"));
  queue_op(off, "key-q2", upload("q.txt"));
  // An offline link turns what would be Pending into Offline: q.txt has the same kind of queued
  // upload in both links, and unknown.txt has no fact at all.
  set_state(off, ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Offline{}});
  queue_op(con, "key-conflict", move("from.txt", "to.txt"), "conflict");
  // Issues and holds.
  auto issue = [&](const std::string& link, const std::string& rel, std::string_view kind) {
    sql("INSERT INTO drive_issue (link_id, rel_path, kind, detail, at) VALUES (?1, ?2, ?3, 'x', 0)", link,
        rel, kind);
  };
  issue(a, "refused.txt", "NAME_REFUSED");
  issue(a, "locked.txt", "LOCKED");
  issue(a, "restored.txt", "DELETE_RESTORED");
  issue(a, "kept.txt", "CONFLICT_KEPT");
  issue(a, "odd.txt", "NOT_A_KIND");
  // An empty relative path puts the issue on the root alone: the root of this link is Stopped
  // while its file "a" stays Synced.
  issue(halted, "", "ROOT_UNAVAILABLE");
  auto hold = [&](const std::string& rel, std::string_view code, int attempts) {
    sql("INSERT INTO drive_hold (link_id, rel_path, code, attempts) VALUES (?1, ?2, ?3, ?4)", a, rel, code,
        attempts);
  };
  // For MOVE_FAILED the number of attempts decides: 2 gives no mark and 3 gives Failed.
  // STEP_UP_REFUSED fails at 0 attempts, and TOO_LARGE gives no mark even at 9.
  hold("held2.txt", "MOVE_FAILED", 2);
  hold("held3.txt", "MOVE_FAILED", 3);
  hold("step.txt", "STEP_UP_REFUSED", 0);
  hold("big.txt", "TOO_LARGE", 9);
  // Remote entries not yet applied, on a plain, an offline, a paused and a full link.
  auto pending = [&](const std::string& link, const std::string& rel) {
    sql("INSERT INTO drive_pending (link_id, rel_path) VALUES (?1, ?2)", link, rel);
  };
  // The same kind of row yields Pending, Offline, Paused or NoRoom, depending only on the
  // condition of its link.
  pending(a, "remote.txt");
  pending(off, "remote.txt");
  pending(paused, "remote.txt");
  pending(full, "remote.txt");
  shared()->set(paused, [](LinkStatus& status) { status.paused = true; });
  // The disk must be full before the gate is asked: 100 bytes against 0 free gives NoRoom. Only
  // this link asks, so remote.txt in the first link stays Pending although the flag covers every
  // path.
  no_room->store(true);
  shared()->gate().begin(full);
  ASSERT_EQ(shared()->gate().admit(full, roots[full], 100), quelt::drive::gate::Admission::NoRoom);
  // The last round's report, and the two kinds of stop.
  shared()->set(a, [](LinkStatus& status) {
    status.unreadable =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"unread.txt"});
    // A left out entry also covers what lies below it, which is why the case asks for lnk/x and
    // expects Ignored.
    status.left_out = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"lnk"});
  });
  // This stop is read from the database row, the next one from the status in memory. Unlike the
  // issue on a root above, it also reaches the file "a".
  sql("UPDATE drive_link SET stopped = 'NO_ACCESS' WHERE id = ?1", stop);
  set_state(bad, ffi::drive::DriveLinkState{
                     ffi::drive::DriveLinkState::Stopped{"x", ffi::drive::DriveIssueKind::AccessLost}});

  // The client comes last, so the first gather already finds every fact in place.
  register_client();
  ASSERT_GE(version_after(0), 1u);

  struct Case {
    std::string link;
    std::string rest;
    PathAnswer answer;
  };
  // The first link has no fact on its root, so the mark there is drawn from the paths below:
  // Failed wins over the Uploading, Warning and Pending among them.
  const std::vector<Case> cases = {
      {a, "up.txt", PathAnswer::Uploading},  // its queued row is skipped
      {a, "down.txt", PathAnswer::Downloading},
      {a, "planned.txt", PathAnswer::Pending},
      {a, "q.txt", PathAnswer::Pending},
      {a, "netdir", PathAnswer::Offline},
      {a, "httpdir", PathAnswer::Pending},
      {a, "blocked.txt", PathAnswer::Failed},
      {a, "refused.txt", PathAnswer::Failed},
      {a, "locked.txt", PathAnswer::Warning},
      {a, "restored.txt", PathAnswer::Synced},
      {a, "kept.txt", PathAnswer::Synced},
      {a, "odd.txt", PathAnswer::Pending},  // unknown, and no mark
      {a, "held2.txt", PathAnswer::Synced},
      {a, "held3.txt", PathAnswer::Failed},
      {a, "step.txt", PathAnswer::Failed},
      {a, "big.txt", PathAnswer::Synced},
      {a, "remote.txt", PathAnswer::Pending},
      {a, "unread.txt", PathAnswer::Warning},
      {a, "lnk/x", PathAnswer::Ignored},
      {a, "", PathAnswer::Failed},
      {off, "from.txt", PathAnswer::Offline},
      {off, "to.txt", PathAnswer::Offline},
      {off, "q.txt", PathAnswer::Offline},
      {off, "remote.txt", PathAnswer::Offline},
      {off, "unknown.txt", PathAnswer::Offline},
      {off, "", PathAnswer::Offline},
      {con, "from.txt", PathAnswer::Conflict},
      {con, "to.txt", PathAnswer::Conflict},
      {paused, "remote.txt", PathAnswer::Paused},
      {paused, "", PathAnswer::Paused},
      {full, "remote.txt", PathAnswer::NoRoom},
      {full, "a", PathAnswer::Synced},
      {full, "", PathAnswer::NoRoom},
      {stop, "a", PathAnswer::Stopped},
      {bad, "", PathAnswer::Stopped},
      {halted, "", PathAnswer::Stopped},
      {halted, "a", PathAnswer::Synced},
  };
  // The enum is compared as an integer so that a mismatch prints numbers, and the path in the
  // message tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(state(c.link, c.rest)), static_cast<int>(c.answer)) << path(c.link, c.rest);
  }
}

TEST_F(FeedWorld, AnEventForOneLinkReadsThatLinksKnownPathsOnly) {
  const auto a = add_link("A", {"a1"});
  const auto b = add_link("B", {"b1"});
  register_client();
  auto seen = version_after(0);
  ASSERT_EQ(state(b, "b1"), PathAnswer::Synced);

  // Rows written with SQL announce nothing by themselves. Both links gain a path here, but only
  // the event that follows decides whose paths are read again.
  sql("INSERT INTO drive_item (link_id, rel_path, is_folder) VALUES (?1, 'a2', 0)", a);
  sql("INSERT INTO drive_item (link_id, rel_path, is_folder) VALUES (?1, 'b2', 0)", b);
  shared()->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{a}});
  seen = version_after(seen);
  // Asking from one version back gives the roots touched by the latest publication alone, and B
  // must not be among them.
  EXPECT_EQ(board().changes_since(seen - 1).second.roots, (std::set<std::string>{roots[a]}));
  EXPECT_EQ(state(a, "a2"), PathAnswer::Synced);
  EXPECT_EQ(state(b, "b2"), PathAnswer::Pending) << "B's cached known paths were kept";

  // AllLinks drops the cached paths of every link, so b2 is finally read and turns from Pending to
  // Synced.
  shared()->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::AllLinks{}});
  seen = version_after(seen);
  EXPECT_EQ(state(b, "b2"), PathAnswer::Synced);
}

TEST_F(FeedWorld, ABurstOfEventsCostsOneGather) {
  const auto a = add_link("A", {"x"});
  register_client();
  auto seen = version_after(0);
  // The first gather has already been counted here, so the checks below see only what the events
  // of this test cost.
  const auto before = feed().gathers();

  sql("INSERT INTO drive_issue (link_id, rel_path, kind, detail, at) VALUES (?1, 'x', 'LOCKED', 'x', 0)", a);
  for (int i = 0; i < 10; ++i) shared()->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{a}});
  seen = version_after(seen);
  EXPECT_EQ(state(a, "x"), PathAnswer::Warning);
  EXPECT_EQ(feed().gathers(), before + 1);

  sql("DELETE FROM drive_issue");
  // An Activity event names no link, yet the gather still reads the issues anew. The deleted one
  // disappears and x, still known, returns to Synced.
  shared()->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Activity{}});
  seen = version_after(seen);
  EXPECT_EQ(state(a, "x"), PathAnswer::Synced);
  EXPECT_EQ(feed().gathers(), before + 2) << "no gather was left over from the burst";
}

TEST_F(FeedWorld, RootsChangedInTheDatabaseAndRemovedLinks) {
  const auto a = add_link("A", {"x"});
  const auto b = add_link("B", {"y"});
  register_client();
  auto seen = version_after(0);

  // A's root is now written through a symbolic link, with no event for A: both forms find it.
  const fs::path alias = w.temp.path() / "alias";
  fs::create_directory_symlink(roots[a], alias);
  sql("UPDATE drive_link SET local_root = ?1 WHERE id = ?2", alias.string(), a);
  // The resolved form is saved before the map entry is replaced, so both spellings can be asked
  // about below.
  const std::string real = roots[a];
  roots[a] = alias.string();
  // The event names only B, so A's new root can be noticed only if a gather reads the link rows of
  // all links.
  shared()->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{b}});
  seen = version_after(seen);
  EXPECT_EQ(board().state((alias / "x").string()), PathAnswer::Synced);
  EXPECT_EQ(board().state(real + "/x"), PathAnswer::Synced);
  // Pending and not Outside shows that the resolved form counts as a root of its own, even for a
  // path that isn't known.
  EXPECT_EQ(board().state(real + "/new"), PathAnswer::Pending);

  // B is gone: its root is reported and its paths lie under no link.
  {
    auto guard = shared()->engine()->state();
    ASSERT_TRUE(quelt::drive::link::Link::remove(*guard, b));
  }
  shared()->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::AllLinks{}});
  const auto after = version_after(seen);
  // The test's map still holds B's old root. The removed root must be among the changes so that a
  // client learns that the marks under it are gone.
  EXPECT_TRUE(board().changes_since(seen).second.roots.contains(roots[b]));
  EXPECT_EQ(state(b, "y"), PathAnswer::Outside);
  EXPECT_GT(after, seen);
}

TEST_F(FeedWorld, ARootThatIsNotUtf8IsComparedInItsLossyForm) {
  const auto a = add_link("A", {"x"});
  // The byte E9 on its own is not valid UTF-8, so the conversion to valid text replaces it with
  // U+FFFD.
  const std::string latin = (w.temp.path() / "disk").string() + "/caf\xe9";
  fs::create_directories(latin);
  sql("UPDATE drive_link SET local_root = ?1 WHERE id = ?2", latin, a);
  register_client();
  version_after(0);
  // The question is asked with the raw byte and still finds the root, so the asked path must be
  // converted in the same way as the stored one.
  EXPECT_EQ(board().state(latin + "/x"), PathAnswer::Synced);
  // Pending shows that the replaced spelling lies under the root; otherwise the answer would be
  // Outside.
  EXPECT_EQ(board().state((w.temp.path() / "disk").string() + "/caf\uFFFD/y"), PathAnswer::Pending);
  EXPECT_EQ(board().roots(), std::vector<std::string>{util::to_valid_utf8(latin)});
}

TEST_F(FeedWorld, WithoutClientsTheFeedForgetsTheBoard) {
  const auto a = add_link("A", {"x"});
  register_client();
  auto seen = version_after(0);
  ASSERT_EQ(state(a, "x"), PathAnswer::Synced);

  --*feed().clients();
  // Lowering the count wakes nobody, so an event is needed to make the task look at it.
  shared()->note(
      ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{a}});  // the task looks again and finds nobody
  // The board is polled here because the test waits for its contents to be forgotten, not for a
  // new version.
  ASSERT_TRUE(test::eventually([&] { return state(a, "x") == PathAnswer::NotReady; }));

  register_client();
  // Versions keep rising across an idle period, so a number remembered from before stays
  // comparable.
  EXPECT_GT(version_after(seen), seen) << "the first publication after idle reports every root";
  EXPECT_EQ(state(a, "x"), PathAnswer::Synced);
}

TEST_F(FeedWorld, TheFeedsConnectionRefusesWrites) {
  auto connection = open(w.dir);
  ASSERT_TRUE(connection) << connection.error().debug();
  // The read comes first to show that the connection works, so the failure of the insert is not
  // just a failure to connect.
  EXPECT_TRUE(connection->query_one<std::int64_t>("SELECT count(*) FROM drive_link"));
  EXPECT_FALSE(
      connection->execute("INSERT INTO drive_hold (link_id, rel_path, code) VALUES ('l', 'p', 'c')"));
}

TEST_F(FeedWorld, AnUnreadableStateDatabaseLeavesTheBoardNotReady) {
  // The capture has to exist before the task starts, or the line about the failed opening would be
  // missed.
  test::LogCapture log(64, spdlog::level::warn);
  // Another account whose state database cannot be opened any more, on this drive's engine.
  const fs::path other = w.temp.path() / "other";
  fs::create_directories(other);
  device::Device device{"2f1c6a9e-3b4d-4c5e-8f70-123456789abd", std::string("Poste")};
  auto broken =
      session::Session::open(w.service.base_url(), w.entry + "2", {"u2", "B", "C", "b@example.org"}, other,
                             std::move(device), test::tokens_of("a", "r", 3600s), w.store, w.network)
          .value();
  for (const char* name : {"state.sqlite", "state.sqlite-wal", "state.sqlite-shm"}) fs::remove(other / name);
  // A directory under the database's name makes opening fail, even for code that would create a
  // missing file.
  fs::create_directory(other / "state.sqlite");
  // It shares the engine, queue, gate and throttle with the running drive. Only the session points
  // to the other account, so the failure comes from that account's directory.
  auto elsewhere = std::make_shared<Shared>(
      shared()->engine(), broken, "u2", queue, ffi::Notifier{}, std::make_shared<std::atomic<bool>>(false),
      DriveOptions{}, shared()->activity(), shared()->throttle(), shared()->gate(), w.runtime->executor());
  auto task = rt::spawn(w.runtime->executor(), run(elsewhere));
  auto join = [](rt::Task<void> t) -> asio::awaitable<bool> {
    auto joined = co_await rt::timeout(30s, t.join());
    co_return joined&&* joined;
  };
  // No client has registered yet, so the task ends because of the failed opening and not because
  // of demand.
  ASSERT_TRUE(test::run(*w.runtime, join(std::move(task)))) << "the task ends";

  // The task is already over, so neither the demand nor the event finds anyone to gather, and the
  // board must stay NotReady.
  ++*elsewhere->feed()->clients();
  elsewhere->feed()->demand().notify_one();
  elsewhere->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::AllLinks{}});
  // This test adds no link, so the map is empty and the path asked about is /x.
  EXPECT_EQ(elsewhere->feed()->board()->state(roots.empty() ? "/x" : roots.begin()->second),
            PathAnswer::NotReady);
  const auto lines = log.lines();
  // The failure must be logged exactly once, and the demand and the event that came after it must
  // not repeat it.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line == kOpenFailed; }),
      1)
      << log.text();
}

}  // namespace
}  // namespace quelt::drive::runtime::status
