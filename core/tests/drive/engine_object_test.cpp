// test-label: net
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api.hpp"
#include "drive/engine.hpp"
#include "drive/remote/source.hpp"
#include "drive/remote/zovovu.hpp"
#include "queue.hpp"
#include "support/engine_config.hpp"
#include "support/eventually.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/files.hpp"
#include "support/session_world.hpp"
#include "util/uuid.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Does nothing when called; the tests need it for its identity, to check that the lane holds the
// very hook given in the config.
class Hook final : public ThumbnailHook {
 public:
  void uploaded(std::string_view, std::string_view, const std::optional<std::string>&,
                const std::optional<std::string>&) override {}
};

// The arguments are taken by value so that the coroutine's own frame holds them for as long as it
// runs, whatever happens to the caller's variables.
asio::awaitable<Result<void>> replay(queue::Queue queue, session::Session session, std::string lane_key) {
  co_return co_await queue.replay_lane(api::Api(std::move(session)), std::move(lane_key));
}

class EngineObjectTest : public ::testing::Test {
 protected:
  // The order of these members matters: the session and the queue are built from the world, and as
  // members are destroyed in reverse order, the world outlives them.
  test::World m_world;
  session::Session m_session = m_world.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue m_queue = queue::Queue::open(m_world.dir).value();
  test::TempDir m_disk;
  std::shared_ptr<ThumbnailHook> m_hook = std::make_shared<Hook>();

  // Throws on failure because gtest's ASSERT macros can't be used in a function that returns a
  // value. Each call builds a new engine on the same session and queue.
  std::shared_ptr<Engine> make_engine() {
    EngineConfig config = test::engine_config();
    config.thumbnails = m_hook;
    auto engine = Engine::create(m_session, m_queue, std::move(config));
    if (!engine) throw std::runtime_error(engine.error().debug());
    return *engine;
  }
  // Writes the link straight into the engine's state, without going through the engine's own
  // methods, so no runtime or lane exists for it yet. The guard is released on return.
  link::Link add_link(Engine& engine, const std::string& name, link::LinkKind kind) {
    fs::create_directories(m_disk / name);
    auto guard = engine.state();
    return link::Link::create(*guard, link::NewLink{"org1", "space1", m_disk / name, std::move(kind)},
                              "/" + name)
        .value();
  }
  // Null both when no handler is registered under the link's key and when the handler is of
  // another type; the tests use null to mean "no lane".
  std::shared_ptr<DriveLane> lane_of(const std::string& id) const {
    return std::dynamic_pointer_cast<DriveLane>(m_queue.handler("drive:" + id));
  }
  // The statement must have a single parameter, ?1, which is bound to the id, and must return one
  // integer.
  std::int64_t count(Engine& engine, const std::string& sql, const std::string& id) {
    auto guard = engine.state();
    return guard->query_one<std::int64_t>(sql, id).value();
  }
  // A failed ASSERT here leaves only this helper; the calling test is marked as failed but goes
  // on.
  template <class... A>
  void run(Engine& engine, const std::string& sql, const A&... args) {
    auto guard = engine.state();
    ASSERT_TRUE(guard->execute(sql, args...));
  }
};

TEST_F(EngineObjectTest, CreateMakesTheSpoolFolderAndRegistersNothing) {
  auto engine = make_engine();
  EXPECT_EQ(engine->spool(), m_world.dir / "drive-spool");
  EXPECT_TRUE(fs::is_directory(m_world.dir / "drive-spool"));
  EXPECT_EQ(engine->config().device_name, "Poste");
  EXPECT_TRUE(engine->links().value().empty());
  EXPECT_TRUE(engine->fresh_spool().copy().empty());
  EXPECT_TRUE(engine->released_spool()->copy().empty());
  // A second engine on the same account finds the folder there.
  EXPECT_NE(make_engine(), nullptr);
}

TEST_F(EngineObjectTest, AFileInThePlaceOfTheSpoolFails) {
  test::write_bytes(m_world.dir / "drive-spool", "not a folder");
  // Called directly rather than through make_engine, which would turn the error into an exception
  // and lose its type.
  auto engine = Engine::create(m_session, m_queue, EngineConfig::create("Poste"));
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().is<error::Io>()) << engine.error().debug();
}

