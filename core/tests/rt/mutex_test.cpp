/*
 * Checks that the async mutex serves waiters in order, passes over cancelled ones and excludes
 * tasks running on different threads. The ordering tests hold the lock from the test body, let
 * tasks queue on a one-thread context, then unlock and settle. The last test uses a real runtime
 * and detects broken exclusion through lost increments.
 */
#include "rt/mutex.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "rt/harness.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quelt::rt {
namespace {

using testing::make_runtime;
using testing::run;

// The guard lives until the coroutine ends, so finishing one turn hands the lock to the next
// waiter. The id is recorded while holding it, which makes the vector show the order of
// acquisition.
asio::awaitable<void> take_turn(Mutex mutex, int id, std::vector<int>* order) {
  auto guard = co_await mutex.lock();
  order->push_back(id);
}

// On a one-thread context the waiters queue in the order they were spawned.
TEST(MutexTest, WaitersGetThePermitInOrderAndCancelledOnesLeaveTheQueue) {
  struct Case {
    const char* name;
    std::set<int> aborted;
    std::vector<int> order;
  };
  const Case cases[] = {
      {"nobody cancelled", {}, {1, 2, 3, 4, 5}},
      {"one in the middle", {3}, {1, 2, 4, 5}},
      {"the first and the last", {1, 5}, {2, 3, 4}},
      {"all", {1, 2, 3, 4, 5}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Mutex mutex;
    std::vector<int> order;
    // Held by the test so that none of the tasks can acquire before the whole queue has formed.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    std::vector<Task<void>> waiters;
    for (int id = 1; id <= 5; ++id) waiters.push_back(spawn(io.get_executor(), take_turn(mutex, id, &order)));
    testing::settle(io);  // all five are queued
    // Ids start at 1 and the vector at 0, hence the shift.
    for (int id : c.aborted) waiters[id - 1].abort();
    testing::settle(io);
    held->unlock();
    testing::settle(io);
    EXPECT_EQ(order, c.order);
    EXPECT_TRUE(mutex.try_lock().has_value());  // and nobody kept it
  }
}

asio::awaitable<void> lock_or_wake(Mutex mutex, Notify wake, std::vector<int>* order) {
  auto first = co_await select(mutex.lock(), wake.notified());
  // Index 0 means the lock branch won; the guard then sits inside the result and is released when
  // this coroutine ends.
  if (first.index() == 0) order->push_back(0);
}

// The racer queues for the lock ahead of the second task. The expected order holds just 1: a 0
// would mean the racer's lock branch had won, and an empty vector that the permit was lost with
// the cancelled branch.
TEST(MutexTest, APermitHandedToACancelledWaiterMovesOn) {
  asio::io_context io;
  Mutex mutex;
  Notify wake;
  std::vector<int> order;
  auto held = mutex.try_lock();
  auto racer = spawn(io.get_executor(), lock_or_wake(mutex, wake, &order));
  testing::settle(io);
  auto next = spawn(io.get_executor(), take_turn(mutex, 1, &order));
  testing::settle(io);
  // The wake-up resumes first and wins the select; the permit, already handed to the losing lock
  // branch, must reach the next waiter.
  wake.notify_one();
  held->unlock();
  testing::settle(io);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(mutex.try_lock().has_value());
}

asio::awaitable<void> add_under_lock(Mutex mutex, long* total, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await mutex.lock();
    // The read and the write are split around a suspension on purpose. Without exclusion two tasks
    // could both read 5 and both write 6, losing an increment.
    const long seen = *total;
    co_await sleep(std::chrono::milliseconds(0));  // give others the chance to break in
    *total = seen + 1;
  }
}

asio::awaitable<void> join_all(std::vector<Task<void>>* tasks) {
  for (auto& t : *tasks) co_await t.join();
}

TEST(MutexTest, ExcludesTasksOnBothWorkers) {
  auto runtime = make_runtime();
  Mutex mutex;
  long total = 0;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(spawn(runtime->executor(), add_under_lock(mutex, &total, 200)));
  // Blocks until the eight tasks have ended, so the plain total can be read here without the lock.
  run(*runtime, join_all(&tasks));
  EXPECT_EQ(total, 8 * 200);
}

}  // namespace
}  // namespace quelt::rt
