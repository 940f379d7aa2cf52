// test-label: net
#include <gtest/gtest.h>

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

events::UserEvent event(std::string type, json payload) { return events::UserEvent{std::move(type), "o1", std::move(payload)}; }

json message(const std::string& id, const std::string& channel, int second, std::string sender = "u2") {
  return json{{"id", id}, {"channelId", channel}, {"creationDate", FakeChat::date(second)}, {"senderId", sender},
              {"body", "texte"}};
}

// Receives changes until two resyncs and two events came.
asio::awaitable<bool> collect(rt::BroadcastReceiver<ChatChange> rx, std::vector<ChatChange>* out) {
  auto events = [out] { return std::count_if(out->begin(), out->end(), [](const ChatChange& c) { return bool(c.event); }); };
  while (out->size() < 4 || events() < 2) {
    auto got = co_await rx.recv();
    if (got) out->push_back(*got);
  }
  co_return true;
}

class ChatLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_session.emplace(m_world.open(test::tokens_of("a", "r", 1h), {"u1", "Ana", "Lopez", "ana@example.org"}));
    m_queue.emplace(queue::Queue::open(m_world.dir).value());
    m_chat.emplace(Chat::open(*m_session, *m_queue).value());
    m_db.emplace(datadir::open_state(m_world.dir).value());
  }
  Inner& inner() { return *m_chat->inner(); }
  std::int64_t count(const std::string& sql) { return m_db->query_one<std::int64_t>(sql).value(); }
  std::optional<std::string> mark(const std::string& channel) {
    auto conn = inner().conn();
    return synced_until(*conn, channel).value();
  }
  CaughtUp catch_up() { return test::run(*m_world.runtime, Inner::catch_up(m_chat->inner())); }
  std::vector<test::RecordedRequest> message_gets(const std::string& channel) {
    return m_world.service.requests_to("GET", "/v1/chat/channels/" + channel + "/messages");
  }
  // The organisation's channels cached and the channel's newest page stored (its watermark set).
  void seed(const std::string& channel, int messages) {
    m_service.set_channels("o1", json::array({{{"id", channel}}}));
    m_service.add_many(channel, "old", messages, 0);
    ASSERT_TRUE(inner().store_channels("o1", {json{{"id", channel}}}));
    ASSERT_TRUE(inner().store_newest(channel, m_service.history(channel)));
  }

  test::World m_world;
  FakeChat m_service{m_world.service};
  std::optional<session::Session> m_session;
  std::optional<queue::Queue> m_queue;
  std::optional<Chat> m_chat;
  std::optional<sqlite::Connection> m_db;
};

TEST_F(ChatLiveTest, NewMessagesAndUnreadCounts) {
  ASSERT_TRUE(inner().store_channels("o1", {json{{"id", "c1"}, {"unreadCount", 1}, {"unreadMentionCount", 1}}}));
  const CaughtUp none;
  ASSERT_TRUE(inner().apply(event("chat-message-created", message("m1", "c1", 1)), none));
  EXPECT_EQ(count("SELECT unread_count FROM chat_channel"), 2);
  ASSERT_TRUE(inner().apply(event("chat-message-created", message("m1", "c1", 1)), none));  // again
  EXPECT_EQ(count("SELECT unread_count FROM chat_channel"), 2);
  ASSERT_TRUE(inner().apply(event("chat-message-created", message("m2", "c1", 2, "user_U1")), none));
  auto system = message("m3", "c1", 3);
  system["systemEvent"] = "JOINED";
  ASSERT_TRUE(inner().apply(event("chat-message-created", system), none));
  auto null_system = message("m4", "c1", 4);
  null_system["systemEvent"] = nullptr;
  ASSERT_TRUE(inner().apply(event("chat-message-created", null_system), none));
  EXPECT_EQ(count("SELECT unread_count FROM chat_channel"), 3);
  EXPECT_EQ(count("SELECT mention_count FROM chat_channel"), 1);
  ASSERT_TRUE(inner().apply(event("chat-message-created", json{{"channelId", "c1"}}), none));  // no id
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message"), 4);
  ASSERT_TRUE(inner().apply(event("chat-channel-read", json{{"channelId", "c1"}}), none));
  EXPECT_EQ(count("SELECT unread_count + mention_count FROM chat_channel"), 0);
}

