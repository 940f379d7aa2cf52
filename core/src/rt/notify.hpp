// A wake-up signal with one stored permit.
//
//   rt::Notify wake;
//   wake.notify_one();        // wakes one waiter, or stores the permit when nobody waits
//   wake.notify_waiters();    // wakes everyone waiting now; stores nothing
//   co_await wake.notified(); // takes the stored permit at once, or waits
//   wake.try_take();          // takes the stored permit if any; never waits
//
// Permits do not accumulate: any number of notify_one() calls with nobody waiting leave one permit.
// Waiters are woken in the order they started waiting. A waiter picked by notify_one() that is
// cancelled before it resumes (the losing branch of a select) passes the wake-up on to the next waiter,
// or back to the stored permit, so notify_one() is never lost. Copies of a Notify are the same signal.
#pragma once

#include <asio.hpp>
#include <memory>
#include <mutex>

#include "rt/park.hpp"

namespace quelt::rt {

namespace detail {

struct NotifyState;

// The wake-up a waiter receives; one from notify_one() is passed on if it is dropped unused.
class NotifyToken {
 public:
  NotifyToken() = default;
  explicit NotifyToken(std::shared_ptr<NotifyState> forward) : m_forward(std::move(forward)) {}
  NotifyToken(NotifyToken&&) noexcept = default;
  NotifyToken& operator=(NotifyToken&& other) noexcept;
  ~NotifyToken();
  void consume() { m_forward.reset(); }

 private:
  std::shared_ptr<NotifyState> m_forward;
};

struct NotifyState : std::enable_shared_from_this<NotifyState> {
  std::mutex mutex;
  bool permit = false;
  WaitList waiters;  // ValueWaiter<NotifyToken>

  void notify_one();
};

}  // namespace detail

class Notify {
 public:
  Notify() : m_state(std::make_shared<detail::NotifyState>()) {}

  void notify_one() const { m_state->notify_one(); }
  void notify_waiters() const;
  asio::awaitable<void> notified() const;
  // Takes the stored permit, if there is one, without waiting.
  bool try_take() const;

 private:
  std::shared_ptr<detail::NotifyState> m_state;
};

}  // namespace quelt::rt
