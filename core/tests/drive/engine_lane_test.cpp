// test-label: net
// The drive lane on a real queue and a real state database, carrying queued operations out through
// the real remote stores of both kinds of link against the fake drive on loopback; a preparation
// dropped while it waits; and completions committed while the engine writes the same link's state.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "drive/engine_lane_fixture.hpp"
#include "rt/task.hpp"
#include "support/eventually.hpp"
#include "support/fake_drive.hpp"
#include "support/fake_remote_drive.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using remote::Op;
using remote::ParentRef;
using remote::RemoteEntry;
using remote::Target;
using test::FakeDrive;

// The store and the session are held by value for the length of the walk, as the coroutine
// suspends on requests.
asio::awaitable<Result<std::vector<RemoteEntry>>> walk_of(std::shared_ptr<remote::RemoteDrive> store,
                                                          session::Session session) {
  co_return co_await store->walk(api::Api(std::move(session)), "", remote::ListedReporter{});
}

enum class Back { Organisation, Source };

// Becomes the last part of the test's name, so it must be a plain identifier, unique for each
// value.
std::string back_name(const ::testing::TestParamInfo<Back>& info) {
  return info.param == Back::Organisation ? "Organisation" : "Source";
}

// Runs each test against both kinds of store from the same start: old.txt and Vieux/x.txt exist
// remotely, the link has an item for each listed entry, and no walk is wanted.
class DriveLaneServiceTest : public LaneFixture, public ::testing::WithParamInterface<Back> {
 protected:
  // The drive, the link and its runtime are members, so they are ready before this body fills the
  // drive and walks it.
  DriveLaneServiceTest() {
    if (organisation()) {
      m_drive.add_org("O");
      m_drive.add_file("O", "root", "old.txt", "ancien");
      // An organisation's files are placed by the id of their parent, so the folder's id is kept
      // for x.txt. A source is addressed by path, and "/Vieux/x.txt" alone brings the folder with
      // it.
      const std::string vieux = m_drive.add_folder("O", "root", "Vieux");
      m_drive.add_file("O", vieux, "x.txt", "x");
    } else {
      m_drive.add_source("S");
      m_drive.source_put("S", "/old.txt", "ancien");
      m_drive.source_put("S", "/Vieux/x.txt", "x");
    }
    // The last round left the link in step with the remote side.
    const auto listed = test::run(*m_world.runtime, walk_of(m_runtime->remote, m_session)).value();
    // Without these items at() would find nothing to address, and the deletion of a folder would
    // meet content the link has never seen.
    for (const RemoteEntry& entry : listed) {
      Item stored;
      stored.rel_path = entry.rel_path;
      stored.is_folder = entry.is_folder;
      stored.remote_id = entry.id;
      stored.version = entry.version;
      stored.sha256 = entry.sha256;
      stored.size = entry.size;
      EXPECT_TRUE(m_engine->put_item(m_link.id, stored));
    }
    // Starts from 0, so a 1 seen later comes from the operation under test.
    execute("UPDATE drive_link SET walk_wanted = 0 WHERE id = ?1", m_link.id);
  }

  bool organisation() const { return GetParam() == Back::Organisation; }
  // Called from a member initialiser, after the parameter is set. "O" and "S" are the names under
  // which the constructor fills the fake drive.
  link::Link make_link() {
    if (GetParam() == Back::Organisation) return add_link("Lien", "O", "S", link::Zadedo{"root"}, "/");
    return add_link("Lien", "O", "S", link::Source{"src", "/"}, "/");
  }
  FakeDrive::Tree tree() const { return organisation() ? m_drive.org_tree("O") : m_drive.source_tree("S"); }
  // Where the operation's item is on the remote side, as the engine addresses it.
  Target at(std::string_view rel) { return Target{item(m_link, rel).value().remote_id, ParentRef::root()}; }
  // The current version of the remote file at `path` ("/a.txt").
  std::optional<std::string> version_at(const std::string& path) const {
    // A source's version is its etag; an organisation's file keeps a list of versions, of which
    // the last is current.
    if (!organisation()) return m_drive.source_etag("S", path);
    const auto node = m_drive.node("O", m_drive.id_at("O", path).value());
    return node->versions.back().id;
  }
  std::optional<std::string> id_at(const std::string& path) const {
    // Items of a source carry no remote id, so comparing with this result also checks that none
    // was recorded.
    if (!organisation()) return std::nullopt;
    return m_drive.id_at("O", path);
  }

