// Armed, a blocking call on one of the runtime's workers aborts a Debug build, naming the call; on
// the blocking pool, or on a thread of the caller's own, it goes through.
#include "rt/worker_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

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
TEST(WorkerCheckDeathTest, ABlockingCallOnAWorkerAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("QUELT_CHECK_WORKERS", "1", 1);
  EXPECT_DEATH(
      {
        auto runtime = make_runtime();
        run(*runtime, read_on_worker());
      },
      "reading a file's metadata called on a runtime worker thread");
}
#endif

}  // namespace
}  // namespace quelt::rt
