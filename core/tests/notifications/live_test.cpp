// test-label: net
// Live notifications and catch-up announcements: the fake notifications service, live events through
// a real event stream on its "/v1/me/events", the pause in the real network settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "datadir.hpp"
#include "events.hpp"
#include "net/network.hpp"
#include "notifications.hpp"
#include "queue.hpp"
#include "rt/time.hpp"
#include "support/fake_notifications.hpp"
#include "support/log_capture.hpp"
#include "support/session_world.hpp"

namespace quelt::notifications {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeNotifications;
using test::Response;

std::vector<std::string> ids_of(const std::vector<Notification>& items) {
  std::vector<std::string> ids;
  for (const auto& n : items) ids.push_back(n.id);
  return ids;
}

json viewed_by_user(json n) {
  n["viewers"] = json::array({{{"userId", "u1"}}});
  return n;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

asio::awaitable<bool> caught_up(std::shared_ptr<const Inner> inner) {
  auto run = Inner::catch_up(std::move(inner));
  co_await std::move(run);
  co_return true;
}

class NotificationLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_session.emplace(w.open(test::tokens_of("a0", "r0", 3600s)));
    m_queue.emplace(queue::Queue::open(w.dir).value());
    auto opened = Notifications::open(*m_session, *m_queue);
    ASSERT_TRUE(opened) << opened.error().debug();
    m_notes.emplace(std::move(*opened));
    m_rx.emplace(m_notes->changes());
    m_db.emplace(datadir::open_state(w.dir).value());
  }

  Notifications& notes() { return *m_notes; }

  // Starts the live stream and the follow task; the stream's first connection is then open.
  void follow() {
    w.service.route("GET", "/v1/me/events", Response::event_stream());
    m_events.emplace(events::Events::start_with(w.runtime->executor(), *m_session, 10ms, 50ms));
    notes().follow(w.runtime->executor(), *m_events);
    m_stream = w.service.wait_for_stream(m_streams++, 20s);
    ASSERT_TRUE(m_stream);
  }
  // Ends the stream: it opens again, and the follow task catches up.
  void reconnect() {
    m_stream->drop();
    m_stream = w.service.wait_for_stream(m_streams++, 20s);
    ASSERT_TRUE(m_stream);
  }
  void push(const json& payload, std::string organisation_id = {}) {
    json event = {{"type", "notification-created"}, {"payload", payload}};
    if (!organisation_id.empty()) event["organisationId"] = organisation_id;
    m_stream->send_event(event.dump());
  }

  struct Seen {
    std::vector<Notification> said;  // announcements, in order
    int changed = 0;                 // changes without a notification
  };
  // What the changes carried up to a live notification pushed now (viewed, so it raises no count):
  // every signal before it has been handled, catch-ups included.
  Seen until_sentinel() {
    const std::string id = "zz-sentinel-" + std::to_string(++m_sentinels);
    push(viewed_by_user(FakeNotifications::make(id, "2000-01-01T00:00:00Z")));
    Seen seen;
    for (;;) {
      auto got = test::run(*w.runtime, rt::timeout(20s, m_rx->recv()));
      if (!got) throw std::runtime_error("the sentinel did not come");
      if (!*got || !(*got)->notification) {
        ++seen.changed;
        continue;
      }
      if ((*got)->notification->id == id) return seen;
      seen.said.push_back(*(*got)->notification);
    }
  }
  // The changes already sent, without waiting.
  Seen drained() {
    Seen seen;
    while (auto got = m_rx->try_recv()) {
      if (!*got || !(*got)->notification)
        ++seen.changed;
      else
        seen.said.push_back(*(*got)->notification);
    }
    return seen;
  }
  void catch_up() { test::run(*w.runtime, caught_up(notes().inner())); }
  void store_first_page() { ASSERT_TRUE(test::run(*w.runtime, notes().list(0))); }
  std::int64_t count(const std::string& sql) { return m_db->query_one<std::int64_t>(sql).value(); }
  std::optional<std::int64_t> stored_unread() {
    return m_db->query_optional<std::int64_t>("SELECT unread FROM notification_meta WHERE id = 1").value();
  }

