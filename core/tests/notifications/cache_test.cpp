// test-label: net
// The local copy, the unread count and the view marks against the fake notifications service, with
// a real state database and queue in a temporary account directory.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>

#include "datadir.hpp"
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

// "2026-01-01T00:00:00Z" plus `minutes`: ids and dates sort alike.
std::string date_at(int minutes) {
  return fmt::format("2026-01-{:02}T{:02}:{:02}:00Z", 1 + minutes / 1440, minutes / 60 % 24, minutes % 60);
}

// n000 … newest first: `count` notifications, the newest numbered count - 1.
std::vector<json> feed_of(int count, int first = 0) {
  std::vector<json> feed;
  for (int i = first + count - 1; i >= first; --i)
    feed.push_back(FakeNotifications::make(fmt::format("n{:03}", i), date_at(i)));
  return feed;
}

std::vector<std::string> ids_of(const std::vector<Notification>& items) {
  std::vector<std::string> ids;
  for (const auto& n : items) ids.push_back(n.id);
  return ids;
}

std::vector<std::string> ids_of(const std::vector<json>& feed) {
  std::vector<std::string> ids;
  for (const auto& n : feed)
    if (n.contains("id") && n["id"].is_string()) ids.push_back(n["id"]);
  return ids;
}

class NotificationCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_session.emplace(w.open(test::tokens_of("a0", "r0", 3600s)));
    m_queue.emplace(queue::Queue::open(w.dir).value());
    m_queue->set_backoff(10ms, 40ms);
    auto opened = Notifications::open(*m_session, *m_queue);
    ASSERT_TRUE(opened) << opened.error().debug();
    m_notes.emplace(std::move(*opened));
    m_db.emplace(datadir::open_state(w.dir).value());
  }

  Notifications& notes() { return *m_notes; }
  Result<Page> list(std::uint64_t offset) { return test::run(*w.runtime, notes().list(offset)); }
  Result<Unread> unread() { return test::run(*w.runtime, notes().unread()); }
  Page listed(std::uint64_t offset) {
    auto page = list(offset);
    if (!page) throw std::runtime_error("list failed: " + page.error().debug());
    return std::move(*page);
  }
  std::vector<std::string> stored_ids() {
    return m_db->query_all<std::string>("SELECT id FROM notification ORDER BY date DESC, id DESC").value();
  }
  std::int64_t count(const std::string& sql) { return m_db->query_one<std::int64_t>(sql).value(); }
  std::vector<std::string> queued_paths() {
    return m_db->query_all<std::string>("SELECT path FROM queue_action WHERE lane = 'notifications' ORDER BY id")
        .value();
  }
  std::string base() const { return "/v1/users/u1/notifications"; }

  test::World w;
  FakeNotifications feed{w.service, "u1"};
  std::optional<session::Session> m_session;
  std::optional<queue::Queue> m_queue;
  std::optional<Notifications> m_notes;
  std::optional<sqlite::Connection> m_db;
};

TEST_F(NotificationCacheTest, AShortFirstPageIsTheWholeFeed) {
  feed.set_feed(feed_of(20));
  auto page = listed(0);
  EXPECT_FALSE(page.cached);
  EXPECT_FALSE(page.more);
  EXPECT_EQ(ids_of(page.items), ids_of(feed_of(20)));
  EXPECT_EQ(feed.pages(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 50}}));

  // 12 values, one of them new: the copy becomes exactly those.
  auto twelve = feed_of(11, 5);
  twelve.insert(twelve.begin(), FakeNotifications::make("n100", date_at(100)));
  feed.set_feed(twelve);
  page = listed(0);
  EXPECT_EQ(page.items.size(), 12u);
  EXPECT_EQ(stored_ids(), ids_of(twelve));
}

TEST_F(NotificationCacheTest, AFullFirstPageRemovesOnlyWhatItsDatesCover) {
  feed.set_feed(feed_of(80));
  EXPECT_TRUE(listed(0).more);
  EXPECT_FALSE(listed(50).more);
  EXPECT_EQ(stored_ids().size(), 80u);

  // n060 went from the first page's range, n010 from an older one.
  auto server = feed_of(80);
  std::erase_if(server, [](const json& n) { return n["id"] == "n060" || n["id"] == "n010"; });
  feed.set_feed(server);
  auto page = listed(0);
  EXPECT_TRUE(page.more);
  EXPECT_EQ(page.items.back().id, "n029");
  auto ids = stored_ids();
  EXPECT_EQ(ids.size(), 79u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "n060"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "n010"), 1);  // for a later page to settle

  // A later page removes nothing.
  feed.set_feed(feed_of(10, 70));
  EXPECT_FALSE(listed(50).more);
  EXPECT_EQ(stored_ids().size(), 79u);
}

