#include "rt/runtime.hpp"

#include "rt/worker_check.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <asio/error.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

namespace quelt::rt {

namespace detail {

namespace {

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Work the runtime leaves running: blocking jobs, and a shutdown finished off a worker. They may
// still log, destroy tasks or format errors, which needs the logger and the error categories that
// the process destroys at exit; so the process waits for them before it does.
struct Stragglers {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t live = 0;
};

Stragglers& stragglers() {
  static auto* const all = new Stragglers;  // never destroyed: a thread may leave during exit
  return *all;
}

// Bounded, so a job stuck on a device cannot hold the process forever.
constexpr auto kExitWait = std::chrono::seconds(10);

// Runtimes still referenced when the process exits (a handle kept by a static, or by an object the
// toolkit never frees): their workers would otherwise run handlers while statics are destroyed.
struct LiveRuntimes {
  std::mutex mutex;
  std::vector<std::weak_ptr<Runtime>> all;
};

LiveRuntimes& live_runtimes() {
  static auto* const live = new LiveRuntimes;  // never destroyed: read during exit
  return *live;
}

void remember_runtime(const std::shared_ptr<Runtime>& runtime) {
  auto& live = live_runtimes();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.all, [](const std::weak_ptr<Runtime>& r) { return r.expired(); });
  live.all.push_back(runtime);
}

// Shuts down each runtime still alive, outside the lock: a shutdown joins workers that may be
// creating or dropping runtimes themselves.
void shut_down_live_runtimes() {
  std::vector<std::weak_ptr<Runtime>> live;
  {
    auto& registry = live_runtimes();
    std::lock_guard lock(registry.mutex);
    live.swap(registry.all);
  }
  for (auto& weak : live)
    if (auto runtime = weak.lock()) runtime->shutdown_at_exit();
}

void wait_for_stragglers() {
  shut_down_live_runtimes();
  auto& all = stragglers();
  std::unique_lock lock(all.mutex);
  if (!all.cv.wait_for(lock, kExitWait, [&] { return all.live == 0; }))
    spdlog::warn("rt: {} runtime threads still running at exit", all.live);
}

// Exit destroys statics in the reverse order of their construction and of the atexit calls, so the
// logger and the error categories are made first, then the wait registered: it runs before them.
void wait_for_stragglers_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    spdlog::default_logger_raw();
    static_cast<void>(std::system_category());
    static_cast<void>(std::generic_category());
    asio::error::get_misc_category();
    asio::error::get_netdb_category();
    asio::error::get_addrinfo_category();
    stragglers();
    std::atexit(wait_for_stragglers);
  });
}

// Counts one thread the runtime leaves running, from before it starts until its work is destroyed.
class Straggler {
 public:
  Straggler() {
    auto& all = stragglers();
    std::lock_guard lock(all.mutex);
    ++all.live;
  }
  Straggler(Straggler&& other) noexcept : m_counted(std::exchange(other.m_counted, false)) {}
  Straggler& operator=(Straggler&&) = delete;
  ~Straggler() {
    if (!m_counted) return;
    auto& all = stragglers();
    std::lock_guard lock(all.mutex);
    if (--all.live == 0) all.cv.notify_all();
  }

 private:
  bool m_counted = true;
};

}  // namespace

// The blocking pool. Threads are detached and co-own the pool, so closing it never waits for a job.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::size_t cap, std::chrono::milliseconds keep_alive, std::string name)
      : m_cap(std::max<std::size_t>(cap, 1)), m_keep_alive(keep_alive), m_name(std::move(name)) {}

  bool submit(Job job) {
    std::unique_lock lock(m_mutex);
    if (m_closed) return false;
    m_queue.push_back(std::move(job));
    if (m_idle > 0) {
      --m_idle;
      ++m_notified;
      // Told after the unlock: a thread woken under the lock would only block again on it.
      lock.unlock();
      m_cv.notify_one();
      return true;
    }
    if (m_threads >= m_cap) return true;  // waits for a thread to finish its job
    ++m_threads;
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error& e) {
      --m_threads;
      spdlog::error("rt: could not start a blocking thread: {}", e.what());
      if (m_threads == 0) {  // nobody would ever run it
        m_queue.pop_back();
        return false;
      }
    }
    return true;
  }

  // Drops the jobs not started; idle threads exit, busy ones after their job.
  void close() {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
      dropped.swap(m_queue);
    }
    m_cv.notify_all();
  }

 private:
  void work() {
    name_this_thread(m_name);
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (!m_queue.empty()) {
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // its captures go outside the lock too
        lock.lock();
        continue;
      }
      if (m_closed) break;
      ++m_idle;
      const auto deadline = std::chrono::steady_clock::now() + m_keep_alive;
      bool claimed = false;
      for (;;) {
        const auto status = m_cv.wait_until(lock, deadline);
        if (m_notified > 0) {  // a submit counted on an idle thread: this one takes it
          --m_notified;
          claimed = true;
          break;
        }
        if (m_closed || status == std::cv_status::timeout) {
          --m_idle;
          break;
        }
      }
      if (!claimed) break;
    }
    --m_threads;
  }

  const std::size_t m_cap;
  const std::chrono::milliseconds m_keep_alive;
  const std::string m_name;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Job> m_queue;
  std::size_t m_threads = 0;
  std::size_t m_idle = 0;      // waiting threads that no submit has counted on yet
  std::size_t m_notified = 0;  // submits that counted on an idle thread
  bool m_closed = false;
};

