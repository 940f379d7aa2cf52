// The collector of idle watchers, one per runtime: one timer and one blocking-pool job collect
// every watcher due at an instant, instead of a timer, a pool trip and a resume per watcher. A
// watcher is resumed only when its collection found something (or the pool failed).
//
//   auto collector = Collector::of(co_await asio::this_coro::executor);
//   CO_TRY_VOID(co_await collector->until_found(collect, every));   // on the core's runtime
//
// `collect(now)` runs on the blocking pool, one watcher's after another; it answers whether a
// batch waits. Each watcher is collected at the first step of a fifth of `every` past `every` from
// its previous collection (from the call for the first), as its own timer would.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "result.hpp"
#include "rt/notify.hpp"

namespace quelt::drive::local {

class Collector : public std::enable_shared_from_this<Collector> {
 public:
  using Clock = std::chrono::steady_clock;
  using Collect = std::function<bool(Clock::time_point)>;

  // The collector of the runtime behind `ex`.
  static std::shared_ptr<Collector> of(const asio::any_io_executor& ex);

  // Collects every `every` until a collection finds something. Cancellable: a cancelled wait is
  // collected no more.
  asio::awaitable<Result<void>> until_found(Collect collect, Clock::duration every);

  // The end of a wait of `every` from now, put off to the next step of a fifth of it: idle
  // watchers then collect at the same instants.
  static Clock::time_point shared_step_after(Clock::duration every);

  struct Entry;

 private:
  void add(const std::shared_ptr<Entry>& entry, const asio::any_io_executor& ex);
  void remove(const std::shared_ptr<Entry>& entry);
  static asio::awaitable<void> run(std::shared_ptr<Collector> self);
  asio::awaitable<bool> wait_for_due();

  std::mutex m_mutex;
  std::vector<std::shared_ptr<Entry>> m_waiting;
  bool m_running = false;
  rt::Notify m_added;
};

}  // namespace quelt::drive::local
