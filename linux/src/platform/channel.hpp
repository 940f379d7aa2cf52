// An unbounded channel from any thread to a GLib main context: the shell's pumps receive the tray's
// commands and the core's events on the GTK main thread through it.
//
//   auto [tx, rx] = platform::channel::unbounded<Command>();
//   std::move(rx).listen(nullptr, [weak](Command c) { ...; return Flow::Continue; }, [] { /* closed */ });
//   if (!tx.send(command)) { /* the receiver is gone */ }   // any thread, never waits
//
// Senders are copyable (each copy counts as one) and usable from any thread. Values reach the listener
// one by one, each from its own main-loop dispatch, in the order their sends completed. Once every
// sender is gone and the values are delivered, the listener's closing callback runs once. A listener
// that answers Flow::Stop, or a receiver dropped without listening, closes the channel: later sends
// fail and values still queued are dropped. The listener lives as long as the channel does, like a
// task that holds its receiving end; `listen` and the callbacks belong to the context's thread.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/glib.hpp"

namespace quelt::platform::channel {

enum class Flow { Continue, Stop };

namespace detail {

template <class T>
struct State {
  ~State() {
    if (context != nullptr) g_main_context_unref(context);
  }

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_gone = false;
  bool scheduled = false;           // a dispatch source is attached and will run
  GMainContext* context = nullptr;  // set once by listen, then read only
  // The listener's thread only.
  std::function<Flow(T)> on_value;
  std::function<void()> on_closed;
};

// Under the state's lock: whether the caller must attach a dispatch source once it has unlocked.
template <class T>
bool claim_dispatch(State<T>& state) {
  if (state.context == nullptr || state.scheduled || state.receiver_gone) return false;
  state.scheduled = true;
  return true;
}

template <class T>
gboolean dispatch(gpointer data);

template <class T>
void attach_dispatch(const std::shared_ptr<State<T>>& state) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  using Held = std::shared_ptr<State<T>>;
  g_source_set_callback(source, dispatch<T>, util::GUserData<Held>::make(state), util::GUserData<Held>::release);
  g_source_attach(source, state->context);
  g_source_unref(source);
}

// One value per dispatch, so that other sources of the main loop run between values.
template <class T>
gboolean dispatch(gpointer data) {
  auto state = *static_cast<std::shared_ptr<State<T>>*>(data);
  std::optional<T> value;
  bool closed = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->receiver_gone) {
      state->scheduled = false;
      return G_SOURCE_REMOVE;
    }
    if (state->queue.empty()) {
      state->scheduled = false;
      closed = state->senders == 0;
      if (closed) state->receiver_gone = true;
    } else {
      value.emplace(std::move(state->queue.front()));
      state->queue.pop_front();
    }
  }
  if (closed) {
    auto on_closed = std::move(state->on_closed);
    state->on_value = nullptr;
    if (on_closed) on_closed();
    return G_SOURCE_REMOVE;
  }
  if (!value) return G_SOURCE_REMOVE;
  // A copy: the listener may end the channel from inside its own call.
  auto on_value = state->on_value;
  if (on_value(std::move(*value)) == Flow::Stop) {
    std::deque<T> dropped;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_gone = true;
      state->scheduled = false;
      dropped.swap(state->queue);
    }
    state->on_value = nullptr;
    state->on_closed = nullptr;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> state) : m_state(std::move(state)) {}
  Sender(const Sender& other) : m_state(other.m_state) {
    if (m_state) {
      std::lock_guard lock(m_state->mutex);
      ++m_state->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(m_state, other.m_state);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value` for the listener without waiting; false once the receiver is gone.
  [[nodiscard]] bool send(T value) const {
    if (!m_state) return false;
    bool attach = false;
    {
      std::lock_guard lock(m_state->mutex);
      if (m_state->receiver_gone) return false;
      m_state->queue.push_back(std::move(value));
      attach = detail::claim_dispatch(*m_state);
    }
    if (attach) detail::attach_dispatch(m_state);
    return true;
  }

 private:
  void release() {
    if (!m_state) return;
    bool attach = false;
    {
      std::lock_guard lock(m_state->mutex);
      // The last sender wakes the listener so that it can close.
      if (--m_state->senders == 0) attach = detail::claim_dispatch(*m_state);
    }
    if (attach) detail::attach_dispatch(m_state);
    m_state.reset();
  }

  std::shared_ptr<detail::State<T>> m_state;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : m_state(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!m_state) return;
    std::deque<T> dropped;
    std::lock_guard lock(m_state->mutex);
    m_state->receiver_gone = true;
    dropped.swap(m_state->queue);
  }

  // Hands every value to `on_value` on `context` (the calling thread's default context when null),
  // then calls `on_closed` once every sender is gone and nothing is left.
  void listen(GMainContext* context, std::function<Flow(T)> on_value,
              std::function<void()> on_closed = {}) && {
    auto state = std::move(m_state);
    state->on_value = std::move(on_value);
    state->on_closed = std::move(on_closed);
    bool attach = false;
    {
      std::lock_guard lock(state->mutex);
      state->context = context != nullptr ? g_main_context_ref(context) : g_main_context_ref_thread_default();
      // Values sent before, or every sender already gone, need a first dispatch.
      if (!state->queue.empty() || state->senders == 0) attach = detail::claim_dispatch(*state);
    }
    if (attach) detail::attach_dispatch(state);
  }

 private:
  std::shared_ptr<detail::State<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quelt::platform::channel
