// A real offline queue replaying the drive lanes of a real engine on a SQLite file: the fixture the
// drive lane's tests share. The links' remote stores are the real ones (against the fake drive on
// loopback) or a FakeRemoteDrive attached in their place.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api.hpp"
#include "drive/engine.hpp"
#include "drive/remote/helpers.hpp"
#include "queue.hpp"
#include "rt/task.hpp"
#include "support/engine_config.hpp"
#include "support/session_world.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

namespace quelt::drive::engine {

using namespace std::chrono_literals;

// The uploads the lane tells of, as "path id version" ("-" for none).
class UploadLog final : public ThumbnailHook {
 public:
  // The unnamed first argument is not recorded. An upload without id or version still leaves a
  // line, such as "a.txt - -", so it differs from an upload that was never told.
  void uploaded(std::string_view, std::string_view rel_path, const std::optional<std::string>& remote_id,
                const std::optional<std::string>& version) override {
    // The lane calls this on the runtime's side while the test's thread may be reading calls(), so
    // both take the mutex.
    std::lock_guard lock(m_mutex);
    m_calls.push_back(fmt::format("{} {} {}", rel_path, remote_id.value_or("-"), version.value_or("-")));
  }
  // Hands out a copy made under the lock, so a test can compare it while further uploads are being
  // appended.
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// The parameters are taken by value so that they live in the coroutine's frame: a spawned replay
// outlives the caller's expression, and a reference to a temporary lane key would dangle at the
// first suspension.
inline asio::awaitable<Result<void>> replay_lane(queue::Queue queue, session::Session session,
                                                 std::string lane) {
  co_return co_await queue.replay_lane(api::Api(std::move(session)), std::move(lane));
}

// Holding the lane by shared_ptr keeps it alive while the preparation is suspended, even once the
// caller's own pointer is gone.
inline asio::awaitable<Result<queue::Prepared>> prepare_on(std::shared_ptr<DriveLane> lane,
                                                           session::Session session, queue::Action action) {
  co_return co_await lane->prepare(api::Api(std::move(session)), std::move(action));
}

// An outcome of prepare as the tests compare it: "done|answer STATUS BODY", "wait CODE", or the error.
inline std::string describe(const Result<queue::Prepared>& result) {
  // The error case goes first because the lines below dereference the result. Done and Sent both
  // carry a response, so the leading word is what tells them apart: sent(409, "x") reads "answer
  // 409 x", while a Done with the same response reads "done 409 x".
  if (!result) return test::describe(result.error());
  if (const auto* d = std::get_if<queue::Prepared::Done>(&result->value))
    return "done " + std::to_string(d->response.status) + " " + std::string(d->response.text());
  if (const auto* w = std::get_if<queue::Prepared::Wait>(&result->value)) return "wait " + w->code;
  if (const auto* s = std::get_if<queue::Prepared::Sent>(&result->value))
    return "answer " + std::to_string(s->response.status) + " " + std::string(s->response.text());
  // Whatever is none of the three alternatives above is reduced to this one word, without its
  // content.
  return "send";
}

// The body moves into a shared immutable string, and the field between status and body is left
// empty.
inline api::ApiResponse response(std::uint16_t status, std::string body) {
  return api::ApiResponse{status, {}, std::make_shared<const std::string>(std::move(body))};
}
inline Result<queue::Prepared> sent(std::uint16_t status, std::string body) {
  return queue::Prepared{queue::Prepared::Sent{response(status, std::move(body))}};
}
// The response comes from remote::dropped, so an expectation follows that helper instead of
// spelling out its status and body; describe() prints it with the leading word "done".
inline Result<queue::Prepared> dropped_with(std::string_view code) {
  return queue::Prepared{queue::Prepared::Done{remote::dropped(code)}};
}

// The members are initialised in declaration order and each depends on earlier ones: the session
// and the queue need the world, and the engine needs the session, the queue and the upload log.
// Moving a declaration up can make an initialiser read a member that does not exist yet.
// Destruction runs backwards, so the fixture lets go of the engine first.
class LaneFixture : public ::testing::Test {
 protected:
  // The engine's clock, in ms since the epoch.
  static constexpr std::int64_t kNow = 1'760'000'000'000;

  test::World m_world;
  session::Session m_session = m_world.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue m_queue = open_queue();
  // The links' local folders live here, apart from the world's directory where the queue is
  // opened.
  test::TempDir m_disk;
  std::shared_ptr<UploadLog> m_uploads = std::make_shared<UploadLog>();
  std::shared_ptr<Engine> m_engine = make_engine();

