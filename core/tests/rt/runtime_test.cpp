/*
 * Runs coroutines on a real runtime and checks how workers, the blocking pool and shutdown work
 * together. The test thread drives each case through run or spawn, and jobs are made to hang on
 * demand by a file lock that the test itself holds. Shared atomics carry the evidence back: a
 * guard in a task's frame sets a flag when the frame dies, and a counter shows when tasks have got
 * as far as waiting. The lock has to be taken before a job asks for it, and released before
 * anything joins that job.
 */
#include "rt/runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "rt/channel.hpp"
#include "rt/harness.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/temp_dir.hpp"

namespace quelt::rt {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::run;

// An exclusive flock held by the test; a blocking job that asks for the same lock through another
// open file description waits in the kernel until release().
class HeldFlock {
 public:
  explicit HeldFlock(const std::filesystem::path& path) : m_path(path) {
    // Creates the file, which wait_for does not do: it opens without O_CREAT and throws if the
    // path is missing. So this object must exist before a job on the same path starts.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0 || ::flock(m_fd, LOCK_EX) != 0) throw std::runtime_error("flock");
  }
  ~HeldFlock() {
    // Closing the descriptor also gives up the lock, so a test that leaves early on a failed
    // assertion still lets a waiting job go.
    if (m_fd >= 0) ::close(m_fd);
  }
  void release() { ::flock(m_fd, LOCK_UN); }

  // The job: waits for the lock, then gives it back.
  static void wait_for(const std::filesystem::path& path) {
    // A flock belongs to the open file description, so this second open conflicts with the test's
    // lock even inside one process. A dup of m_fd would share the lock and not wait at all.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open");
    ::flock(fd, LOCK_EX);
    ::close(fd);
  }

 private:
  std::filesystem::path m_path;
  int m_fd = -1;
};

// Passed by value to a task, it sets its flag when the task's frame is destroyed (started or not).
class FrameGuard {
 public:
  explicit FrameGuard(std::shared_ptr<std::atomic<bool>> flag) : m_flag(std::move(flag)) {}
  // The move leaves the source's pointer null, so temporaries destroyed on the way into the frame
  // set nothing; only the guard that ends up holding the pointer does.
  FrameGuard(FrameGuard&& other) noexcept : m_flag(std::move(other.m_flag)) {}
  ~FrameGuard() {
    if (m_flag) m_flag->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> m_flag;
};

asio::awaitable<std::string> thread_name() {
  // Linux limits a thread name to 16 bytes with its terminating null; "quelt-blocking" takes 15 of
  // them.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  co_return std::string(name);
}

// Hands the job's outcome out as a result instead of throwing, so the test can look at a value and
// a failure in the same way.
asio::awaitable<BlockingResult<std::function<int()>>> blocking_int(std::function<int()> fn) {
  co_return co_await blocking(std::move(fn));
}

TEST(RuntimeTest, WorkersCarryTheirName) {
  auto runtime = make_runtime();
  EXPECT_EQ(run(*runtime, thread_name()), "quelt-core");
}

TEST(RuntimeTest, BlockingGivesTheValueOrTheFailure) {
  struct Case {
    const char* name;
    std::function<int()> fn;
    std::optional<int> value;
    std::string panic;
  };
  // A case with a value expects success; one without expects a panicked error with the given text.
  // The thrown 7 is no std::exception and has no what(), so a fixed message stands in for it.
  const Case cases[] = {
      {"value", [] { return 42; }, 42, ""},
      {"std exception", []() -> int { throw std::runtime_error("disque plein"); }, std::nullopt,
       "disque plein"},
      {"other throw", []() -> int { throw 7; }, std::nullopt, "unknown exception"},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(*runtime, blocking_int(c.fn));
    if (c.value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is_panicked());
      EXPECT_EQ(r.error().message(), c.panic);
    }
  }
}

asio::awaitable<std::string> blocking_thread_name() {
  auto r = co_await blocking([] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  });
  // Back on a worker afterwards.
  auto after = co_await thread_name();
  // Joins both names into one string, so a single comparison covers where the job ran and where
  // the coroutine went on.
  co_return r.value_or("?") + "/" + after;
}

TEST(RuntimeTest, BlockingRunsOnThePoolAndResumesOnAWorker) {
  auto runtime = make_runtime();
  EXPECT_EQ(run(*runtime, blocking_thread_name()), "quelt-blocking/quelt-core");
}