TEST_F(EngineObjectTest, LinksAttachOneRuntimeAndOneLaneEach) {
  auto engine = make_engine();
  const link::Link cellar = add_link(*engine, "Compta", link::Zadedo{"f1"});
  const link::Link source = add_link(*engine, "Nas", link::Source{"src1", "docs//2024"});
  // Storing a link registers no handler by itself.
  EXPECT_EQ(lane_of(cellar.id), nullptr);

  auto listed = engine->links().value();
  EXPECT_EQ(listed, (std::vector<link::Link>{cellar, source}));
  auto first = engine->runtime(cellar);
  auto second = engine->runtime(source);
  // The kind of the link picks the class of its remote: Zadedo gives a ZovovuRazed, Source gives a
  // SourceDrive.
  ASSERT_NE(dynamic_cast<remote::ZovovuRazed*>(first->remote.get()), nullptr);
  ASSERT_NE(dynamic_cast<remote::SourceDrive*>(second->remote.get()), nullptr);
  // The path is normalized on the way: "docs//2024" gains a leading slash and loses the doubled
  // one.
  EXPECT_EQ(second->remote->root_path(), "/docs/2024");
  // A new runtime starts as not cleaned and with its rights unknown, which is different from
  // rights that are all false.
  EXPECT_FALSE(first->cleaned.load());
  EXPECT_EQ(*lock(first->rights), std::nullopt);

  // The lane shares the engine's objects instead of having its own: the remote, the state
  // connection, the released spool and the hook are compared by pointer.
  for (const auto& [link, runtime] : {std::pair{cellar, first}, std::pair{source, second}}) {
    auto lane = lane_of(link.id);
    ASSERT_NE(lane, nullptr);
    EXPECT_EQ(lane->link_id(), link.id);
    EXPECT_EQ(lane->remote(), runtime->remote);
    EXPECT_EQ(lane->state(), engine->connection());
    EXPECT_EQ(lane->released_spool(), engine->released_spool());
    EXPECT_EQ(lane->upload_hook(), m_hook);
    EXPECT_EQ(lane->throttle().upload, engine->config().throttle.upload);
    EXPECT_TRUE(lane->clock());
    EXPECT_EQ(lane->serial(), std::nullopt);
  }

  // Again: the same runtimes and lanes.
  const auto lane = lane_of(cellar.id);
  // Pointer equality shows that nothing was rebuilt; replacing a runtime would drop its rights and
  // its cleaned flag.
  EXPECT_EQ(engine->links().value(), listed);
  EXPECT_EQ(engine->runtime(cellar), first);
  EXPECT_EQ(engine->runtime(source), second);
  EXPECT_EQ(lane_of(cellar.id), lane);
}

TEST_F(EngineObjectTest, ALinkMadeLaterGetsItsRuntimeOnFirstUse) {
  auto engine = make_engine();
  ASSERT_TRUE(engine->links());
  const link::Link later = add_link(*engine, "Later", link::Zadedo{"root"});
  // The earlier call to links() ran before this link existed, so it could not have attached it.
  EXPECT_EQ(lane_of(later.id), nullptr);
  auto runtime = engine->runtime(later);
  ASSERT_NE(lane_of(later.id), nullptr);
  EXPECT_EQ(lane_of(later.id)->remote(), runtime->remote);
  EXPECT_EQ(engine->runtime(later), runtime);
}

