// test-label: unit
#include "drive/local/collector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/harness.hpp"

namespace quelt::drive::local {
namespace {

using namespace std::chrono_literals;
using Clock = Collector::Clock;

constexpr auto kEvery = 20ms;
// Bounds a failing run only: the waits end as soon as their condition holds, so its length costs
// nothing when the tests pass.
constexpr auto kPatience = 20s;

// A watcher's collection as the collector sees it: counts its calls, remembers their instants,
// and finds something from its `finds_at`-th call on.
struct Watched {
  std::atomic<int> calls{0};
  // Far above what a short test reaches, so a collection finds nothing until a test lowers it.
  std::atomic<int> finds_at{1'000'000};
  std::mutex mutex;
  std::vector<Clock::time_point> instants;

  Collector::Collect collect() {
    // The closure keeps a bare pointer to this object, which therefore has to outlive its
    // collections.
    return [this](Clock::time_point now) {
      {
        std::lock_guard lock(mutex);
        instants.push_back(now);
      }
      // The instant is stored before the count goes up, so whoever sees `calls` reach 3 can read
      // three instants.
      return ++calls >= finds_at;
    };
  }
  // Polls the count every millisecond. On a timeout the ASSERT leaves only this function: the
  // failure is recorded and the calling test goes on.
  void wait_for_calls(int n) const {
    const auto deadline = Clock::now() + kPatience;
    while (calls < n) {
      ASSERT_LT(Clock::now(), deadline) << "collected " << calls << " times, not " << n;
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(CollectorTest, IdleWatchersAreCollectedTogetherUntilOneFindsSomething) {
  auto runtime = rt::testing::make_runtime();
  auto collector = Collector::of(runtime->executor());
  Watched quiet, busy;
  std::promise<void> heard;
  auto quiet_entry = collector->listen(
      quiet.collect(), false, kEvery, [] {}, runtime->executor());
  // A promise throws when set twice, so this callback also depends on being called once.
  auto busy_entry = collector->listen(
      busy.collect(), false, kEvery, [&] { heard.set_value(); }, runtime->executor());
  busy.wait_for_calls(3);
  quiet.wait_for_calls(4);
  {
    // Same period, same marks: one pass collects both, at one instant.
    std::scoped_lock lock(quiet.mutex, busy.mutex);
    // The quiet watcher joined first and may have marks the busy one lacks, so each instant is
    // searched for rather than compared index by index.
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_NE(std::find(quiet.instants.begin(), quiet.instants.end(), busy.instants[i]),
                quiet.instants.end())
          << i;
  }
  // The next collection finds something. If one slips in between the read and the store, the >= in
  // collect() still makes the following one succeed.
  busy.finds_at = busy.calls + 1;
  ASSERT_EQ(heard.get_future().wait_for(kPatience), std::future_status::ready);
  // Heard once, then collected no more; the quiet one goes on.
  const int busy_calls = busy.calls;
  quiet.wait_for_calls(quiet.calls + 3);
  EXPECT_EQ(busy.calls, busy_calls);
  collector->leave(quiet_entry);
  collector->leave(busy_entry);
}

TEST(CollectorTest, AWaitEndsWhenItsCollectionFindsSomething) {
  auto runtime = rt::testing::make_runtime();
  Watched watched;
  // Calls 1 and 2 answer false and call 3 true, so the count must stop at exactly 3.
  watched.finds_at = 3;
  auto wait = [&]() -> asio::awaitable<Result<void>> {
    auto collector = Collector::of(co_await asio::this_coro::executor);
    co_return co_await collector->until_found(watched.collect(), kEvery);
  };
  EXPECT_TRUE(rt::testing::run(*runtime, wait()));
  EXPECT_EQ(watched.calls, 3);
}

TEST(CollectorTest, NothingIsCollectedOnceLeftOrOnceTheRuntimeShutsDown) {
  auto runtime = rt::testing::make_runtime();
  auto collector = Collector::of(runtime->executor());
  Watched left, kept;
  auto left_entry = collector->listen(
      left.collect(), true, kEvery, [] {}, runtime->executor());
  auto kept_entry = collector->listen(
      kept.collect(), true, kEvery, [] {}, runtime->executor());
  left.wait_for_calls(2);
  collector->leave(left_entry);
  // Read once leave() has returned: a collection counted after that breaks the equality below,
  // while three more of the kept watcher prove that passes went on.
  const int left_calls = left.calls;
  kept.wait_for_calls(kept.calls + 3);
  EXPECT_EQ(left.calls, left_calls);

  runtime->shutdown();
  // A collection under way when the runtime stopped may still end; none starts after it.
  const int after_shutdown = kept.calls;
  std::this_thread::sleep_for(kEvery * 5);
  EXPECT_LE(kept.calls, after_shutdown + 1);
  collector->leave(kept_entry);
}

}  // namespace
}  // namespace quelt::drive::local