asio::awaitable<bool> blocking_void_off_runtime() {
  auto r = co_await blocking([] {});
  co_return !r.has_value() && r.error().is_panicked();
}

TEST(RuntimeTest, BlockingOffARuntimeFailsAtOnce) {
  // This io_context is run by the test's own thread and belongs to no Runtime. blocking then has
  // to answer with a panicked error rather than wait for a pool.
  asio::io_context plain;
  auto future = asio::co_spawn(plain, blocking_void_off_runtime(), asio::use_future);
  plain.run();
  EXPECT_TRUE(future.get());
}

asio::awaitable<void> wait_flock(std::filesystem::path path) {
  auto job = [path] { HeldFlock::wait_for(path); };
  auto r = co_await blocking(std::move(job));
  // Turns a failed job into an exception of the task, so a join that has a value means the job
  // returned without throwing.
  if (!r) throw std::runtime_error(r.error().message());
}

asio::awaitable<int> quick_blocking_jobs(int count) {
  int done = 0;
  for (int i = 0; i < count; ++i) {
    auto job = [i] { return i; };
    // Each job is awaited before the next is submitted, so the count reaches 20 only if a pool
    // thread keeps coming free while the stuck jobs wait.
    auto r = co_await blocking(std::move(job));
    if (r && *r == i) ++done;
  }
  co_return done;
}

TEST(RuntimeTest, AJobStuckInTheKernelDoesNotHoldUpOthers) {
  quelt::test::TempDir dir;
  HeldFlock held(dir / "session.lock");
  auto runtime = make_runtime();
  // It does not matter how far the two stuck tasks have got when the quick jobs start: while the
  // test holds the lock, neither can finish, so the is_finished checks below do not race.
  auto stuck = spawn(runtime->executor(), wait_flock(dir / "session.lock"));
  auto stuck_too = spawn(runtime->executor(), wait_flock(dir / "session.lock"));

  EXPECT_EQ(run(*runtime, quick_blocking_jobs(20)), 20);
  EXPECT_FALSE(stuck.is_finished());
  EXPECT_FALSE(stuck_too.is_finished());

  // Must come before the joins, which would otherwise wait for jobs that wait for this lock. The
  // two jobs then get it one after the other, as each closes its descriptor.
  held.release();
  EXPECT_TRUE(run(*runtime, stuck.join()).has_value());
  EXPECT_TRUE(run(*runtime, stuck_too.join()).has_value());
}

// The unnamed guard is still a parameter stored in the coroutine frame, so its flag tells when the
// frame is destroyed, even if the body never resumes.
asio::awaitable<void> hold_then_wait_flock(std::filesystem::path path, FrameGuard) {
  co_await wait_flock(std::move(path));
}