  queue::Queue open_queue() {
    queue::Queue queue = queue::Queue::open(m_world.dir).value();
    // Waits of a millisecond or two keep an action that has to be tried again from slowing the
    // tests.
    queue.set_backoff(1ms, 2ms);
    return queue;
  }
  std::shared_ptr<Engine> make_engine() {
    EngineConfig config = test::engine_config();
    config.thumbnails = m_uploads;
    // The clock stands still, so a time the engine stamps on an item can be compared with kNow
    // exactly.
    config.clock = [] { return WallTime(std::chrono::milliseconds(kNow)); };
    auto engine = Engine::create(m_session, m_queue, std::move(config));
    // This runs from a member initialiser and returns a value, where a fatal gtest assertion
    // cannot be used; the exception fails the test instead.
    if (!engine) throw std::runtime_error(engine.error().debug());
    return *engine;
  }
  // The folder is created before the link that points to it; an existing folder is accepted. The
  // state guard is held until the return, because the link is written through it.
  link::Link add_link(const std::string& name, std::string org, std::string space, link::LinkKind kind,
                      std::string_view remote_path) {
    std::filesystem::create_directories(m_disk / name);
    auto guard = m_engine->state();
    auto made = link::Link::create(
        *guard, link::NewLink{std::move(org), std::move(space), m_disk / name, std::move(kind)}, remote_path);
    if (!made) throw std::runtime_error("link not made: " + made.error().debug());
    return std::move(*made);
  }
  // The handler is looked up by the same lane key that replay() uses. The cast gives null for a
  // handler of another type, so the link's lane must have its DriveLane registered before
  // prepare() is called.
  std::shared_ptr<DriveLane> lane_of(const link::Link& link) const {
    return std::dynamic_pointer_cast<DriveLane>(m_queue.handler(queue::Lane::drive(link.id).key()));
  }

  // The operations queued in order on the link's lane with their drive_op rows; their actions.
  std::vector<queue::Action> enqueue(const link::Link& link,
                                     const std::vector<std::pair<remote::Op, remote::Target>>& ops) {
    // The store is fetched at each call, so a test that wants a FakeRemoteDrive to build the
    // actions attaches it before queueing.
    const auto store = m_engine->runtime(link)->remote;
    std::vector<queue::Action> actions;
    std::vector<KeyedOp> keyed;
    for (const auto& [op, target] : ops) {
      actions.push_back(store->action(op, target).value());
      // The action's key ties the queue's row to the operation's row, so both lists must stay in
      // step.
      keyed.emplace_back(actions.back().key, op);
    }
    // The rows are written through the connection that the queue hands in, together with the
    // actions. Capturing by reference is enough, as the callback is used during the call below.
    auto writes = [&](sqlite::Connection& tx) { return store_ops(tx, link.id, keyed); };
    // A non-fatal check, since the fatal form returns void and this method returns the actions.
    EXPECT_TRUE(m_queue.enqueue_all_with(queue::Lane::drive(link.id), actions, writes));
    return actions;
  }
  // Actions built beforehand (one may name another's key), queued in order with their operations.
  void enqueue_built(const link::Link& link, const std::vector<std::pair<queue::Action, remote::Op>>& built) {
    std::vector<queue::Action> actions;
    std::vector<KeyedOp> keyed;
    for (const auto& [action, op] : built) {
      actions.push_back(action);
      keyed.emplace_back(action.key, op);
    }
    auto writes = [&](sqlite::Connection& tx) { return store_ops(tx, link.id, keyed); };
    EXPECT_TRUE(m_queue.enqueue_all_with(queue::Lane::drive(link.id), actions, writes));
  }
  // The default target names no remote item. One operation gives one action, so front() has an
  // element to return.
  queue::Action enqueue_one(const link::Link& link, const remote::Op& op, remote::Target target = {}) {
    return enqueue(link, {{op, std::move(target)}}).front();
  }