TEST_F(EngineObjectTest, CallersOnManyThreadsShareTheRuntimes) {
  auto engine = make_engine();
  const link::Link first = add_link(*engine, "A", link::Zadedo{"root"});
  const link::Link second = add_link(*engine, "B", link::Source{"src1", "/b"});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // No runtime exists when the threads start, so the first uses race to create them. Odd threads
    // ask for the first link and even ones for the second, while each thread also reads and writes
    // the shared state.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Failures are counted in an atomic and checked once after the joins.
        if (!engine->links()) ++failures;
        if (!engine->runtime(t % 2 ? first : second)) ++failures;
        if (!engine->want_walk(first.id) || !engine->items(second.id)) ++failures;
        // The runtime pointer and the lock are temporaries that live until the end of the
        // statement, so the runtime stays alive and its rights stay locked during the write.
        lock(engine->runtime(first)->rights)->emplace(remote::Rights{true, true, true});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto settled = engine->runtime(first);
  EXPECT_EQ(engine->runtime(first), settled);
  ASSERT_NE(lane_of(first.id), nullptr);
  ASSERT_NE(lane_of(second.id), nullptr);
}

TEST_F(EngineObjectTest, AttachWithReplacesTheRuntimeAndTheLane) {
  auto engine = make_engine();
  const link::Link link = add_link(*engine, "Docs", link::Zadedo{"root"});
  // A weak pointer, so that the test itself does not keep the old runtime alive and expired() can
  // show that the engine has let go of it.
  std::weak_ptr<Runtime> before = engine->runtime(link);
  // Holding the old lane keeps its address in use, so the new lane can't come out equal to it by
  // chance. It also shows that a lane does not own its runtime, since the runtime expires while
  // this lane is still held.
  const auto old_lane = lane_of(link.id);

  auto store = test::FakeRemoteDrive::zadedo("org1", "space1", "root", "/Docs");
  auto attached = engine->attach_with(link, store);
  EXPECT_EQ(attached->remote, store);
  EXPECT_TRUE(before.expired());
  EXPECT_EQ(engine->runtime(link), attached);
  ASSERT_NE(lane_of(link.id), old_lane);
  EXPECT_EQ(lane_of(link.id)->remote(), store);

  // The runtime's locks hand out the values they hold.
  *lock(attached->rights) = remote::Rights{true, false, true};
  EXPECT_EQ(*lock(attached->rights), (remote::Rights{true, false, true}));
  // exchange returns the earlier value, false, and leaves true behind; the next line reads it back
  // through the engine, which proves that both are the same object.
  EXPECT_FALSE(attached->cleaned.exchange(true));
  EXPECT_TRUE(engine->runtime(link)->cleaned.load());
}

TEST_F(EngineObjectTest, RemoveLinkForgetsEverythingOfThatLinkOnly) {
  auto engine = make_engine();
  const link::Link gone = add_link(*engine, "Gone", link::Zadedo{"root"});
  const link::Link kept = add_link(*engine, "Kept", link::Zadedo{"f2"});
  ASSERT_TRUE(engine->links());
  // Weak for the removed link, strong for the kept one: the first must expire, the second must
  // stay the same object.
  std::weak_ptr<Runtime> runtime = engine->runtime(gone);
  const auto kept_runtime = engine->runtime(kept);
  const auto kept_lane = lane_of(kept.id);
  for (const link::Link& link : {gone, kept}) {
    Item item;
    item.rel_path = "a.txt";
    ASSERT_TRUE(engine->put_item(link.id, item));
    // Both gates are closed beforehand, so that the removal can be seen to reopen the one and
    // leave the other shut.
    engine->config().gate.close(link.id);
  }

  // An unknown id touches nobody.
  ASSERT_TRUE(engine->remove_link("link_unknown"));
  EXPECT_NE(lane_of(gone.id), nullptr);
  EXPECT_FALSE(runtime.expired());

  ASSERT_TRUE(engine->remove_link(gone.id));
  EXPECT_EQ(lane_of(gone.id), nullptr);
  EXPECT_TRUE(runtime.expired());
  // The gate must forget the id along with the link; the rows, the lane, the runtime and the
  // .quelt-root in the folder go too.
  EXPECT_FALSE(engine->config().gate.is_closed(gone.id));
  EXPECT_EQ(count(*engine, "SELECT COUNT(*) FROM drive_link WHERE id = ?1", gone.id), 0);
  EXPECT_EQ(count(*engine, "SELECT COUNT(*) FROM drive_item WHERE link_id = ?1", gone.id), 0);
  EXPECT_FALSE(fs::exists(m_disk / "Gone" / ".quelt-root"));

  EXPECT_EQ(lane_of(kept.id), kept_lane);
  EXPECT_EQ(engine->runtime(kept), kept_runtime);
  EXPECT_TRUE(engine->config().gate.is_closed(kept.id));
  EXPECT_EQ(count(*engine, "SELECT COUNT(*) FROM drive_item WHERE link_id = ?1", kept.id), 1);
}

