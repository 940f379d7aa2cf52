// Interface tasks: coroutines that run on the GTK main loop between events. A page action is one
// such task: it holds its page strongly, awaits one facade call and redraws.
//
//   ui::Task<void> unlink(std::shared_ptr<DrivePage> page, std::string id) {   // parameters, no captures
//     if (!co_await ui::confirm(window, "Délier ?", "", "Délier", true)) co_return;
//     auto done = co_await ui::call(page->ctx()->core, &ffi::QueltDesktop::queue_discard, id);
//     if (!done) page->ctx()->error(done.error());
//   }
//   ui::spawn(unlink(page, id));
//
// A task starts from the main loop (an idle source at default priority), never inside `spawn`;
// every await resumes it from the main loop. Main thread only. Never keep a reference into a context
// cell across a co_await. g++ 12: build the arguments of an awaited call as named values, never as
// temporaries inside the co_await expression, and write no capturing lambda coroutines.
#pragma once

#include <glib.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ffi/crossing.hpp"

typedef struct _GtkWindow GtkWindow;

namespace quelt::ffi {
class QueltDesktop;
}

namespace quelt::ui {

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  bool detached = false;

  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      auto& promise = self.promise();
      if (promise.continuation) return promise.continuation;
      if (promise.detached) self.destroy();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  Final final_suspend() noexcept { return {}; }
  // The interface throws nothing; an exception here is a fault.
  void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
};

}  // namespace detail

// A lazy coroutine: it starts when spawned or awaited. Awaiting a task runs it to its end and gives
// its value; dropping one that never started frees it.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle handle) : m_handle(handle) {}
  Task(Task&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      m_handle = std::exchange(other.m_handle, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    m_handle.promise().continuation = awaiting;
    return m_handle;
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*m_handle.promise().value);
  }

  // Gives the coroutine up (spawn).
  Handle release() { return std::exchange(m_handle, {}); }

 private:
  void reset() {
    if (m_handle) m_handle.destroy();
    m_handle = {};
  }
  Handle m_handle;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Runs `work` from the next iteration of the thread-default main context (default priority).
void later(std::function<void()> work);

// Runs the task on the thread-default main context at default priority, from its next iteration;
// nobody waits for it and it frees itself at its end.
void spawn(Task<void> task);

// The facade's hand-off to the calling thread's default main context: each reply is an idle source
// of default priority there. Call it on the GTK main thread.
ffi::MainThread main_thread();

// Awaits a value delivered once to a callback. `start` gets the callback; the value resumes the
// awaiting task. The callback must be called on the main thread (now, or later from the main loop).
template <class T>
class Callback {
 public:
  using Start = std::function<void(std::function<void(T)>)>;
  explicit Callback(Start start) : m_start(std::move(start)) {}
  Callback(Callback&&) noexcept = default;
  Callback(const Callback&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) {
    m_awaiting = awaiting;
    auto start = std::move(m_start);
    start([this](T value) {
      if (m_value) return;  // once
      m_value.emplace(std::move(value));
      if (m_suspended) m_awaiting.resume();
    });
    if (m_value) return false;  // answered at once
    m_suspended = true;
    return true;
  }
  T await_resume() { return std::move(*m_value); }

 private:
  Start m_start;
  std::coroutine_handle<> m_awaiting;
  std::optional<T> m_value;
  bool m_suspended = false;
};

// A facade call that takes a Reply<T>, awaited as its Outcome<T>.
template <class T>
Callback<ffi::Outcome<T>> reply(std::function<void(ffi::Reply<T>)> start) {
  return Callback<ffi::Outcome<T>>(
      [start = std::move(start)](std::function<void(ffi::Outcome<T>)> done) { start(std::move(done)); });
}

namespace detail {
template <class F>
struct ReplyValue;
template <class T>
struct ReplyValue<ffi::Reply<T>> {
  using type = T;
};
template <class M>
struct MethodReply;
template <class C, class... Ps>
struct MethodReply<void (C::*)(Ps...)> {
  using type = typename ReplyValue<std::tuple_element_t<sizeof...(Ps) - 1, std::tuple<Ps...>>>::type;
};
template <class C, class... Ps>
struct MethodReply<void (C::*)(Ps...) const> : MethodReply<void (C::*)(Ps...)> {};
}  // namespace detail

// A facade method whose last parameter is its Reply, called with `args` (copied):
//   auto orgs = co_await ui::call(core, &ffi::QueltDesktop::organisations);
template <class Method, class... Args>
auto call(std::shared_ptr<ffi::QueltDesktop> core, Method method, Args... args) {
  using T = typename detail::MethodReply<Method>::type;
  return reply<T>([core = std::move(core), method, ... args = std::move(args)](ffi::Reply<T> done) mutable {
    ((*core).*method)(std::move(args)..., std::move(done));
  });
}

// Resumes after `delay` on the main loop (a timeout source of default priority).
Callback<bool> sleep(std::chrono::milliseconds delay);

// The folder chooser of the compatibility layer; none when the user cancelled, an empty path when
// the chosen location has no local path.
Callback<std::optional<std::filesystem::path>> choose_folder(GtkWindow* parent, std::string title,
                                                             std::string accept_label,
                                                             std::optional<std::filesystem::path> initial);

}  // namespace quelt::ui
