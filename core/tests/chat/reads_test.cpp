// test-label: net
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fmt/format.h>

#include "chat.hpp"
#include "datadir.hpp"
#include "support/fake_chat.hpp"
#include "support/log_capture.hpp"
#include "support/session_world.hpp"

namespace quelt::chat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::FakeChat;
using test::Match;
using test::Response;

// Folds a result into one string, "ok" or the error's own text, so a single EXPECT_EQ checks both
// that a call failed and what it says.
template <class T>
std::string describe(const Result<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

// Chat, queue and a separate state connection are all opened on one data directory. Tests drive
// Chat, then look at the stored rows through m_db in plain SQL, so a wrong cache write shows even
// when the returned value is right.
class ChatReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session and the queue come first because Chat::open is given both.
    m_session.emplace(m_world.open(test::tokens_of("a", "r", 1h)));
    m_queue.emplace(queue::Queue::open(m_world.dir).value());
    m_chat.emplace(Chat::open(*m_session, *m_queue).value());
    m_db.emplace(datadir::open_state(m_world.dir).value());
  }

  // Drives the coroutine on the world's runtime and hands back its result, so a test reads as a
  // plain sequence of steps.
  template <class T>
  T run(asio::awaitable<T> op) {
    return test::run(*m_world.runtime, std::move(op));
  }
  Chat& chat() { return *m_chat; }
  std::int64_t count(const std::string& sql) { return m_db->query_one<std::int64_t>(sql).value(); }
  std::vector<test::RecordedRequest> gets(std::string_view path) {
    return m_world.service.requests_to("GET", path);
  }

  // Members are destroyed in reverse order, so the chat goes before the queue and session it was
  // opened on, and the world goes last. m_service is built from m_world.service and has to stay
  // below it.
  test::World m_world;
  FakeChat m_service{m_world.service};
  std::optional<session::Session> m_session;
  std::optional<queue::Queue> m_queue;
  std::optional<Chat> m_chat;
  std::optional<sqlite::Connection> m_db;
};

TEST_F(ChatReadsTest, SearchAsksOnlyFromThreeCharacters) {
  // The second hit has a number as its id and is left out of the answer, which is why two of the
  // three come back.
  m_service.set_search(json::array({{{"id", "m1"}, {"organisationId", "o1"}, {"channelId", "c1"}},
                                    {{"id", 4}}, {{"id", "m2"}}}));
  // The length is taken without the outer blanks: "  ab  " is six characters but counts as two, so
  // the answer is empty and no request leaves.
  auto none = run(chat().search("  ab  "));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(m_world.service.request_count(), 0u);
  auto found = run(chat().search(" a b&c "));
  ASSERT_TRUE(found) << describe(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].organisation_id, "o1");
  auto asked = gets("/v1/me/chat/messages/search");
  ASSERT_EQ(asked.size(), 1u);
  // The same trimming applies to what is sent: " a b&c " becomes "a b&c", then the inner blank is
  // written as + and the ampersand as %26 so that it does not start a new parameter.
  EXPECT_EQ(asked[0].query, "q=a+b%26c&limit=20");
  // Search hits are returned without being cached; storing them would leave isolated messages in
  // channels whose pages were not read.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message"), 0);
}

TEST_F(ChatReadsTest, MessagePagesAndTheirCursor) {
  // 49 is one short of the page limit of 50, so the page is known to be the last and carries no
  // cursor.
  m_service.add_many("c1", "m", 49, 0);
  auto page = run(chat().messages("c1", std::nullopt));
  ASSERT_TRUE(page) << describe(page);
  EXPECT_EQ(page->messages.size(), 49u);
  EXPECT_EQ(page->older, std::nullopt);
  EXPECT_FALSE(page->offline);
  EXPECT_EQ(page->messages.front().id, "m0");  // oldest first

  // Adds n0 to n50, dated from second 1000 to 1050. The newest 50 are n1 to n50, so the cursor is
  // the date of n1, second 1001, and n0 is left for the next page.
  m_service.add_many("c1", "n", 51, 1000);
  // A pending message is added behind the page and does not use up one of its 50 places.
  ASSERT_TRUE(chat().send("c1", "en attente", std::nullopt, {}));
  page = run(chat().messages("c1", std::nullopt));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->messages.size(), 51u);  // 50 sent, then the pending one
  EXPECT_EQ(page->messages.back().state, MessageState::Pending);
  EXPECT_EQ(page->older, FakeChat::date(1001));
  // Before second 1001 the service holds n0 and the 49 m messages, exactly 50, with n0 the newest
  // and therefore last.
  auto older = run(chat().messages("c1", page->older));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->messages.size(), 50u);
  EXPECT_EQ(older->messages.back().id, "n0");
  auto asked = gets("/v1/chat/channels/c1/messages");
  ASSERT_EQ(asked.size(), 3u);
  // Second 1001 is 16 minutes and 41 seconds past midnight. The colons of the date are
  // percent-encoded in the query.
  EXPECT_EQ(asked[2].query, "limit=50&before=2099-05-01T00%3A16%3A41.000Z");
  // 49 m and 51 n messages make 100. The m messages were read twice, on the first and the third
  // page, and still have one row each.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE state = 'sent'"), 100);

  // An invalid id asks nothing.
  auto bad = run(chat().messages("c/1", std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "valeur refusée : identifiant invalide");
  EXPECT_EQ(gets("/v1/chat/channels/c1/messages").size(), 3u);
}

