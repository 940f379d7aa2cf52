// Armed (unless QUELT_CHECK_WORKERS=0), a blocking call on one of the runtime's workers aborts a
// Debug build, naming the call; on the blocking pool, or on a thread of the caller's own, it goes
// through.
#include "rt/worker_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "rt/harness.hpp"
#include "rt/pool.hpp"
#include "util/sys.hpp"

namespace quelt::rt {
namespace {

using testing::make_runtime;
using testing::run;

bool root_readable() {
  return util::sys::fstatat(AT_FDCWD, "/", 0).has_value();
}

asio::awaitable<bool> read_on_worker() {
  co_return root_readable();
}

asio::awaitable<bool> read_on_pool() {
  auto job = [] { return root_readable(); };
  const auto done = co_await blocking(std::move(job));
  co_return done.value_or(false);
}

TEST(WorkerCheck, OnThePoolAndOnOtherThreadsTheCallGoesThrough) {
  auto runtime = make_runtime();
  EXPECT_TRUE(run(*runtime, read_on_pool()));
  EXPECT_TRUE(root_readable());
}

#ifndef NDEBUG
// Sets QUELT_CHECK_WORKERS (none: unsets it) for one test, then puts back what was there.
class CheckSetting {
 public:
  explicit CheckSetting(const char* value) {
    if (const char* before = std::getenv(kName)) m_before = before;
    if (value == nullptr)
      ::unsetenv(kName);
    else
      ::setenv(kName, value, 1);
  }
  CheckSetting(const CheckSetting&) = delete;
  CheckSetting& operator=(const CheckSetting&) = delete;
  ~CheckSetting() {
    if (m_before)
      ::setenv(kName, m_before->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "QUELT_CHECK_WORKERS";
  std::optional<std::string> m_before;
};

TEST(WorkerCheckDeathTest, ABlockingCallOnAWorkerAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* value : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    CheckSetting setting(value);
    EXPECT_DEATH(
        {
          auto runtime = make_runtime();
          run(*runtime, read_on_worker());
        },
        "reading a file's metadata called on a runtime worker thread");
  }
}

TEST(WorkerCheckDeathTest, ZeroTurnsTheCheckOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CheckSetting setting("0");
  EXPECT_EXIT(
      {
        bool readable = false;
        {
          auto runtime = make_runtime();
          readable = run(*runtime, read_on_worker());
        }
        std::exit(readable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace quelt::rt
