// Tasks: coroutines spawned on the runtime, each on its own strand, owned by a handle.
//
//   rt::Task<int> task = rt::spawn(executor, compute());  // starts at once, runs concurrently
//   auto result = co_await task.join();                    // std::expected<int, rt::JoinError>
//   task.abort();                                          // from any thread
//
// - The handle owns its task: destroying it, or assigning over it, aborts the task, unless detach()
//   was called or the task came from spawn_detached. Aborting a finished task does nothing.
// - abort() is thread-safe: it posts a terminal cancellation to the task's strand. The task ends at its
//   current await point (every rt wait, asio timer and socket operation is cancellable) or its next one,
//   where co_await throws operation_aborted; its locals are destroyed on the way out.
// - join() is awaited once: the task's value; Cancelled when it was aborted and ended by an exception
//   (the cancellation); Panicked with what() when it ended by any other exception. A second join gives
//   Panicked. Cancelling the joiner does not cancel the task.
// - A task dropped by the runtime's shutdown before it finished reports Cancelled to a joiner that
//   waits elsewhere (a joiner on the runtime itself is dropped too).
// - spawn_detached: a task that outlives its handle and whoever spawned it (cancelling the spawning
//   coroutine does not reach it); only abort() or the runtime's shutdown end it early. Its handle can
//   still join and abort.
// - Each task runs on its own strand of the executor's io_context: its code never runs on two threads
//   at once, while separate tasks run in parallel on the workers.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "rt/join_error.hpp"
#include "rt/park.hpp"
#include "rt/runtime.hpp"

namespace quelt::rt {

namespace detail {

std::uint64_t next_task_id();
// A new strand of the io_context behind `ex` (not a strand wrapped in another one).
asio::any_io_executor task_strand(const asio::any_io_executor& ex);

template <class T>
struct TaskState {
  TaskState(const asio::any_io_executor& ex)
      : owner(context_owner(ex)), strand(task_strand(ex)), id(next_task_id()) {}

  std::shared_ptr<void> owner;  // declared first: destroyed after the strand
  asio::any_io_executor strand;
  const std::uint64_t id;
  asio::cancellation_signal signal;  // emitted on the strand only
  // The blocking jobs the abort cut the task off from, still running.
  const std::shared_ptr<JobsLeft> left = std::make_shared<JobsLeft>();

  std::mutex mutex;
  WaitList joiners;
  std::optional<std::expected<T, JoinError>> result;
  bool finished = false;
  bool aborted = false;
  bool joined = false;