  test::World w;
  FakeNotifications feed{w.service, "u1"};
  std::optional<session::Session> m_session;
  std::optional<queue::Queue> m_queue;
  std::optional<Notifications> m_notes;
  std::optional<rt::BroadcastReceiver<NotificationChange>> m_rx;
  std::optional<sqlite::Connection> m_db;
  std::optional<events::Events> m_events;
  std::shared_ptr<test::BodyStream> m_stream;
  std::size_t m_streams = 0;
  int m_sentinels = 0;
};

TEST_F(NotificationLiveTest, ALiveNotificationIsStoredAndAnnouncedOnce) {
  feed.set_unread(4);
  ASSERT_EQ(test::run(*w.runtime, notes().unread()).value().count, 4);
  follow();
  const auto live = FakeNotifications::make("n1", "2001-01-01T00:00:00Z", "ANY");  // any date, any kind
  push(live);
  push(live);
  push(viewed_by_user(FakeNotifications::make("n2", "2001-01-02T00:00:00Z")));
  push(json{{"title", "sans id"}});
  auto seen = until_sentinel();
  EXPECT_EQ(ids_of(seen.said), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(seen.said[0].title, "Titre n1");
  EXPECT_TRUE(seen.said[1].viewed);
  EXPECT_EQ(count("SELECT count(*) FROM notification WHERE id = 'n1'"), 1);
  EXPECT_EQ(stored_unread(), 5);  // n1 only: n2 is viewed
  EXPECT_EQ(count("SELECT viewed FROM notification WHERE id = 'n2'"), 1);
}

TEST_F(NotificationLiveTest, ARowStoredByAPageIsAnnouncedOnceFromWhatIsStored) {
  feed.set_feed({FakeNotifications::make("n1", FakeNotifications::date_ago(5), "CHAT_MENTION")});
  feed.set_preferences(FakeNotifications::preferences_for({"CHAT_MENTION"}));
  store_first_page();
  follow();
  auto event = FakeNotifications::make("n1", FakeNotifications::date_ago(5), "CHAT_MENTION");
  event["title"] = "autre titre";
  push(event);
  auto seen = until_sentinel();
  ASSERT_EQ(ids_of(seen.said), std::vector<std::string>{"n1"});
  EXPECT_EQ(seen.said[0].title, "Titre n1");
  EXPECT_GE(seen.changed, 2);  // one per catch-up: at start and when the stream opened

  // Neither the next catch-up nor the same event again says it twice.
  reconnect();
  push(event);
  seen = until_sentinel();
  EXPECT_TRUE(seen.said.empty());
  EXPECT_EQ(feed.preference_requests(), 0);
  EXPECT_EQ(stored_unread(), std::nullopt);  // never counted, never raised
}

TEST_F(NotificationLiveTest, ALiveRowBorrowsTheLabelOfItsOrganisation) {
  auto labelled = FakeNotifications::make("n0", "2001-01-01T00:00:00Z", {}, "o1");
  labelled["organisationLabel"] = "Ferme du Pré";
  feed.set_feed({labelled});
  store_first_page();
  follow();
  push(FakeNotifications::make("n1", "2001-01-02T00:00:00Z", {}, "o1"));
  push(FakeNotifications::make("n2", "2001-01-03T00:00:00Z", {}, "o2"));
  auto anonymous = FakeNotifications::make("n3", "2001-01-04T00:00:00Z");
  anonymous.erase("organisationId");
  push(anonymous, "o1");  // the event's organisation fills it in
  auto own = FakeNotifications::make("n4", "2001-01-05T00:00:00Z", {}, "o1");
  own["organisationLabel"] = "Autre";
  push(own);
  auto seen = until_sentinel();
  ASSERT_EQ(ids_of(seen.said), (std::vector<std::string>{"n1", "n2", "n3", "n4"}));
  EXPECT_EQ(seen.said[0].organisation_label, "Ferme du Pré");
  EXPECT_EQ(seen.said[1].organisation_label, std::nullopt);
  EXPECT_EQ(seen.said[2].organisation_id, "o1");
  EXPECT_EQ(seen.said[2].organisation_label, "Ferme du Pré");
  EXPECT_EQ(seen.said[3].organisation_label, "Autre");
  auto stored = m_db->query_one<std::string>("SELECT json FROM notification WHERE id = 'n3'").value();
  EXPECT_EQ(json::parse(stored)["organisationLabel"], "Ferme du Pré");
  EXPECT_EQ(json::parse(stored)["organisationId"], "o1");
}

TEST_F(NotificationLiveTest, FirstSignInAnnouncesAtMostThreeRecentWantedOnesOldestFirst) {
  feed.set_preferences(R"({"preferences":[
      {"kind":"CHAT_MENTION","realtime":{"enabled":true,"locked":false}},
      {"kind":"DRIVE_FOLDER_ACCESS","realtime":{"enabled":false,"locked":true}},
      {"kind":"INVOICE_PAID","realtime":{"enabled":false,"locked":false},"email":{"enabled":true}}]})");
  std::vector<json> server = {
      viewed_by_user(FakeNotifications::make("f0", FakeNotifications::date_ago(10), "CHAT_MENTION")),
      FakeNotifications::make("f1", FakeNotifications::date_ago(20), "INVOICE_PAID"),
      FakeNotifications::make("f2", FakeNotifications::date_ago(30)),
      FakeNotifications::make("f3", FakeNotifications::date_ago(40), "CHAT_MENTION"),
      FakeNotifications::make("f4", FakeNotifications::date_ago(50), "DRIVE_FOLDER_ACCESS"),
      FakeNotifications::make("f5", FakeNotifications::date_ago(60), "CHAT_MENTION"),
      FakeNotifications::make("f6", FakeNotifications::date_ago(70), "CHAT_MENTION"),
  };
  for (int i = 7; i < 50; ++i)
    server.push_back(FakeNotifications::make("f" + std::to_string(i), FakeNotifications::date_ago(600 + 10 * i),
                                             "CHAT_MENTION"));
  feed.set_feed(server);
  test::LogCapture logs;
  follow();
  auto seen = until_sentinel();
  EXPECT_EQ(ids_of(seen.said), (std::vector<std::string>{"f5", "f4", "f3"}));
  EXPECT_EQ(feed.preference_requests(), 1);  // the second catch-up found nothing new
  EXPECT_EQ(count("SELECT count(*) FROM notification WHERE id LIKE 'f%'"), 50);
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "notifications: catch-up says 3 row(s)"), 1);
}

