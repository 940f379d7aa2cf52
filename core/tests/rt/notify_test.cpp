#include "rt/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "rt/harness.hpp"
#include "rt/park.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quelt::rt {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::run;

asio::awaitable<void> wait_and_count(Notify notify, int* woken) {
  co_await notify.notified();
  ++*woken;
}

// Waiters `before` are waiting when the calls happen; `after` start waiting afterwards and can only
// pass on a stored permit.
TEST(NotifyTest, PermitSemantics) {
  enum class Call { One, Waiters };
  struct Case {
    const char* name;
    int before;
    std::vector<Call> calls;
    int after;
    int woken;
  };
  const Case cases[] = {
      {"one call, nobody waiting: one permit", 0, {Call::One}, 2, 1},
      {"permits do not accumulate", 0, {Call::One, Call::One, Call::One}, 3, 1},
      {"notify_waiters stores nothing", 0, {Call::Waiters}, 1, 0},
      {"notify_one wakes one of three", 3, {Call::One}, 0, 1},
      {"notify_waiters wakes all three", 3, {Call::Waiters}, 0, 3},
      {"two calls, one waiter: the second is stored", 1, {Call::One, Call::One}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Notify notify;
    int woken = 0;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < c.before; ++i)
      tasks.push_back(spawn(io.get_executor(), wait_and_count(notify, &woken)));
    testing::settle(io);
    for (auto call : c.calls) call == Call::One ? notify.notify_one() : notify.notify_waiters();
    testing::settle(io);
    for (int i = 0; i < c.after; ++i)
      tasks.push_back(spawn(io.get_executor(), wait_and_count(notify, &woken)));
    testing::settle(io);
    EXPECT_EQ(woken, c.woken);
  }
}

asio::awaitable<void> first_of(Notify a, Notify b, std::size_t* winner) {
  auto first = co_await select(a.notified(), b.notified());
  *winner = first.index();
}

TEST(NotifyTest, AWakeUpDroppedByALosingBranchIsStoredAgain) {
  asio::io_context io;
  Notify a, b;
  std::size_t winner = 9;
  auto racer = spawn(io.get_executor(), first_of(a, b, &winner));
  testing::settle(io);
  // Both branches are woken; b's resumes first and wins, so a's wake-up must not be lost.
  b.notify_one();
  a.notify_one();
  testing::settle(io);
  EXPECT_EQ(winner, 1u);
  int woken = 0;
  auto late = spawn(io.get_executor(), wait_and_count(a, &woken));
  testing::settle(io);
  EXPECT_EQ(woken, 1);
}

asio::awaitable<void> ping(Notify out, Notify back, int rounds, std::atomic<int>* count) {
  for (int i = 0; i < rounds; ++i) {
    out.notify_one();
    co_await back.notified();
    ++*count;
  }
}

asio::awaitable<void> pong(Notify in, Notify back, int rounds, std::atomic<int>* count) {
  for (int i = 0; i < rounds; ++i) {
    co_await in.notified();
    ++*count;
    back.notify_one();
  }
}

asio::awaitable<void> join_both(Task<void>* a, Task<void>* b) {
  co_await a->join();
  co_await b->join();
}

TEST(NotifyTest, NoWakeUpIsLostAcrossWorkers) {
  auto runtime = make_runtime();
  Notify there, back;
  std::atomic<int> count{0};
  auto a = spawn(runtime->executor(), ping(there, back, 2000, &count));
  auto b = spawn(runtime->executor(), pong(there, back, 2000, &count));
  run(*runtime, join_both(&a, &b));
  EXPECT_EQ(count.load(), 4000);
}

// Clears its flag when the coroutine holding it is destroyed.
struct Alive {
  bool* flag;
  ~Alive() { *flag = false; }
};

asio::awaitable<void> waits_after_shutdown(Notify notify, bool* alive, bool* resumed, bool* threw) {
  *alive = true;
  const Alive guard{alive};
  try {
    co_await notify.notified();
    *resumed = true;
  } catch (...) {
    *threw = true;
  }
}

// A coroutine still running when its context shut down must not take the shutdown for a failure
// of its own: its next wait drops it, as the waits already parked are dropped.
TEST(NotifyTest, AWaitBegunAfterShutdownDropsTheCoroutineUnresumed) {
  bool alive = false;
  bool resumed = false;
  bool threw = false;
  {
    asio::io_context io;
    auto parked = detail::Lot::of(io)->close();
    Notify notify;
    asio::co_spawn(io, waits_after_shutdown(notify, &alive, &resumed, &threw), asio::detached);
    testing::settle(io);
    notify.notify_waiters();
    testing::settle(io);
    EXPECT_FALSE(resumed);
    EXPECT_FALSE(threw) << "resumed with an error";
  }
  EXPECT_FALSE(alive) << "the coroutine is destroyed with its context at the latest";
}

}  // namespace
}  // namespace quelt::rt
