/*
 * Carries an account from sign-in to release. sign_in() spawns a cancellable task that obtains a
 * session and opens the features through start(); finish_sign_in() waits for it, installs the
 * resulting Signed under signed_mutex and answers the caller. Operations work on their own shared
 * reference, so a logout, a newer sign-in or the facade's destruction only detaches the state from
 * Shared, and it is released with its last reference. Replies go through a Delivery, which uses
 * the main-thread hook when one was given. Mutexes are held just for the swap or copy they guard,
 * not while waiting, aborting or delivering.
 */
#include "ffi/facade.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "api.hpp"
#include "crash/crash.hpp"
#include "notifications.hpp"
#include "session/login.hpp"
#include "session/logout.hpp"
#include "session/restore.hpp"

namespace quelt::ffi {

namespace {

// Threads finishing the save of a session whose facade went. Saving may wait on a keychain prompt,
// so it runs apart from the releasing thread; the program's exit waits for them, because a save
// cut short loses the session and a thread left running would log after the logger is gone.
class FinalSaves {
 public:
  // Built on the first call and destroyed at program exit, where the destructor does the waiting.
  static FinalSaves& instance() {
    static FinalSaves saves;
    return saves;
  }

  // Earlier saves that have ended are joined here, so finished threads do not pile up until exit.
  void start(std::shared_ptr<Signed> state) {
    std::lock_guard lock(m_mutex);
    join_finished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([state = std::move(state), done]() mutable {
      // The flag is set only after the reset has returned, so a thread seen as done has nothing
      // left but to return and joining it is brief.
      state.reset();
      done->store(true);
    });
    m_saves.push_back(Save{std::move(thread), std::move(done)});
  }

  // Joins finished and running saves alike; destroying a std::thread that is still joinable would
  // terminate the program.
  ~FinalSaves() {
    std::lock_guard lock(m_mutex);
    for (Save& save : m_saves) save.thread.join();
  }

 private:
  struct Save {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // The logger's statics are made first, so they are destroyed after this registry.
  FinalSaves() { spdlog::default_logger_raw(); }

  // The caller holds m_mutex. A finished thread is joined inside the predicate, before erase_if
  // destroys its entry; one still saving stays in the list.
  void join_finished() {
    std::erase_if(m_saves, [](Save& save) {
      if (!save.done->load()) return false;
      save.thread.join();
      return true;
    });
  }