TEST_F(NotificationLiveTest, APauseSaysNothingAndItsEndBoundsTheDates) {
  feed.set_preferences(FakeNotifications::preferences_for({"CHAT_MENTION"}));
  feed.set_feed({FakeNotifications::make("p1", FakeNotifications::date_ago(30), "CHAT_MENTION")});
  auto network = m_session->network();
  ASSERT_TRUE(network->set_notifications_pause(pause::Pause{now() - 60, std::nullopt}));
  catch_up();
  auto seen = drained();
  EXPECT_TRUE(seen.said.empty());
  EXPECT_EQ(seen.changed, 1);
  EXPECT_EQ(count("SELECT count(*) FROM notification WHERE id = 'p1'"), 1);

  // The pause ended 100 s ago: only what is dated since then.
  ASSERT_TRUE(network->set_notifications_pause(pause::Pause{now() - 1000, now() - 100}));
  feed.add(FakeNotifications::make("p2", FakeNotifications::date_ago(200), "CHAT_MENTION"));
  feed.add(FakeNotifications::make("p3", FakeNotifications::date_ago(50), "CHAT_MENTION"));
  catch_up();
  seen = drained();
  EXPECT_EQ(ids_of(seen.said), std::vector<std::string>{"p3"});

  // A pause beginning within 300 s already holds announcements back.
  ASSERT_TRUE(network->set_notifications_pause(pause::Pause{now() + 200, std::nullopt}));
  feed.add(FakeNotifications::make("p4", FakeNotifications::date_ago(5), "CHAT_MENTION"));
  catch_up();
  EXPECT_TRUE(drained().said.empty());
}