TEST_F(NotificationCacheTest, ValuesWithoutIdCountButAreNeitherStoredNorListed) {
  // Three rows newer than the next page and one older.
  auto before = feed_of(3, 200);
  before.push_back(FakeNotifications::make("n010", date_at(10)));
  feed.set_feed(before);
  listed(0);
  // 48 notifications, a value with a numeric id and one without id: 50 values, so `more` and the
  // rule of a full page, which keeps the older row.
  auto server = feed_of(48, 100);
  server.insert(server.begin() + 10, json{{"id", 5}, {"title", "numeric"}, {"date", date_at(140)}});
  server.insert(server.begin() + 20, json{{"title", "sans id"}, {"date", date_at(130)}});
  feed.set_feed(server);
  auto page = listed(0);
  EXPECT_TRUE(page.more);
  EXPECT_EQ(ids_of(page.items), ids_of(server));
  auto want = ids_of(server);
  want.push_back("n010");
  EXPECT_EQ(stored_ids(), want);
}

TEST_F(NotificationCacheTest, TheCopyKeepsTheNewest200) {
  feed.set_feed(feed_of(260));
  for (std::uint64_t offset = 0; offset < 260; offset += 50) listed(offset);
  auto ids = stored_ids();
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "n259");
  EXPECT_EQ(ids.back(), "n060");
}

TEST_F(NotificationCacheTest, ALocalMarkSurvivesAPage) {
  feed.set_feed(feed_of(3));
  EXPECT_FALSE(listed(0).items[1].viewed);
  ASSERT_TRUE(notes().mark_viewed("n001"));
  auto page = listed(0);  // the server does not list the user yet
  EXPECT_TRUE(page.items[1].viewed);
  EXPECT_FALSE(page.items[0].viewed);
  EXPECT_EQ(count("SELECT viewed FROM notification WHERE id = 'n001'"), 1);
  EXPECT_TRUE(notes().cached(0).value().items[1].viewed);
}

TEST_F(NotificationCacheTest, OfflinePagesComeFromTheCopy) {
  feed.set_feed(feed_of(60));
  listed(0);
  listed(50);
  w.service.stop();
  struct Case {
    std::uint64_t offset;
    std::size_t items;
    bool more;
    const char* first;
  };
  for (const Case& c : {Case{0, 50, true, "n059"}, Case{50, 10, false, "n009"}, Case{100, 0, false, ""}}) {
    auto page = listed(c.offset);
    EXPECT_TRUE(page.cached) << c.offset;
    EXPECT_EQ(page.items.size(), c.items) << c.offset;
    EXPECT_EQ(page.more, c.more) << c.offset;
    if (!page.items.empty()) {
      EXPECT_EQ(page.items.front().id, c.first);
    }
  }
}

TEST_F(NotificationCacheTest, UnusableAnswers) {
  feed.set_feed(feed_of(2));
  listed(0);
  test::LogCapture logs;
  spdlog::default_logger()->set_level(spdlog::level::debug);
  const std::string path = base();

  // A status that is neither 2xx nor 4xx: the copy serves, and the debug line says so.
  w.service.enqueue("GET", path, Response::json(503, "{}"));
  auto page = listed(0);
  EXPECT_TRUE(page.cached);
  EXPECT_EQ(page.items.size(), 2u);
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "notifications: list answered 503, serving the cache"),
            lines.end());

  // A 4xx is an error, and the copy is not used.
  w.service.enqueue("GET", path, Response::json(403, "{}"));
  auto refused = list(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::describe(refused.error()), "InvalidResponse:notifications inaccessibles (HTTP 403)");

  // A 2xx of the wrong shape: Json, and nothing stored.
  for (const char* body : {R"({"items":[]})", "[{", "null"}) {
    w.service.enqueue("GET", path, Response::json(200, body));
    auto wrong = list(0);
    ASSERT_FALSE(wrong) << body;
    EXPECT_TRUE(wrong.error().is<error::Json>()) << body;
  }
  EXPECT_EQ(stored_ids().size(), 2u);
}