  // Blocks the test's thread until the lane's replay has ended, so the checks that follow see its
  // final state.
  Result<void> replay(const link::Link& link) {
    return test::run(*m_world.runtime, replay_lane(m_queue, m_session, queue::Lane::drive(link.id).key()));
  }
  // The same with a longer safety net than test::run's.
  Result<void> replay_within(const link::Link& link, std::chrono::seconds limit) {
    auto task = rt::spawn(m_world.runtime->executor(),
                          replay_lane(m_queue, m_session, queue::Lane::drive(link.id).key()));
    // Joining a task is asynchronous, while the test's thread needs a wait with a limit: a
    // detached coroutine joins and passes the outcome through this promise. It is shared because
    // that coroutine may still be running after a timeout has left this method.
    auto done = std::make_shared<std::promise<std::expected<Result<void>, rt::JoinError>>>();
    auto future = done->get_future();
    // The lambda captures nothing and takes the task and the promise as parameters. Captures would
    // live in the closure, which dies with this method, whereas parameters are kept in the
    // coroutine's frame.
    auto wait = [](rt::Task<Result<void>> t,
                   std::shared_ptr<std::promise<std::expected<Result<void>, rt::JoinError>>> p)
        -> asio::awaitable<void> { p->set_value(co_await t.join()); };
    rt::spawn_detached(m_world.runtime->executor(), wait(std::move(task), done));
    // The replay is not aborted on a timeout; the detached coroutine still holds its task.
    if (future.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("the replay did not end in time");
    auto out = future.get();
    // The outer result tells whether the task could be joined, the inner one is the replay's own.
    // Only a failure of the outer one throws; the inner one goes to the caller, error or not.
    if (!out) throw std::runtime_error("the replay failed: " + out.error().message());
    return std::move(*out);
  }
  // Calls the lane's handler directly, without the queue's replay, so a test can look at the
  // outcome of the preparation alone.
  Result<queue::Prepared> prepare(const link::Link& link, const queue::Action& action) {
    return test::run(*m_world.runtime, prepare_on(lane_of(link), m_session, action));
  }

  // A snapshot in the engine's spool holding `bytes`.
  std::string snapshot(const std::string& bytes) {
    // A fresh name for each snapshot keeps two uploads of the same bytes from sharing a file.
    const auto path = m_engine->spool() / util::uuid_v4_simple();
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned. Binary mode keeps its length equal to bytes.size().
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  remote::Op upload(std::string rel, const std::string& bytes,
                    std::optional<std::string> remote_id = std::nullopt,
                    std::optional<std::string> base = std::nullopt) {
    // Hash and size are computed from the bytes just written to the spool, so they agree with the
    // file. The second of the two fixed times is the one that comes back as the item's checked_at.
    return remote::Op{remote::Op::Upload{std::move(rel), snapshot(bytes), util::sha256_hex(bytes),
                                         bytes.size(), 1'700'000'000'000, 1'700'000'005'000,
                                         remote::FileRef{42, "7"}, std::move(base), std::move(remote_id)}};
  }

  // The arguments bind to ?1, ?2 and so on, and the query must yield an integer. The state lock is
  // taken here, so do not call this while already holding the guard.
  template <class... A>
  std::int64_t count(const std::string& sql, const A&... args) {
    auto guard = m_engine->state();
    return guard->query_one<std::int64_t>(sql, args...).value();
  }
  template <class... A>
  void execute(const std::string& sql, const A&... args) {
    auto guard = m_engine->state();
    // A fatal assertion here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(guard->execute(sql, args...));
  }
  // Needs an existing link: unlike a COUNT, this query has no row to give for an unknown id.
  std::int64_t walk_wanted(const link::Link& link) {
    return count("SELECT walk_wanted FROM drive_link WHERE id = ?1", link.id);
  }
  std::int64_t queued(const link::Link& link) {
    return count("SELECT COUNT(*) FROM queue_action WHERE lane = ?1", queue::Lane::drive(link.id).key());
  }
  // drive_op and drive_upload rows of every link.
  std::int64_t op_rows() {
    // Neither count can be negative, so a sum of 0 proves both tables empty. Any other sum does
    // not tell which of them holds rows.
    return count("SELECT (SELECT COUNT(*) FROM drive_op) + (SELECT COUNT(*) FROM drive_upload)");
  }
  // A path without an item gives nullopt, which is how tests check that the link has forgotten it.
  std::optional<Item> item(const link::Link& link, std::string_view rel) {
    return m_engine->items(link.id).value().get(rel);
  }
  std::vector<std::string> finished_uploads() {
    std::vector<std::string> out;
    const activity::Snapshot seen = m_engine->config().activity.snapshot();
    for (const auto& done : seen.finished) out.push_back(done.path);
    return out;
  }
  // Tests poll this while a preparation runs on the runtime, to catch the moment a transfer starts
  // or ends.
  std::size_t running_transfers() { return m_engine->config().activity.snapshot().running.size(); }
};

}  // namespace quelt::drive::engine
