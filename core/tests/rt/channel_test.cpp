/*
 * Checks bounded and unbounded channels: order per sender, waiting for room, refused sends and
 * closing. Coroutines take their channel end by value, so an end lives as long as the coroutine's
 * frame. A receiver loop therefore finishes once the test has given up its own sender and the
 * sending tasks or threads have ended. The blocks that move an end into a local destroy it on the
 * spot for this reason.
 */
#include "rt/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rt/harness.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quelt::rt {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::run;

asio::awaitable<void> produce(Sender<std::pair<int, int>> tx, int who, int count) {
  for (int i = 0; i < count; ++i) {
    auto r = co_await tx.send({who, i});
    // A receiver that goes early ends the producer here, and the missing values then show up in
    // the test's comparison.
    if (!r) throw std::runtime_error("receiver gone");
  }
}

// Every value, in each sender's order, then none once the last sender is gone.
asio::awaitable<std::map<int, std::vector<int>>> consume(Receiver<std::pair<int, int>> rx) {
  std::map<int, std::vector<int>> got;
  while (auto v = co_await rx.recv()) got[v->first].push_back(v->second);
  co_return got;
}

TEST(ChannelTest, ManySendersOneReceiverAcrossWorkersThenClosed) {
  struct Case {
    std::size_t capacity;
    int senders;
    int count;
  };
  // The totals, 2000, 4000 and 2000 values, exceed the capacity in each case, so the channel
  // cannot simply hold everything until it is read.
  const Case cases[] = {{1, 4, 500}, {8, 4, 1000}, {1024, 2, 1000}};
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    auto [tx, rx] = channel<std::pair<int, int>>(c.capacity);
    std::vector<Task<void>> producers;
    for (int who = 0; who < c.senders; ++who)
      producers.push_back(spawn(runtime->executor(), produce(tx, who, c.count)));
    { auto last = std::move(tx); }  // only the producers' copies remain
    auto got = run(*runtime, consume(std::move(rx)));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.senders));
    // Senders may interleave freely, but within one sender the values must be exactly 0 to count -
    // 1, with no gap, repeat or swap.
    std::vector<int> expected(c.count);
    for (int i = 0; i < c.count; ++i) expected[i] = i;
    for (const auto& [who, values] : got) EXPECT_EQ(values, expected) << who;
  }
}

TEST(ChannelTest, TrySendSaysFullOrClosedAndGivesTheValueBack) {
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a").has_value());
  auto full = tx.try_send("b");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, "b");
  { auto gone = std::move(rx); }
  // "a" still fills the single slot, yet the answer is closed rather than full: a missing receiver
  // takes precedence.
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(closed.error().value, "c");
}

asio::awaitable<std::string> send_and_report(Sender<std::string> tx, std::string value) {
  auto r = co_await tx.send(std::move(value));
  co_return r ? std::string("sent") : "back: " + r.error().value;
}

TEST(ChannelTest, AWaitingSenderGetsItsValueBackWhenTheReceiverGoes) {
  auto runtime = make_runtime();
  auto [tx, rx] = channel<std::string>(1);
  // Takes the only slot, so the send of "second" has to wait.
  ASSERT_TRUE(tx.try_send("premier").has_value());
  auto waiting = spawn(runtime->executor(), send_and_report(tx, "second"));
  // Gives a worker time to reach the wait; the check below then shows that the send is pending,
  // not refused.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  { auto gone = std::move(rx); }
  EXPECT_EQ(run(*runtime, waiting.join()).value_or("?"), "back: second");
}

asio::awaitable<std::vector<int>> drain(Receiver<int> rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

// The sender copy goes with this frame, whether the send completes or the task is aborted, so an
// aborted task does not keep the channel open.
asio::awaitable<void> send_one(Sender<int> tx, int v) {
  co_await tx.send(v);
}

// With 1 in the slot, the sends of 2, 3 and 4 queue behind it. Aborting 3 removes its place in the
// queue, so draining gives 1, 2, 4. One thread drives the context, which makes that order
// repeatable.
TEST(ChannelTest, AnAbortedWaitingSenderLeavesAndTheOthersKeepTheirTurn) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto s2 = spawn(io.get_executor(), send_one(tx, 2));
  auto s3 = spawn(io.get_executor(), send_one(tx, 3));
  auto s4 = spawn(io.get_executor(), send_one(tx, 4));
  testing::settle(io);  // three senders wait for room, in order
  s3.abort();
  testing::settle(io);
  { auto last = std::move(tx); }
  auto got = spawn(io.get_executor(), drain(std::move(rx)));
  testing::settle(io);
  io.restart();
  auto values = testing::run_on(io, got.join());
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<int>{1, 2, 4}));
}

TEST(ChannelTest, UnboundedSendsFromPlainThreadsThenClosed) {
  auto runtime = make_runtime();
  auto [tx, rx] = unbounded<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([tx, t] {
      // An unbounded send returns at once without being awaited, so a plain thread can call it.
      // The ranges do not overlap: thread 2 sends 2000 to 2999.
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(t * 1000 + i).has_value());
    });
  { auto last = std::move(tx); }
  for (auto& t : threads) t.join();  // the thread copies are gone too
  // Reading starts after the senders have finished, which works because no send waits for room.
  auto got = run(*runtime, drain(std::move(rx)));
  EXPECT_EQ(got.size(), 4000u);
}

}  // namespace
}  // namespace quelt::rt