TEST_F(ChatReadsTest, UnusableStatusesServeTheCache) {
  test::LogCapture logs;
  // Lets debug lines reach the capture too. The level belongs to the process-wide default logger,
  // so it is put back further down.
  spdlog::default_logger()->set_level(spdlog::level::debug);
  m_service.set_channels("o1", json::array({{{"id", "c1"}, {"unreadCount", 2}}, {{"id", "c2"}}}));
  m_service.add_many("c1", "m", 3, 0);
  ASSERT_TRUE(run(chat().channels("o1")));
  ASSERT_TRUE(run(chat().messages("c1", std::nullopt)));

  // A 502 says nothing about the user's rights, so the list is answered from the rows stored by
  // the first read, unread count included.
  m_world.service.enqueue("GET", Match::pattern("/v1/organisations/{org}/chat/channels"), Response::json(502, "{}"));
  auto channels = run(chat().channels("o1"));
  ASSERT_TRUE(channels) << describe(channels);
  ASSERT_EQ(channels->size(), 2u);
  EXPECT_EQ((*channels)[0].unread_count, 2);
  m_world.service.enqueue("GET", Match::pattern("/v1/chat/channels/{c}/messages"), Response::json(502, "{}"));
  auto page = run(chat().messages("c1", std::nullopt));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->offline);
  EXPECT_EQ(page->messages.size(), 3u);
  // The channel had a page read before the failure, so its cached messages count as a full stretch
  // although they are served offline.
  EXPECT_FALSE(page->incomplete);
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "chat: GET /v1/chat/channels/c1/messages answered 502, serving the cache"),
            lines.end());
  // Log lines name the route without its query. For a search, the query would hold the text the
  // user typed.
  for (const auto& line : lines) EXPECT_EQ(line.find("limit="), std::string::npos) << line;
  spdlog::default_logger()->set_level(spdlog::level::info);

  // A wrong shape stores nothing.
  m_world.service.enqueue("GET", Match::pattern("/v1/organisations/{org}/chat/channels"), Response::json(200, "{}"));
  // A 200 with an object where a list is expected is an error and does not fall back to the cache.
  // The two rows from the earlier read stay as they were.
  auto wrong = run(chat().channels("o1"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is<error::Json>());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_channel"), 2);
}

TEST_F(ChatReadsTest, RefusalsForgetAndSay) {
  m_service.set_channels("o1", json::array({{{"id", "c1"}}}));
  m_service.add_many("c1", "m", 3, 0);
  ASSERT_TRUE(run(chat().channels("o1")));
  ASSERT_TRUE(run(chat().messages("c1", std::nullopt)));
  ASSERT_TRUE(chat().send("c1", "reste", std::nullopt, {}));
  // Unlike a 502, a 404 is taken as an answer about access: the cached channel and its sent
  // messages are removed, and the caller gets an error instead of old content.
  m_world.service.enqueue("GET", Match::pattern("/v1/chat/channels/{c}/messages"), Response::json(404, "{}"));
  auto page = run(chat().messages("c1", std::nullopt));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().display(), "réponse inattendue de l'API : discussion inaccessible (HTTP 404)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_channel"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE state = 'sent'"), 0);
  // The pending row is kept, since it holds text the user wrote and the service has not received.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE state = 'pending'"), 1);

  m_world.service.enqueue("GET", Match::pattern("/v1/organisations/{org}/chat/archivedChannels"), Response::json(403, "{}"));
  auto archived = run(chat().archived_channels("o1"));
  // The error names what was asked for (organisation, discussions, recherche) together with the
  // status, so each route below has its own text.
  EXPECT_EQ(describe(archived), "réponse inattendue de l'API : organisation inaccessible (HTTP 403)");
  m_world.service.enqueue("GET", "/v1/me/chat/unreadSummary", Response::json(404, "{}"));
  EXPECT_EQ(describe(run(chat().unread())), "réponse inattendue de l'API : discussions inaccessible (HTTP 404)");
  m_world.service.enqueue("GET", "/v1/me/chat/messages/search", Response::json(403, "{}"));
  EXPECT_EQ(describe(run(chat().search("abc"))), "réponse inattendue de l'API : recherche inaccessible (HTTP 403)");
  m_world.service.enqueue("GET", Match::pattern("/v1/organisations/{org}/chat/channels"), Response::json(403, "{}"));
  EXPECT_EQ(describe(run(chat().channels("o1"))), "réponse inattendue de l'API : organisation inaccessible (HTTP 403)");
}

