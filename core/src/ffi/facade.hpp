// The facade's inside, for its own sources (one per area in this folder) and its tests: the options,
// the signed-in state, the start step that opens each feature, and the four ways work crosses into
// the core: `on` (a task on the runtime: network work), `blocking` (the blocking pool: the account's
// database and files), the unsigned blocking task (settings and keychain work of no account), or
// directly on the calling thread. An area's source only crosses threads and converts; the work
// itself lives in the core's modules.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "assistant.hpp"
#include "chat.hpp"
#include "events.hpp"
#include "ffi.hpp"
#include "ffi/convert.hpp"
#include "ffi/drive.hpp"
#include "ffi/listener.hpp"
#include "ffi/reports.hpp"
#include "notifications.hpp"
#include "queue.hpp"
#include "result.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "session.hpp"
#include "support.hpp"
#include "system_keychain.hpp"

namespace quelt::ffi {

struct Viewer;

struct Options {
  session::SessionConfig session;
  // The retry back-off of the offline queue and the reconnection back-off of the live stream.
  std::chrono::milliseconds backoff_min{1000};
  std::chrono::milliseconds backoff_max{300'000};
  bool live_events = true;
  // Copied for every start; the engine hook is shared.
  quelt::drive::runtime::DriveOptions drive_options = {};

  // SessionConfig::default_config(), 1 s, 300 s, live events on, the drive's defaults.
  static Options defaults();
};

// One signed-in account. Shared by the facade and every running operation that needs it; when the
// last reference goes, its tasks are aborted in the order they were started, then its parts are
// released.
class Signed {
 public:
  Signed(session::Session session, queue::Queue queue, chat::Chat chat, assistant::Assistant assistant,
         notifications::Notifications notifications, std::string web_base, RevokedFlag revoked,
         std::optional<events::Events> events, std::unique_ptr<drive::Drive> drive,
         std::vector<rt::Task<void>> tasks);
  Signed(const Signed&) = delete;
  Signed& operator=(const Signed&) = delete;
  ~Signed();

  const session::Session& session() const { return m_session; }
  const queue::Queue& queue() const { return m_queue; }
  const chat::Chat& chat() const { return m_chat; }
  const assistant::Assistant& assistant() const { return m_assistant; }
  const notifications::Notifications& notifications() const { return m_notifications; }
  // The signed-in user's id and the web base (ffi/chat_convert.hpp).
  Viewer viewer() const;
  const std::string& web_base() const { return m_web_base; }
  const RevokedFlag& revoked() const { return m_revoked; }
  const std::optional<events::Events>& events() const { return m_events; }
  const drive::Drive& drive() const { return *m_drive; }
  std::size_t task_count() const { return m_tasks.size(); }

 private:
  // Declared in the order they are released, last first.
  session::Session m_session;
  queue::Queue m_queue;
  chat::Chat m_chat;
  assistant::Assistant m_assistant;
  notifications::Notifications m_notifications;
  std::string m_web_base;
  RevokedFlag m_revoked;
  std::optional<events::Events> m_events;
  std::unique_ptr<drive::Drive> m_drive;
  std::vector<rt::Task<void>> m_tasks;
};

// ---- The start step ----

// What every feature opens with.
struct StartContext {
  asio::any_io_executor executor;
  const session::Session& session;
  Notifier notifier;
  RevokedFlag revoked;
  std::chrono::milliseconds backoff_min;
  std::chrono::milliseconds backoff_max;
  bool live_events;
  quelt::drive::runtime::DriveOptions drive_options = {};
};

// What a feature hands back: its handle and the tasks that run for it.
template <class Handle>
struct Opened {
  Handle handle;
  std::vector<rt::Task<void>> tasks;
};

// The state's tasks in the order they started; a task dropped here is aborted.
class StartedTasks {
 public:
  template <class Handle>
  Handle adopt(Opened<Handle> opened) {
    for (auto& task : opened.tasks) m_tasks.push_back(std::move(task));
    return std::move(opened.handle);
  }
  void add(rt::Task<void> task) { m_tasks.push_back(std::move(task)); }
  std::vector<rt::Task<void>> take() { return std::move(m_tasks); }