TEST(RuntimeTest, AbortingTheAwaiterOfAStuckJobEndsItAtOnce) {
  quelt::test::TempDir dir;
  HeldFlock held(dir / "session.lock");
  auto runtime = make_runtime();
  auto frame_gone = std::make_shared<std::atomic<bool>>(false);
  auto task = spawn(runtime->executor(), hold_then_wait_flock(dir / "session.lock", FrameGuard(frame_gone)));
  std::this_thread::sleep_for(50ms);  // let it reach the pool
  task.abort();
  // The lock is still held here, so a join that waited for the job would not return. The frame's
  // flag is checked before the release for the same reason.
  auto r = run(*runtime, task.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(frame_gone->load());
  held.release();
}

// The shutdown test's tasks count themselves in once they wait; the test starts the shutdown then.
using Waiting = std::shared_ptr<std::atomic<int>>;

asio::awaitable<void> counted_sleep(FrameGuard, Waiting waiting, std::shared_ptr<std::atomic<bool>> woke) {
  ++*waiting;
  co_await sleep(3600s);
  woke->store(true);
}

// The frame owns the receiver, so destroying the frame closes the channel; the test's later
// try_send relies on that.
asio::awaitable<void> counted_recv(FrameGuard, Waiting waiting, Receiver<int> rx) {
  ++*waiting;
  co_await rx.recv();
}

asio::awaitable<void> counted_flock(FrameGuard, Waiting waiting, std::filesystem::path path,
                                    std::shared_ptr<int> job_share) {
  // The job counts itself in from the pool thread, so the count proves that it was picked up and
  // not just queued. Its closure holds its own copy of job_share, which lives on after the frame's
  // copy is gone.
  auto job = [path, job_share, waiting] {
    ++*waiting;
    HeldFlock::wait_for(path);
  };
  co_await blocking(std::move(job));
}

template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The condition is tested before the clock, so one that already holds returns true without
  // sleeping.
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(RuntimeTest, ShutdownDropsEveryTaskWithoutWaitingForAStuckJob) {
  quelt::test::TempDir dir;
  HeldFlock held(dir / "session.lock");
  auto runtime = make_runtime();
  auto sleeping_gone = std::make_shared<std::atomic<bool>>(false);
  auto woke = std::make_shared<std::atomic<bool>>(false);
  auto receiving_gone = std::make_shared<std::atomic<bool>>(false);
  auto blocked_gone = std::make_shared<std::atomic<bool>>(false);
  auto job_share = std::make_shared<int>(0);
  // Watches the job's closure without keeping it alive. The share itself is moved into the task
  // below, so once the frame is gone only the job can keep this from expiring.
  std::weak_ptr<int> job_alive = job_share;
  auto [tx, rx] = channel<int>(1);

  auto waiting = std::make_shared<std::atomic<int>>(0);
  spawn_detached(runtime->executor(), counted_sleep(FrameGuard(sleeping_gone), waiting, woke));
  spawn_detached(runtime->executor(), counted_recv(FrameGuard(receiving_gone), waiting, std::move(rx)));
  spawn_detached(runtime->executor(),
                 counted_flock(FrameGuard(blocked_gone), waiting, dir / "session.lock", std::move(job_share)));
  // Three is one each from the sleeping task, the receiving task and the job on the pool. Shutting
  // down earlier could drop a task that had not started, and the test would prove less.
  ASSERT_TRUE(eventually([&] { return waiting->load() == 3; }));

  const auto started = std::chrono::steady_clock::now();
  runtime->shutdown();
  const auto took = std::chrono::steady_clock::now() - started;
  // Not a speed check (the benchmark measures it): a shutdown that waited for the job would hang here.
  EXPECT_LT(took, 5s);

  // Every frame was destroyed before shutdown returned; the job still waits in the kernel.
  EXPECT_TRUE(sleeping_gone->load());
  EXPECT_TRUE(receiving_gone->load());
  EXPECT_TRUE(blocked_gone->load());
  EXPECT_FALSE(job_alive.expired());
  // No task runs afterwards, and sending to a receiver that went with its task fails.
  EXPECT_FALSE(tx.try_send(1).has_value());
  EXPECT_FALSE(woke->load());  // its frame is gone: it cannot wake any more

  // The stuck job ends later on its own thread, with nothing freed under it.
  held.release();
  EXPECT_TRUE(eventually([&] { return job_alive.expired(); }));
}

// A running coroutine cannot have its frame destroyed, so this one continues after shutdown()
// returns and gives up its share of the runtime. The sleep is where it suspends and its frame can
// go.
asio::awaitable<void> shut_down_from_inside(std::shared_ptr<Runtime> runtime, FrameGuard) {
  runtime->shutdown();
  runtime.reset();
  co_await sleep(10s);
}

TEST(RuntimeTest, ShutdownFromAWorkerFinishesOnItsOwn) {
  auto frame_gone = std::make_shared<std::atomic<bool>>(false);
  auto other_gone = std::make_shared<std::atomic<bool>>(false);
  auto woke = std::make_shared<std::atomic<bool>>(false);
  {
    // The scope drops the test's share, leaving the one passed to the task. Either may be the last
    // to go, and the tasks must be destroyed in both orders.
    auto runtime = make_runtime();
    spawn_detached(runtime->executor(),
                   counted_sleep(FrameGuard(other_gone), std::make_shared<std::atomic<int>>(0), woke));
    spawn_detached(runtime->executor(), shut_down_from_inside(runtime, FrameGuard(frame_gone)));
  }
  EXPECT_TRUE(eventually([&] { return frame_gone->load() && other_gone->load(); }));
  EXPECT_TRUE(frame_gone->load());
  EXPECT_TRUE(other_gone->load());
  EXPECT_FALSE(woke->load());
}

}  // namespace
}  // namespace quelt::rt