TEST_F(NotificationLiveTest, UnusablePreferencesAnnounceNothing) {
  struct Case {
    const char* body;
    int status;
  };
  const Case cases[] = {
      {R"({"preferences":[{"kind":"CHAT_MENTION","realtime":{"enabled":true,"locked":false}},
                          {"kind":"OTHER","realtime":{"enabled":true}}]})",
       200},
      {R"({"preferences":[{"kind":"CHAT_MENTION","realtime":{"enabled":true,"locked":false}},
                          {"kind":7,"realtime":{"enabled":true,"locked":false}}]})",
       200},
      {R"({"preferences":[{"kind":"CHAT_MENTION","realtime":{"enabled":true,"locked":false}},
                          {"kind":"OTHER"}]})",
       200},
      {R"({"preferences":[]})", 200},
      {R"({"preferences":{}})", 200},
      {R"({})", 200},
      {R"([])", 200},
      {"pas du json", 200},
      {R"({"preferences":[{"kind":"CHAT_MENTION","realtime":{"enabled":true,"locked":false}}]})", 500},
  };
  int n = 0;
  for (const auto& c : cases) {
    feed.set_preferences(c.body, c.status);
    const std::string id = "c" + std::to_string(++n);
    feed.add(FakeNotifications::make(id, FakeNotifications::date_ago(5), "CHAT_MENTION"));
    catch_up();
    auto seen = drained();
    EXPECT_TRUE(seen.said.empty()) << c.body;
    EXPECT_EQ(seen.changed, 1) << c.body;
    EXPECT_EQ(count("SELECT count(*) FROM notification WHERE id = '" + id + "'"), 1) << c.body;
  }
  EXPECT_EQ(feed.preference_requests(), n);

  // The same answer with only sound elements announces.
  feed.set_preferences(R"({"preferences":[{"kind":"CHAT_MENTION","realtime":{"enabled":true,"locked":false}}]})");
  feed.add(FakeNotifications::make("ok", FakeNotifications::date_ago(5), "CHAT_MENTION"));
  catch_up();
  EXPECT_EQ(ids_of(drained().said), std::vector<std::string>{"ok"});
}

TEST_F(NotificationLiveTest, ACatchUpWithoutNewIdsOnlySaysTheCopyChanged) {
  feed.set_preferences(FakeNotifications::preferences_for({"CHAT_MENTION"}));
  feed.set_feed({FakeNotifications::make("n1", FakeNotifications::date_ago(5), "CHAT_MENTION")});
  store_first_page();
  EXPECT_EQ(drained().changed, 0);  // a page read says nothing
  catch_up();
  auto seen = drained();
  EXPECT_TRUE(seen.said.empty());
  EXPECT_EQ(seen.changed, 1);
  EXPECT_EQ(feed.preference_requests(), 0);

  // Offline: nothing at all.
  w.service.stop();
  catch_up();
  seen = drained();
  EXPECT_TRUE(seen.said.empty());
  EXPECT_EQ(seen.changed, 0);
}

TEST_F(NotificationLiveTest, AnOldIdIsAnnouncedAgainAfter512Newer) {
  feed.set_feed({FakeNotifications::make("old", "2001-01-01T00:00:00Z")});
  store_first_page();
  follow();
  push(FakeNotifications::make("old", "2001-01-01T00:00:00Z"));
  EXPECT_EQ(ids_of(until_sentinel().said), std::vector<std::string>{"old"});
  push(FakeNotifications::make("old", "2001-01-01T00:00:00Z"));
  EXPECT_TRUE(until_sentinel().said.empty());

  // Remembered: "old" and two sentinels, then 509 more make 512, "old" the oldest of them.
  for (int i = 0; i < 509; ++i) EXPECT_TRUE(notes().inner()->first_said("x" + std::to_string(i)));
  push(FakeNotifications::make("old", "2001-01-01T00:00:00Z"));
  EXPECT_TRUE(until_sentinel().said.empty());  // that sentinel is the 512th newer one
  push(FakeNotifications::make("old", "2001-01-01T00:00:00Z"));
  EXPECT_EQ(ids_of(until_sentinel().said), std::vector<std::string>{"old"});
}

TEST_F(NotificationLiveTest, DroppingTheComponentEndsItsTask) {
  follow();
  push(FakeNotifications::make("n1", "2001-01-01T00:00:00Z"));
  ASSERT_EQ(ids_of(until_sentinel().said), std::vector<std::string>{"n1"});
  auto inner = std::weak_ptr<const Inner>(notes().inner());
  m_notes.reset();
  // The task let its share go: only the receiver's channel may still be held.
  for (int i = 0; i < 200 && !inner.expired(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(inner.expired());
}

}  // namespace
}  // namespace quelt::notifications