 private:
  std::vector<rt::Task<void>> m_tasks;
};

// The offline queue (with the back-off pair) and its notes to the listener (ffi/queue.cpp).
Result<Opened<queue::Queue>> open_queue(const StartContext& context);
// Discussions on the queue's database, with its chat lane (ffi/chat.cpp).
Result<Opened<chat::Chat>> open_chat(const StartContext& context, const queue::Queue& queue);
// The queue's runner, started once every feature has registered its lane (ffi/queue.cpp).
rt::Task<void> run_queue(const StartContext& context, const queue::Queue& queue);
// Account notifications and the fan-in of their changes, converted with the state's web base
// (ffi/notifications.cpp).
Result<Opened<notifications::Notifications>> open_notifications(const StartContext& context,
                                                                 const queue::Queue& queue, std::string web_base);
// With live events: the stream and its revoked watcher; nothing without (ffi/events.cpp).
Opened<std::optional<events::Events>> open_events(const StartContext& context);
// The assistant with its change reports (ffi/assistant.cpp).
Result<Opened<assistant::Assistant>> open_assistant(const StartContext& context, const queue::Queue& queue);

// The last step of the sign-in task: each feature opens in turn and hands back its handle and
// tasks. The first error releases what was opened and the session.
Result<std::shared_ptr<Signed>> start(const asio::any_io_executor& executor, session::Session session,
                                      Notifier notifier, std::chrono::milliseconds backoff_min,
                                      std::chrono::milliseconds backoff_max, bool live_events,
                                      quelt::drive::runtime::DriveOptions drive_options);

// The problem completed with the keychain's serving program and the KDE wallet file, read on the
// blocking pool; unchanged when that read does not finish (ffi/keychain.cpp).
asio::awaitable<system_keychain::KeychainProblem> diagnose(
    std::shared_ptr<system_keychain::SystemKeychain> keychain, system_keychain::KeychainProblem problem);

namespace detail {

void hand_off(const MainThread& main, Work work);

// The one delivery of a reply; a delivery dropped unused answers Internal.
template <class T>
class Delivery {
 public:
  Delivery(MainThread main, Reply<T> reply) : m_main(std::move(main)), m_reply(std::move(reply)) {}
  Delivery(Delivery&& other) noexcept
      : m_main(std::move(other.m_main)), m_reply(std::exchange(other.m_reply, nullptr)) {}
  Delivery& operator=(Delivery&&) = delete;
  Delivery(const Delivery&) = delete;
  ~Delivery() {
    if (m_reply) deliver(std::unexpected(QueltError::internal()));
  }

  void deliver(Outcome<T> out) {
    auto reply = std::exchange(m_reply, nullptr);
    if (!reply) return;
    hand_off(m_main, [reply = std::move(reply), out = std::move(out)]() mutable { reply(std::move(out)); });
  }

