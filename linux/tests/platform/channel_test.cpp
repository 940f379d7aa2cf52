/*
 * Checks a channel that carries values from senders on any thread to one listener run by a GLib
 * main context. Calling listen() consumes the receiver and delivers nothing by itself: values
 * arrive when the context is iterated, which the fixture does by hand so that each test decides
 * when. The close callback comes once, after the last sender is gone and the queue is empty,
 * unless the listener stopped first.
 */
#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quelt::platform::channel {
namespace {

using namespace std::chrono_literals;

// The listener's main context, as the thread's default, iterated by the test.
class ChannelTest : public ::testing::Test {
 protected:
  // Made the thread's default because most tests pass a null context to listen(), which then uses
  // this one.
  ChannelTest() : m_context(g_main_context_new()) { g_main_context_push_thread_default(m_context); }
  // Dispatches what is still ready, then pops the context before dropping the fixture's reference.
  // The pop must happen on the thread that pushed it.
  ~ChannelTest() override {
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    g_main_context_pop_thread_default(m_context);
    g_main_context_unref(m_context);
  }

  // Iterates until `done` holds; false after a generous safety net.
  bool spin_until(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      // Does not block when nothing is ready; otherwise the time limit above might never be looked
      // at again.
      g_main_context_iteration(m_context, FALSE);
      if (!done()) std::this_thread::yield();
    }
    return true;
  }
  // Stops as soon as nothing is ready, so it suits values already sent. For threads that are still
  // sending, spin_until() is the one to use.
  void drain() {
    while (g_main_context_iteration(m_context, FALSE)) {
    }
  }

  GMainContext* m_context;
};

struct Note {
  int sender;
  int seq;
  std::unique_ptr<int> payload;  // move-only values cross too
};

TEST_F(ChannelTest, ManySendersOnManyThreadsArriveInOrderOnTheListenersThreadThenClose) {
  auto [tx, rx] = unbounded<Note>();
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  std::map<int, int> last;
  int received = 0;
  int closed = 0;
  bool on_own_thread = true;
  auto me = std::this_thread::get_id();
  std::move(rx).listen(
      nullptr,
      [&](Note n) {
        on_own_thread = on_own_thread && std::this_thread::get_id() == me;
        EXPECT_EQ(*n.payload, n.seq);
        auto it = last.find(n.sender);
        // Order is kept for each sender, not between senders, so a value is compared with the last
        // one from the same thread. The first of each has nothing to be compared with.
        if (it != last.end()) {
          EXPECT_EQ(n.seq, it->second + 1) << "sender " << n.sender;
        }
        last[n.sender] = n.seq;
        ++received;
        return Flow::Continue;
      },
      [&] { ++closed; });
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread owns a copy of the sender, and the channel closes only when the last copy is
    // destroyed.
    threads.emplace_back([s, sender = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(Note{s, i, std::make_unique<int>(i)}));
    });
  }
  { auto gone = std::move(tx); }
  // The channel stays open while the threads hold their copies.
  ASSERT_TRUE(spin_until([&] { return received == kSenders * kEach || closed > 0; }));
  for (auto& t : threads) t.join();
  ASSERT_TRUE(spin_until([&] { return closed > 0; }));
  // One more round after the close, so that a late value or a second close would be counted below.
  drain();
  EXPECT_EQ(received, kSenders * kEach);
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(on_own_thread);
}

TEST_F(ChannelTest, ValuesSentBeforeListeningAreKeptAndAClosedChannelSaysSoOnce) {
  auto [tx, rx] = unbounded<std::string>();
  ASSERT_TRUE(tx.send("un"));
  ASSERT_TRUE(tx.send("deux"));
  { auto gone = std::move(tx); }
  std::vector<std::string> got;
  int closed = 0;
  std::move(rx).listen(
      m_context,
      [&](std::string s) {
        got.push_back(std::move(s));
        return Flow::Continue;
      },
      [&] { ++closed; });
  EXPECT_TRUE(got.empty()) << "nothing is delivered before the loop runs";
  drain();
  EXPECT_EQ(got, (std::vector<std::string>{"un", "deux"}));
  EXPECT_EQ(closed, 1);
}

TEST_F(ChannelTest, AStoppedOrDroppedReceiverMakesSendsFailAndDropsWhatWaited) {
  {
    auto [tx, rx] = unbounded<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
  auto [tx, rx] = unbounded<int>();
  std::vector<int> got;
  int closed = 0;
  std::move(rx).listen(
      nullptr,
      [&](int v) {
        got.push_back(v);
        // Stopping at 2 discards 3 and 4, although their sends had succeeded.
        return v == 2 ? Flow::Stop : Flow::Continue;
      },
      [&] { ++closed; });
  // All four sends succeed because the listener has not run yet; it stops only during the drain
  // that follows.
  for (int v : {1, 2, 3, 4}) ASSERT_TRUE(tx.send(v));
  drain();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(tx.send(5));
  { auto gone = std::move(tx); }
  drain();
  EXPECT_EQ(closed, 0) << "a listener that stopped is not told of the close";
}

TEST_F(ChannelTest, ASendFromInsideTheListenerComesAfterWhatWasAlreadyQueued) {
  auto [tx, rx] = unbounded<int>();
  std::vector<int> got;
  auto sender = std::make_shared<Sender<int>>(tx);
  std::move(rx).listen(nullptr, [&](int v) {
    // When 1 is handled, 2 is already waiting, so the 10 sent from here queues behind it. The send
    // must also return without waiting for the listener, which is busy on this very thread.
    got.push_back(v);
    if (v == 1) {
      EXPECT_TRUE(sender->send(10));
    }
    return Flow::Continue;
  });
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  drain();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 10}));
}

TEST_F(ChannelTest, OtherSourcesRunBetweenValues) {
  auto [tx, rx] = unbounded<int>();
  std::vector<std::string> order;
  std::move(rx).listen(nullptr, [&](int v) {
    order.push_back("value " + std::to_string(v));
    if (v == 1) {
      GSource* idle = g_idle_source_new();
      // An idle source normally has a lower priority and could wait until every value was
      // delivered. At default priority it competes on equal terms.
      g_source_set_priority(idle, G_PRIORITY_DEFAULT);
      g_source_set_callback(
          idle,
          [](gpointer data) {
            static_cast<std::vector<std::string>*>(data)->push_back("other");
            return G_SOURCE_REMOVE;
          },
          &order, nullptr);
      g_source_attach(idle, g_main_context_get_thread_default());
      // The context keeps its own reference once the source is attached.
      g_source_unref(idle);
    }
    return Flow::Continue;
  });
  for (int v : {1, 2, 3}) ASSERT_TRUE(tx.send(v));
  drain();
  ASSERT_EQ(order.size(), 4u);
  // The other source may run after value 1 or after value 2; what matters is that it does not come
  // last.
  EXPECT_EQ(order[0], "value 1");
  EXPECT_EQ(order.back(), "value 3") << "the whole queue was delivered in one dispatch";
}

}  // namespace
}  // namespace quelt::platform::channel
