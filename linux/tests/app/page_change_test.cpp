// test-label: gui
// Changing the shown page, signed in against the fake service (support/events_world): the page now
// shown re-reads what it shows once, whichever way it was reached; showing it again reads nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "app/shell.hpp"
#include "support/events_world.hpp"
#include "support/fake_assistant.hpp"
#include "support/fake_chat.hpp"
#include "support/fake_notifications.hpp"
#include "support/gui.hpp"
#include "ui/assistant/page.hpp"
#include "ui/chat/page.hpp"
#include "ui/drive/page.hpp"
#include "ui/sidebar.hpp"
#include "support/needs.hpp"

namespace quelt::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeAssistant;
using test::FakeChat;
using test::FakeNotifications;

TEST(ShellPages, APageChangeRefreshesThatPageOnceTheSamePageNothing) {
  test::EventsWorld world;
  QUELT_NEED(world.ready(), "no display or no notification daemon");
  auto& service = world.service();
  const auto& shell = world.shell();
  // The core's own events re-read nothing here: their refresh window never ends.
  shell->set_refresh_timer([](std::chrono::milliseconds, std::function<void()>) {});
  FakeNotifications feed(service, "u1");
  FakeChat chat(service, "u1");
  chat.add({{"id", "m1"},
            {"channelId", "c_open"},
            {"senderId", "u9"},
            {"senderName", "Zoé"},
            {"body", "Le devis est prêt"},
            {"creationDate", FakeChat::date(1)}});
  FakeAssistant assistant(service);
  ASSERT_TRUE(world.sign_in());
  gtk_stack_set_visible_child_name(shell->top(), "main");
  // The notification catch-ups of the start and of the stream's opening are done.
  ASSERT_TRUE(service.wait_for_stream(0, 30s));
  ASSERT_TRUE(test::spin_until([&] { return feed.pages().size() >= 2; }));

  auto chat_reads = [&] { return service.requests_to("GET", "/v1/chat/channels/c_open/messages").size(); };
  auto feed_reads = [&] { return feed.pages().size(); };
  auto page = [&] { return std::string(gtk_stack_get_visible_child_name(shell->pages())); };
  shell->chat()->open_channel("c_open");
  ASSERT_TRUE(test::spin_until([&] { return chat_reads() == 1; }));
  test::spin_frames();
  const std::size_t feed_before = feed_reads();
  ASSERT_EQ(page(), "drive");

  // The notifications page from the sidebar: its feed once, the discussion not.
  shell->sidebar()->activate("notifications");
  EXPECT_EQ(page(), "notifications");
  ASSERT_TRUE(test::spin_until([&] { return feed_reads() == feed_before + 1; }));
  // Shown again, by the same row or otherwise: nothing.
  shell->sidebar()->activate("notifications");
  shell->show_page("notifications");

  // The Discussions page: the open discussion once.
  shell->show_page("chat");
  EXPECT_EQ(page(), "chat");
  ASSERT_TRUE(test::spin_until([&] { return chat_reads() == 2; }));
  shell->sidebar()->activate("chat");
  // The Drive page by the action of a notice. Its read starts at once; by its end the chat's and
  // the feed's extra reads, had they been asked, would have reached the service.
  g_action_group_activate_action(G_ACTION_GROUP(world.notify().application()), "open-target",
                                 g_variant_new_string("drive"));
  EXPECT_EQ(page(), "drive");
  EXPECT_TRUE(shell->drive()->reading());
  ASSERT_TRUE(test::spin_until([&] { return !shell->drive()->reading(); }));
  test::spin_frames();
  EXPECT_EQ(chat_reads(), 2u);
  EXPECT_EQ(feed_reads(), feed_before + 1);
  // Drive again: no read starts.
  shell->sidebar()->activate("drive");
  EXPECT_FALSE(shell->drive()->reading());

  // The assistant page draws the core's conversation as it is when the page is shown, and not again
  // while it stays shown.
  auto load = [&](json messages) {
    assistant.page(std::move(messages));
    std::optional<ffi::Outcome<void>> done;
    shell->ctx()->core()->assistant_refresh([&](ffi::Outcome<void> outcome) { done = std::move(outcome); });
    ASSERT_TRUE(test::spin_until([&] { return done.has_value(); }));
    ASSERT_TRUE(*done) << done->error().debug();
  };
  auto shows = [&](const std::string& text) { return test::find_label(shell->assistant()->widget(), text) != nullptr; };
  const json q1 = FakeAssistant::message("q1", "user", "Combien de factures ?");
  load(json::array({q1, FakeAssistant::message("a1", "assistant", "Douze factures.")}));
  shell->show_page("assistant");
  EXPECT_TRUE(test::spin_until([&] { return shows("Douze factures."); }));
  load(json::array({q1, FakeAssistant::message("a1", "assistant", "Treize factures.")}));
  shell->sidebar()->activate("assistant");
  // A page that reads afterwards shows that the loop ran past any read the assistant's would take.
  shell->show_page("notifications");
  ASSERT_TRUE(test::spin_until([&] { return feed_reads() == feed_before + 2; }));
  test::spin_frames();
  EXPECT_FALSE(shows("Treize factures."));
  EXPECT_EQ(chat_reads(), 2u);
}

}  // namespace
}  // namespace quelt::app