 private:
  MainThread m_main;
  Reply<T> m_reply;
};

// A core result as the interface sees it.
template <class T>
Outcome<T> converted(Result<T> result) {
  if (!result) return std::unexpected(QueltError::from(std::move(result).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return Outcome<T>(std::in_place, std::move(*result));
}

// The sign-in task's completion channel: nothing is sent; the sender's release tells that the task
// is over.
struct Completion {
  std::mutex mutex;
  std::condition_variable gone_cv;
  bool gone = false;

  // True when the sender went within `limit`.
  bool wait_gone(std::chrono::milliseconds limit);
};

class CompletionSender {
 public:
  explicit CompletionSender(std::shared_ptr<Completion> completion) : m_completion(std::move(completion)) {}
  CompletionSender(CompletionSender&& other) noexcept : m_completion(std::move(other.m_completion)) {}
  CompletionSender& operator=(CompletionSender&&) = delete;
  ~CompletionSender();

 private:
  std::shared_ptr<Completion> m_completion;
};

using SignInTask = rt::Task<Result<std::shared_ptr<Signed>>>;

// What the facade and its own tasks share; tasks hold this, never the facade.
struct Shared {
  Options options;
  Notifier notifier;
  MainThread main_thread;
  asio::any_io_executor executor;

  mutable std::mutex signed_mutex;
  std::shared_ptr<Signed> signed_state;  // under signed_mutex

  std::mutex pending_mutex;
  struct Pending {
    std::shared_ptr<SignInTask> task;
    std::shared_ptr<Completion> done;
  };
  std::optional<Pending> pending;  // under pending_mutex

  mutable std::mutex problem_mutex;
  std::optional<system_keychain::KeychainProblem> problem;  // under problem_mutex

  std::shared_ptr<Signed> current() const;
  void set_problem(std::optional<system_keychain::KeychainProblem> problem);
};

template <class T, class Job>
asio::awaitable<void> run_on(Job job, std::shared_ptr<Signed> state, Notifier notifier,
                             Delivery<T> delivery) {
  std::optional<Outcome<T>> out;
  try {
    auto op = job(state);
    Result<T> result = co_await std::move(op);
    if (!result && result.error().template is<error::Revoked>()) revoked_once(state->revoked(), notifier);
    out.emplace(converted(std::move(result)));
  } catch (...) {
    out.emplace(std::unexpected(QueltError::internal()));
  }
  delivery.deliver(std::move(*out));
}

template <class T, class Job>
asio::awaitable<void> run_blocking(Job job, std::shared_ptr<Signed> state, Delivery<T> delivery) {
  // The job holds the state: a logout meanwhile leaves the account's parts alive until it ends.
  auto work = [job = std::move(job), state = std::move(state)]() mutable -> Result<T> { return job(state); };
  auto joined = co_await rt::blocking(std::move(work));
  if (!joined) {
    delivery.deliver(std::unexpected(QueltError::internal()));
    co_return;
  }
  delivery.deliver(converted(std::move(*joined)));
}

// `work` gives its own Outcome; `unfinished` answers a job that did not finish.
template <class T, class Work>
asio::awaitable<void> run_unsigned(Work work, Outcome<T> unfinished, Delivery<T> delivery) {
  auto joined = co_await rt::blocking(std::move(work));
  delivery.deliver(joined ? std::move(*joined) : std::move(unfinished));
}

// What the facade handle owns: the runtime, and the state its tasks share.
struct Inside {
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<Shared> shared;
};

}  // namespace detail

// The signed-in state, or NotSignedIn.
Outcome<std::shared_ptr<Signed>> signed_in(const QueltDesktop& facade);

template <class T, class Job>
void QueltDesktop::on(Job job, Reply<T> reply) const {
  detail::Delivery<T> delivery(m_inside->shared->main_thread, std::move(reply));
  auto state = m_inside->shared->current();
  if (!state) return delivery.deliver(std::unexpected(QueltError::not_signed_in()));
  rt::spawn_detached(m_inside->shared->executor, detail::run_on<T>(std::move(job), std::move(state),
                                                           m_inside->shared->notifier, std::move(delivery)));
}

template <class T, class Job>
void QueltDesktop::blocking(Job job, Reply<T> reply) const {
  detail::Delivery<T> delivery(m_inside->shared->main_thread, std::move(reply));
  auto state = m_inside->shared->current();
  if (!state) return delivery.deliver(std::unexpected(QueltError::not_signed_in()));
  rt::spawn_detached(m_inside->shared->executor,
                     detail::run_blocking<T>(std::move(job), std::move(state), std::move(delivery)));
}

template <class T, class Work>
void QueltDesktop::unsigned_blocking(Work work, Outcome<T> unfinished, Reply<T> reply) const {
  detail::Delivery<T> delivery(m_inside->shared->main_thread, std::move(reply));
  rt::spawn_detached(m_inside->shared->executor,
                     detail::run_unsigned<T>(std::move(work), std::move(unfinished), std::move(delivery)));
}

}  // namespace quelt::ffi