  std::mutex m_mutex;
  std::list<Save> m_saves;
};

}  // namespace

// ---- Signed and the start step ----

Signed::Signed(session::Session session, queue::Queue queue, chat::Chat chat, assistant::Assistant assistant,
               notifications::Notifications notifications, std::string web_base, RevokedFlag revoked,
               std::optional<events::Events> events, std::unique_ptr<drive::Drive> drive,
               std::vector<rt::Task<void>> tasks)
    : m_session(std::move(session)),
      m_queue(std::move(queue)),
      m_chat(std::move(chat)),
      m_assistant(std::move(assistant)),
      m_notifications(std::move(notifications)),
      m_web_base(std::move(web_base)),
      m_revoked(std::move(revoked)),
      m_events(std::move(events)),
      m_drive(std::move(drive)),
      m_tasks(std::move(tasks)) {}

// All tasks are told to stop before the first handle is dropped, and both steps run while the
// queue, the drive and the other members still exist.
Signed::~Signed() {
  for (const auto& task : m_tasks) task.abort();
  m_tasks.clear();
}

// The queue opens first because the chat, the assistant, the notifications and the drive are all
// opened on it. A failing TRY returns at once, and the locals opened so far are released on the
// way out.
Result<std::shared_ptr<Signed>> start(const asio::any_io_executor& executor, session::Session session,
                                      Notifier notifier, std::chrono::milliseconds backoff_min,
                                      std::chrono::milliseconds backoff_max, bool live_events,
                                      quelt::drive::runtime::DriveOptions drive_options) {
  // The context refers to the session parameter instead of copying it, so the session may be moved
  // only after the last feature has opened. The revoked flag is new for each start: the drive, the
  // event watcher and the Signed share it, and a revocation does not carry over to the next
  // sign-in.
  const StartContext context{executor,    session,     std::move(notifier), std::make_shared<std::atomic<bool>>(false),
                             backoff_min, backoff_max, live_events,         std::move(drive_options)};
  StartedTasks tasks;
  auto queue = tasks.adopt(TRY(open_queue(context)));
  auto chat = tasks.adopt(TRY(open_chat(context, queue)));
  auto assistant = tasks.adopt(TRY(open_assistant(context, queue)));
  std::string web_base = notifications::web_base(session.api_base());
  auto notes = tasks.adopt(TRY(open_notifications(context, queue, web_base)));
  auto drive = TRY(drive::Drive::open(context.executor, session, queue, context.notifier, context.revoked,
                                      context.drive_options));
  // Runs after the features have opened, so the runner does not meet queued work whose lane is
  // still unregistered.
  tasks.add(run_queue(context, queue));
  auto events = tasks.adopt(open_events(context));
  // Empty when live events are off; the chat and the notifications then follow no stream.
  if (events) {
    chat.follow(context.executor, *events);
    notes.follow(context.executor, *events);
  }
  return std::make_shared<Signed>(std::move(session), std::move(queue), std::move(chat), std::move(assistant),
                                  std::move(notes),
                                  std::move(web_base),
                                  context.revoked, std::move(events), std::move(drive), tasks.take());
}

Options Options::defaults() {
  return Options{.session = session::SessionConfig::default_config()};
}

// ---- Shared parts ----

namespace detail {

// Without a main-thread hook the work runs at once on the calling thread, which may be a runtime
// thread or the interface's own. Callers therefore must not hold a lock that the reply might need.
void hand_off(const MainThread& main, Work work) {
  if (main)
    main(std::move(work));
  else
    work();
}

// The predicate covers a sender that went before the wait began as well as spurious wake-ups; on a
// timeout the result is whatever `gone` holds then.
bool Completion::wait_gone(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return gone_cv.wait_for(lock, limit, [this] { return gone; });
}

// A moved-from sender has no completion and stays silent, so only the final holder signals. The
// flag is set under the mutex so that a waiter cannot miss it between its check and its sleep.
CompletionSender::~CompletionSender() {
  if (!m_completion) return;
  {
    std::lock_guard lock(m_completion->mutex);
    m_completion->gone = true;
  }
  m_completion->gone_cv.notify_all();
}

// Returns a copy of the pointer taken under the lock, so the caller's state stays alive even if
// another thread swaps it out right after.
std::shared_ptr<Signed> Shared::current() const {
  std::lock_guard lock(signed_mutex);
  return signed_state;
}

void Shared::set_problem(std::optional<system_keychain::KeychainProblem> value) {
  std::lock_guard lock(problem_mutex);
  problem = std::move(value);
}

}  // namespace detail

namespace {

using detail::Delivery;
using detail::Shared;

// Selects the failures that are recorded as a keychain problem; a session file error counts as one
// too.
bool is_keychain_error(const error::Error& error) {
  return error.is<error::Keychain>() || error.is<error::KeychainUnavailable>() ||
         error.is<error::SessionFile>();
}

// Lets a signed-in state go where its last reference may block (an unsaved session is saved when
// it goes): on the blocking pool.
asio::awaitable<void> release_off_workers(std::shared_ptr<Signed> state) {
  // The reference is moved into the job, so the coroutine keeps none that could turn out to be the
  // last one on a runtime thread.
  auto release = [state = std::move(state)]() mutable { state.reset(); };
  co_await rt::blocking(std::move(release));
}

// The start step as the sign-in task calls it.
struct StartStep {
  asio::any_io_executor executor;
  Notifier notifier;
  std::chrono::milliseconds backoff_min;
  std::chrono::milliseconds backoff_max;
  bool live_events;
  quelt::drive::runtime::DriveOptions drive_options;

