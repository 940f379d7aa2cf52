// test-label: gui
// test-process: each (each test registers its own application on the bus)
// Core events in the shell, in this process (support/events_world): a shell whose application sends to
// python3-dbusmock's notification daemon on a private bus, its facade signed in against the fake
// Quelt service by restoring a saved session, and a refresh window whose timer the test fires.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "ffi/facade.hpp"
#include "platform/notify.hpp"
#include "support/fake_assistant.hpp"
#include "support/fake_chat.hpp"
#include "support/fake_notifications.hpp"
#include "support/fake_service.hpp"
#include "support/gui.hpp"
#include "support/launch_record.hpp"
#include "support/log_capture.hpp"
#include "support/notify_world.hpp"
#include "support/page_world.hpp"
#include "support/events_world.hpp"
#include "ui/assistant/page.hpp"
#include "ui/chat/page.hpp"
#include "ui/notifications/page.hpp"
#include "support/needs.hpp"

namespace quelt::app {
namespace {

using namespace std::chrono_literals;
using model::events::CoreEvent;
using model::events::Notice;
using model::events::NoticeKind;
using model::events::Target;
using nlohmann::json;
using test::FakeAssistant;
using test::FakeChat;
using test::FakeNotifications;
using test::Response;

// The refresh window's clock, in the test's hands: each arming waits here until the test fires it.
struct ManualTimer {
  std::vector<std::chrono::milliseconds> armed;
  std::deque<std::function<void()>> waiting;

  void fire() {
    ASSERT_FALSE(waiting.empty()) << "no refresh window open";
    auto next = std::move(waiting.front());
    waiting.pop_front();
    next();
  }
};

ffi::NotificationInfo notification(const std::string& id, bool viewed = false) {
  ffi::NotificationInfo n;
  n.id = id;
  n.organisation_id = "o1";
  n.title = "Avis " + id;
  n.content = "Contenu de " + id;
  n.viewed = viewed;
  n.url = "https://app.quelt.test/n?id=" + id;
  return n;
}

CoreEvent notification_event(std::optional<ffi::NotificationInfo> n) {
  return CoreEvent{CoreEvent::Notification{std::move(n)}};
}

CoreEvent message_created(const std::string& channel, std::optional<std::string> message) {
  return CoreEvent{CoreEvent::Chat{ffi::ChatEvent{ffi::ChatEvent::MessageCreated{"o1", channel, std::move(message)}}}};
}

json from(const std::string& id, const std::string& channel, const std::string& sender, const std::string& name,
          const std::string& body, int second) {
  return {{"id", id},         {"channelId", channel}, {"senderId", sender},
          {"senderName", name}, {"body", body},        {"creationDate", FakeChat::date(second)}};
}

// A notice that every gate lets through: after it, every notice sent before it has been logged.
Notice sentinel(const std::string& title) {
  return Notice{"sentinel-" + title, title, "", Target{Target::Home{}}, NoticeKind::SignedIn};
}

std::vector<std::string> summaries(const std::vector<test::NotifyWorld::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.summary);
  return out;
}

class ShellEventsTest : public testing::Test {
 protected:
  void SetUp() override {
    world = std::make_unique<test::EventsWorld>();
    QUELT_NEED(world->ready(), "no display or no notification daemon");
    shell = world->shell();
    service = &world->service();
    shell->set_refresh_timer([timer = timer](std::chrono::milliseconds delay, std::function<void()> fire) {
      timer->armed.push_back(delay);
      timer->waiting.push_back(std::move(fire));
    });
  }

  void TearDown() override {
    shell.reset();
    world.reset();
  }

  void sign_in(bool tell_window = true) { ASSERT_TRUE(world->sign_in(tell_window)); }

  // The core keeps the server's conversation, as it does when its stream reports a change.
  void load_conversation() {
    std::optional<ffi::Outcome<void>> done;
    shell->ctx()->core()->assistant_refresh([&](ffi::Outcome<void> outcome) { done = std::move(outcome); });
    ASSERT_TRUE(test::spin_until([&] { return done.has_value(); }));
    ASSERT_TRUE(*done) << done->error().debug();
  }

