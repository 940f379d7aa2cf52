#include "rt/runtime.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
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

}  // namespace

// The blocking pool. Threads are detached and co-own the pool, so closing it never waits for a job.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::size_t cap, std::chrono::milliseconds keep_alive, std::string name)
      : m_cap(std::max<std::size_t>(cap, 1)), m_keep_alive(keep_alive), m_name(std::move(name)) {}

  bool submit(Job job) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    m_queue.push_back(std::move(job));
    if (m_idle > 0) {
      --m_idle;
      ++m_notified;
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
    auto finish = [self = shared_from_this(), parked]() {
      for (auto& t : self->workers)
        if (t.joinable()) t.join();
      parked->reset();  // destroys the coroutines that were parked
      self->context.shutdown();
    };
    const auto me = std::this_thread::get_id();
    const bool on_worker =
        std::any_of(workers.begin(), workers.end(), [&](const std::thread& t) { return t.get_id() == me; });
    if (!on_worker) {
      finish();
      return;
    }
    try {
      std::thread(std::move(finish)).detach();
    } catch (const std::system_error& e) {
      spdlog::error("rt: could not finish the shutdown: {}", e.what());
    }
  }

  Context context;
  std::shared_ptr<Lot> lot;
  std::shared_ptr<Pool> pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
};

namespace {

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
  // The job co-owns the core, so the context's memory outlives anything the job still touches.
  return pool->submit([core = std::move(core), job = std::move(job)]() mutable { job(); });
}

std::shared_ptr<void> context_owner(const asio::any_io_executor& ex) {
  return runtime_core(ex);
}

}  // namespace detail

Result<std::shared_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  auto core = std::make_shared<detail::Core>(options);
  asio::use_service<detail::RuntimeService>(core->context).core = core;
  try {
    core->start(options);
  } catch (const std::system_error& e) {
    spdlog::error("rt: could not start a worker thread: {}", e.what());
    core->stop();
    return std::unexpected(error::IoError::from_error_code(e.code()));
  }
  return std::make_shared<Runtime>(Private{}, std::move(core));
}

Runtime::Runtime(Private, std::shared_ptr<detail::Core> core)
    : m_core(std::move(core)), m_executor(m_core->context.get_executor()) {}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  std::call_once(m_shutdown, [this] { m_core->stop(); });
}

}  // namespace quelt::rt