TEST_F(ChatReadsTest, Offline) {
  m_service.set_channels("o1", json::array({{{"id", "c1"}, {"unreadCount", 2}, {"unreadMentionCount", 1}},
                                            {{"id", "c2"}, {"unreadCount", 3}},
                                            {{"id", "c3"}}}));
  m_service.set_channels("o2", json::array({{{"id", "d1"}, {"unreadCount", 5}}}));
  // The service holds 60 messages but the one page read below caches the newest 50. That is why
  // the offline page has 50 messages and no cursor.
  m_service.add_many("c1", "m", 60, 0);
  ASSERT_TRUE(run(chat().channels("o1")));
  ASSERT_TRUE(run(chat().channels("o2")));
  ASSERT_TRUE(run(chat().messages("c1", std::nullopt)));
  {
    // Live messages of a channel never caught up.
    auto conn = chat().inner()->conn();
    // Stores a message directly, with no page read for c2. The cache then has rows but cannot tell
    // what lies before them, so c2 is reported incomplete; c3, with no rows at all, is not.
    ASSERT_TRUE(upsert(*conn, json{{"id", "l1"}, {"channelId", "c2"}, {"creationDate", FakeChat::date(5)}}));
  }
  // From here on requests get no answer, and what succeeds below comes from the cache.
  m_world.service.stop();

  auto page = run(chat().messages("c1", std::nullopt));
  ASSERT_TRUE(page) << describe(page);
  EXPECT_TRUE(page->offline);
  EXPECT_EQ(page->messages.size(), 50u);
  EXPECT_EQ(page->older, std::nullopt);  // nothing older is cached
  EXPECT_EQ(page->synced_until, std::nullopt);
  EXPECT_FALSE(page->incomplete);
  auto live = run(chat().messages("c2", std::nullopt));
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->incomplete);
  auto empty = run(chat().messages("c3", std::nullopt));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->incomplete);

  auto unread = run(chat().unread());
  ASSERT_TRUE(unread);
  EXPECT_TRUE(unread->from_cache);
  // Summed from the cached channels: o1 has 2 + 3, with nothing from c3, which gave no count, and
  // o2 has 5. That makes the total of 10.
  EXPECT_EQ(unread->by_organisation, (std::map<std::string, std::int64_t>{{"o1", 5}, {"o2", 5}}));
  EXPECT_EQ(unread->total, 10);
  EXPECT_EQ(unread->mentions, 1);

  // These three reads have no cached form to fall back on, so they fail with a message instead of
  // giving an empty answer that would look real.
  for (auto result : {describe(run(chat().archived_channels("o1"))), describe(run(chat().search("abc"))),
                      describe(run(chat().presence("o1")))}) {
    EXPECT_EQ(result, "Hors ligne : disponible au retour du réseau.");
  }
  auto level = run(chat().set_notification_level("c1", NotificationLevel::Muted));
  EXPECT_EQ(describe(level), "Hors ligne : réessayez au retour du réseau.");
  // The failed change left no level in the cached JSON, so the cache does not claim a setting the
  // service never took.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_channel WHERE json_extract(json, '$.notificationLevel') IS NOT NULL"), 0);
}