  // Moves the notifier and the drive options out of the step, so a step can be called only once.
  Result<std::shared_ptr<Signed>> operator()(session::Session session) {
    return start(executor, std::move(session), std::move(notifier), backoff_min, backoff_max, live_events,
                 std::move(drive_options));
  }
};

// Runs apart from the sign-in task, so aborting that task still leaves someone to answer the
// caller.
asio::awaitable<void> finish_sign_in(std::shared_ptr<Shared> shared, std::shared_ptr<detail::SignInTask> task,
                                     bool registered, Delivery<AccountInfo> delivery) {
  auto joined = co_await task->join();
  if (registered) {
    std::lock_guard lock(shared->pending_mutex);
    // A newer login may have taken the slot meanwhile: if login B replaced login A, A's end finds
    // B's task here and must leave it, or B could no longer be cancelled.
    if (shared->pending && shared->pending->task == task) shared->pending.reset();
  }
  // The outer result tells how the task ended, by cancellation or another failure; the inner one,
  // checked next, tells whether the sign-in itself worked.
  if (!joined) {
    delivery.deliver(std::unexpected(joined.error().is_cancelled() ? QueltError::login_cancelled()
                                                                   : QueltError::internal()));
    co_return;
  }
  if (!*joined) {
    error::Error error = std::move(*joined).error();
    if (is_keychain_error(error)) {
      // The problem is derived before the error is moved into the reply, and stored before
      // delivery, so an interface that asks for it on receiving the reply finds it.
      auto problem = system_keychain::problem_of_error(system_keychain::KeychainAction::Save, error);
      auto completed = co_await diagnose(shared->options.session.system_keychain, std::move(problem));
      shared->set_problem(std::move(completed));
    }
    delivery.deliver(std::unexpected(QueltError::from(std::move(error))));
    co_return;
  }
  std::shared_ptr<Signed> state = std::move(**joined);
  // Copied out now, because the state is moved into Shared before the reply is sent.
  AccountInfo info = account_info(state->session());
  crash::set_user(info.id);
  // A saved session shows that the keychain works again; an unsaved one leaves the recorded
  // problem standing.
  if (!state->session().unsaved()) shared->set_problem(std::nullopt);
  std::shared_ptr<Signed> old;
  {
    std::lock_guard lock(shared->signed_mutex);
    old = std::exchange(shared->signed_state, std::move(state));
  }
  // After the swap, new operations already get the new account, so the replaced drive is signed
  // out with no fresh callers. Its result is ignored.
  if (old) (void)old->drive().signed_out();
  // Answered before the old state is released, since that release may block for a while.
  delivery.deliver(std::move(info));
  if (old) co_await release_off_workers(std::move(old));
}

// Gets a state already detached from Shared. The outcome is collected in `out` so that success,
// error and exception all reach the single delivery at the end.
asio::awaitable<void> run_logout(std::shared_ptr<Signed> state, Delivery<void> delivery) {
  std::optional<Outcome<void>> out;
  try {
    // The file-manager badges come off before the drive signs out; a failure of that is dropped.
    co_await state->drive().take_badges_off();
    (void)state->drive().signed_out();
    // A copy is needed because the state that owns the session is let go before the logout uses
    // it.
    session::Session session = state->session();
    state.reset();  // the last reference aborts the state's tasks
    crash::set_user(std::nullopt);
    auto op = session::logout(std::move(session));
    auto result = co_await std::move(op);
    out.emplace(detail::converted(std::move(result)));
  } catch (...) {
    out.emplace(std::unexpected(QueltError::internal()));
  }
  delivery.deliver(std::move(*out));
}

}  // namespace

// ---- The facade ----

Outcome<QueltDesktop> QueltDesktop::create(Owned<QueltListener> listener, MainThread main_thread) {
  return with_options(Options::defaults(), std::move(listener), std::move(main_thread));
}

Outcome<QueltDesktop> QueltDesktop::with_options(Options options, Owned<QueltListener> listener,
                                                 MainThread main_thread) {
  // Takes ownership out of the handle at once, so a return on a failed runtime start still deletes
  // the listener.
  std::unique_ptr<QueltListener> owned_listener(listener.release());
  auto runtime = rt::Runtime::create();
  if (!runtime) {
    spdlog::error("ffi: the runtime did not start ({})", runtime.error().debug());
    return std::unexpected(QueltError::internal());
  }
  Notifier notifier;
  // A null listener is allowed: the notifier then stays default-constructed.
  if (owned_listener) {
    auto started = start_listener(std::move(owned_listener));
    if (!started) return std::unexpected(std::move(started).error());
    notifier = std::move(*started);
  }
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->notifier = std::move(notifier);
  shared->main_thread = std::move(main_thread);
  // Must be read before the runtime is moved into Inside below.
  shared->executor = (*runtime)->executor();
  auto inside = std::make_unique<detail::Inside>(detail::Inside{std::move(*runtime), std::move(shared)});
  // The facade owns this raw pointer; its destructor wraps it in a unique_ptr again to free it.
  return QueltDesktop(inside.release());
}

QueltDesktop::QueltDesktop(QueltDesktop&& other) noexcept : m_inside(std::exchange(other.m_inside, nullptr)) {}

QueltDesktop& QueltDesktop::operator=(QueltDesktop&& other) noexcept {
  // The previous inside moves to a local, whose destructor shuts the old runtime down on return,
  // after the new one is in place.
  QueltDesktop gone(std::move(*this));
  m_inside = std::exchange(other.m_inside, nullptr);
  return *this;
}

// A moved-from facade has no inside and does nothing. Otherwise the pending login is aborted and
// the state detached before the runtime shuts down; `inside` itself is freed last.
QueltDesktop::~QueltDesktop() {
  std::unique_ptr<detail::Inside> inside(m_inside);
  if (!inside) return;
  auto& shared = *inside->shared;
  std::optional<Shared::Pending> pending;
  {
    std::lock_guard lock(shared.pending_mutex);
    pending = std::exchange(shared.pending, std::nullopt);
  }
  if (pending) pending->task->abort();  // no wait
  std::shared_ptr<Signed> state;
  {
    std::lock_guard lock(shared.signed_mutex);
    state = std::exchange(shared.signed_state, nullptr);
  }
  if (state) (void)state->drive().signed_out();
  // Saving an unsaved session when it goes may wait on a keychain prompt: never on this thread.
  if (state && state->session().unsaved()) FinalSaves::instance().start(std::move(state));
  // Does nothing when the state was handed to FinalSaves; a saved session's state is let go here,
  // while the runtime is still up.
  state.reset();
  inside->runtime->shutdown();
}

session::SessionConfig QueltDesktop::session_config() const {
  return m_inside->shared->options.session;
}

Outcome<std::shared_ptr<Signed>> signed_in(const QueltDesktop& facade) {
  auto state = facade.inside().shared->current();
  if (!state) return std::unexpected(QueltError::not_signed_in());
  return state;
}

void QueltDesktop::login(std::string api_base, Reply<AccountInfo> reply) {
  // Waits on the calling thread, up to the limit in cancel_login(), so that the earlier login can
  // free its listener before the new one starts.
  cancel_login();
  sign_in(SignIn::Login, std::move(api_base), std::move(reply));
}

void QueltDesktop::restore(std::string api_base, Reply<AccountInfo> reply) {
  // Takes no pending slot: cancel_login() does not reach a restore, and a restore does not
  // displace a running login.
  sign_in(SignIn::Restore, std::move(api_base), std::move(reply));
}

void QueltDesktop::sign_in(SignIn kind, std::string api_base, Reply<AccountInfo> reply) {
  const auto& options = m_inside->shared->options;
  session::SessionConfig config = options.session;
  StartStep step{m_inside->shared->executor, m_inside->shared->notifier, options.backoff_min, options.backoff_max,
                 options.live_events, options.drive_options};
  auto completion = std::make_shared<detail::Completion>();
  // The sender travels into the sign-in task, and its destruction there, by normal end or abort,
  // is what wait_gone() waits for.
  detail::CompletionSender sender(completion);
  auto future = kind == SignIn::Login ? session::login_with(std::move(config), std::move(api_base))
                                      : session::restore_with(std::move(config), std::move(api_base));
  auto task = std::make_shared<detail::SignInTask>(
      rt::spawn(m_inside->shared->executor, session::sign_in(std::move(future), std::move(step), std::move(sender))));
  const bool registered = kind == SignIn::Login;
  // Registered before finish_sign_in() is spawned, so a login that ends quickly finds its own
  // entry to clear. `older` is set when another login registered after this one's cancel_login();
  // it is aborted without a wait.
  if (registered) {
    std::optional<Shared::Pending> older;
    {
      std::lock_guard lock(m_inside->shared->pending_mutex);
      older = std::exchange(m_inside->shared->pending, Shared::Pending{task, completion});
    }
    if (older) older->task->abort();
  }
  Delivery<AccountInfo> delivery(m_inside->shared->main_thread, std::move(reply));
  rt::spawn_detached(m_inside->shared->executor,
                     finish_sign_in(m_inside->shared, std::move(task), registered, std::move(delivery)));
}

// Sends no reply itself; finish_sign_in() answers the aborted login as cancelled. The lock is
// dropped before the wait because finish_sign_in() takes the same mutex.
void QueltDesktop::cancel_login() {
  std::optional<Shared::Pending> pending;
  {
    std::lock_guard lock(m_inside->shared->pending_mutex);
    pending = std::exchange(m_inside->shared->pending, std::nullopt);
  }
  if (!pending) return;
  pending->task->abort();
  // Until the task has released what it held (the loopback listener) or 2 s passed.
  (void)pending->done->wait_gone(std::chrono::seconds(2));
}

void QueltDesktop::logout(Reply<void> reply) {
  Delivery<void> delivery(m_inside->shared->main_thread, std::move(reply));
  std::shared_ptr<Signed> state;
  {
    std::lock_guard lock(m_inside->shared->signed_mutex);
    // Detached on the calling thread, so operations begun after this call, a second logout
    // included, get NotSignedIn while the logout is still running.
    state = std::exchange(m_inside->shared->signed_state, nullptr);
  }
  if (!state) return delivery.deliver(std::unexpected(QueltError::not_signed_in()));
  rt::spawn_detached(m_inside->shared->executor, run_logout(std::move(state), std::move(delivery)));
}

}  // namespace quelt::ffi