  // The live stream is open and the notification catch-ups of the start and of the opening are
  // done: from here on only the test's own actions read the feed.
  void settle(FakeNotifications& feed) {
    ASSERT_TRUE(service->wait_for_stream(0, 30s));
    ASSERT_TRUE(test::spin_until([&] { return feed.pages().size() >= 2; }));
    test::spin_frames();
  }

  // Titles of the notices the daemon got, once there are `count`, ending with the sentinel.
  std::vector<std::string> notified_until(const std::string& title, std::size_t count) {
    shell->notify(sentinel(title));
    return summaries(world->notify().wait_for_calls(count));
  }

  GtkWidget* label_in(GtkWidget* root, const std::string& text) { return test::find_label(root, text); }
  std::string visible_page() { return gtk_stack_get_visible_child_name(shell->pages()); }

  std::unique_ptr<test::EventsWorld> world;
  test::FakeService* service = nullptr;
  std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
  std::shared_ptr<Shell> shell;
};

TEST_F(ShellEventsTest, OneRefreshWindowAppliesTheFlagsOfEveryEventFromItsFirst) {
  FakeNotifications feed(*service, "u1");
  feed.set_feed({FakeNotifications::make("n1", FakeNotifications::date_ago(60))});
  FakeAssistant assistant(*service);
  assistant.page(json::array({FakeAssistant::message("q1", "user", "Où en est le devis ?"),
                              FakeAssistant::message("a1", "assistant", "Le devis est prêt.")}));
  sign_in();
  load_conversation();

  // Two events of the same window: one timer, of 200 ms, armed by the first.
  shell->on_core(notification_event(std::nullopt));
  shell->on_core(CoreEvent{CoreEvent::AssistantChanged{}});
  EXPECT_EQ(timer->armed, (std::vector<std::chrono::milliseconds>{200ms}));
  test::spin_frames();
  EXPECT_EQ(label_in(shell->notifications()->widget(), "Titre n1"), nullptr);
  EXPECT_EQ(label_in(shell->assistant()->widget(), "Le devis est prêt."), nullptr);

  // Its end re-reads what both asked for.
  timer->fire();
  EXPECT_TRUE(test::spin_until([&] { return label_in(shell->assistant()->widget(), "Le devis est prêt."); }));
  EXPECT_TRUE(test::spin_until([&] { return label_in(shell->notifications()->widget(), "Titre n1"); }));

  // A later event opens a new window.
  shell->on_core(CoreEvent{CoreEvent::Drive{ffi::drive::DriveEvent{ffi::drive::DriveEvent::Activity{}}}});
  EXPECT_EQ(timer->armed.size(), 2u);
}

TEST_F(ShellEventsTest, ALiveAnswerAndARevokedSessionArmNoWindow) {
  shell->on_core(CoreEvent{CoreEvent::AssistantLiveChanged{}});
  shell->on_core(CoreEvent{CoreEvent::SessionRevoked{}});
  EXPECT_TRUE(timer->armed.empty());
  // The revoked session's notice went through the gate.
  EXPECT_EQ(notified_until("fin", 2), (std::vector<std::string>{"Session Quelt révoquée", "fin"}));
}

TEST_F(ShellEventsTest, FlagsGatheredWhileSignedOutAreDropped) {
  FakeAssistant assistant(*service);
  assistant.page(json::array({FakeAssistant::message("a1", "assistant", "Réponse gardée.")}));
  // The core holds a conversation, but the window has nobody signed in yet.
  sign_in(false);
  load_conversation();
  shell->on_core(CoreEvent{CoreEvent::AssistantChanged{}});
  // Every window opened meanwhile (the core's own report of the change among them) ends signed
  // out: nothing is re-read, and what they gathered is gone.
  while (!timer->waiting.empty()) timer->fire();
  const std::size_t windows = timer->armed.size();
  shell->ctx()->account.set(shell->ctx()->core()->account().value());
  test::spin_frames();
  EXPECT_EQ(label_in(shell->assistant()->widget(), "Réponse gardée."), nullptr);

  // A new event after signing in is applied, in a window of its own.
  shell->on_core(CoreEvent{CoreEvent::AssistantChanged{}});
  ASSERT_GT(timer->armed.size(), windows);
  while (!timer->waiting.empty()) timer->fire();
  EXPECT_TRUE(test::spin_until([&] { return label_in(shell->assistant()->widget(), "Réponse gardée."); }));
}

TEST_F(ShellEventsTest, RecentKeepsTheFiftyNewestAnnouncedOncePerId) {
  for (int i = 0; i <= 50; ++i) shell->on_core(notification_event(notification("n" + std::to_string(i))));
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& n : shell->recent()) out.push_back(n.id);
    return out;
  };
  ASSERT_EQ(shell->recent().size(), 50u);
  EXPECT_EQ(ids().front(), "n1");  // the 51st pushed out the oldest
  EXPECT_EQ(ids().back(), "n50");

  // Announced again: moved to the newest place, not listed twice.
  shell->on_core(notification_event(notification("n10")));
  EXPECT_EQ(shell->recent().size(), 50u);
  const auto moved = ids();
  EXPECT_EQ(moved.back(), "n10");
  EXPECT_EQ(std::count(moved.begin(), moved.end(), "n10"), 1);

  // Read already, or merely a change: no notice, the list stays.
  const auto before = ids();
  shell->on_core(notification_event(notification("n99", true)));
  shell->on_core(notification_event(std::nullopt));
  EXPECT_EQ(ids(), before);
  // Every notice reached the daemon: 51, n10 again, nothing for the read one.
  const auto titles = notified_until("fin", 53);
  ASSERT_EQ(titles.size(), 53u);
  EXPECT_EQ(titles[51], "Avis n10");
  EXPECT_EQ(titles[52], "fin");
}

