// A broadcast channel: every receiver gets every value sent after it subscribed, from a bounded ring.
//
//   rt::Broadcast<Event> events(256);
//   auto rx = events.subscribe();
//   events.send(Event::done(lane));   // never waits; returns how many receivers will see it
//
//   auto got = co_await rx.recv();    // std::expected<Event, rt::RecvError>
//   if (!got && got.error().is_lagged()) { /* got.error().missed() values were lost */ }
//
// The ring keeps the last `capacity` values. A receiver that falls further behind gets one Lagged error
// with the number it missed, then continues from the oldest value kept. Once every Broadcast copy (the
// sending side) is gone, receivers get the values still ahead of them, then Closed. A value sent while
// nobody is subscribed is dropped. Broadcast copies share one channel; copying a receiver gives another
// receiver at the same position. recv() is cancellable without losing a value; the receiver must
// outlive its pending recv() (it keeps the position). T is copied to each receiver.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/park.hpp"

namespace quelt::rt {

class RecvError {
 public:
  enum class Kind { Lagged, Closed };
  static RecvError lagged(std::uint64_t missed) { return RecvError(Kind::Lagged, missed); }
  static RecvError closed() { return RecvError(Kind::Closed, 0); }

  Kind kind() const { return m_kind; }
  bool is_lagged() const { return m_kind == Kind::Lagged; }
  bool is_closed() const { return m_kind == Kind::Closed; }
  std::uint64_t missed() const { return m_missed; }  // Lagged only

 private:
  RecvError(Kind kind, std::uint64_t missed) : m_kind(kind), m_missed(missed) {}
  Kind m_kind;
  std::uint64_t m_missed;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : ring(capacity == 0 ? 1 : capacity) {}

  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next value
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;

  // Under the lock: the value at `next` (advancing it), a lag (moving `next` to the oldest kept),
  // Closed, or nothing yet.
  std::optional<std::expected<T, RecvError>> poll(std::uint64_t& next) {
    const std::uint64_t cap = ring.size();
    if (next < tail) {
      const std::uint64_t oldest = tail > cap ? tail - cap : 0;
      if (next < oldest) {
        const std::uint64_t missed = oldest - next;
        next = oldest;
        return std::expected<T, RecvError>(std::unexpect, RecvError::lagged(missed));
      }
      return std::expected<T, RecvError>(*ring[next++ % cap]);
    }
    if (senders == 0) return std::expected<T, RecvError>(std::unexpect, RecvError::closed());
    return std::nullopt;
  }
};

template <class T>
asio::awaitable<std::expected<T, RecvError>> broadcast_recv(std::shared_ptr<BroadcastState<T>> state,
                                                            std::uint64_t& next) {
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      auto got = state->poll(next);
      lock.unlock();
      if (got) co_return std::move(*got);
    }
    auto arm = [&state, &next](ValueWaiter<Unit>&) { return next < state->tail || state->senders == 0; };
    auto op = park<Unit>(state, state->mutex, state->waiters, arm);
    co_await std::move(op);
    co_await bail_if_cancelled();
  }
}

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : m_state(std::move(state)), m_next(next) {}
  BroadcastReceiver(const BroadcastReceiver& other) : m_state(other.m_state), m_next(other.m_next) { add(); }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : m_state(std::move(other.m_state)), m_next(other.m_next) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(m_state, other.m_state);
    std::swap(m_next, other.m_next);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    --m_state->receivers;
  }

  // Awaits one receive at a time per receiver (the position is the receiver's own).
  asio::awaitable<std::expected<T, RecvError>> recv() { return detail::broadcast_recv(m_state, m_next); }

  // Without waiting: none when nothing is ready yet.
  std::optional<std::expected<T, RecvError>> try_recv() {
    std::lock_guard lock(m_state->mutex);
    return m_state->poll(m_next);
  }

 private:
  void add() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> m_state;
  std::uint64_t m_next;
};

// The sending side.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : m_state(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  Broadcast(const Broadcast& other) : m_state(other.m_state) {
    std::lock_guard lock(m_state->mutex);
    ++m_state->senders;
  }
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast other) noexcept {
    std::swap(m_state, other.m_state);
    return *this;
  }
  ~Broadcast() {
    auto state = std::move(m_state);
    if (!state) return;
    std::deque<std::shared_ptr<detail::Waiter>> waiters;
    {
      std::lock_guard lock(state->mutex);
      if (--state->senders == 0) waiters = state->waiters.take_all();
    }
    detail::wake_all(std::move(waiters));
  }

  std::size_t send(T value) const {
    std::deque<std::shared_ptr<detail::Waiter>> waiters;
    std::optional<T> replaced;  // destroyed after the lock
    std::size_t receivers = 0;
    {
      std::lock_guard lock(m_state->mutex);
      receivers = m_state->receivers;
      if (receivers == 0) return 0;
      auto& slot = m_state->ring[m_state->tail % m_state->ring.size()];
      replaced = std::exchange(slot, std::move(value));
      ++m_state->tail;
      waiters = m_state->waiters.take_all();
    }
    detail::wake_all(std::move(waiters));
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(m_state->mutex);
    ++m_state->receivers;
    return BroadcastReceiver<T>(m_state, m_state->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> m_state;
};

}  // namespace quelt::rt