  static void abort(const std::shared_ptr<TaskState>& self) {
    {
      std::lock_guard lock(self->mutex);
      if (self->finished || self->aborted) return;
      self->aborted = true;
    }
    asio::post(self->strand, [self] {
      {
        std::lock_guard lock(self->mutex);
        if (self->finished) return;
      }
      const AbortScope scope(self->left);
      self->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Inside the catch block of the task's end.
  JoinError ended_by_exception() {
    std::lock_guard lock(mutex);
    return aborted ? JoinError::cancelled() : JoinError::from_current_exception();
  }

  void finish(std::expected<T, JoinError> r) {
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      result.emplace(std::move(r));
      finished = true;
      waiters = joiners.take_all();
    }
    wake_all(std::move(waiters));
  }

  std::expected<T, JoinError> take() {
    std::lock_guard lock(mutex);
    if (!result) return std::unexpected(JoinError::panicked("task already joined"));
    joined = true;
    auto r = std::move(*result);
    result.reset();
    return r;
  }

  bool is_finished() {
    std::lock_guard lock(mutex);
    return finished;
  }
};

// A parameter of the task's frame: when the frame is destroyed without the task having finished
// (the runtime shut down), its joiners learn it was cancelled.
template <class T>
class Unfinished {
 public:
  explicit Unfinished(std::shared_ptr<TaskState<T>> state) : m_state(std::move(state)) {}
  Unfinished(Unfinished&& other) noexcept : m_state(std::move(other.m_state)) {}
  ~Unfinished() {
    if (m_state) m_state->finish(std::unexpected(JoinError::cancelled()));
  }

 private:
  std::shared_ptr<TaskState<T>> m_state;
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, Unfinished<T>, asio::awaitable<T> body) {
  std::optional<std::expected<T, JoinError>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      out.emplace();
    } else {
      out.emplace(std::in_place, co_await std::move(body));
    }
  } catch (...) {
    out.emplace(std::unexpected(state->ended_by_exception()));
  }
  state->finish(std::move(*out));
}

// The completion of the spawned coroutine; keeps the cancellation signal alive until then.
struct TaskDone {
  std::shared_ptr<void> state;
  void operator()(std::exception_ptr) const {}
};

template <class T>
asio::awaitable<std::expected<T, JoinError>> join_task(std::shared_ptr<TaskState<T>> state) {
  if (!state) co_return std::unexpected(JoinError::panicked("no task to join"));
  auto ready = [&state](ValueWaiter<Unit>&) { return state->result.has_value() || state->joined; };
  auto op = park<Unit>(state, state->mutex, state->joiners, ready);
  co_await std::move(op);
  co_return state->take();
}

template <class T>
asio::awaitable<std::expected<T, JoinError>> join_settled_task(std::shared_ptr<TaskState<T>> state) {
  auto joined = co_await join_task(state);
  if (state) {
    auto settled = state->left->none_left();
    co_await std::move(settled);
  }
  co_return joined;
}

}  // namespace detail

template <class T>
class Task {
 public:
  Task() = default;
  Task(std::shared_ptr<detail::TaskState<T>> state, bool detached)
      : m_state(std::move(state)), m_detached(detached) {}
  Task(Task&& other) noexcept
      : m_state(std::move(other.m_state)), m_detached(std::exchange(other.m_detached, false)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
      m_detached = std::exchange(other.m_detached, false);
    }
    return *this;
  }
  ~Task() { release(); }

  void abort() const {
    if (m_state) detail::TaskState<T>::abort(m_state);
  }
  // Dropping the handle no longer aborts the task.
  void detach() { m_detached = true; }
  bool is_finished() const { return m_state && m_state->is_finished(); }
  // Unique per process; 0 for an empty handle.
  std::uint64_t id() const { return m_state ? m_state->id : 0; }
  bool valid() const { return m_state != nullptr; }

  asio::awaitable<std::expected<T, JoinError>> join() const { return detail::join_task(m_state); }
  // join(), then the end of every blocking job (rt::blocking) whose wait the task's abort cut short:
  // once it returns, nothing the task ran on the blocking pool is still running.
  asio::awaitable<std::expected<T, JoinError>> join_settled() const { return detail::join_settled_task(m_state); }

 private:
  void release() {
    if (m_state && !m_detached) detail::TaskState<T>::abort(m_state);
    m_state.reset();
  }

  std::shared_ptr<detail::TaskState<T>> m_state;
  bool m_detached = false;
};

namespace detail {

template <class T>
Task<T> start(const asio::any_io_executor& ex, asio::awaitable<T> body, bool detached) {
  auto state = std::make_shared<TaskState<T>>(ex);
  asio::co_spawn(state->strand, run_task(state, Unfinished<T>(state), std::move(body)),
                 asio::bind_cancellation_slot(state->signal.slot(), TaskDone{state}));
  return Task<T>(std::move(state), detached);
}

}  // namespace detail

// Starts `body` as a task owned by the returned handle.
template <class T>
[[nodiscard]] Task<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  return detail::start(ex, std::move(body), false);
}

// Starts `body` as a task that runs to its end whatever becomes of the handle.
template <class T>
Task<T> spawn_detached(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  return detail::start(ex, std::move(body), true);
}

}  // namespace quelt::rt