TEST_F(ShellEventsTest, TheGateFollowsTheSwitches) {
  using model::settings::Settings;
  struct Case {
    const char* name;
    std::function<void(Settings&)> set;
    // Kinds 0 to 5 passing: account, message, assistant, drive, session, signed in.
    std::array<bool, 6> passes;
  };
  const std::vector<Case> cases = {
      {"all on", [](Settings&) {}, {true, true, true, true, true, true}},
      {"notifications off", [](Settings& s) { s.notifications = false; }, {false, false, false, false, false, true}},
      {"messages off", [](Settings& s) { s.notify_messages = false; }, {true, false, true, true, true, true}},
      {"quelt off", [](Settings& s) { s.notify_quelt = false; }, {false, true, true, true, true, true}},
      {"assistant off", [](Settings& s) { s.notify_assistant = false; }, {true, true, false, true, true, true}},
      {"drive off", [](Settings& s) { s.notify_drive = false; }, {true, true, true, false, true, true}},
      {"only the main switch",
       [](Settings& s) { s.notify_quelt = s.notify_messages = s.notify_assistant = s.notify_drive = false; },
       {false, false, false, false, true, true}},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    c.set(settings);
    shell->ctx()->settings.set(settings);
    std::vector<std::string> expected;
    for (int kind = 0; kind < 6; ++kind) {
      const std::string title = std::string(c.name) + " " + std::to_string(kind);
      shell->notify(Notice{title, title, "", Target{Target::Home{}}, NoticeKind(kind)});
      if (c.passes[kind]) expected.push_back(title);
    }
    expected.push_back(std::string("fin ") + c.name);
    total += expected.size();
    auto titles = notified_until(expected.back(), total);
    ASSERT_EQ(titles.size(), total);
    EXPECT_EQ(std::vector<std::string>(titles.end() - static_cast<long>(expected.size()), titles.end()), expected);
  }
}