TEST_F(EngineObjectTest, RemoveLinkLetsGoOfTheLinkEvenWhenItsRowsStay) {
  auto engine = make_engine();
  const link::Link link = add_link(*engine, "Docs", link::Zadedo{"root"});
  std::weak_ptr<Runtime> runtime = engine->runtime(link);
  engine->config().gate.close(link.id);
  // Without this table the database part of the removal fails, while the link's own row could
  // still be deleted.
  run(*engine, "DROP TABLE drive_hold");

  auto removed = engine->remove_link(link.id);
  // The error is reported, but the lane, the runtime and the closed gate are released all the
  // same. The link's row stays, so the link is still stored although nothing in memory serves it
  // any more.
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is<error::Sqlite>());
  EXPECT_EQ(lane_of(link.id), nullptr);
  EXPECT_TRUE(runtime.expired());
  EXPECT_FALSE(engine->config().gate.is_closed(link.id));
  EXPECT_EQ(count(*engine, "SELECT COUNT(*) FROM drive_link WHERE id = ?1", link.id), 1);
}

TEST_F(EngineObjectTest, ResumeLinkClearsTheStopAndItsIssuesOnly) {
  auto engine = make_engine();
  const link::Link link = add_link(*engine, "Docs", link::Zadedo{"root"});
  const link::Link other = add_link(*engine, "Other", link::Zadedo{"f2"});
  for (const link::Link& l : {link, other}) {
    // walk_wanted is set to 0 so that the 1 found later can only come from the resume.
    run(*engine, "UPDATE drive_link SET stopped = 'ACCESS_LOST', walk_wanted = 0 WHERE id = ?1", l.id);
    // The first two kinds belong to a stopped link and go when it resumes; NAME_REFUSED is about a
    // name and has to survive.
    for (const char* kind : {"ACCESS_LOST", "ROOT_MOVED", "NAME_REFUSED"}) {
      run(*engine,
          "INSERT INTO drive_issue (link_id, rel_path, kind, detail, at) VALUES (?1, '', ?2, 'x', 1)", l.id,
          std::string(kind));
    }
  }
  // An unknown id succeeds and changes nothing; the counts for the other link below would show it
  // if it did.
  ASSERT_TRUE(engine->resume_link("link_unknown"));
  ASSERT_TRUE(engine->resume_link(link.id));

  EXPECT_EQ(
      count(*engine, "SELECT COUNT(*) FROM drive_link WHERE id = ?1 AND stopped IS NULL AND walk_wanted = 1",
            link.id),
      1);
  {
    auto guard = engine->state();
    EXPECT_EQ(
        guard->query_all<std::string>("SELECT kind FROM drive_issue WHERE link_id = ?1", link.id).value(),
        (std::vector<std::string>{"NAME_REFUSED"}));
  }
  EXPECT_EQ(count(*engine, "SELECT COUNT(*) FROM drive_issue WHERE link_id = ?1", other.id), 3);
  EXPECT_EQ(
      count(*engine, "SELECT COUNT(*) FROM drive_link WHERE id = ?1 AND stopped = 'ACCESS_LOST'", other.id),
      1);

  // Each statement stands alone: the first two stay when a later one fails.
  run(*engine, "DROP TABLE drive_issue");
  // The missing table makes the deletion of issues fail after the stop is cleared and the walk is
  // asked for. A caller that gets this error may therefore find the link already resumed.
  ASSERT_FALSE(engine->resume_link(other.id));
  EXPECT_EQ(
      count(*engine, "SELECT COUNT(*) FROM drive_link WHERE id = ?1 AND stopped IS NULL AND walk_wanted = 1",
            other.id),
      1);
}

