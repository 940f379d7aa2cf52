/*
 * Checks a byte-rate limiter at two levels. BucketState is driven with made-up instants, so the
 * wait and level after a take can be compared with computed figures while no time passes. Bucket
 * is then run on an asio io_context with real timers, where load permits only a lower bound and a
 * generous upper one. The model is a level in bytes: elapsed time raises it at the rate up to a
 * quarter second's worth, a take lowers it at once by its full size, and a level below zero is
 * slept off. Tests that plant a state through lock() do it in a block that ends before the bucket
 * is used.
 */
#include "net/bucket.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

namespace quelt::net {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

// A fixed origin for the arithmetic tests: the state is driven by explicit instants, not the clock.
const Clock::time_point kT0 = Clock::time_point{} + hours{1000};

// One take and what it must produce: `wait` is the returned sleep, `level` the balance afterwards,
// negative for a debt. `after` may be negative too, to play a clock that steps back.
struct Step {
  nanoseconds after;  // since the previous step (the origin for the first)
  std::uint64_t n;
  nanoseconds wait;
  double level;
};

// `level` is the balance before the first step. All steps of a case run on one state, so each
// starts from the level and instant the previous one left.
struct ArithmeticCase {
  const char* name;
  std::optional<std::uint64_t> rate;
  double level;
  std::vector<Step> steps;
};

// The first case traced: at 10000 B/s thirty idle minutes give only 2500 bytes of credit, so 16384
// bytes leave 2500 - 16384 = -13884, a wait of 1.3884 s. The next take comes exactly then, finds
// the level back at 0 and waits the full 1.6384 s.
TEST(BucketState, TakeArithmetic) {
  const ArithmeticCase cases[] = {
      {"the worked example: 16 KiB chunks at the minimum limit after a long idle time",
       10000,
       0.0,
       {{minutes{30}, 16384, nanoseconds{1'388'400'000}, -13884.0},
        {nanoseconds{1'388'400'000}, 16384, nanoseconds{1'638'400'000}, -16384.0},
        {nanoseconds{1'638'400'000}, 16384, nanoseconds{1'638'400'000}, -16384.0}}},
      {"the first chunk after a rate change waits its length less the credit since the change",
       1'000'000,
       0.0,
       {{milliseconds{100}, 150'000, milliseconds{50}, -50'000.0}}},
      {"credit never exceeds a quarter second's worth",
       1'000'000,
       0.0,
       {{minutes{10}, 250'000, nanoseconds{0}, 0.0}, {nanoseconds{0}, 1000, microseconds{1000}, -1000.0}}},
      {"the debt stays after the sleep and is paid by the time slept",
       1000,
       0.0,
       {{nanoseconds{0}, 1000, seconds{1}, -1000.0},
        {seconds{1}, 0, nanoseconds{0}, 0.0},
        {seconds{1}, 0, nanoseconds{0}, 250.0}}},
      {"a clock that reads earlier counts as no time",
       1000,
       100.0,
       {{-seconds{5}, 100, nanoseconds{0}, 0.0}}},
      {"a wait shorter than a nanosecond is none",
       4'000'000'000,
       0.0,
       {{nanoseconds{0}, 1, nanoseconds{0}, -1.0}}},
  };
  for (const ArithmeticCase& c : cases) {
    BucketState state{.rate = c.rate, .last = kT0, .level = c.level};
    Clock::time_point now = kT0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      now += step.after;
      nanoseconds wait = state.take(step.n, now);
      // No wait must be exactly zero, so the tolerance for rounding applies only where a sleep is
      // expected.
      if (step.wait == nanoseconds{0})
        EXPECT_EQ(wait, nanoseconds{0}) << c.name << ", step " << i;
      else  // the float arithmetic may land a nanosecond either side
        EXPECT_NEAR(static_cast<double>(wait.count()), static_cast<double>(step.wait.count()), 1.0)
            << c.name << ", step " << i;
      EXPECT_NEAR(state.level, step.level, 1e-6) << c.name << ", step " << i;
      // The reference instant follows the clock even when it steps back, so the next take counts
      // its credit from the earlier reading.
      EXPECT_EQ(state.last, now) << c.name << ", step " << i;
    }
  }
}

// With no rate the early way out must leave even the time stamp alone: the planted debt and
// instant are compared exactly, after five hours and the largest possible take.
TEST(BucketState, WithoutRateNothingIsTouched) {
  BucketState state{.rate = std::nullopt, .last = kT0, .level = -42.0};
  EXPECT_EQ(state.take(UINT64_MAX, kT0 + hours{5}), nanoseconds{0});
  EXPECT_EQ(state.last, kT0);
  EXPECT_EQ(state.level, -42.0);
}

// UINT64_MAX bytes at 1 B/s would take about 1.8e19 seconds, while 64-bit nanoseconds end near 292
// years. The wait must therefore be capped, still be very long, and leave room to be added to a
// time point.
TEST(BucketState, AHugeDebtGivesABoundedWait) {
  BucketState state{.rate = 1, .last = kT0, .level = 0.0};
  nanoseconds wait = state.take(UINT64_MAX, kT0);
  EXPECT_GT(wait, hours{24 * 365 * 50});
  EXPECT_GT(kT0.time_since_epoch() + wait, kT0.time_since_epoch());  // no overflow
}

// Two transfers share one bucket, each sending its next chunk as soon as its own wait is over.
TEST(BucketState, TwoTransfersShareTheRate) {
  constexpr std::uint64_t kRate = 10000;
  constexpr std::uint64_t kChunk = 4096;
  BucketState state{.rate = kRate, .last = kT0, .level = 0.0};
  Clock::time_point ready[2] = {kT0, kT0 + milliseconds{3}};
  std::uint64_t sent[2] = {0, 0};
  const Clock::time_point end = kT0 + seconds{120};
  for (;;) {
    // The transfer that is ready first goes next, a tie going to the first, so the instants passed
    // to take never run backwards. After takes at 0 and 3 ms the waits end at 0.4096 s and 0.8192
    // s, and from there the two alternate.
    int who = ready[0] <= ready[1] ? 0 : 1;
    if (ready[who] >= end) break;
    nanoseconds wait = state.take(kChunk, ready[who]);
    sent[who] += kChunk;
    ready[who] += wait;
  }
  double total_rate = static_cast<double>(sent[0] + sent[1]) / 120.0;
  EXPECT_NEAR(total_rate, kRate, kRate * 0.02);
  EXPECT_NEAR(static_cast<double>(sent[0]) / static_cast<double>(sent[0] + sent[1]), 0.5, 0.02);
}

// A limit of 0 means no limit, whether given to the constructor or to set_rate. UINT64_MAX must
// come back unchanged, which a detour through a double would not allow.
TEST(Bucket, RateAsSet) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> rate;
  } cases[] = {
      {std::nullopt, std::nullopt}, {0, std::nullopt}, {1, 1}, {10000, 10000}, {UINT64_MAX, UINT64_MAX}};
  for (const Case& c : cases) {
    Bucket made(c.limit);
    EXPECT_EQ(made.rate(), c.rate);
    Bucket set;
    set.set_rate(c.limit);
    EXPECT_EQ(set.rate(), c.rate);
  }
  EXPECT_EQ(Bucket().rate(), std::nullopt);
  Throttle throttle;
  EXPECT_EQ(throttle.upload->rate(), std::nullopt);
  EXPECT_EQ(throttle.download->rate(), std::nullopt);
  EXPECT_NE(throttle.upload, throttle.download);
}

// A rate change forgives the old debt and restarts the clock. If `last` stayed at the planted
// instant, the next take would be credited for time before the change.
TEST(Bucket, SetRateEmptiesTheBucketAsOfNow) {
  Bucket bucket(10000);
  {
    auto state = bucket.lock();
    state->level = -5000.0;
    state->last = kT0;
  }
  Clock::time_point before = Clock::now();
  bucket.set_rate(20000);
  auto state = bucket.lock();
  EXPECT_EQ(state->rate, 20000u);
  EXPECT_EQ(state->level, 0.0);
  EXPECT_GE(state->last, before);
}

TEST(Bucket, CopiesOfAThrottleShareTheBuckets) {
  Throttle throttle;
  Throttle copy = throttle;
  throttle.upload->set_rate(12345);
  EXPECT_EQ(copy.upload->rate(), 12345u);
  EXPECT_EQ(copy.download->rate(), std::nullopt);
}

// Runs one task to its end on the calling thread. io.run() returns once no work is left and marks
// the context stopped, so restart() is needed before it can run again; get() returns the result or
// rethrows the task's exception.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  return future.get();
}

// The chunks are taken by value, so they live in the coroutine across its sleeps; the bucket is
// only referenced and must outlive the task.
asio::awaitable<void> take_all(Bucket& bucket, std::vector<std::uint64_t> chunks) {
  for (std::uint64_t n : chunks) co_await bucket.take(n);
}

TEST(Bucket, TakeWithoutLimitNeitherWaitsNorTouchesTheState) {
  asio::io_context io;
  Bucket bucket;
  {
    auto state = bucket.lock();
    state->level = -1e12;  // would be a very long wait under any rate
    state->last = kT0;
  }
  run(io, take_all(bucket, {UINT64_MAX, 1, 0}));
  auto state = bucket.lock();
  EXPECT_EQ(state->level, -1e12);
  EXPECT_EQ(state->last, kT0);
}

// Timers never fire early: from a rate change, n bytes cannot pass in less than n / rate.
TEST(Bucket, TakeSleepsForTheDebt) {
  struct Case {
    std::uint64_t rate;
    std::vector<std::uint64_t> chunks;
    milliseconds at_least;
  } cases[] = {
      {1'000'000, {100'000}, milliseconds{100}},
      {1'000'000, {50'000, 50'000, 50'000}, milliseconds{150}},
      {200'000, {10'000, 10'000, 10'000, 10'000}, milliseconds{200}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    Bucket bucket;
    // Read before set_rate, so the measured time includes any credit gained between the rate
    // change and the first take.
    Clock::time_point start = Clock::now();
    bucket.set_rate(c.rate);
    run(io, take_all(bucket, c.chunks));
    Clock::duration took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + seconds{60});  // a safety net: a loaded machine oversleeps

    // The levels, at the time points of takes that each wake exactly when the last wait ends (an
    // oversleep refills the bucket, so the real run's level depends on the machine's load).
    BucketState state{.rate = c.rate, .last = kT0, .level = 0.0};
    Clock::time_point now = kT0;
    // Each simulated take falls where the last debt is just paid: three chunks of 50,000 at
    // 1,000,000 B/s wait 50 ms each, 150 ms in all. The microsecond below allows for rounding.
    for (std::uint64_t n : c.chunks) {
      now += state.take(n, now);
      EXPECT_LE(state.level, 0.0);
    }
    EXPECT_GE(now - kT0, c.at_least - microseconds{1});
  }
}

asio::awaitable<void> take_one(Bucket& bucket, std::uint64_t n, std::vector<int>& order, int who) {
  co_await bucket.take(n);
  order.push_back(who);
}

// Both tasks start before either sleep ends: the first leaves about -100,000 and sleeps 100 ms,
// the second about -200,000 and sleeps 200 ms. That also fixes the order in which they finish.
TEST(Bucket, ConcurrentTakersShareTheDebt) {
  asio::io_context io;
  Bucket bucket;
  Clock::time_point start = Clock::now();
  bucket.set_rate(1'000'000);
  std::vector<int> order;
  asio::co_spawn(io, take_one(bucket, 100'000, order, 1), asio::detached);
  asio::co_spawn(io, take_one(bucket, 100'000, order, 2), asio::detached);
  io.run();
  // The second taker sees the first one's debt too and sleeps for both.
  EXPECT_GE(Clock::now() - start, milliseconds{200});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Bucket, CancelledSleepStopsTheTakerAndKeepsTheDebt) {
  asio::io_context io;
  Bucket bucket(1000);
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(io, take_all(bucket, {1'000'000}),  // a sleep of about 1000 s
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   finished = true;
                   outcome = e;
                 }));
  // The timer runs on the same io_context, so the signal is emitted on the thread that runs the
  // coroutine, once its sleep has begun.
  asio::steady_timer soon(io, milliseconds{20});
  soon.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  Clock::time_point start = Clock::now();
  io.run();
  EXPECT_LT(Clock::now() - start, seconds{30});
  ASSERT_TRUE(finished);
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The bytes are charged before the sleep and not given back on cancellation: about -1,000,000,
  // less at most 250 bytes of credit.
  EXPECT_LT(bucket.lock()->level, -900'000.0);
}

}  // namespace
}  // namespace quelt::net
