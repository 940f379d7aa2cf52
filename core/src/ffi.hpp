// The core facade: the one object the desktop application holds. It owns the core's runtime (two
// worker threads "quelt-core" and a blocking pool), the listener thread, the options every
// signed-in state is built with, and at most one signed-in state (Signed) with everything of the
// signed-in account: its session, offline queue, live event stream and background tasks.
//
//   auto facade = ffi::QueltDesktop::create(std::move(listener), main_thread);   // Outcome<shared_ptr>
//   (*facade)->restore(api_base, [](ffi::Outcome<ffi::AccountInfo> account) { ... });
//
// Methods are called from the interface's main thread. Asynchronous methods take a Reply that runs
// on that thread once (ffi/crossing.hpp); quick reads are synchronous. Work crosses into the core in
// one of four ways: `on` (a task on the runtime: network work), `blocking` (the blocking pool: the
// account's database and files), the unsigned blocking task (settings and keychain work of no
// account), or directly on the calling thread.
//
// Dropping the facade returns without waiting: the pending sign-in is aborted, the signed-in state
// let go, and the runtime shut down; a blocking job still inside a system call keeps what it uses
// alive by shared ownership and its reply is answered Internal.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events.hpp"
#include "ffi/crossing.hpp"
#include "ffi/listener.hpp"
#include "ffi/quelt_error.hpp"
#include "ffi/records.hpp"
#include "keychain.hpp"
#include "pause.hpp"
#include "queue.hpp"
#include "result.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "session.hpp"
#include "support.hpp"
#include "system_keychain.hpp"

namespace quelt::ffi {

// The service's API, used for the web address while nobody is signed in; the shell's default too.
inline constexpr std::string_view kDefaultApiBase = "https://api.quelt.fr";

using SessionPersistence = keychain::Persistence;

// Fixed at construction.
struct Options {
  session::SessionConfig session;
  // The retry back-off of the offline queue and the reconnection back-off of the live stream.
  std::chrono::milliseconds backoff_min{1000};
  std::chrono::milliseconds backoff_max{300'000};
  bool live_events = true;

  // SessionConfig::default_config(), 1 s, 300 s, live events on.
  static Options defaults();
};

// One signed-in account. Shared by the facade and every running operation that needs it; when the
// last reference goes, its tasks are aborted in the order they were started, then its parts are
// released.
class Signed {
 public:
  Signed(session::Session session, queue::Queue queue, std::string web_base, RevokedFlag revoked,
         std::optional<events::Events> events, std::vector<rt::Task<void>> tasks);
  Signed(const Signed&) = delete;
  Signed& operator=(const Signed&) = delete;
  ~Signed();

  const session::Session& session() const { return m_session; }
  const queue::Queue& queue() const { return m_queue; }
  const std::string& web_base() const { return m_web_base; }
  const RevokedFlag& revoked() const { return m_revoked; }
  const std::optional<events::Events>& events() const { return m_events; }
  std::size_t task_count() const { return m_tasks.size(); }

 private:
  // Declared in the order they are released, last first.
  session::Session m_session;
  queue::Queue m_queue;
  std::string m_web_base;
  RevokedFlag m_revoked;
  std::optional<events::Events> m_events;
  std::vector<rt::Task<void>> m_tasks;
};

// The start step, last step of the sign-in task: opens the account's queue (with the back-off pair)
// and starts its tasks: #0 the queue notes, then the queue runner, and with live events the stream
// and its revoked watcher. The first error releases what was opened and the session.
Result<std::shared_ptr<Signed>> start(const asio::any_io_executor& executor, session::Session session,
                                      Notifier notifier, std::chrono::milliseconds backoff_min,
                                      std::chrono::milliseconds backoff_max, bool live_events);

// The problem completed with the keychain's serving program and the KDE wallet file, read on the
// blocking pool; unchanged when that read does not finish.
asio::awaitable<system_keychain::KeychainProblem> diagnose(
    std::shared_ptr<system_keychain::SystemKeychain> keychain, system_keychain::KeychainProblem problem);

namespace detail {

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

}  // namespace detail

class QueltDesktop {
  struct Private {};

 public:
  // Options::defaults(). Internal when the runtime or the listener thread cannot start.
  static Outcome<std::shared_ptr<QueltDesktop>> create(std::unique_ptr<QueltListener> listener,
                                                       MainThread main_thread);
  static Outcome<std::shared_ptr<QueltDesktop>> with_options(Options options,
                                                             std::unique_ptr<QueltListener> listener,
                                                             MainThread main_thread);

  QueltDesktop(Private, std::shared_ptr<rt::Runtime> runtime, std::shared_ptr<detail::Shared> shared);
  QueltDesktop(const QueltDesktop&) = delete;
  QueltDesktop& operator=(const QueltDesktop&) = delete;
  ~QueltDesktop();

  // For spawning on the core's runtime; valid for the facade's life.
  asio::any_io_executor handle() const { return m_shared->executor; }
  // The signed-in state, or NotSignedIn.
  Outcome<std::shared_ptr<Signed>> signed_in() const;
  // A copy sharing its shared parts.
  session::SessionConfig session_config() const { return m_shared->options.session; }

  // ---- Crossings ----