TEST_F(EngineObjectTest, WantWalkAndRights) {
  auto engine = make_engine();
  const link::Link link = add_link(*engine, "Docs", link::Zadedo{"root"});
  // Cleared first, so that the later 1 is the work of want_walk and not a value the link started
  // with.
  run(*engine, "UPDATE drive_link SET walk_wanted = 0 WHERE id = ?1", link.id);
  ASSERT_TRUE(engine->want_walk("link_unknown"));
  EXPECT_EQ(count(*engine, "SELECT walk_wanted FROM drive_link WHERE id = ?1", link.id), 0);
  ASSERT_TRUE(engine->want_walk(link.id));
  EXPECT_EQ(count(*engine, "SELECT walk_wanted FROM drive_link WHERE id = ?1", link.id), 1);

  // Takes the state guard anew for each read and drops it on return, so it is not held while
  // set_rights runs. The optional tells a NULL column from stored text.
  auto rights = [&] {
    auto guard = engine->state();
    return guard
        ->query_one<std::optional<std::string>>("SELECT rights FROM drive_link WHERE id = ?1", link.id)
        .value();
  };
  EXPECT_EQ(rights(), std::nullopt);
  // Rights that are all false are written out in full; NULL is kept for a link whose rights have
  // not been set.
  ASSERT_TRUE(engine->set_rights(link.id, remote::Rights{false, false, false}));
  EXPECT_EQ(rights(), R"({"view":false,"upload":false,"delete":false})");
  ASSERT_TRUE(engine->set_rights(link.id, remote::Rights{true, true, false}));
  EXPECT_EQ(rights(), R"({"view":true,"upload":true,"delete":false})");
  // An unknown id succeeds without touching the rights of this link.
  ASSERT_TRUE(engine->set_rights("link_unknown", remote::Rights{true, true, true}));
  EXPECT_EQ(rights(), R"({"view":true,"upload":true,"delete":false})");
}