TEST_F(ChatReadsTest, NotificationLevel) {
  m_service.set_channels("o1", json::array({{{"id", "c1"}, {"name", "Général"}, {"unreadCount", 2}}}));
  ASSERT_TRUE(run(chat().channels("o1")));
  ASSERT_TRUE(run(chat().set_notification_level("c1", NotificationLevel::Mentions)));
  EXPECT_EQ(m_service.levels(), (std::vector<json>{json{{"level", "MENTIONS"}}}));
  // The accepted level is merged into the cached JSON; the name and the count stored by the list
  // read stay in place.
  EXPECT_EQ(json::parse(m_db->query_one<std::string>("SELECT json FROM chat_channel").value()),
            (json{{"id", "c1"}, {"name", "Général"}, {"unreadCount", 2}, {"notificationLevel", "MENTIONS"}}));
  struct Case {
    int status;
    std::string display;
  };
  // A 503 reads as being offline and asks for a retry, while 404 and 409 are definite refusals
  // that show their status.
  const Case cases[] = {{404, "réponse inattendue de l'API : discussion inaccessible (HTTP 404)"},
                        {503, "Hors ligne : réessayez au retour du réseau."},
                        {409, "réponse inattendue de l'API : niveau de notification refusé (HTTP 409)"}};
  for (const auto& c : cases) {
    m_world.service.enqueue("POST", Match::pattern("/v1/chat/channels/{c}/notificationLevel"),
                            Response::json(c.status, "{}"));
    EXPECT_EQ(describe(run(chat().set_notification_level("c1", NotificationLevel::All))), c.display);
  }
  // All three failed attempts asked for All, yet the last accepted level stands. The 404 does not
  // remove the channel here, as it does when messages are read.
  EXPECT_EQ(m_db->query_one<std::string>("SELECT json_extract(json, '$.notificationLevel') FROM chat_channel").value(),
            "MENTIONS");
}

TEST_F(ChatReadsTest, PresenceAndUnreadOnline) {
  const json entries = json::array({
      {{"userId", "u1"}, {"state", "ACTIVE"}, {"lastSeenAt", "2024-05-01T10:00:00Z"}},         // self
      {{"userId", "a"}, {"state", "ACTIVE"}, {"lastSeenAt", "2024-05-01T09:58:30Z"}},          // 90 s
      {{"userId", "b"}, {"state", "IDLE"}, {"lastSeenAt", "2024-05-01T09:58:29.9Z"}},          // 91 s
      {{"userId", "c"}, {"state", "IDLE"}, {"visible", false}},                                // invisible
      {{"userId", "d"}, {"state", "OFFLINE"}},                                                  // other state
      {{"userId", "e"}, {"state", "IDLE"}, {"visible", true}, {"lastSeenAt", "hier"}},          // unreadable
  });
  m_service.set_presence("o1", json{{"serverTime", "2024-05-01T10:00:00Z"}, {"entries", entries}});
  auto present = run(chat().presence("o1"));
  ASSERT_TRUE(present) << describe(present);
  // The two are a and e. At 10:00:00, a was seen 90 s ago, still inside the limit; b's fraction is
  // cut, making it 91 s and stale. An unreadable date, as for e, does not rule a user out.
  EXPECT_EQ(*present, 2u);
  // With the answer's own limit of 100 seconds, b at 91 s counts again, giving a, b and e.
  EXPECT_EQ(presence_of(json{{"staleAfterSeconds", 100}, {"serverTime", "2024-05-01T10:00:00Z"}, {"entries", entries}},
                        "u1"),
            3u);
  // Without a server time no age can be worked out, so b counts here as well.
  EXPECT_EQ(presence_of(json{{"entries", entries}}, "u1"), 3u);

  m_service.set_unread(json{{"byOrganisation", {{"o2", 4}, {"o1", 1.5}}}, {"total", 4}, {"mentionTotal", "2"}});
  auto unread = run(chat().unread());
  ASSERT_TRUE(unread);
  EXPECT_FALSE(unread->from_cache);
  // An organisation whose count is not an integer keeps its entry with 0, so 1.5 is not rounded.
  // The text "2" for the mentions gives 0 in the same way.
  EXPECT_EQ(unread->by_organisation, (std::map<std::string, std::int64_t>{{"o1", 0}, {"o2", 4}}));
  EXPECT_EQ(unread->total, 4);
  EXPECT_EQ(unread->mentions, 0);
}

TEST(ChatSecondsTest, SecondsOf) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Fractions are cut, not rounded, and seconds may be left out. A text without a zone is read as
  // UTC, but an offset such as +02:00 gives no value rather than a time two hours off. An
  // oversized year gives none instead of overflowing.
  const Case cases[] = {
      {"2024-05-01T10:00:30Z", 1714557630},      {"2024-05-01T10:00:30.999Z", 1714557630},
      {"2024-05-01T10:00Z", 1714557600},         {"2024-05-01T10:00:30ZZZ", 1714557630},
      {"2024-05-01T10:00:30+02:00", std::nullopt}, {"2024-05-01", std::nullopt},
      {"1970-01-01T00:00:00", 0},                {"9999999999999999-01-01T00:00:00Z", std::nullopt},
      {"2024-05-01T:00:30Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(seconds_of(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace quelt::chat
