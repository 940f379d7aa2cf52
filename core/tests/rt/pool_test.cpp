/*
 * Checks how the outcome of a pool job becomes a single result. Two layers are involved: whether
 * the job finished at all, and what it answered. The first test runs jobs that throw, refuse and
 * answer through the pool; the second feeds hand-made join outcomes straight to the conversion, so
 * cancellation needs no real task or timing.
 */
#include "rt/pool.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "rt/harness.hpp"

namespace quelt::rt {
namespace {

using testing::make_runtime;
using testing::run;

asio::awaitable<Result<int>> throwing_job(Unfinished as) {
  // The return type must be spelled out: a body that just throws would otherwise be deduced as
  // returning void.
  auto job = []() -> Result<int> { throw std::runtime_error("disque plein"); };
  co_return co_await on_pool(std::move(job), as);
}

asio::awaitable<Result<int>> refusing_job(Unfinished as) {
  // Unlike a throw, this is a finished job whose answer happens to be an error, so the caller's
  // named kind must not replace it.
  auto job = []() -> Result<int> { return std::unexpected(error::Error::invalid_input("refusé")); };
  co_return co_await on_pool(std::move(job), as);
}

asio::awaitable<Result<int>> answering_job(Unfinished as) {
  auto job = []() -> Result<int> { return 42; };
  co_return co_await on_pool(std::move(job), as);
}

// A job that did not finish takes the kind its caller names, with the join error's text; what the
// job itself gives passes through unchanged, whatever the kind named.
TEST(OnPool, TheJoinFailureTakesTheNamedKindAndTheJobsOwnAnswerPassesUnchanged) {
  auto runtime = make_runtime();
  struct Case {
    Unfinished as;
    bool keychain;  // else Io
  };
  // Both kinds run through the same three jobs, which shows that the kind matters for the throwing
  // one alone.
  for (const Case& c : {Case{Unfinished::Io, false}, Case{Unfinished::Keychain, true}}) {
    SCOPED_TRACE(c.keychain ? "keychain" : "io");
    auto thrown = run(*runtime, throwing_job(c.as));
    ASSERT_FALSE(thrown);
    if (c.keychain) {
      ASSERT_TRUE(thrown.error().is<error::Keychain>());
      // The exception's text survives in either kind, but is stored differently: a plain text
      // here, the message of a wrapped error for Io.
      EXPECT_EQ(thrown.error().get<error::Keychain>()->text, "disque plein");
    } else {
      ASSERT_TRUE(thrown.error().is<error::Io>());
      EXPECT_EQ(thrown.error().get<error::Io>()->error.message(), "disque plein");
    }

    auto refused = run(*runtime, refusing_job(c.as));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<error::InvalidInput>());
    EXPECT_EQ(refused.error().get<error::InvalidInput>()->text, "refusé");

    auto answered = run(*runtime, answering_job(c.as));
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, 42);
  }
}

TEST(Joined, ACancelledTaskTakesTheNamedKind) {
  // The outer expected says whether the task finished and the inner Result is the job's own
  // answer; here there is no inner one.
  std::expected<Result<int>, JoinError> cancelled = std::unexpected(JoinError::cancelled());
  auto io = joined(cancelled, Unfinished::Io);
  ASSERT_FALSE(io);
  ASSERT_TRUE(io.error().is<error::Io>());
  EXPECT_EQ(io.error().get<error::Io>()->error.message(), "task cancelled");
  auto keychain = joined(cancelled, Unfinished::Keychain);
  ASSERT_FALSE(keychain);
  EXPECT_TRUE(keychain.error().is<error::Keychain>());

  // The outer layer succeeds and holds a Result of 7, so flattening yields 7 and the kind passed
  // along goes unused.
  std::expected<Result<int>, JoinError> finished = Result<int>(7);
  auto value = joined(finished, Unfinished::Io);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
}

}  // namespace
}  // namespace quelt::rt