TEST_F(NotificationCacheTest, ARefusedUserIdSendsNothing) {
  auto session = w.open(test::tokens_of("a0", "r0", 3600s), {"u/1", "Ana", "Lopez", "ana@example.org"});
  auto odd = Notifications::open(session, *m_queue).value();
  const auto before = w.service.request_count();
  auto page = test::run(*w.runtime, odd.list(0));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().display(), "valeur refusée : identifiant invalide");
  EXPECT_FALSE(test::run(*w.runtime, odd.unread()));
  EXPECT_FALSE(odd.mark_viewed("n1"));
  EXPECT_FALSE(odd.mark_all_viewed());
  EXPECT_EQ(w.service.request_count(), before);
  EXPECT_TRUE(queued_paths().empty());
  // A refused notification id, likewise.
  EXPECT_FALSE(notes().mark_viewed("../viewAll"));
  EXPECT_FALSE(notes().mark_viewed(".."));
  EXPECT_TRUE(queued_paths().empty());
}

TEST_F(NotificationCacheTest, MarksAreLocalAtOnceAndQueuedOnce) {
  feed.set_feed(feed_of(3));
  listed(0);
  w.service.stop();
  auto rx = notes().changes();
  auto changes = [&rx] {
    int n = 0;
    while (auto got = rx.try_recv()) {
      EXPECT_TRUE(*got && !(*got)->notification);
      ++n;
    }
    return n;
  };

  ASSERT_TRUE(notes().mark_viewed("n001"));
  ASSERT_TRUE(notes().mark_viewed("n001"));  // already viewed: nothing
  EXPECT_EQ(changes(), 1);
  EXPECT_EQ(queued_paths(), std::vector<std::string>{base() + "/n001/view"});

  // Marked twice while unviewed (the row went and came back): one action.
  ASSERT_TRUE(m_db->execute("UPDATE notification SET viewed = 0 WHERE id = 'n001'"));
  ASSERT_TRUE(notes().mark_viewed("n001"));
  EXPECT_EQ(queued_paths(), std::vector<std::string>{base() + "/n001/view"});

  // An id the copy does not hold is still queued.
  ASSERT_TRUE(notes().mark_viewed("ghost"));
  EXPECT_EQ(queued_paths(), (std::vector<std::string>{base() + "/n001/view", base() + "/ghost/view"}));
  EXPECT_EQ(count("SELECT count(*) FROM notification WHERE id = 'ghost'"), 0);

  ASSERT_TRUE(notes().mark_all_viewed());
  ASSERT_TRUE(notes().mark_all_viewed());
  EXPECT_EQ(count("SELECT count(*) FROM notification WHERE viewed = 0"), 0);
  EXPECT_EQ(queued_paths().back(), base() + "/viewAll");
  EXPECT_EQ(queued_paths().size(), 3u);
  EXPECT_EQ(changes(), 4);
  auto method = m_db->query_all<std::string>("SELECT DISTINCT method FROM queue_action").value();
  EXPECT_EQ(method, std::vector<std::string>{"PATCH"});
  EXPECT_EQ(count("SELECT count(*) FROM queue_action WHERE body IS NOT NULL"), 0);
}

TEST_F(NotificationCacheTest, OfflineWithoutAStoredCountTheUnviewedRowsCount) {
  feed.set_feed(feed_of(9));
  listed(0);
  ASSERT_TRUE(m_db->execute("UPDATE notification SET viewed = 1 WHERE id = 'n008'"));
  w.service.stop();
  auto offline = unread().value();
  EXPECT_TRUE(offline.cached);
  EXPECT_EQ(offline.count, 8);
  ASSERT_TRUE(notes().mark_viewed("n001"));
  EXPECT_EQ(unread().value().count, 6);  // counted without it, and its queued mark subtracted too
}

TEST_F(NotificationCacheTest, TheCountLessTheQueuedMarks) {
  feed.set_feed(feed_of(9));
  listed(0);
  feed.set_unread(7);
  auto online = unread().value();
  EXPECT_FALSE(online.cached);
  EXPECT_EQ(online.count, 7);
  EXPECT_EQ(count("SELECT unread FROM notification_meta WHERE id = 1"), 7);

  w.service.stop();
  ASSERT_TRUE(notes().mark_viewed("n001"));
  ASSERT_TRUE(notes().mark_viewed("n002"));
  EXPECT_EQ(unread().value().count, 5);  // 7 - 2, from the stored count
  EXPECT_TRUE(unread().value().cached);
  ASSERT_TRUE(notes().mark_all_viewed());
  EXPECT_EQ(unread().value().count, 0);
}