// The context, with the teardown that asio keeps for its destructor made callable on its own: the
// runtime destroys its tasks at shutdown while the context's memory lives on with its co-owners.
class Context : public asio::io_context {
 public:
  explicit Context(int concurrency_hint) : asio::io_context(concurrency_hint) {}
  using asio::execution_context::shutdown;
};

// Marks a context as a runtime's and leads from it to the runtime's core.
class RuntimeService : public asio::execution_context::service {
 public:
  using key_type = RuntimeService;
  static inline asio::execution_context::id id;

  explicit RuntimeService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::weak_ptr<Core> core;  // set once, before any thread runs

 private:
  void shutdown() override {}
};

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(const RuntimeOptions& options)
      : context(static_cast<int>(std::max<std::size_t>(options.workers, 1))),
        lot(Lot::of(context)),
        pool(std::make_shared<Pool>(options.max_blocking_threads, options.blocking_keep_alive,
                                    options.blocking_name)),
        work(asio::make_work_guard(context)) {}

  ~Core() {
    // Only reached after stop(); a thread left joinable here would terminate the process.
    for (auto& t : workers)
      if (t.joinable()) t.detach();
  }

  void start(const RuntimeOptions& options) {
    for (std::size_t i = 0; i < std::max<std::size_t>(options.workers, 1); ++i) {
      workers.emplace_back([ctx = &context, name = options.worker_name] {
        name_this_thread(name);
        mark_worker_thread();
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            spdlog::error("rt: a handler threw out of the runtime: {}", e.what());
          }
        }
      });
    }
  }

  void stop() {
    pool->close();
    auto parked = std::make_shared<std::optional<Lot::Taken>>(lot->close());
    work.reset();
    context.stop();
    auto finish = [self = shared_from_this(), parked]() mutable {
      for (auto& t : self->workers)
        if (t.joinable()) t.join();
      parked->reset();  // destroys the coroutines that were parked
      self->context.shutdown();
      self.reset();
      parked.reset();
    };
    if (!on_worker()) {
      finish();
      return;
    }
    try {
      std::thread([straggler = Straggler(), finish = std::move(finish)]() mutable { finish(); }).detach();
    } catch (const std::system_error& e) {
      spdlog::error("rt: could not finish the shutdown: {}", e.what());
    }
  }

  bool on_worker() const {
    const auto me = std::this_thread::get_id();
    return std::any_of(workers.begin(), workers.end(), [&](const std::thread& t) { return t.get_id() == me; });
  }

  Context context;
  std::shared_ptr<Lot> lot;
  std::shared_ptr<Pool> pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
};

namespace {

// Members go in reverse order: the job and the core before the straggler leaves.
struct CountedJob {
  Straggler straggler;
  std::shared_ptr<Core> core;
  Job job;
  void operator()() { job(); }
};

std::shared_ptr<Core> runtime_core(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<RuntimeService>(ctx)) return nullptr;
  return asio::use_service<RuntimeService>(ctx).core.lock();
}

}  // namespace

bool submit_blocking(const asio::any_io_executor& ex, Job job) {
  auto core = runtime_core(ex);
  if (!core) return false;
  auto pool = core->pool;
  // The job co-owns the core, so the context's memory outlives anything the job still touches. It
  // counts as a straggler from now until it is destroyed, run or dropped; an idle thread does not.
  return pool->submit(CountedJob{Straggler(), std::move(core), std::move(job)});
}

std::shared_ptr<void> context_owner(const asio::any_io_executor& ex) {
  return runtime_core(ex);
}

}  // namespace detail

Result<std::shared_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  detail::wait_for_stragglers_at_exit();
  auto core = std::make_shared<detail::Core>(options);
  asio::use_service<detail::RuntimeService>(core->context).core = core;
  try {
    core->start(options);
  } catch (const std::system_error& e) {
    spdlog::error("rt: could not start a worker thread: {}", e.what());
    core->stop();
    return std::unexpected(error::IoError::from_error_code(e.code()));
  }
  auto runtime = std::make_shared<Runtime>(Private{}, std::move(core));
  detail::remember_runtime(runtime);
  return runtime;
}

Runtime::Runtime(Private, std::shared_ptr<detail::Core> core)
    : m_core(std::move(core)), m_executor(m_core->context.get_executor()) {}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  std::call_once(m_shutdown, [this] { m_core->stop(); });
}

void Runtime::shutdown_at_exit() {
  // Exit called from one of this runtime's own handlers cannot join that handler's thread.
  if (m_core->on_worker()) return;
  shutdown();
}

}  // namespace quelt::rt