TEST_F(ShellEventsTest, APauseHoldsEveryNoticeButTheSignedInOne) {
  auto* actions = G_ACTION_GROUP(world->notify().application());
  g_action_group_activate_action(actions, "notifications-pause", g_variant_new_string("hour"));
  ASSERT_TRUE(shell->pause_now().has_value());
  for (int kind = 0; kind < 6; ++kind) {
    const std::string title = "en pause " + std::to_string(kind);
    shell->notify(Notice{title, title, "", Target{Target::Home{}}, NoticeKind(kind)});
  }
  // A new account notification meanwhile is kept for its target, not shown.
  shell->on_core(notification_event(notification("n_held")));
  ASSERT_EQ(shell->recent().size(), 1u);
  EXPECT_EQ(notified_until("fin de pause", 2), (std::vector<std::string>{"en pause 5", "fin de pause"}));

  // Resumed, every kind passes again.
  g_action_group_activate_action(actions, "notifications-resume", nullptr);
  ASSERT_FALSE(shell->pause_now().has_value());
  shell->on_core(notification_event(notification("n_after")));
  const auto titles = notified_until("fin", 4);
  ASSERT_EQ(titles.size(), 4u);
  EXPECT_EQ(titles[2], "Avis n_after");
}

TEST_F(ShellEventsTest, NoMessageNoticeWhileItsDiscussionIsOpenInTheActiveWindow) {
  FakeChat chat(*service, "u1");
  chat.add(from("m1", "c_open", "u9", "Zoé", "Tu as vu le devis ?", 1));
  sign_in();
  gtk_stack_set_visible_child_name(shell->top(), "main");
  shell->present();
  test::spin_frames();
  ASSERT_TRUE(test::set_window_focus(shell->window(), true));
  auto reads = [&] { return service->requests_to("GET", "/v1/chat/channels/c_open/messages").size(); };
  shell->open_target(Target{Target::Channel{"o1", "c_open"}});
  ASSERT_TRUE(test::spin_until([&] { return reads() >= 1; }));
  test::spin_frames();
  ASSERT_TRUE(gtk_window_is_active(shell->window()));
  const std::size_t before = reads();

  // The user reads that very discussion: no task, no notice.
  shell->on_core(message_created("c_open", "m1"));
  EXPECT_EQ(notified_until("fin", 1), (std::vector<std::string>{"fin"}));
  test::spin_frames();
  EXPECT_EQ(reads(), before);

  // Another window has the focus: the same news is announced.
  ASSERT_TRUE(test::set_window_focus(shell->window(), false));
  shell->on_core(message_created("c_open", "m1"));
  const auto calls = world->notify().wait_for_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].summary, "Zoé · Discussion");
  EXPECT_EQ(calls[1].body, "Tu as vu le devis ?");
}

TEST_F(ShellEventsTest, ANewMessageIsAnnouncedFromTheChannelsNewestPage) {
  FakeChat chat(*service, "u1");
  chat.set_channels("o1", json::array({
                              {{"id", "c_quiet"}, {"organisationId", "o1"}, {"name", "calme"},
                               {"memberRole", "MEMBER"}, {"visibility", "PUBLIC"}, {"notificationLevel", "MENTIONS"}},
                          }));
  chat.add(from("m1", "c_new", "u9", "Zoé", "Le devis est prêt", 1));
  chat.add(from("m2", "c_quiet", "u9", "Zoé", "Pas pour tout le monde", 2));
  chat.add(from("m3", "c_new", "u9", "Zoé", "Et la facture aussi", 3));
  sign_in();
  shell->ctx()->organisations.set({ffi::OrganisationInfo{"o1", "Ferme du Pré"}});
  shell->chat()->set_organisations({ffi::OrganisationInfo{"o1", "Ferme du Pré"}});
  shell->chat()->refresh_channels();
  ASSERT_TRUE(test::spin_until([&] { return shell->chat()->channel("c_quiet").has_value(); }));

  auto page_reads = [&](const std::string& channel) {
    return service->requests_to("GET", "/v1/chat/channels/" + channel + "/messages").size();
  };
  // Each case waits for its read of the channel, then a message that is announced shows that the
  // case's task has ended.
  struct Case {
    const char* name;
    CoreEvent event;
    std::string channel;
  };
  const Case quiet[] = {
      {"a channel of mentions only", message_created("c_quiet", "m2"), "c_quiet"},
      {"not on the newest page", message_created("c_new", "m_old"), "c_new"},
  };
  std::size_t calls = 0;
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.name);
    const std::size_t reads = page_reads(c.channel);
    shell->on_core(c.event);
    ASSERT_TRUE(test::spin_until([&] { return page_reads(c.channel) > reads; }));
    shell->on_core(message_created("c_new", "m1"));
    const auto got = world->notify().wait_for_calls(++calls);
    ASSERT_EQ(got.size(), calls);
    // A channel the Discussions page does not know yet is named "Discussion" and notifies all.
    EXPECT_EQ(got.back().summary, "Zoé · Discussion");
    EXPECT_EQ(got.back().body, "Le devis est prêt");
  }

  // Without a message id no task starts; with the switch off neither.
  const std::size_t reads = page_reads("c_new");
  shell->on_core(message_created("c_new", std::nullopt));
  shell->ctx()->settings.update([](model::settings::Settings& s) { s.notify_messages = false; });
  shell->on_core(message_created("c_new", "m3"));
  EXPECT_EQ(notified_until("fin", calls + 1).back(), "fin");
  test::spin_frames();
  EXPECT_EQ(page_reads("c_new"), reads);
}

