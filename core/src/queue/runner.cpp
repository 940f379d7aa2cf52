/*
 * Keeps at most one replay running per queue directory, with one task per lane inside it. replay
 * takes the in-process lock, then the lock file, and loops: find the lanes that can move, spawn a
 * task for those without one, then sleep until a lane ends, a wake-up comes or the rescan timer
 * fires. Lane tasks report over a channel, and the first error among them ends the whole replay,
 * which run_runner starts again unless the account is signed out. Scans and lock attempts block,
 * so they run on the pool.
 */
#include "queue/runner.hpp"

#include <spdlog/spdlog.h>

#include <set>
#include <unordered_map>

#include "api.hpp"
#include "queue/handler.hpp"
#include "queue/inner.hpp"
#include "rt/channel.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quelt::queue {

namespace {

constexpr auto kRescan = std::chrono::seconds(30);
constexpr auto kLockRetry = std::chrono::milliseconds(250);

using LaneEnd = std::pair<std::string, Result<void>>;

bool is_abort(const std::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// One lane's replay. Its share of the lock file goes before it reports, so the lock outlives
// every lane task still running.
asio::awaitable<void> lane_task(Queue queue, api::Api api, std::string key,
                                std::shared_ptr<util::FileLock> file, rt::UnboundedSender<LaneEnd> ended) {
  Result<void> result;
  try {
    result = co_await queue.replay_lane(std::move(api), key);
  } catch (const std::system_error& e) {
    // An abort means the task itself is being cancelled, so it is passed on to unwind the
    // coroutine; as an Io result it would count as a failure of the lane.
    if (is_abort(e)) throw;
    result = std::unexpected(error::Error::io(e.what()));
  } catch (const std::exception& e) {
    result = std::unexpected(error::Error::io(e.what()));
  }
  file.reset();
  (void)ended.send(LaneEnd{std::move(key), std::move(result)});
}

}  // namespace

asio::awaitable<Result<util::FileLock>> lock_runner(std::filesystem::path dir) {
  const auto path = dir / kLockFileName;
  bool told = false;
  for (;;) {
    auto attempt = [path] { return util::FileLock::try_lock(path); };
    CO_TRY(std::optional<util::FileLock> tried, co_await rt::on_pool(std::move(attempt), rt::Unfinished::Io));
    if (tried) co_return std::move(*tried);
    if (!told) {
      spdlog::info("queue: another runner replays this account, waiting for it");
      told = true;
    }
    co_await rt::sleep(kLockRetry);
  }
}

// A lane counts only when its oldest row is pending, so a blocked or conflicting head holds back
// the rows behind it: with rows 4 (A, blocked), 5 (A, pending) and 6 (B, pending) only B passes
// the query.
Result<std::vector<std::string>> Queue::runnable_lanes() const {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(m_inner->conn_mutex);
    keys =
        TRY(m_inner->conn.query_all<std::string>("SELECT lane FROM queue_action WHERE state = 'pending' AND "
                                                 "id = (SELECT MIN(id) FROM queue_action AS older "
                                                 "WHERE older.lane = queue_action.lane) ORDER BY id"));
  }
  // handler() takes handlers_mutex, so this filter runs once conn_mutex is released.
  std::erase_if(keys, [this](const std::string& key) {
    const auto kind = Lane::parse(key).kind();
    return (kind == Lane::Kind::Assistant || kind == Lane::Kind::Drive) && !handler(key);
  });
  return keys;
}

void Queue::network_back() const {
  {
    std::lock_guard lock(m_inner->lanes_mutex);
    for (auto& [key, wake] : m_inner->lanes) wake->wake();
  }
  wake_runner();
  broadcast(Event{Event::NetworkBack{}});
}

asio::awaitable<Result<void>> Queue::replay(api::Api api, bool forever) const {
  // The copy shares Inner and lives in the coroutine frame, so the state outlasts the caller's
  // Queue across the waits below.
  const Queue self = *this;
  auto replaying = co_await self.m_inner->replay_lock.lock();
  CO_TRY(util::FileLock locked, co_await lock_runner(self.m_inner->dir));
  auto file = std::make_shared<util::FileLock>(std::move(locked));

  const auto ex = co_await asio::this_coro::executor;
  auto [ended_tx, ended_rx] = rt::unbounded<LaneEnd>();
  // Dropping the map aborts every lane task still in it.
  std::unordered_map<std::string, rt::Task<void>> tasks;

  for (;;) {
    auto scan = [self] { return self.runnable_lanes(); };
    CO_TRY(auto runnable, co_await rt::on_pool(std::move(scan), rt::Unfinished::Io));
    for (auto& key : runnable) {
      if (tasks.contains(key)) continue;
      auto task = rt::spawn(ex, lane_task(self, api, key, file, ended_tx));
      tasks.emplace(key, std::move(task));
    }
    // Stalled lanes and lanes lacking a needed handler are not runnable, so they do not keep a
    // one-time replay open.
    if (!forever && tasks.empty()) co_return Result<void>{};

    for (;;) {
      auto first = co_await rt::select(ended_rx.recv(), self.m_inner->wake.notified(), rt::sleep(kRescan));
      if (first.index() != 0) break;
      auto& ended = std::get<0>(first);
      if (!ended) co_return std::unexpected(error::Error::io("lane task lost"));
      auto& [key, result] = *ended;
      // The lane leaves both maps before its result is looked at: while its key stays in `tasks`,
      // the scan skips it even if new rows have arrived.
      tasks.erase(key);
      {
        std::lock_guard lock(self.m_inner->lanes_mutex);
        self.m_inner->lanes.erase(key);
      }
      // An error returns from here, which drops `tasks` and so aborts the other lanes.
      CO_TRY_VOID(std::move(result));
      break;
    }
  }
}

asio::awaitable<void> run_runner(Queue queue, session::Session session, std::function<void()> on_revoked,
                                 std::chrono::milliseconds restart) {
  for (;;) {
    api::Api api(session);
    auto result = co_await queue.replay(std::move(api), true);
    if (result) co_return;
    if (result.error().is_signed_out()) {
      if (on_revoked) on_revoked();
      co_return;
    }
    spdlog::warn("ffi: the queue's runner stopped ({}), restarting", result.error().display());
    co_await rt::sleep(restart);
  }
}

}  // namespace quelt::queue
