/*
 * Checks a channel that keeps just the latest value: receivers learn that something changed, not
 * how often. The tests read changed() together with borrow_and_update(), which marks the value as
 * seen, and drop the sender to end the stream. A receiver has to subscribe before a send for that
 * send to count as a change.
 */
#include "rt/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rt/harness.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quelt::rt {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::run;

// changed() outcomes in a row: "changed" with the value read, "closed", or "waits".
asio::awaitable<std::vector<std::string>> look(WatchReceiver<int> rx, int times) {
  std::vector<std::string> seen;
  for (int i = 0; i < times; ++i) {
    // The outer result is empty when nothing happened for 20ms; the inner bool is false once the
    // sender is gone.
    auto r = co_await timeout(20ms, rx.changed());
    if (!r) {
      seen.push_back("waits");
    } else if (!*r) {
      seen.push_back("closed");
    } else {
      // Marking the value as seen is what makes the next round wait: five sends give "changed 5"
      // and then "waits".
      seen.push_back("changed " + std::to_string(rx.borrow_and_update()));
    }
  }
  co_return seen;
}

TEST(WatchTest, ChangesCoalesceAndTheEndIsReported) {
  struct Case {
    const char* name;
    std::vector<int> sends;
    bool drop_sender;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"nothing sent", {}, false, {"waits"}},
      {"five sends seen as one", {1, 2, 3, 4, 5}, false, {"changed 5", "waits"}},
      {"sender gone without change", {}, true, {"closed", "closed"}},
      {"last change still seen after the sender went", {7}, true, {"changed 7", "closed"}},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in an optional so that a case can destroy the sender while the receiver lives on.
    std::optional<Watch<int>> tx(std::in_place, 0);
    auto rx = tx->subscribe();
    for (int v : c.sends) tx->send(v);
    if (c.drop_sender) tx.reset();
    // Looks exactly as often as the case lists outcomes, so "closed" twice shows that the end is
    // reported again and not just once.
    EXPECT_EQ(run(*runtime, look(rx, static_cast<int>(c.seen.size()))), c.seen);
  }
}

TEST(WatchTest, SubscribingSeesTheCurrentValueAsSeen) {
  Watch<std::string> tx("hors ligne");
  // Comes before the subscription, so the new receiver starts with this value already seen.
  tx.send_modify([](std::string& s) { s = "en ligne"; });
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), "en ligne");
  EXPECT_EQ(tx.borrow(), "en ligne");
  EXPECT_EQ(tx.receiver_count(), 1u);
  tx.send("hors ligne");
  EXPECT_TRUE(rx.has_changed());
}

// Owns the sender, so the end of this coroutine closes the channel and ends the follower's loop.
// The pause every 16 steps lets the follower run in between.
asio::awaitable<void> count_up(Watch<int> tx, int to) {
  for (int i = 0; i < to; ++i) {
    tx.send_modify([](int& n) { ++n; });
    if (i % 16 == 0) co_await sleep(0ms);
  }
}

asio::awaitable<std::pair<bool, int>> follow(WatchReceiver<int> rx) {
  bool increasing = true;
  int last = rx.borrow_and_update();
  // A change made just before the sender went is still reported before the false that ends the
  // loop, so last reaches 5000 even if many steps in between were skipped.
  while (co_await rx.changed()) {
    const int now = rx.borrow_and_update();
    increasing = increasing && now > last;
    last = now;
  }
  co_return std::pair(increasing, last);
}

TEST(WatchTest, AFollowerOnAnotherWorkerEndsWithTheLastValue) {
  auto runtime = make_runtime();
  Watch<int> tx(0);
  // The receiver is taken before tx is moved into the counter.
  auto follower = spawn(runtime->executor(), follow(tx.subscribe()));
  auto counter = spawn(runtime->executor(), count_up(std::move(tx), 5000));
  auto r = run(*runtime, follower.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first);
  EXPECT_EQ(r->second, 5000);
}

}  // namespace
}  // namespace quelt::rt