TEST_F(ShellEventsTest, OnlyANewFinishedAnswerIsAnnounced) {
  FakeAssistant assistant(*service);
  sign_in();
  // The conversation changes; once the page shows `newest`, the task has ended.
  auto change_to = [&](json messages, const std::string& newest) {
    assistant.page(std::move(messages));
    load_conversation();
    shell->on_core(CoreEvent{CoreEvent::AssistantChanged{}});
    timer->fire();
    ASSERT_TRUE(test::spin_until([&] { return label_in(shell->assistant()->widget(), newest); }));
  };
  const json q1 = FakeAssistant::message("q1", "user", "Combien de factures ?");
  const json a1 = FakeAssistant::message("a1", "assistant", "Douze factures.");
  const json q2 = FakeAssistant::message("q2", "user", "Et ce mois-ci ?");
  const json a2 = FakeAssistant::message("a2", "assistant", "Treize, avec celle du jour.");

  change_to(json::array({q1, a1}), "Douze factures.");  // the first change after start: not news
  change_to(json::array({q1, a1, q2}), "Et ce mois-ci ?");  // the newest answer is the same
  change_to(json::array({q1, a1, q2, a2}), "Treize, avec celle du jour.");
  const auto calls = world->notify().wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "QueltAI a répondu");
  EXPECT_EQ(calls[0].body, "Treize, avec celle du jour.");
  EXPECT_EQ(notified_until("fin", 2), (std::vector<std::string>{"QueltAI a répondu", "fin"}));
}

TEST_F(ShellEventsTest, TargetsOpenTheirPage) {
  gtk_stack_set_visible_child_name(shell->top(), "main");
  struct Case {
    Target target;
    const char* top;
    const char* page;
  };
  const Case cases[] = {
      {Target{Target::Assistant{}}, "main", "assistant"},
      {Target{Target::Drive{}}, "main", "drive"},
      {Target{Target::Channel{"o1", "c_general"}}, "main", "chat"},
      {Target{Target::Home{}}, "main", "chat"},
      // Whoever is signed in, the sign-in page comes forward.
      {Target{Target::SignIn{}}, "login", "chat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::notify::target_to_string(c.target));
    shell->open_target(c.target);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell->window())));
    EXPECT_STREQ(gtk_stack_get_visible_child_name(shell->top()), c.top);
    EXPECT_EQ(visible_page(), c.page);
  }
  EXPECT_EQ(shell->chat()->open_id(), std::optional<std::string>("c_general"));
}

