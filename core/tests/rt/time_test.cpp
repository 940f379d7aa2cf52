/*
 * Races coroutines against timers on a real runtime to check select, timeout and sleep_until.
 * Losing branches count their own cancellation in a shared atomic, which the test reads after
 * select has returned. Long delays stand for branches that must lose and are never meant to run
 * out, so elapsed time is checked only with wide margins.
 */
#include "rt/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "rt/channel.hpp"
#include "rt/harness.hpp"
#include "rt/notify.hpp"

namespace quelt::rt {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::run;

// Marks whether a branch ran to its end or was cancelled.
asio::awaitable<std::string> branch(std::chrono::milliseconds delay, std::string name,
                                    std::shared_ptr<std::atomic<int>> cancelled) {
  // A cancelled sleep throws std::system_error. It is counted, then thrown on, so the branch still
  // ends as cancelled and not with a value.
  try {
    co_await sleep(delay);
  } catch (const std::system_error&) {
    ++*cancelled;
    throw;
  }
  co_return name;
}

asio::awaitable<std::pair<std::size_t, std::string>> race(std::chrono::milliseconds a,
                                                          std::chrono::milliseconds b,
                                                          std::chrono::milliseconds c,
                                                          std::shared_ptr<std::atomic<int>> cancelled) {
  auto first =
      co_await select(branch(a, "a", cancelled), branch(b, "b", cancelled), branch(c, "c", cancelled));
  // All three alternatives are strings, so the type does not tell who won; the index does. The
  // visit takes the string out whichever alternative holds it.
  co_return std::pair(first.index(), std::visit([](auto& v) { return v; }, first));
}

TEST(TimeTest, SelectReturnsTheFirstBranchAndCancelsTheOthers) {
  struct Case {
    std::chrono::milliseconds a, b, c;
    std::size_t winner;
    std::string value;
  };
  // In the second row b wakes after 1ms, so the index is 1 and the value "b", while a and c each
  // add one to the cancelled count, giving 2.
  const Case cases[] = {
      {1ms, 5s, 5s, 0, "a"},
      {5s, 1ms, 5s, 1, "b"},
      {5s, 5s, 1ms, 2, "c"},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto cancelled = std::make_shared<std::atomic<int>>(0);
    const auto started = std::chrono::steady_clock::now();
    auto [index, value] = run(*runtime, race(c.a, c.b, c.c, cancelled));
    EXPECT_EQ(index, c.winner);
    EXPECT_EQ(value, c.value);
    // select returned after the losers ended, long before their timers.
    EXPECT_EQ(cancelled->load(), 2);
    // The losers sleep for 5s, so staying under 4s shows that none of them ran to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
}

asio::awaitable<int> fails_soon() {
  co_await sleep(1ms);
  throw std::runtime_error("connexion refusée");
}

asio::awaitable<std::string> select_with_a_failing_winner() {
  try {
    // The first branch to end does so by throwing, after 1ms. It must still count as the winner
    // and not leave select waiting for the 5s sleep.
    co_await select(fails_soon(), sleep(5s));
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

TEST(TimeTest, SelectRethrowsAFailingWinner) {
  auto runtime = make_runtime();
  EXPECT_EQ(run(*runtime, select_with_a_failing_winner()), "connexion refusée");
}

// Two layers: the outer one tells whether the limit passed, the inner optional is empty if the
// channel closed in time.
asio::awaitable<std::expected<std::optional<int>, Elapsed>> recv_within(Receiver<int> rx,
                                                                        std::chrono::milliseconds limit) {
  co_return co_await timeout(limit, rx.recv());
}

TEST(TimeTest, TimeoutGivesTheValueOrElapsed) {
  auto runtime = make_runtime();
  struct Case {
    const char* name;
    bool send;
    bool elapsed;
  };
  const Case cases[] = {{"value in time", true, false}, {"nothing comes", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>(1);
    if (c.send) {
      // The channel has room for one value, so the send succeeds before anyone receives. In the
      // other case tx stays open and unused, so the receive waits out the 30ms instead of ending
      // with none.
      ASSERT_TRUE(tx.try_send(5).has_value());
    }
    auto r = run(*runtime, recv_within(std::move(rx), 30ms));
    EXPECT_EQ(!r.has_value(), c.elapsed);
    if (r) {
      // The first star opens the expected, the second the optional.
      EXPECT_EQ(**r, 5);
    }
  }
}

// Checks only that the sleep does not end early; how late it wakes depends on the machine's load.
asio::awaitable<bool> slept_until(std::chrono::steady_clock::time_point deadline) {
  co_await sleep_until(deadline);
  co_return std::chrono::steady_clock::now() >= deadline;
}

TEST(TimeTest, SleepUntilWakesAtTheDeadline) {
  auto runtime = make_runtime();
  EXPECT_TRUE(run(*runtime, slept_until(std::chrono::steady_clock::now() + 20ms)));
}

}  // namespace
}  // namespace quelt::rt