TEST_F(NotificationCacheTest, CountAnswers) {
  feed.set_feed(feed_of(4));
  listed(0);
  const std::string path = base() + "/unreadCount";
  struct Case {
    Response answer;
    std::string want;  // "count:N", "cached:N" or an error
  };
  const Case cases[] = {
      {Response::json(200, "12"), "count:12"},
      {Response::json(500, "{}"), "cached:12"},
      {Response::json(404, "{}"), "cached:12"},
      {Response::json(401, "{}"), "InvalidResponse:notifications inaccessibles (HTTP 401)"},
      {Response::json(403, "{}"), "InvalidResponse:notifications inaccessibles (HTTP 403)"},
      {Response::json(200, "\"12\""), "Json"},
      {Response::json(200, "1.5"), "Json"},
      {Response::json(200, "9223372036854775808"), "Json"},
      {Response::json(200, "-3"), "count:0"},  // never below 0 once the queue is subtracted
  };
  for (const auto& c : cases) {
    w.service.enqueue("GET", path, c.answer);
    if (c.answer.status == 401) {
      // The client refreshes once and asks again.
      w.issue_tokens();
      w.service.enqueue("GET", path, c.answer);
    }
    auto got = unread();
    const std::string seen = !got                ? test::describe(got.error())
                             : got->cached ? "cached:" + std::to_string(got->count)
                                           : "count:" + std::to_string(got->count);
    EXPECT_EQ(seen, c.want) << c.answer.body;
  }
}

TEST_F(NotificationCacheTest, TheRunnerSendsMarksAndDropsTheMoot) {
  feed.set_feed(feed_of(4));
  listed(0);
  auto events = m_queue->subscribe();
  auto runner = rt::spawn(w.runtime->executor(), queue::run_runner(*m_queue, *m_session, [] {}));
  auto next_event = [&]() -> std::string {
    auto got = test::run(*w.runtime, rt::timeout(20s, events.recv()));
    if (!got) return "timeout";
    if (!*got) return "lagged";
    const auto& e = **got;
    if (e.get<queue::Event::Done>()) return "done";
    if (e.get<queue::Event::Blocked>()) return "blocked";
    return "other";
  };

  // 404 (an id the server does not know) and 403 are dropped and the lane goes on; 400 blocks it.
  feed.refuse_view("n002", 403);
  feed.refuse_view("n000", 400);
  ASSERT_TRUE(notes().mark_viewed("ghost"));
  ASSERT_TRUE(notes().mark_viewed("n001"));
  EXPECT_EQ(next_event(), "done");
  ASSERT_TRUE(notes().mark_viewed("n002"));
  ASSERT_TRUE(notes().mark_viewed("n003"));
  EXPECT_EQ(next_event(), "done");
  EXPECT_EQ(feed.views(), (std::vector<std::string>{"ghost", "n001", "n002", "n003"}));
  EXPECT_TRUE(queued_paths().empty());
  EXPECT_EQ(w.service.requests_to("PATCH", base() + "/n001/view").front().body, "");

  ASSERT_TRUE(notes().mark_viewed("n000"));
  EXPECT_EQ(next_event(), "blocked");
  EXPECT_EQ(feed.views().back(), "n000");
  EXPECT_EQ(count("SELECT count(*) FROM queue_action WHERE state = 'blocked'"), 1);
  EXPECT_EQ(queued_paths(), std::vector<std::string>{base() + "/n000/view"});
  // A blocked mark is not counted as waiting.
  EXPECT_EQ(queued_reads(*m_db).value().singles, 0);
}

TEST_F(NotificationCacheTest, AnUnreadableDateIsKeptWithoutADate) {
  auto server = feed_of(2);
  server.push_back(FakeNotifications::make("odd", "hier"));
  feed.set_feed(server);
  auto page = listed(0);
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_EQ(page.items[2].date, "hier");
  EXPECT_FALSE(date_of(page.items[2]));
  EXPECT_EQ(date_of(page.items[0]), parse_date(date_at(1)));
  auto cached = notes().cached(0).value();
  EXPECT_EQ(cached.items.size(), 3u);
}

TEST_F(NotificationCacheTest, AStoredRowThatIsNotJsonFailsTheCachedRead) {
  feed.set_feed(feed_of(2));
  listed(0);
  ASSERT_TRUE(m_db->execute("UPDATE notification SET json = '{' WHERE id = 'n000'"));
  auto page = notes().cached(0);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().is<error::Json>());
}

}  // namespace
}  // namespace quelt::notifications