  // Declared before the link and its runtime, so it is there when they are built and outlives
  // them.
  FakeDrive m_drive{m_world.service};
  link::Link m_link = make_link();
  std::shared_ptr<Runtime> m_runtime = m_engine->runtime(m_link);
};

INSTANTIATE_TEST_SUITE_P(BothStores, DriveLaneServiceTest,
                         ::testing::Values(Back::Organisation, Back::Source), back_name);

TEST_P(DriveLaneServiceTest, QueuedOperationsAreCarriedOutAndRecorded) {
  const auto store = m_runtime->remote;
  const Op docs{Op::Mkdir{"Docs", remote::FileRef{42, "8"}}};
  const queue::Action made = store->action(docs, Target{}).value();
  const Op sent = upload("Docs/a.txt", "contenu A");
  // Docs has no remote id yet, so the upload names its parent by the key of the action that
  // creates it. That action must therefore come earlier in the lane.
  const queue::Action upload_action =
      store->action(sent, Target{std::nullopt, ParentRef::after(made.key)}).value();
  const Op renamed{Op::Move{"old.txt", "nouveau.txt", false}};
  const Op removed{Op::Delete{"Vieux", true}};
  enqueue_built(m_link, {{made, docs},
                         {upload_action, sent},
                         {store->action(renamed, at("old.txt")).value(), renamed},
                         {store->action(removed, at("Vieux")).value(), removed}});
  ASSERT_TRUE(replay(m_link));

  // Folders appear with "/" as their content. The absence of Vieux and x.txt shows that the
  // recursive deletion was carried out.
  EXPECT_EQ(tree(),
            (FakeDrive::Tree{{"/Docs", "/"}, {"/Docs/a.txt", "contenu A"}, {"/nouveau.txt", "ancien"}}));
  EXPECT_EQ(queued(m_link), 0);
  EXPECT_EQ(op_rows(), 0);

  // The item is compared whole, so the fields not set here, such as version and hash, must have
  // stayed empty for a folder.
  Item folder;
  folder.rel_path = "Docs";
  folder.is_folder = true;
  folder.remote_id = id_at("/Docs");
  // The operation carried FileRef{42, "8"}: its text "8" is stored as the number 8.
  folder.file_id = local::FileId{42, 8};
  EXPECT_EQ(item(m_link, "Docs"), folder);
  const Item file = item(m_link, "Docs/a.txt").value();
  EXPECT_EQ(file.remote_id, id_at("/Docs/a.txt"));
  EXPECT_EQ(file.version, version_at("/Docs/a.txt"));
  // The comparison above would also hold with both sides empty; this rules that out.
  EXPECT_TRUE(file.version);
  EXPECT_EQ(file.sha256, util::sha256_hex("contenu A"));
  EXPECT_EQ(file.size, 9u);
  // The upload time is the engine's fixed clock, whereas checked_at below is carried over from the
  // operation.
  EXPECT_EQ(file.uploaded_at, kNow);
  EXPECT_EQ(file.checked_at, 1'700'000'005'000);
  const Item moved = item(m_link, "nouveau.txt").value();
  EXPECT_EQ(moved.version, version_at("/nouveau.txt"));
  // A move sends no content, so the hash recorded for old.txt must follow the item to its new
  // path.
  EXPECT_EQ(moved.sha256, util::sha256_hex("ancien"));
  const ItemMap all = m_engine->items(m_link.id).value();
  std::vector<std::string> paths;
  for (auto at = all.begin(); at != all.end(); ++at) paths.emplace_back(at.path());
  // The full list also proves that old.txt, Vieux and Vieux/x.txt have left the link's items.
  EXPECT_EQ(paths, (std::vector<std::string>{"Docs", "Docs/a.txt", "nouveau.txt"}));

  // Creating a folder, moving and deleting are not counted as transfers, so the upload stands
  // alone.
  EXPECT_EQ(finished_uploads(), std::vector<std::string>{"Docs/a.txt"});
  EXPECT_EQ(running_transfers(), 0u);
  EXPECT_EQ(m_uploads->calls(),
            std::vector<std::string>{
                fmt::format("Docs/a.txt {} {}", file.remote_id.value_or("-"), file.version.value_or("-"))});
  // Once the upload is recorded, its snapshot is handed over as released, and no other path is.
  EXPECT_EQ(m_engine->released_spool()->copy(), std::set<fs::path>{sent.get<Op::Upload>()->spool});
  EXPECT_EQ(walk_wanted(m_link), 0);
  // Every request of the operations carried the action's key.
  for (const auto& request : m_world.service.requests()) {
    // Reads are skipped, as the key is expected on the requests that change something.
    if (request.method == "GET") continue;
    const std::string key = request.headers.get("idempotency-key").value_or("");
    EXPECT_FALSE(key.empty()) << request.method << " " << request.path;
  }
}

