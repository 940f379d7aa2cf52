// A one-shot channel: one value, from one sender to one receiver.
//
//   auto [tx, rx] = rt::oneshot<std::string>();
//   tx.send("fr.queltapp.desktop:/callback?code=…");     // std::expected<void, T>: the value back
//                                                        // when the receiver is gone
//   std::optional<std::string> link = co_await rx.recv();  // none: the sender was dropped unsent
//
// recv() is cancellable; a value that arrives while the receiver is being cancelled stays in the
// channel for a later recv(). After the value was received, recv() yields none. Both ends are
// move-only; dropping the sender unsent wakes the receiver with none.
#pragma once

#include <asio.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/park.hpp"

namespace quelt::rt {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;

  void close_sender() {
    std::deque<std::shared_ptr<Waiter>> waiters_now;
    {
      std::lock_guard lock(mutex);
      sender_gone = true;
      waiters_now = waiters.take_all();
    }
    wake_all(std::move(waiters_now));
  }

  // The value, or none when the sender is gone; nullopt-of-optional when still waiting.
  std::optional<std::optional<T>> poll() {
    if (value) return std::optional<T>(std::exchange(value, std::nullopt));
    if (sender_gone) return std::optional<T>();
    return std::nullopt;
  }
};

template <class T>
asio::awaitable<std::optional<T>> oneshot_recv(std::shared_ptr<OneshotState<T>> state) {
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      auto got = state->poll();
      lock.unlock();
      if (got) co_return std::move(*got);
    }
    auto arm = [&state](ValueWaiter<Unit>&) { return state->value.has_value() || state->sender_gone; };
    auto op = park<Unit>(state, state->mutex, state->waiters, arm);
    co_await std::move(op);
    co_await bail_if_cancelled();
  }
}

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : m_state(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Consumes the sender. Fails with the value when the receiver is gone.
  std::expected<void, T> send(T value) {
    auto state = std::move(m_state);
    if (!state) return std::unexpected(std::move(value));
    std::deque<std::shared_ptr<detail::Waiter>> waiters;
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (state->receiver_gone) return std::unexpected(std::move(value));
      state->value.emplace(std::move(value));
      waiters = state->waiters.take_all();
    }
    detail::wake_all(std::move(waiters));
    return {};
  }

  // The receiver is gone: a send would fail.
  bool is_closed() const {
    if (!m_state) return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->receiver_gone;
  }

 private:
  void close() {
    if (auto state = std::move(m_state)) state->close_sender();
  }

  std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : m_state(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  asio::awaitable<std::optional<T>> recv() const { return detail::oneshot_recv(m_state); }

 private:
  void close() {
    auto state = std::move(m_state);
    if (!state) return;
    std::optional<T> dropped;  // destroyed after the lock
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    dropped = std::exchange(state->value, std::nullopt);
  }

  std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quelt::rt
