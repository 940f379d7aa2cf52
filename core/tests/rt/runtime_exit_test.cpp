// test-label: unit
// Threads the runtime leaves running must finish before the process destroys what they use.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <signal.h>
#include <sys/wait.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "rt/harness.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/kill_child.hpp"
#include "support/temp_dir.hpp"
#include "util/read_file.hpp"

namespace quelt::rt {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildDir = "QUELT_EXIT_CHILD_DIR";

// Set by an atexit handler the child registers after its runtime: it runs before the runtime's
// wait, so what waits on it is still running when the process has begun to exit.
std::atomic<bool>& exiting() {
  static auto* const flag = new std::atomic<bool>(false);
  return *flag;
}

void release_at_exit() {
  std::atexit([] {
    exiting().store(true);
    exiting().notify_all();
  });
}

// Finishes only after exit began, then uses the logger and an error category, and leaves a mark.
void finish_late(const std::filesystem::path& mark) {
  exiting().wait(false);
  std::this_thread::sleep_for(20ms);  // only makes a process that does not wait go first
  spdlog::warn("late: {}", asio::error::make_error_code(asio::error::operation_aborted).message());
  std::ofstream(mark) << "done";
}

std::filesystem::path child_dir() {
  const char* dir = std::getenv(kChildDir);
  return dir == nullptr ? std::filesystem::path() : std::filesystem::path(dir);
}

asio::awaitable<void> run_late_job(std::filesystem::path mark, std::shared_ptr<std::atomic<bool>> started) {
  auto job = [mark, started] {
    started->store(true);
    finish_late(mark);
  };
  co_await blocking(std::move(job));
}

TEST(RuntimeExitChild, BlockingJob) {
  const auto dir = child_dir();
  if (dir.empty()) GTEST_SKIP() << "run by RuntimeExitTest only";
  auto runtime = testing::make_runtime();
  release_at_exit();
  auto started = std::make_shared<std::atomic<bool>>(false);
  spawn_detached(runtime->executor(), run_late_job(dir / "late", started));
  while (!started->load()) std::this_thread::sleep_for(1ms);
  runtime->shutdown();  // never waits for the job
}

// A task's frame destroyed by a shutdown that a worker started, on the thread that finishes it.
class LateFrame {
 public:
  explicit LateFrame(std::filesystem::path mark) : m_mark(std::move(mark)) {}
  LateFrame(LateFrame&& other) noexcept : m_mark(std::exchange(other.m_mark, {})) {}
  ~LateFrame() {
    if (!m_mark.empty()) finish_late(m_mark);
  }

 private:
  std::filesystem::path m_mark;
};

asio::awaitable<void> sleep_forever(LateFrame) {
  co_await sleep(3600s);
}

asio::awaitable<void> shut_down_from_inside(std::shared_ptr<Runtime> runtime,
                                            std::shared_ptr<std::atomic<bool>> done) {
  runtime->shutdown();
  runtime.reset();
  done->store(true);
  co_return;
}

TEST(RuntimeExitChild, ShutdownFromAWorker) {
  const auto dir = child_dir();
  if (dir.empty()) GTEST_SKIP() << "run by RuntimeExitTest only";
  auto runtime = testing::make_runtime();
  release_at_exit();
  auto done = std::make_shared<std::atomic<bool>>(false);
  spawn_detached(runtime->executor(), sleep_forever(LateFrame(dir / "late")));
  spawn_detached(runtime->executor(), shut_down_from_inside(runtime, done));
  runtime.reset();
  while (!done->load()) std::this_thread::sleep_for(1ms);
}

// A runtime nothing shuts down: a static keeps it, as an object the toolkit never frees would.
TEST(RuntimeExitChild, RuntimeStillReferenced) {
  const auto dir = child_dir();
  if (dir.empty()) GTEST_SKIP() << "run by RuntimeExitTest only";
  static auto* const kept = new std::shared_ptr<Runtime>(testing::make_runtime());
  release_at_exit();
  spawn_detached((*kept)->executor(), sleep_forever(LateFrame(dir / "late")));
}

// The child's exit status; a child still running after a generous limit is killed and fails.
int wait_for_exit(pid_t pid) {
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

// A runtime still referenced at exit is shut down there: its tasks are destroyed while the logger lives.
TEST(RuntimeExitTest, TheProcessEndsAfterTheThreadsTheRuntimeLeftRunning) {
  for (const char* child : {"RuntimeExitChild.BlockingJob", "RuntimeExitChild.ShutdownFromAWorker",
                            "RuntimeExitChild.RuntimeStillReferenced"}) {
    SCOPED_TRACE(child);
    quelt::test::TempDir dir;
    const pid_t pid = quelt::test::spawn_self(child, {{kChildDir, dir.path().string()}});
    ASSERT_GT(pid, 0);
    const int status = wait_for_exit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(util::read_file(dir.path() / "late").value_or(""), "done");
  }
}

}  // namespace
}  // namespace quelt::rt
