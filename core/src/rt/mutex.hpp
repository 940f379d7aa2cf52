// An asynchronous mutex of one permit, fair: waiters get the permit in the order they asked.
//
//   rt::Mutex serial;
//   auto guard = co_await serial.lock();   // rt::MutexGuard, released when destroyed
//   if (auto g = serial.try_lock()) ...    // std::optional<rt::MutexGuard>, never waits
//
// Hold it across co_await freely (that is what it is for); never hold a std::mutex there.
// A waiter cancelled while queued leaves the queue. A waiter cancelled after the permit was handed to
// it still receives it, as a guard that its unwinding destroys, so the permit moves on: an aborted task
// never leaves the mutex locked. try_lock does not jump the queue. Copies of a Mutex are the same
// mutex; a guard keeps the mutex's state alive, so it may outlive the Mutex object.
#pragma once

#include <asio.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/park.hpp"

namespace quelt::rt {

namespace detail {
struct MutexState;
}

class MutexGuard {
 public:
  explicit MutexGuard(std::shared_ptr<detail::MutexState> state) : m_state(std::move(state)) {}
  MutexGuard(MutexGuard&& other) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  ~MutexGuard();

  // Gives the permit back now (the destructor then does nothing).
  void unlock();
  // Forgets the permit without giving it back (the mutex's own use when a hand-over failed).
  void disarm() { m_state.reset(); }

 private:
  std::shared_ptr<detail::MutexState> m_state;
};

namespace detail {

struct MutexState : std::enable_shared_from_this<MutexState> {
  std::mutex mutex;
  bool locked = false;
  WaitList waiters;  // ValueWaiter<std::optional<MutexGuard>>

  void release();
};

}  // namespace detail

class Mutex {
 public:
  Mutex() : m_state(std::make_shared<detail::MutexState>()) {}

  asio::awaitable<MutexGuard> lock() const;
  std::optional<MutexGuard> try_lock() const;

 private:
  std::shared_ptr<detail::MutexState> m_state;
};

}  // namespace quelt::rt
