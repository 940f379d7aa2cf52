// Multi-producer, single-consumer channels.
//
//   auto [tx, rx] = rt::channel<Job>(16);      // bounded: at most 16 values wait in the channel
//   co_await tx.send(job);                     // waits for room; std::expected<void, rt::SendError<T>>
//   tx.try_send(job);                          // never waits; std::expected<void, rt::TrySendError<T>>
//
//   auto [utx, urx] = rt::unbounded<Note>();
//   utx.send(note);                            // synchronous, never waits
//
//   while (auto job = co_await rx.recv()) ...  // std::optional<T>: none once every sender is gone and
//                                              // the channel is empty
//
// Senders are copyable (each copy counts as a sender) and usable from any thread; the receiver is
// move-only. Values arrive in the order their sends completed; senders waiting for room get it in the
// order they started waiting (a waiting sender's value goes straight into the freed room). A send fails,
// handing the value back, once the receiver is gone; dropping the receiver drops the queued values.
// send() and recv() are cancellable: a cancelled send drops its value unless it was already taken
// into the channel (then the send counts as done); a value that arrives while recv() is being
// cancelled stays in the channel.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/park.hpp"

namespace quelt::rt {

// The receiver is gone; the value comes back.
template <class T>
struct SendError {
  T value;
};

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
  bool is_full() const { return kind == Kind::Full; }
  bool is_closed() const { return kind == Kind::Closed; }
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;  // 0: unbounded
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_gone = false;
  WaitList receivers;        // the receiver, when it waits
  WaitList senders_waiting;  // ValueWaiter<std::optional<T>>: the value still to be sent

  bool has_room() const { return capacity == 0 || queue.size() < capacity; }

  // Under the lock. Pushes `value` when there is room and nobody waits before it.
  bool push(T& value, std::deque<std::shared_ptr<Waiter>>& wake) {
    if (!has_room() || !senders_waiting.empty()) return false;
    queue.push_back(std::move(value));
    wake = receivers.take_all();
    return true;
  }

  // Under the lock: the front value, moving the first waiting sender's value into the freed room.
  std::optional<T> pop(std::shared_ptr<Waiter>& woken_sender) {
    if (queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue.front()));
    queue.pop_front();
    if (auto w = senders_waiting.pop_front()) {
      auto& sender = value_of<std::optional<T>>(*w);
      queue.push_back(std::move(*sender.value));
      sender.value.reset();  // sent
      woken_sender = std::move(w);
    }
    return v;
  }

  void drop_sender() {
    std::deque<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex);
      if (--senders == 0) wake = receivers.take_all();
    }
    wake_all(std::move(wake));
  }

  void drop_receiver() {
    std::deque<T> dropped;
    std::deque<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex);
      receiver_gone = true;
      dropped.swap(queue);
      wake = senders_waiting.take_all();  // they keep their values: the send fails
    }
    wake_all(std::move(wake));
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    std::deque<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex);
      if (receiver_gone)
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
      if (!push(value, wake))
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
    }
    wake_all(std::move(wake));
    return {};
  }
};

template <class T>
asio::awaitable<std::expected<void, SendError<T>>> channel_send(std::shared_ptr<ChannelState<T>> state,
                                                                T value) {
  auto first = state->try_send(std::move(value));
  if (first) co_return std::expected<void, SendError<T>>{};
  if (first.error().is_closed()) co_return std::unexpected(SendError<T>{std::move(first.error().value)});
  auto arm = [&state, &first](ValueWaiter<std::optional<T>>& w) {
    T& v = first.error().value;
    std::deque<std::shared_ptr<Waiter>> wake;
    if (state->receiver_gone) {
      w.value.emplace(std::move(v));  // comes back as the error
      return true;
    }
    if (state->push(v, wake)) {   // room was made since the first try
      wake_all(std::move(wake));  // (waking under the channel's lock is allowed)
      return true;
    }
    w.value.emplace(std::move(v));
    return false;
  };
  auto op = park<std::optional<T>>(state, state->mutex, state->senders_waiting, arm);
  auto left = co_await std::move(op);
  if (left) co_return std::unexpected(SendError<T>{std::move(*left)});
  co_return std::expected<void, SendError<T>>{};
}

template <class T>
asio::awaitable<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> state) {
  for (;;) {
    std::shared_ptr<Waiter> woken_sender;
    std::optional<T> got;
    bool closed = false;
    {
      std::lock_guard lock(state->mutex);
      got = state->pop(woken_sender);
      closed = !got && state->senders == 0;
    }
    if (woken_sender) woken_sender->wake();
    if (got) co_return got;
    if (closed) co_return std::nullopt;
    auto arm = [&state](ValueWaiter<Unit>&) { return !state->queue.empty() || state->senders == 0; };
    auto op = park<Unit>(state, state->mutex, state->receivers, arm);
    co_await std::move(op);
    co_await bail_if_cancelled();
  }
}

}  // namespace detail

// The sending side of a bounded channel.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
  Sender(const Sender& other) : m_state(other.m_state) { add(); }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      m_state = other.m_state;
      add();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~Sender() { release(); }

  asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    return detail::channel_send(m_state, std::move(value));
  }
  std::expected<void, TrySendError<T>> try_send(T value) const { return m_state->try_send(std::move(value)); }
  bool is_closed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->receiver_gone;
  }

 private:
  void add() {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    ++m_state->senders;
  }
  void release() {
    if (auto state = std::move(m_state)) state->drop_sender();
  }

  std::shared_ptr<detail::ChannelState<T>> m_state;
};

// The sending side of an unbounded channel.
template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
  UnboundedSender(const UnboundedSender& other) : m_state(other.m_state) { add(); }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(const UnboundedSender& other) {
    if (this != &other) {
      release();
      m_state = other.m_state;
      add();
    }
    return *this;
  }
  UnboundedSender& operator=(UnboundedSender&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~UnboundedSender() { release(); }

  std::expected<void, SendError<T>> send(T value) const {
    auto r = m_state->try_send(std::move(value));
    if (r) return {};
    return std::unexpected(SendError<T>{std::move(r.error().value)});
  }
  bool is_closed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->receiver_gone;
  }

 private:
  void add() {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    ++m_state->senders;
  }
  void release() {
    if (auto state = std::move(m_state)) state->drop_sender();
  }

  std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~Receiver() { release(); }

  asio::awaitable<std::optional<T>> recv() const { return detail::channel_recv(m_state); }

 private:
  void release() {
    if (auto state = std::move(m_state)) state->drop_receiver();
  }

  std::shared_ptr<detail::ChannelState<T>> m_state;
};

// A bounded channel; `capacity` of at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace quelt::rt