TEST_P(DriveLaneServiceTest, AMoveThroughAServerJobAsksForAWalk) {
  m_drive.set_moves_through_jobs(true, 2);
  const Op renamed{Op::Move{"old.txt", "renommé.txt", false}};
  enqueue_one(m_link, renamed, at("old.txt"));
  ASSERT_TRUE(replay(m_link));
  EXPECT_EQ(tree().count("/renommé.txt"), 1u);
  EXPECT_TRUE(item(m_link, "renommé.txt"));
  EXPECT_FALSE(item(m_link, "old.txt"));
  // The item has already moved to its new path, yet a walk is asked for as well; the direct move
  // in the test above leaves this at 0.
  EXPECT_EQ(walk_wanted(m_link), 1);
  EXPECT_EQ(op_rows(), 0);
  EXPECT_EQ(queued(m_link), 0);
}

TEST_P(DriveLaneServiceTest, AFolderDeletionWaitsForWhatTheLinkHasNotSeen) {
  // Another device put a file into the folder since the last round.
  if (organisation()) {
    // The file goes straight into the fake drive and gets no item, so the link does not know of
    // it.
    m_drive.add_file("O", m_drive.id_at("O", "/Vieux").value(), "neuf.txt", "neuf");
  } else {
    m_drive.source_put("S", "/Vieux/neuf.txt", "neuf");
  }
  enqueue_one(m_link, Op{Op::Delete{"Vieux", true}}, at("Vieux"));
  // The replay succeeds although the folder stays: the deletion is given up without an error, its
  // rows go, and the wanted walk lets a later round find neuf.txt.
  ASSERT_TRUE(replay(m_link));
  EXPECT_EQ(tree().count("/Vieux/neuf.txt"), 1u);
  EXPECT_EQ(tree().count("/Vieux/x.txt"), 1u);
  EXPECT_TRUE(item(m_link, "Vieux/x.txt"));
  EXPECT_EQ(walk_wanted(m_link), 1);
  EXPECT_EQ(op_rows(), 0);

  // A folder already gone remotely: the deletion goes ahead and the link forgets it.
  if (organisation()) {
    m_drive.remove("O", m_drive.id_at("O", "/Vieux").value());
  } else {
    m_drive.source_remove("S", "/Vieux");
  }
  // Clears the mark left by the first half, so the second deletion starts from the same state. The
  // item of Vieux was kept, which is why at() can still address it.
  execute("UPDATE drive_link SET walk_wanted = 0 WHERE id = ?1", m_link.id);
  enqueue_one(m_link, Op{Op::Delete{"Vieux", true}}, at("Vieux"));
  ASSERT_TRUE(replay(m_link));
  EXPECT_FALSE(item(m_link, "Vieux"));
  // Forgetting the folder must take the items below it along, not just its own.
  EXPECT_FALSE(item(m_link, "Vieux/x.txt"));
  EXPECT_EQ(queued(m_link), 0);
  EXPECT_EQ(op_rows(), 0);
}

