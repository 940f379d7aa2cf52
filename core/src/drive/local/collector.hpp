// The collector of idle watchers, one per runtime: one blocking-pool job sleeps until the next due
// instant and collects every watcher due then, instead of a timer, a pool trip and a resume per
// watcher (or per instant): an idle collection costs its thread one wake-up. A watcher is resumed
// only when its collection found something (or the pool failed). The job leaves when no watcher is
// left or the runtime shuts down.
//
//   auto collector = Collector::of(co_await asio::this_coro::executor);
//   CO_TRY_VOID(co_await collector->until_found(collect, every));   // on the core's runtime
//
// `collect(now)` runs on the blocking pool, one watcher's after another; it answers whether a
// batch waits. A watcher's first collection comes at the first multiple of `every` at least
// `every` after the call (at once for a `listen` asked so); then one every `every`, on those
// same marks: idle watchers of the same period are collected together, by one wake-up.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "result.hpp"
#include "rt/join_error.hpp"

namespace quelt::drive::local {

class Collector : public std::enable_shared_from_this<Collector> {
 public:
  using Clock = std::chrono::steady_clock;
  using Collect = std::function<bool(Clock::time_point)>;
  struct Entry;

  // The collector of the runtime behind `ex`.
  static std::shared_ptr<Collector> of(const asio::any_io_executor& ex);

  // Collects every `every` until a collection finds something. Cancellable: a cancelled wait is
  // collected no more.
  asio::awaitable<Result<void>> until_found(Collect collect, Clock::duration every);

  // The same without a waiting coroutine: `heard` is called once, on the collector's thread (so it
  // only hands over: a notify, a post), when a collection finds something; a collection that could
  // not run is tried again at the next mark.
  // The first collection comes at once when `at_once` (something may already wait), else at the
  // next shared mark. Collected no more once heard or once the returned entry is given to `leave`.
  using Heard = std::function<void()>;
  std::shared_ptr<Entry> listen(Collect collect, bool at_once, Clock::duration every, Heard heard,
                                const asio::any_io_executor& ex);
  void leave(const std::shared_ptr<Entry>& entry) { remove(entry); }
  // The runtime shut down: the job leaves, and nothing is collected any more.
  void stop();

  // The end of a wait of `every` from now, put off to the next multiple of `every`: idle watchers
  // then collect at the same instants.
  static Clock::time_point shared_step_after(Clock::duration every);
  // The mark after `due`, or the first one a whole `every` from now when that one has passed.
  static Clock::time_point next_due(Clock::time_point due, Clock::duration every);

 private:
  void add(const std::shared_ptr<Entry>& entry, const asio::any_io_executor& ex);
  void remove(const std::shared_ptr<Entry>& entry);
  // The job on the blocking pool: sleeps until the next due, collects, again.
  void run();
  // Under the lock, let go around the collections and the calls to `heard`.
  void collect_due(std::unique_lock<std::mutex>& lock);
  // Every entry that ends on a failure ended with `failure`.
  void end_failed(std::unique_lock<std::mutex>& lock, const rt::JoinError& failure);

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<std::shared_ptr<Entry>> m_waiting;
  bool m_running = false;
  bool m_stopped = false;
  // The due the job sleeps for (min() while it does not): an entry added with an earlier one wakes
  // it; any other is seen when it next looks, before it sleeps again.
  Clock::time_point m_sleeping_until = Clock::time_point::min();
};

}  // namespace quelt::drive::local