TEST_F(ChatLiveTest, WatermarkInAndOutOfTheCaughtUpSet) {
  ASSERT_TRUE(inner().store_channels("o1", {json{{"id", "c1"}}, json{{"id", "c2"}}}));
  ASSERT_TRUE(inner().store_newest("c1", {message("a", "c1", 1)}));
  ASSERT_TRUE(inner().store_newest("c2", {message("b", "c2", 1)}));
  ASSERT_TRUE(inner().apply(event("chat-message-created", message("a2", "c1", 5)), CaughtUp{"c1"}));
  ASSERT_TRUE(inner().apply(event("chat-message-created", message("b2", "c2", 5)), CaughtUp{"c1"}));
  EXPECT_EQ(mark("c1"), FakeChat::date(5));
  EXPECT_EQ(mark("c2"), FakeChat::date(1));
}

TEST_F(ChatLiveTest, UpdatesMergesAndOtherTypes) {
  ASSERT_TRUE(inner().store_channels("o1", {json{{"id", "c1"}, {"unreadCount", 4}}}));
  auto cached = message("m1", "c1", 1);
  cached["journalNote"] = "note";
  cached["documentRefs"] = json::array({{{"entityType", "invoice"}, {"entityId", "i1"}, {"title", "F-1"}},
                                        {{"entityType", "order"}, {"title", "sans id"}}});
  ASSERT_TRUE(inner().store_messages("c1", {cached}));

  auto live = message("m1", "c1", 1);
  live["body"] = "modifié";
  live["journalNote"] = nullptr;
  live["documentRefs"] = json::array({{{"entityType", "invoice"}, {"entityId", "i1"}},
                                      {{"entityType", "order"}},
                                      {{"entityType", "invoice"}, {"entityId", "i2"}}});
  ASSERT_TRUE(inner().apply(event("chat-message-updated", live), {}));
  auto stored = json::parse(m_db->query_one<std::string>("SELECT json FROM chat_message WHERE id = 'm1'").value());
  EXPECT_EQ(stored["body"], "modifié");
  EXPECT_EQ(stored["journalNote"], "note");
  EXPECT_EQ(stored["documentRefs"][0]["title"], "F-1");
  EXPECT_EQ(stored["documentRefs"][1]["title"], "sans id");
  EXPECT_FALSE(stored["documentRefs"][2].contains("title"));

  ASSERT_TRUE(inner().apply(event("chat-message-updated", message("x", "c1", 2)), {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE id = 'x'"), 0);

  ASSERT_TRUE(inner().apply(event("chat-reaction-changed", json{{"messageId", "m1"}, {"reactions", {{"👍", 2}}}}), {}));
  EXPECT_EQ(m_db->query_one<std::string>("SELECT json_extract(json, '$.reactions') FROM chat_message").value(),
            R"({"👍":2})");

  ASSERT_TRUE(inner().apply(event("chat-channel-updated", json{{"id", "c1"}, {"name", "Nouveau"}}), {}));
  ASSERT_TRUE(inner().apply(event("chat-channel-updated", json{{"id", "c9"}, {"name", "Ailleurs"}}), {}));
  EXPECT_EQ(m_db->query_one<std::string>("SELECT json FROM chat_channel").value(), R"({"id":"c1","name":"Nouveau"})");
  EXPECT_EQ(count("SELECT unread_count FROM chat_channel"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_channel"), 1);

  ASSERT_TRUE(inner().apply(event("notification-created", json{{"id", "n1"}}), {}));
  EXPECT_EQ(event_channel(event("chat-channel-updated", json{{"id", "c1"}, {"channelId", "x"}})), "c1");
  EXPECT_EQ(event_channel(event("chat-message-created", json{{"id", "m"}, {"channelId", "c2"}})), "c2");
  EXPECT_EQ(event_channel(event("chat-channel-read", json{{"channelId", 3}})), std::nullopt);
}

TEST_F(ChatLiveTest, CatchUpOfTwoHundredFiftyMessages) {
  seed("c1", 20);
  m_service.set_channels("o1", json::array({{{"id", "c1"}, {"lastMessageDate", FakeChat::date(10'000)}}}));
  m_service.add_many("c1", "new", 250, 5000);
  auto set = catch_up();
  EXPECT_EQ(set, CaughtUp{"c1"});
  auto asked = message_gets("c1");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].query, "limit=100");
  EXPECT_EQ(asked[1].query, "limit=100&before=" + std::string("2099-05-01T01%3A25%3A50.000Z"));
  EXPECT_TRUE(asked[2].query.starts_with("limit=100&before=2099-05-01T01%3A24%3A10"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message"), 270);
  EXPECT_EQ(mark("c1"), FakeChat::date(5249));

  // Nothing new: the last message date at the watermark asks nothing.
  m_service.set_channels("o1", json::array({{{"id", "c1"}, {"lastMessageDate", FakeChat::date(5249)}}}));
  EXPECT_EQ(catch_up(), CaughtUp{"c1"});
  EXPECT_EQ(message_gets("c1").size(), 3u);
}

TEST_F(ChatLiveTest, CatchUpOverAThousand) {
  test::LogCapture logs;
  seed("c1", 20);
  m_service.add_many("c1", "new", 1050, 5000);
  EXPECT_EQ(catch_up(), CaughtUp{"c1"});
  EXPECT_EQ(message_gets("c1").size(), 10u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE id LIKE 'old%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message"), 1000);
  EXPECT_EQ(mark("c1"), FakeChat::date(6049));
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "chat: channel c1: gap too long, older cache dropped"), lines.end());
}

TEST_F(ChatLiveTest, CatchUpOfflineAndRefused) {
  seed("c1", 5);
  m_world.service.enqueue("GET", Match::pattern("/v1/organisations/{org}/chat/channels"), Response::drop());
  EXPECT_TRUE(catch_up().empty());
  EXPECT_EQ(message_gets("c1").size(), 0u);

  m_world.service.enqueue("GET", Match::pattern("/v1/organisations/{org}/chat/channels"), Response::json(403, "{}"));
  EXPECT_TRUE(catch_up().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_channel"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message"), 0);
}

TEST_F(ChatLiveTest, ChangesAreBroadcastByTheFollowTask) {
  seed("c1", 3);
  auto stream = std::make_shared<test::BodyStream>();
  m_world.service.route("GET", "/v1/me/events", Response::event_stream(stream));
  auto rx = m_chat->changes();
  auto events = events::Events::start_with(m_world.runtime->executor(), *m_session, 10ms, 40ms);
  m_chat->follow(m_world.runtime->executor(), events);
  ASSERT_TRUE(stream->wait_until_open(10s));
  stream->send_event(json{{"type", "chat-message-created"}, {"organisationId", "o1"},
                          {"payload", message("live1", "c1", 500)}}.dump());
  stream->send_event(json{{"type", "notification-created"}, {"organisationId", "o1"}, {"payload", {{"id", "n"}}}}.dump());
  std::vector<ChatChange> seen;
  test::run(*m_world.runtime, collect(std::move(rx), &seen));
  std::vector<std::string> types;
  for (const auto& change : seen) types.push_back(change.event ? change.event->type : "resync");
  // A resync after the start's catch-up and after the stream opened, then the two events in order.
  EXPECT_EQ(std::count(types.begin(), types.end(), "resync"), 2);
  auto created = std::find(types.begin(), types.end(), "chat-message-created");
  ASSERT_NE(created, types.end());
  EXPECT_EQ(*std::next(created), "notification-created");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE id = 'live1'"), 1);
}

}  // namespace
}  // namespace quelt::chat
