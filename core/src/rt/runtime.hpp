// The core's asynchronous runtime: one asio::io_context run by worker threads, and a blocking pool.
//
//   auto runtime = rt::Runtime::create();   // Result<std::shared_ptr<Runtime>>
//   auto task = rt::spawn((*runtime)->executor(), follow(link));
//   auto read = [db] { return db->read(); };
//   auto rows = co_await rt::blocking(std::move(read));   // inside a task on it
//   (*runtime)->shutdown();                 // or drop the last reference
//
// Workers: `workers` threads (2) named `worker_name` run the context. Never block them.
//
// Blocking pool. `co_await rt::blocking(fn)` runs fn on a pool thread and resumes the awaiting coroutine
// on its own executor with `std::expected<R, JoinError>` (R is fn's result, possibly void): fn's value,
// or Panicked with the exception's what() when fn threw. It finds the pool through the awaiting
// coroutine's executor (any task spawned on the runtime qualifies); awaited on another context it yields
// Panicked at once. The pool starts a thread whenever no idle one is free, up to `max_blocking_threads`
// (then jobs wait in FIFO order), so a job stuck for minutes in a keychain prompt or a flock wait never
// holds up the others; a thread idle for `blocking_keep_alive` exits. Cancelling the awaiting coroutine
// resumes it at once with operation_aborted; fn still runs to its end and its value is dropped. When
// that cancellation is the abort of the awaiting task, the task's join_settled() waits for fn's end.
// g++ 12: name a capturing lambda before `co_await rt::blocking(...)`; a closure built inside the
// co_await expression is destroyed twice.
//
// Shutdown (`shutdown()`, or the destructor) never waits for blocking jobs. It closes the pool (jobs not
// started are dropped), stops the context, joins the workers (which never block), then destroys every
// task still on the runtime (parked on an rt primitive, queued, or on a timer), so their destructors
// have run when it returns and no task runs afterwards. A blocking job still running touches only what
// it co-owns (its closure, the pool, the context's memory); its result is dropped. Called on a worker
// thread, everything after stopping the context moves to a short-lived thread of its own. At exit the
// process shuts down every runtime still referenced (but one whose own worker called exit), then
// waits for those threads (up to 10 s), before the logger and the error categories go.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "result.hpp"
#include "rt/join_error.hpp"
#include "rt/park.hpp"

namespace quelt::rt {

struct RuntimeOptions {
  std::size_t workers = 2;
  std::string worker_name = "quelt-core";
  std::size_t max_blocking_threads = 256;
  std::chrono::milliseconds blocking_keep_alive{10'000};
  std::string blocking_name = "quelt-blocking";
};

namespace detail {
struct Core;
}

class Runtime {
  struct Private {};

 public:
  // Fails with an Io error when a worker thread cannot be started.
  static Result<std::shared_ptr<Runtime>> create(RuntimeOptions options = {});

  Runtime(Private, std::shared_ptr<detail::Core> core);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The context's executor (spawn tasks on it). Still a valid object after shutdown; work posted
  // to it then never runs.
  asio::any_io_executor executor() const { return m_executor; }

  // Idempotent; see the top of this file.
  void shutdown();

  // The process's exit hook: shutdown(), unless called on one of this runtime's workers.
  void shutdown_at_exit();

 private:
  std::shared_ptr<detail::Core> m_core;
  asio::any_io_executor m_executor;
  std::once_flag m_shutdown;
};

template <class F>
using BlockingResult = std::expected<std::invoke_result_t<F&>, JoinError>;

namespace detail {

using Job = std::move_only_function<void()>;

// Runs `job` on the blocking pool of the runtime that `ex` belongs to; false when `ex` is not a
// runtime's or its pool is closed.
bool submit_blocking(const asio::any_io_executor& ex, Job job);

// The owner of the runtime context behind `ex`, or null for another context. Whoever keeps a strand
// of the context beyond the runtime's life keeps this too (a strand must not outlive its context).
std::shared_ptr<void> context_owner(const asio::any_io_executor& ex);

struct BlockingSlot {
  std::mutex mutex;
  WaitList list;
};

// Held by a blocking job until it is released (run or dropped): a job that its task's abort left
// running is then no longer counted.
class JobEnd {
 public:
  explicit JobEnd(std::shared_ptr<Waiter> waiter) : m_waiter(std::move(waiter)) {}
  JobEnd(JobEnd&&) noexcept = default;
  JobEnd& operator=(JobEnd&&) = delete;
  ~JobEnd() {
    if (!m_waiter) return;
    if (auto left = m_waiter->take_left()) left->release();
  }

 private:
  std::shared_ptr<Waiter> m_waiter;
};

template <class F>
BlockingResult<F> run_blocking(F& fn) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn();
      return {};
    } else {
      return BlockingResult<F>(std::in_place, fn());
    }
  } catch (...) {
    return std::unexpected(JoinError::from_current_exception());
  }
}

}  // namespace detail

// Runs fn on the blocking pool; see the top of this file.
template <class F>
asio::awaitable<BlockingResult<F>> blocking(F fn) {
  using Out = BlockingResult<F>;
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<detail::BlockingSlot>();
  auto arm = [&](detail::ValueWaiter<std::optional<Out>>& w) {
    w.mark_job();
    auto job = [slot, waiter = w.shared(), fn = std::move(fn),
                end = detail::JobEnd(w.shared_from_this())]() mutable {
      auto out = detail::run_blocking(fn);
      {
        std::lock_guard lock(slot->mutex);
        if (!slot->list.remove(waiter.get())) return;  // the awaiting coroutine was cancelled
        waiter->value.emplace(std::move(out));
      }
      waiter->wake();
    };
    if (detail::submit_blocking(ex, std::move(job))) return false;
    w.value.emplace(std::unexpected(JoinError::panicked("no blocking pool: not on a running runtime")));
    return true;
  };
  auto op = detail::park<std::optional<Out>>(slot, slot->mutex, slot->list, std::move(arm));
  auto out = co_await std::move(op);
  co_return std::move(*out);
}

}  // namespace quelt::rt
