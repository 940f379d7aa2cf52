// A watch channel: the latest value plus a change notification.
//
//   rt::Watch<std::uint64_t> changes(0);     // the sending side, move-only (share it by shared_ptr)
//   auto rx = changes.subscribe();          // sees the current value as already seen
//   changes.send_modify([](auto& n) { ++n; });
//
//   while (co_await rx.changed()) {         // std::expected<void, rt::Closed>
//     auto now = rx.borrow_and_update();
//   }
//
// Every send or send_modify makes a new version and wakes every receiver waiting in changed(); several
// sends before a receiver looks again are seen as one change (the receiver reads the latest value).
// changed() returns at once when a version newer than the receiver's last seen one exists (even after
// the sender is gone) and marks it seen; otherwise it waits, and fails with Closed once the sender is
// gone. borrow() copies the value; borrow_and_update() also marks it seen. Sending works with or
// without receivers. changed() is cancellable; a change that arrives meanwhile stays unseen. The
// receiver must outlive its pending changed() (it keeps the last seen version).
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/park.hpp"

namespace quelt::rt {

// The sending side is gone.
struct Closed {};

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 0;
  WaitList waiters;

  void publish(std::unique_lock<std::mutex>& lock) {
    ++version;
    auto woken = waiters.take_all();
    lock.unlock();
    wake_all(std::move(woken));
  }
};

template <class T>
asio::awaitable<std::expected<void, Closed>> watch_changed(std::shared_ptr<WatchState<T>> state,
                                                           std::uint64_t& seen) {
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      const auto version = state->version;
      const bool gone = state->sender_gone;
      lock.unlock();
      if (version != seen) {
        seen = version;
        co_return std::expected<void, Closed>{};
      }
      if (gone) co_return std::unexpected(Closed{});
    }
    auto arm = [&state, &seen](ValueWaiter<Unit>&) { return state->version != seen || state->sender_gone; };
    auto op = park<Unit>(state, state->mutex, state->waiters, arm);
    co_await std::move(op);
    co_await bail_if_cancelled();
  }
}

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : m_state(std::move(state)), m_seen(seen) {
    std::lock_guard lock(m_state->mutex);
    ++m_state->receivers;
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.m_state, other.m_seen) {}
  WatchReceiver(WatchReceiver&& other) noexcept : m_state(std::move(other.m_state)), m_seen(other.m_seen) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(m_state, other.m_state);
    std::swap(m_seen, other.m_seen);
    return *this;
  }
  ~WatchReceiver() {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    --m_state->receivers;
  }

  // One changed() at a time per receiver (the last seen version is the receiver's own).
  asio::awaitable<std::expected<void, Closed>> changed() { return detail::watch_changed(m_state, m_seen); }

  T borrow() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->value;
  }

  T borrow_and_update() {
    std::lock_guard lock(m_state->mutex);
    m_seen = m_state->version;
    return m_state->value;
  }

  bool has_changed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->version != m_seen;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> m_state;
  std::uint64_t m_seen;
};

// The sending side.
template <class T>
class Watch {
 public:
  explicit Watch(T initial) : m_state(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      close();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~Watch() { close(); }

  void send(T value) const {
    std::unique_lock lock(m_state->mutex);
    std::swap(m_state->value, value);
    m_state->publish(lock);
  }  // the old value, now in `value`, is destroyed outside the lock

  // Changes the value in place, under the channel's lock: keep `modify` short and never block in it.
  template <class F>
  void send_modify(F&& modify) const {
    std::unique_lock lock(m_state->mutex);
    std::forward<F>(modify)(m_state->value);
    m_state->publish(lock);
  }

  // Changes the value in place under the channel's lock; a new version, and the wake-ups, only when
  // `modify` returns true. Gives what `modify` returned.
  template <class F>
  bool send_if_modified(F&& modify) const {
    std::unique_lock lock(m_state->mutex);
    if (!std::forward<F>(modify)(m_state->value)) return false;
    m_state->publish(lock);
    return true;
  }

  T borrow() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->value;
  }

  WatchReceiver<T> subscribe() const {
    std::uint64_t version;
    {
      std::lock_guard lock(m_state->mutex);
      version = m_state->version;
    }
    return WatchReceiver<T>(m_state, version);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->receivers;
  }

 private:
  void close() {
    auto state = std::move(m_state);
    if (!state) return;
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    auto woken = state->waiters.take_all();
    lock.unlock();
    detail::wake_all(std::move(woken));
  }

  std::shared_ptr<detail::WatchState<T>> m_state;
};

}  // namespace quelt::rt
