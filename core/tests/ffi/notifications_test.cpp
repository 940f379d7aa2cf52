// test-label: net
// Account notifications through the facade: the signed-in test world, the fake notifications service,
// the real queue runner and live event stream; the service out of reach for offline.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>

#include "support/facade_world.hpp"
#include "support/fake_notifications.hpp"

namespace quelt::ffi {
namespace {

using namespace std::chrono_literals;
using namespace test_world;
using nlohmann::json;
using quelt::test::FakeNotifications;

// The start of the web addresses expected when no variable overrides it; the fixture clears that
// variable for this reason.
constexpr std::string_view kLocalWeb = "http://localhost:5173";

// A mention names its channel in "documentId" and its message in "messageId". These two fields end
// up in the Channel target and in the link that the first test checks.
json chat_mention(std::string id, std::string date) {
  json n = FakeNotifications::make(std::move(id), std::move(date), "CHAT_MENTION");
  n["documentId"] = "chan_ab";
  n["messageId"] = "m1";
  return n;
}

// Adds "u1", the account the fake feed is made for, to the viewers. Such a notification is still
// reported but doesn't raise the count.
json viewed(json n) {
  n["viewers"] = json::array({{{"userId", "u1"}}});
  return n;
}

// Puts a signed-in world, the fake feed and the event stream together. A test sets up the feed
// first, then calls sign_in, then open_stream, because the first read of the feed may come right
// after the sign-in.
class NotificationFacadeTest : public ::testing::Test {
 protected:
  // The variable is removed so that the environment of the machine running the tests can't change
  // the links. The events route is set here, before any sign-in can ask for it.
  explicit NotificationFacadeTest(bool live = true) : world(live) {
    ::unsetenv("QUELT_DESKTOP_WEB");
    world.service.route("GET", "/v1/me/events", Response::event_stream());
  }

  void sign_in() {
    auto account = world.login();
    ASSERT_TRUE(account) << describe(account);
  }
  // Each call waits for the next connection, not for the latest: the first takes stream 0, and a
  // call after a drop takes stream 1. A test that skipped a call would be handed an older stream.
  void open_stream() {
    stream = world.service.wait_for_stream(streams++, 30s);
    ASSERT_TRUE(stream);
  }
  void push(const json& payload) {
    stream->send_event(json{{"type", "notification-created"}, {"payload", payload}}.dump());
  }