TEST_P(DriveLaneServiceTest, AnUploadDroppedWhileItWaitsIsAnUnfinishedTransferAndStaysQueued) {
  // The upload's request is answered with a head, then nothing.
  const std::string route =
      organisation() ? "/v1/organisations/O/drive/files/upload" : "/v1/drive/spaces/S/source/uploads";
  m_drive.fault("POST", test::Match::prefix(route), FakeDrive::Fault::stall());
  const queue::Action action = enqueue_one(m_link, upload("lent.bin", std::string(200'000, 'l')));
  // Spawned rather than run to its end, because a stalled answer would keep a blocking call
  // waiting.
  auto task = rt::spawn(m_world.runtime->executor(), prepare_on(lane_of(m_link), m_session, action));
  const auto stalled = [&] {
    // Both conditions are needed for the abort to fall inside the wait: the transfer is counted as
    // running and its request has reached the service.
    return running_transfers() == 1 && !m_world.service.requests_to("POST", route).empty();
  };
  ASSERT_TRUE(test::eventually(stalled));
  task.abort();
  // The abort takes effect on the runtime, not within the call, so the count is polled.
  ASSERT_TRUE(test::eventually([&] { return running_transfers() == 0; }));
  EXPECT_TRUE(finished_uploads().empty());
  EXPECT_EQ(queued(m_link), 1);
  // The action, its operation and the snapshot all remain, which is what a later replay needs to
  // send the upload again.
  EXPECT_TRUE(m_engine->op_of(action.key).value());
  EXPECT_TRUE(m_engine->released_spool()->copy().empty());
}

// A round of the link writes the engine's state under the state lock, and queues more operations,
// while the lane completes its actions inside the queue's transactions on the queue's connection.
TEST_F(LaneFixture, CompletionsGoOnWhileTheEngineWritesTheSameLink) {
  constexpr int kActions = 200;
  const link::Link link = add_link("Lien", "O", "S", link::Zadedo{"root"}, "/");
  auto remote = test::FakeRemoteDrive::zadedo("O", "S", "root", "/");
  // Attached before enqueue(), which builds its actions through the link's current store.
  m_engine->attach_with(link, remote);
  std::vector<std::pair<Op, Target>> ops;
  for (int i = 0; i < kActions; ++i)
    ops.emplace_back(Op{Op::Mkdir{fmt::format("d{:03}", i), std::nullopt}}, Target{});
  enqueue(link, ops);

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::atomic<int> queued_more{0};
  // Not atomic: only the round's thread touches it until join(), and the test reads it afterwards.
  std::vector<std::string> failures;
  std::thread round([&] {
    for (int i = 0; !stop; ++i) {
      {
        auto guard = m_engine->state();
        // The lambda gives the TRY macros a function to return from, so a failed step ends this
        // write and reaches the check below as an error.
        auto write = [&]() -> Result<void> {
          // An immediate transaction takes SQLite's write lock at the start, so it competes with
          // the queue's connection here and not halfway, when a read would have to become a write.
          auto tx = TRY(guard->begin(sqlite::Begin::Immediate));
          Item seen;
          // Fifty paths are written over and over: round 57 writes w7 again, so updates are
          // exercised as well as inserts.
          seen.rel_path = fmt::format("w{}", i % 50);
          seen.size = static_cast<std::uint64_t>(i);
          TRY_VOID(put_item(*guard, link.id, seen));
          TRY_VOID(record_issue(*guard, link.id, seen.rel_path, IssueKind::Locked, "ouvert", i));
          TRY_VOID(
              guard->execute("UPDATE drive_link SET cursor = ?2 WHERE id = ?1", link.id, std::to_string(i)));
          TRY_VOID(tx.commit());
          return {};
        };
        if (auto done = write(); !done) failures.push_back(done.error().debug());
        ++written;
      }
      // Rounds 0, 10 and 20 queue e000, e001 and e002, so the names are consecutive and can be
      // checked by counting.
      if (i % 10 == 0) {
        // The round's own operations go in through the queue, with no engine lock held.
        const Op more{Op::Mkdir{fmt::format("e{:03}", i / 10), std::nullopt}};
        const queue::Action action = remote->action(more, Target{}).value();
        const std::vector<KeyedOp> keyed{{action.key, more}};
        auto rows = [&](sqlite::Connection& tx) { return store_ops(tx, link.id, keyed); };
        if (auto stored = m_queue.enqueue_with(queue::Lane::drive(link.id), action, rows); !stored) {
          failures.push_back(stored.error().debug());
        } else {
          ++queued_more;
        }
      }
      std::this_thread::sleep_for(2ms);  // a round does other work between its writes
    }
  });
  // Every commit waits for the disk on both connections: a loaded machine takes its time.
  const Result<void> replayed = replay_within(link, 240s);
  // The thread is stopped and joined before the result is asserted: a fatal assertion returns from
  // the test, and destroying a joinable thread would end the process.
  stop = true;
  round.join();
  ASSERT_TRUE(replayed) << replayed.error().debug();
  ASSERT_TRUE(replay(link));  // what the round queued after the first replay ended
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(written.load(), 0);

  const ItemMap items = m_engine->items(link.id).value();
  for (int i = 0; i < kActions; ++i) EXPECT_TRUE(items.contains(fmt::format("d{:03}", i))) << i;
  for (int i = 0; i < queued_more; ++i) EXPECT_TRUE(items.contains(fmt::format("e{:03}", i))) << i;
  // The exact total shows that no action was lost or sent twice: with 30 more queued, it would be
  // 230.
  EXPECT_EQ(remote->sent().size(), static_cast<std::size_t>(kActions + queued_more));
  EXPECT_EQ(queued(link), 0);
  EXPECT_EQ(op_rows(), 0);
  // Looks at the whole queue and not just this link's lane, so no action anywhere may be left with
  // an error.
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_action WHERE last_error IS NOT NULL"), 0);
}

}  // namespace
}  // namespace quelt::drive::engine
