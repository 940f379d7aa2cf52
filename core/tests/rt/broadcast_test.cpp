/*
 * Checks what broadcast receivers see when they lag, subscribe late or outlive the sender. The
 * first two tests send from the test's own thread and then read, so their results are exact. The
 * last one races a sender thread against receivers on a runtime, where the split between received
 * and missed varies, so it checks sums and order instead.
 */
#include "rt/broadcast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rt/harness.hpp"
#include "rt/task.hpp"

namespace quelt::rt {
namespace {

using testing::make_runtime;
using testing::run;

// What a receiver reads: a value, "lagged N" or "closed".
std::string show(const std::expected<int, RecvError>& r) {
  if (r) return std::to_string(*r);
  return r.error().is_lagged() ? "lagged " + std::to_string(r.error().missed()) : "closed";
}

asio::awaitable<std::vector<std::string>> read_until_closed(BroadcastReceiver<int> rx) {
  std::vector<std::string> seen;
  for (;;) {
    auto r = co_await rx.recv();
    seen.push_back(show(r));
    // A lag is also an error but does not end the stream: the loop goes on to the values still
    // kept.
    if (!r && r.error().is_closed()) co_return seen;
  }
}

TEST(BroadcastTest, ALaggingReceiverIsToldHowManyItMissed) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {4, 3, {"0", "1", "2", "closed"}},
      {4, 4, {"0", "1", "2", "3", "closed"}},
      {4, 10, {"lagged 6", "6", "7", "8", "9", "closed"}},
      {1, 5, {"lagged 4", "4", "closed"}},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // The optional lets the test destroy the sender at a chosen moment, which is what closes the
    // channel.
    std::optional<Broadcast<int>> tx(std::in_place, c.capacity);
    auto rx = tx->subscribe();
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx->send(i), 1u);
    tx.reset();  // the values still ahead are read before Closed
    EXPECT_EQ(run(*runtime, read_until_closed(std::move(rx))), c.seen);
  }
}

TEST(BroadcastTest, OnlyValuesSentAfterSubscribingArrive) {
  Broadcast<int> tx(8);
  EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(show(*early.try_recv()), "2");
  EXPECT_EQ(show(*early.try_recv()), "3");
  EXPECT_EQ(show(*late.try_recv()), "3");
  EXPECT_FALSE(late.try_recv().has_value());  // nothing yet
}

struct Tally {
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  bool increasing = true;
};

asio::awaitable<Tally> tally(BroadcastReceiver<int> rx) {
  Tally t;
  // Starting below 0 lets the first value sent, 0, count as an increase.
  int last = -1;
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      t.increasing = t.increasing && *r > last;
      last = *r;
      ++t.received;
    } else if (r.error().is_lagged()) {
      t.missed += r.error().missed();
    } else {
      co_return t;
    }
  }
}

TEST(BroadcastTest, ReceiversOnBothWorkersAccountForEveryValue) {
  auto runtime = make_runtime();
  std::optional<Broadcast<int>> tx(std::in_place, 16);
  std::vector<Task<Tally>> receivers;
  // Subscribing happens here, before the sender thread exists, so even a receiver whose task
  // starts late is accountable from value 0.
  for (int i = 0; i < 4; ++i) receivers.push_back(spawn(runtime->executor(), tally(tx->subscribe())));
  std::thread sender([&tx] {
    for (int i = 0; i < 20000; ++i) tx->send(i);
    // Without this reset the tallies would never see Closed and their joins would not finish.
    tx.reset();
  });
  sender.join();
  for (auto& r : receivers) {
    auto t = run(*runtime, r.join());
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->increasing);
    EXPECT_EQ(t->received + t->missed, 20000u);
  }
}

}  // namespace
}  // namespace quelt::rt
