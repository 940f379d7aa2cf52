/*
 * Checks the single-value channel from both ends: what the receiver gets when the sender sends,
 * goes away or sends late from another thread, and what the sender gets when the receiver is gone.
 * Receiving runs as a coroutine on a runtime, while sending is an ordinary call.
 */
#include "rt/oneshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "rt/harness.hpp"

namespace quelt::rt {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::run;

asio::awaitable<std::optional<std::string>> receive(OneshotReceiver<std::string> rx) {
  co_return co_await rx.recv();
}

TEST(OneshotTest, TheReceiverGetsTheValueOrNoneWhenTheSenderGoes) {
  enum class Sender { Sends, Dropped, SendsFromAnotherThreadLater };
  struct Case {
    const char* name;
    Sender sender;
    std::optional<std::string> got;
  };
  const Case cases[] = {
      {"sent", Sender::Sends, "fr.queltapp.desktop:/callback?code=abc"},
      {"dropped unsent", Sender::Dropped, std::nullopt},
      {"sent later from another thread", Sender::SendsFromAnotherThreadLater,
       "fr.queltapp.desktop:/callback?code=abc"},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oneshot<std::string>();
    // Declared outside the switch so that the thread outlives its case and can be joined after the
    // receive.
    std::thread later;
    switch (c.sender) {
      case Sender::Sends:
        ASSERT_TRUE(tx.send("fr.queltapp.desktop:/callback?code=abc").has_value());
        break;
      case Sender::Dropped: {
        // The sender moves into a local that dies at the end of this case, which ends the wait
        // with no value.
        auto gone = std::move(tx);
        break;
      }
      case Sender::SendsFromAnotherThreadLater:
        // The thread takes ownership of the sender, so the channel stays open until the thread has
        // sent.
        later = std::thread([tx = std::move(tx)]() mutable {
          std::this_thread::sleep_for(20ms);
          (void)tx.send("fr.queltapp.desktop:/callback?code=abc");
        });
        break;
    }
    // Received before joining, so in the threaded case the receiver can already be waiting when
    // the value comes.
    EXPECT_EQ(run(*runtime, receive(std::move(rx))), c.got);
    // Destroying a thread that is still joinable would terminate the program; the other two cases
    // never start one.
    if (later.joinable()) later.join();
  }
}

TEST(OneshotTest, SendingToAGoneReceiverGivesTheValueBack) {
  auto [tx, rx] = oneshot<std::string>();
  { auto gone = std::move(rx); }
  // The sender can learn that the receiver is gone before giving up a value.
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("lien");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "lien");
}

}  // namespace
}  // namespace quelt::rt