TEST_F(EngineObjectTest, OperationsAreStoredWithTheirQueueRowsOrNotAtAll) {
  auto engine = make_engine();
  const link::Link link = add_link(*engine, "Docs", link::Zadedo{"root"});
  auto runtime = engine->runtime(link);
  const queue::Lane lane = queue::Lane::drive(link.id);

  std::vector<queue::Action> actions;
  std::vector<KeyedOp> ops;
  for (int i = 0; i < 3; ++i) {
    remote::Op op{remote::Op::Mkdir{"dir" + std::to_string(i), std::nullopt}};
    auto action = runtime->remote->action(op, remote::Target{}).value();
    // The key is copied before the action is moved on the next line; in the other order it would
    // be read from a moved-from object. This key is what links a queue row to its operation.
    ops.emplace_back(action.key, op);
    actions.push_back(std::move(action));
  }
  // The callback gets the connection of the queue's own transaction, so the rows and the
  // operations are committed together or not at all.
  auto stored = m_queue.enqueue_all_with(lane, actions,
                                         [&](sqlite::Connection& tx) { return store_ops(tx, link.id, ops); });
  ASSERT_TRUE(stored) << stored.error().debug();
  auto queued = engine->queued_ops().value();
  ASSERT_EQ(queued.size(), 3u);
  for (const auto& [key, op] : ops) {
    EXPECT_EQ(queued.at(key), (QueuedOp{link.id, op}));
    EXPECT_EQ(engine->op_of(key).value(), op);
  }

  // A key stored twice fails the batch: neither its queue rows nor its operations stay.
  std::vector<queue::Action> again;
  for (int i = 0; i < 2; ++i) again.push_back(queue::Action::make(queue::Method::post(), "/x", {}));
  // The first pair is new and could be stored alone; the second repeats a key from the batch
  // above. The failure of the second must therefore also undo the first, which leaves both counts
  // at 3.
  std::vector<KeyedOp> clash = {{again[0].key, ops[0].second}, {ops[0].first, ops[0].second}};
  auto refused = m_queue.enqueue_all_with(
      lane, again, [&](sqlite::Connection& tx) { return store_ops(tx, link.id, clash); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(count(*engine, "SELECT COUNT(*) FROM queue_action WHERE lane = ?1", lane.key()), 3);
  EXPECT_EQ(engine->queued_ops().value().size(), 3u);

  ASSERT_TRUE(engine->forget_op(ops[1].first));
  // A forgotten key is not an error: the call succeeds with an empty optional.
  EXPECT_EQ(engine->op_of(ops[1].first).value(), std::nullopt);
  EXPECT_EQ(engine->queued_ops().value().size(), 2u);
}

TEST_F(EngineObjectTest, AQueuedOperationIsCarriedOutByTheLinksLaneNotByTheQueue) {
  auto engine = make_engine();
  const link::Link link = add_link(*engine, "Docs", link::Zadedo{"root"});
  auto remote = test::FakeRemoteDrive::zadedo("org1", "space1", "root", "/Docs");
  // Replaces the runtime and the lane before anything is queued, so the replay below reaches the
  // fake remote.
  engine->attach_with(link, remote);
  const remote::Op op{remote::Op::Mkdir{"new", std::nullopt}};
  auto action = remote->action(op, remote::Target{}).value();
  const std::vector<KeyedOp> ops{{action.key, op}};
  const queue::Lane lane = queue::Lane::drive(link.id);
  ASSERT_TRUE(m_queue.enqueue_with(lane, action,
                                   [&](sqlite::Connection& tx) { return store_ops(tx, link.id, ops); }));

  // The lane key selects the link's own handler, which carries out the operation in place of the
  // queue's usual request.
  ASSERT_TRUE(test::run(*m_world.runtime, replay(m_queue, m_session, lane.key())));
  EXPECT_EQ(remote->sent().size(), 1u);
  // Success cleans up on both sides: the operation and its queue row are gone, and the new folder
  // is recorded as an item.
  EXPECT_EQ(engine->op_of(action.key).value(), std::nullopt);
  EXPECT_EQ(count(*engine, "SELECT COUNT(*) FROM queue_action WHERE lane = ?1", lane.key()), 0);
  EXPECT_TRUE(engine->items(link.id).value().get("new").value().is_folder);
  // The API handed to the replay was not used: the service saw no request, and the fake remote got
  // the one operation.
  EXPECT_TRUE(m_world.service.requests().empty());
}

TEST_F(EngineObjectTest, StoreWrappersUseTheEnginesConnection) {
  auto engine = make_engine();
  Item item;
  item.rel_path = "a.txt";
  item.size = 3;
  item.mtime_ms = 10;
  // "L" has no row in drive_link; the item methods work on the id alone.
  ASSERT_TRUE(engine->put_item("L", item));
  EXPECT_EQ(engine->items("L").value(), ItemMap{item});
  const auto seen = std::chrono::system_clock::time_point(5000ms);
  // The entry carries the size 4, the time 5000 ms and no modification time. The stored item takes
  // all three: checked_at becomes 5000, and the earlier mtime_ms of 10 is cleared, not kept.
  ASSERT_TRUE(engine->touch_item("L", "a.txt", local::LocalEntry({}, seen, std::nullopt, "a.txt", 4, false)));
  item.size = 4;
  item.mtime_ms = std::nullopt;
  item.checked_at = 5000;
  EXPECT_EQ(engine->items("L").value().get("a.txt"), item);
  run(*engine, "INSERT INTO drive_pending (link_id, rel_path, entry) VALUES ('L', 'x', NULL)");
  // A NULL entry comes back as an empty optional, so the path stays listed even with no entry
  // stored for it.
  EXPECT_EQ(engine->pending("L").value(), (std::vector<PendingEntry>{{"x", std::nullopt}}));
  // An empty parent path stands for the link's own folder; when that folder is "root", the result
  // is the root reference and not one made from an id.
  EXPECT_EQ(Engine::parent_ref(link::Zadedo{"root"}, "", {}, {}), remote::ParentRef::root());
}

}  // namespace
}  // namespace quelt::drive::engine