  // `job(std::shared_ptr<Signed>)` gives an asio::awaitable<Result<T>> run as a task on the runtime.
  // It must not be a capturing lambda coroutine: let it call a coroutine function with parameters.
  // A Revoked failure is reported once to the listener before it is answered.
  template <class T, class Job>
  void on(Job job, Reply<T> reply) const {
    detail::Delivery<T> delivery(m_shared->main_thread, std::move(reply));
    auto state = m_shared->current();
    if (!state) return delivery.deliver(std::unexpected(QueltError::not_signed_in()));
    rt::spawn_detached(m_shared->executor, detail::run_on<T>(std::move(job), std::move(state),
                                                             m_shared->notifier, std::move(delivery)));
  }

  // `job(std::shared_ptr<Signed>)` gives Result<T>, run on the blocking pool.
  template <class T, class Job>
  void blocking(Job job, Reply<T> reply) const {
    detail::Delivery<T> delivery(m_shared->main_thread, std::move(reply));
    auto state = m_shared->current();
    if (!state) return delivery.deliver(std::unexpected(QueltError::not_signed_in()));
    rt::spawn_detached(m_shared->executor,
                       detail::run_blocking<T>(std::move(job), std::move(state), std::move(delivery)));
  }

  // ---- Sign-in and lifecycle ----

  // The browser sign-in, then the start step. Cancels an earlier pending sign-in first (waiting at
  // most 2 s for it to end), which then answers Login "Connexion annulée.".
  void login(std::string api_base, Reply<AccountInfo> reply);
  // The session saved for that API base, then the start step; not cancelled by cancel_login.
  void restore(std::string api_base, Reply<AccountInfo> reply);
  // Stops the pending sign-in, waiting at most 2 s on this thread for its task to end.
  void cancel_login();
  // Ends the signed-in state and signs the account out; NotSignedIn without one.
  void logout(Reply<void> reply);

  // ---- Account ----

  Outcome<AccountInfo> account() const;
  Outcome<std::string> device_name() const;
  void set_device_name(std::string name, Reply<void> reply);
  // The user's organisations, in the server's order.
  void organisations(Reply<std::vector<OrganisationInfo>> reply);

  // ---- Offline queue ----

  void queue_blocked(Reply<std::vector<BlockedAction>> reply);
  void queue_pending_status(Reply<std::vector<PendingAction>> reply);
  void queue_retry(std::int64_t id, Reply<void> reply);
  void queue_discard(std::int64_t id, Reply<void> reply);
  // Does nothing while signed out.
  void network_back();

  // ---- Settings (ffi/settings.cpp) ----

  NetworkSettings network_settings() const;
  void set_proxy(ProxyChoice choice, std::optional<std::string> password, Reply<void> reply);
  void set_transfer_limits(std::optional<std::uint64_t> upload, std::optional<std::uint64_t> download,
                           Reply<void> reply);
  SessionPersistence session_persistence() const;
  bool session_unsaved() const;
  bool session_file_offered() const;
  void set_session_file(bool keep_in_file, Reply<void> reply);

  // ---- System keychain (ffi/settings.cpp); the queries never fail ----

  void keychain_status(Reply<system_keychain::KeychainState> reply);
  void detect_keychain_service(Reply<system_keychain::KeychainService> reply);
  void diagnosed(system_keychain::KeychainProblem problem, Reply<system_keychain::KeychainProblem> reply);
  // `window` names the window the keychain's prompt belongs to.
  void keychain_create(std::string window, Reply<system_keychain::KeychainState> reply);
  void keychain_unlock(std::string window, Reply<system_keychain::KeychainState> reply);
  std::optional<system_keychain::KeychainProblem> keychain_last_problem() const;
  void set_keychain_problem(std::optional<system_keychain::KeychainProblem> problem);

  // ---- Notification pause and web addresses (ffi/settings.cpp) ----

  // These write the core's settings file on the calling thread.
  Outcome<NotificationPause> notifications_pause(pause::PauseChoice choice);
  std::optional<NotificationPause> notifications_paused();
  Outcome<void> notifications_resume();
  std::string web_base() const;
  std::optional<std::string> notification_settings_url() const;

  // The support page address and the French summary of this installation; never fails.
  void support_contact(std::string platform, Reply<support::Request> reply);

 private:
  enum class SignIn { Login, Restore };
  void sign_in(SignIn kind, std::string api_base, Reply<AccountInfo> reply);
  // An unsigned blocking task.
  template <class T, class Work>
  void unsigned_blocking(Work work, Outcome<T> unfinished, Reply<T> reply) const {
    detail::Delivery<T> delivery(m_shared->main_thread, std::move(reply));
    rt::spawn_detached(m_shared->executor,
                       detail::run_unsigned<T>(std::move(work), std::move(unfinished), std::move(delivery)));
  }

  std::shared_ptr<rt::Runtime> m_runtime;
  std::shared_ptr<detail::Shared> m_shared;
};

// ---- Free functions (ffi/settings.cpp) ----

// None for an acceptable manual proxy address; otherwise the refusal as a French sentence.
std::optional<std::string> proxy_url_problem(std::string_view address);
// "desktop/0.1.3 (<12 hex digits>)".
std::string core_version();
void crash_reports_set_enabled(bool enabled);
// Hands the URL to the sign-in waiting for it; false when none waits.
bool deliver_deep_link(std::string_view url);

}  // namespace quelt::ffi