  // Throws on failure because the ASSERT macros only work in functions that return nothing; the
  // throw fails the test all the same.
  NotificationCount count() {
    auto out = world.call<NotificationCount>([&](auto r) { world.facade->notification_count(std::move(r)); });
    if (!out) throw std::runtime_error(describe(out));
    return *out;
  }
  void view(const std::string& id) {
    auto out = world.call<void>([&](auto r) { world.facade->notification_view(id, std::move(r)); });
    ASSERT_TRUE(out) << describe(out);
  }
  // A failed call counts as "not empty", so a caller that polls keeps trying instead of taking an
  // error for a drained queue.
  bool queue_empty() {
    auto pending = world.call<std::vector<PendingAction>>(
        [&](auto r) { world.facade->queue_pending_status(std::move(r)); });
    return pending && pending->empty();
  }
  // The records the listener got, in order; none for a report without one.
  std::vector<std::string> reported() {
    std::vector<std::string> ids;
    // A report without a record becomes "-", which keeps its place in the order visible to the
    // tests.
    for (const auto& info : world.calls->notification_records()) ids.push_back(info ? info->id : "-");
    return ids;
  }
  bool reported_record(const std::string& id) {
    const auto ids = reported();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  // Declared before the feed, which is built on the world's service and so must also be destroyed
  // before it.
  World world;
  FakeNotifications feed{world.service, "u1"};
  std::shared_ptr<quelt::test::BodyStream> stream;
  std::size_t streams = 0;
};

// Runs without live events, so what these tests see comes from their own calls and from the queue,
// not from a stream that reconnects when the service returns.
class OfflineMarksTest : public NotificationFacadeTest {
 protected:
  OfflineMarksTest() : NotificationFacadeTest(false) {}
};

// Three ids are in play: "n1" from the feed, "n2" pushed twice, "n3" pushed as already viewed. One
// report of "n2" is expected, and an offline count of two, since "n3" is stored but not counted.
TEST_F(NotificationFacadeTest, ALiveNotificationIsReportedOnceAndCountedOffline) {
  feed.set_feed({FakeNotifications::make("n1", "2020-01-01T00:00:00Z")});
  sign_in();
  open_stream();
  EXPECT_EQ(count(), (NotificationCount{1, false}));

  push(chat_mention("n2", FakeNotifications::date_ago(1)));
  ASSERT_TRUE(quelt::test::eventually([&] { return reported_record("n2"); }, 30s));
  // The same event again, then a viewed one as a sentinel: every event before it has been handled.
  push(chat_mention("n2", FakeNotifications::date_ago(1)));
  push(viewed(FakeNotifications::make("n3", FakeNotifications::date_ago(1))));
  ASSERT_TRUE(quelt::test::eventually([&] { return reported_record("n3"); }, 30s));
  const auto ids = reported();
  // Meaningful only after the wait for "n3": before that, the second "n2" might simply not have
  // been handled yet.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "n2"), 1);

  const auto records = world.calls->notification_records();
  const auto n2 = std::find_if(records.begin(), records.end(), [](const auto& r) { return r && r->id == "n2"; });
  ASSERT_NE(n2, records.end());
  EXPECT_EQ((*n2)->target, (NotificationTarget{NotificationTarget::Channel{"o1", "chan_ab", "m1"}}));
  // The path inside the link is itself a query value, so its separators are escaped:
  // "chat/chan_ab?message=m1" becomes "chat%2Fchan_ab%3Fmessage%3Dm1".
  EXPECT_EQ((*n2)->url, std::string(kLocalWeb) + "/n?org=o1&to=chat%2Fchan_ab%3Fmessage%3Dm1");
  EXPECT_FALSE((*n2)->viewed);

  // From here on the answers can only come from what was stored, hence the true in the count and
  // in the page's cached flag.
  world.service.set_unreachable(true);
  EXPECT_EQ(count(), (NotificationCount{2, true}));
  auto page = world.call<NotificationPage>([&](auto r) { world.facade->notifications(0, std::move(r)); });
  ASSERT_TRUE(page) << describe(page);
  EXPECT_TRUE(page->cached);
  ASSERT_EQ(page->notifications.size(), 3u);
  // The oldest comes last. Its type is not a mention, and it has no place to open, so its target
  // is the default one.
  EXPECT_EQ(page->notifications.back().id, "n1");
  EXPECT_EQ(page->notifications.back().target, NotificationTarget{});
}

TEST_F(OfflineMarksTest, MarksMadeOfflineGoOnceWhenTheServiceIsBackAndARefusalIsDropped) {
  feed.set_feed({FakeNotifications::make("n3", "2026-01-03T00:00:00Z"),
                 FakeNotifications::make("n2", "2026-01-02T00:00:00Z"),
                 FakeNotifications::make("n1", "2026-01-01T00:00:00Z")});
  // The fake service still notes the request before refusing it, so "n2" appears among the views
  // below although the mark fails.
  feed.refuse_view("n2", 404);
  sign_in();
  // Read while the service answers, so that the three notifications are known before the
  // connection is cut.
  auto page = world.call<NotificationPage>([&](auto r) { world.facade->notifications(0, std::move(r)); });
  ASSERT_TRUE(page) << describe(page);
  EXPECT_FALSE(page->cached);
  EXPECT_EQ(page->notifications.size(), 3u);
  EXPECT_EQ(count(), (NotificationCount{3, false}));

  world.service.set_unreachable(true);
  view("n1");
  view("n1");
  view("n2");
  // Marks count at once, before they are sent: three unviewed, less "n1" and "n2", leave one. The
  // second mark of "n1" changes nothing.
  EXPECT_EQ(count(), (NotificationCount{1, true}));

  world.service.set_unreachable(false);
  world.facade->network_back();
  // Both conditions are needed: a request can have reached the service while its action is still
  // in the queue. The test for "at least 2" lets a surplus request through to the exact comparison
  // below.
  ASSERT_TRUE(quelt::test::eventually([&] { return feed.views().size() >= 2 && queue_empty(); }, 30s));
  EXPECT_EQ(feed.views(), (std::vector<std::string>{"n1", "n2"}));

  // The refused mark was dropped: the lane goes on.
  view("n3");
  ASSERT_TRUE(quelt::test::eventually([&] { return feed.views().size() == 3 && queue_empty(); }, 30s));
  // A refused mark is given up for good. It must not be left among the blocked actions, where it
  // would wait for a decision by the user.
  auto blocked =
      world.call<std::vector<BlockedAction>>([&](auto r) { world.facade->queue_blocked(std::move(r)); });
  ASSERT_TRUE(blocked) << describe(blocked);
  EXPECT_TRUE(blocked->empty());
  // The server refused the mark of n2: its count still holds it.
  EXPECT_EQ(count(), (NotificationCount{1, false}));
}

// Entries that appear while the stream is down must be found by a catch-up when it returns. The
// feed lists them newest first, while the reports must come oldest first.
TEST_F(NotificationFacadeTest, AReconnectionReportsTheChangeThenFreshOnesOldestFirst) {
  // Names the type of the three entries set below, so that the account's preferences cover them.
  feed.set_preferences(FakeNotifications::preferences_for({"CHAT_MENTION"}));
  sign_in();
  open_stream();
  // The first catch-up stored the empty feed and said so.
  ASSERT_TRUE(quelt::test::eventually([&] { return !reported().empty(); }, 30s));

  // Marks where the earlier reports end, so that those of the first catch-up can be cut off before
  // the order is compared.
  const std::size_t before = reported().size();
  feed.set_feed({chat_mention("c", FakeNotifications::date_ago(1)), chat_mention("b", FakeNotifications::date_ago(5)),
                 chat_mention("a", FakeNotifications::date_ago(10))});
  stream->drop();
  open_stream();
  // "c" is the newest and so the last to be reported; once it is there, "a" and "b" should be too.
  ASSERT_TRUE(quelt::test::eventually([&] { return reported_record("c"); }, 30s));
  // Which catch-up finds them first (the first connection's own, or the reconnection's) is the
  // stream's timing: what counts is that the three come once each, oldest first, right after a
  // report without a record.
  auto ids = reported();
  ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(before));
  while (!ids.empty() && ids.back() == "-") ids.pop_back();  // a later catch-up finding nothing new
  // Guards the line below, which steps back four places from the end and would leave the vector if
  // it were shorter.
  ASSERT_GE(ids.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ids.end() - 4, ids.end()), (std::vector<std::string>{"-", "a", "b", "c"}));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "a"), 1);
}

// A read and a write are both tried without any sign-in. Each must answer with an error through
// its callback instead of leaving the caller waiting.
TEST(NotificationFacade, SignedOutCallsAnswerNotSignedIn) {
  World world;
  auto page = world.call<NotificationPage>([&](auto r) { world.facade->notifications(0, std::move(r)); });
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), QueltError::not_signed_in());
  auto viewed = world.call<void>([&](auto r) { world.facade->notification_view_all(std::move(r)); });
  ASSERT_FALSE(viewed);
  EXPECT_EQ(viewed.error(), QueltError::not_signed_in());
}

}  // namespace
}  // namespace quelt::ffi