TEST_F(ShellEventsTest, OpeningANotificationMarksItViewedAndFindsItWhereItCan) {
  FakeNotifications feed(*service, "u1");
  json on_page = FakeNotifications::make("n_page", "2020-01-01T00:00:00Z", "DRIVE_FOLDER_ACCESS");
  feed.set_feed({on_page});
  test::LaunchRecord opened("events");
  sign_in();
  settle(feed);
  const std::size_t reads = feed.pages().size();

  // Announced in this run: opened from the list without asking the core, marked viewed, and its web
  // page opened since it leads nowhere in the window.
  shell->on_core(notification_event(notification("n_recent")));
  shell->open_target(Target{Target::Notification{"n_recent"}});
  EXPECT_TRUE(test::spin_until([&] { return feed.views() == std::vector<std::string>{"n_recent"}; }));
  EXPECT_TRUE(test::spin_until([&] { return opened.lines().size() == 1; }));
  EXPECT_EQ(opened.lines(), (std::vector<std::string>{"https://app.quelt.test/n?id=n_recent"}));
  EXPECT_EQ(feed.pages().size(), reads);

  // Viewed already: no mark. A discussion target opens its channel.
  auto seen = notification("n_seen", true);
  seen.target = ffi::NotificationTarget{ffi::NotificationTarget::Channel{"o1", "c_general", "m1"}};
  shell->open_notification(seen);
  EXPECT_EQ(visible_page(), "chat");
  EXPECT_EQ(shell->chat()->open_id(), std::optional<std::string>("c_general"));

  // Not announced: looked up on the first page and opened (its target is the Drive).
  shell->open_target(Target{Target::Notification{"n_page"}});
  EXPECT_TRUE(test::spin_until([&] { return visible_page() == "drive"; }));
  EXPECT_EQ(feed.pages().size(), reads + 1);
  EXPECT_TRUE(test::spin_until([&] { return feed.views().size() == 2; }));
  EXPECT_EQ(feed.views(), (std::vector<std::string>{"n_recent", "n_page"}));

  // Nowhere to be found: the notifications page.
  shell->open_target(Target{Target::Notification{"n_gone"}});
  EXPECT_TRUE(test::spin_until([&] { return visible_page() == "notifications"; }));
}

TEST_F(ShellEventsTest, AFailedViewMarkIsLoggedAndTheNotificationStillOpens) {
  test::LaunchRecord opened("events-offline");
  sign_in();
  test::LogCapture log;
  // Offline a mark is kept for later; the mark of a session gone fails at once.
  shell->ctx()->core()->logout([](ffi::Outcome<void>) {});
  ASSERT_TRUE(test::spin_until([&] { return !ffi::signed_in(*shell->ctx()->core()); }));
  shell->open_notification(notification("n1"));
  EXPECT_TRUE(test::spin_until([&] { return opened.lines().size() == 1; }));
  EXPECT_TRUE(test::spin_until([&] { return log.text().find("notification read: NOT_SIGNED_IN") != std::string::npos; }))
      << log.text();
}

TEST_F(ShellEventsTest, ALiveNotificationIsAnnouncedAndItsClickOpensItsDiscussion) {
  FakeNotifications feed(*service, "u1");
  FakeChat chat(*service, "u1");
  chat.add(from("m1", "chan_general", "u9", "Zoé", "@Ana tu peux relire le devis ?", 1));
  sign_in();
  auto stream = service->wait_for_stream(0, 30s);
  ASSERT_TRUE(stream);
  json mention = FakeNotifications::make("n_live", FakeNotifications::date_ago(1), "CHAT_MENTION");
  mention["documentId"] = "chan_general";
  mention["messageId"] = "m1";
  mention["title"] = "Zoé vous a mentionné";
  stream->send_event(json{{"type", "notification-created"}, {"payload", mention}}.dump());

  const auto calls = world->notify().wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Zoé vous a mentionné");
  ASSERT_EQ(shell->recent().size(), 1u);
  EXPECT_EQ(shell->recent()[0].id, "n_live");

  // The daemon numbers its notifications from 1: the user clicks the first.
  world->notify().invoke(1, "default");
  EXPECT_TRUE(
      test::spin_until([&] { return shell->chat()->open_id() == std::optional<std::string>("chan_general"); }));
  EXPECT_EQ(visible_page(), "chat");
  EXPECT_TRUE(test::spin_until([&] { return feed.views() == std::vector<std::string>{"n_live"}; }));
  gtk_stack_set_visible_child_name(shell->top(), "main");
  test::spin_frames();
  EXPECT_TRUE(test::save_screenshot(GTK_WIDGET(shell->window()), test::screenshots_dir() / "events-opened.png"));
}

}  // namespace
}  // namespace quelt::app
