// test-label: net
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "api.hpp"
#include "chat.hpp"
#include "datadir.hpp"
#include "support/fake_chat.hpp"
#include "support/session_world.hpp"
#include "util/uuid.hpp"

namespace quelt::chat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::FakeChat;
using test::Response;

// Gives an assertion the error's own text to print when a result was expected to succeed.
template <class T>
std::string describe(const Result<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

// Sending only queues actions and stores a local row; nothing reaches the service until a test
// calls replay. Tests can therefore look at the queue and the cache between the two steps.
class ChatSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_session.emplace(m_world.open(test::tokens_of("a", "r", 1h)));
    m_queue.emplace(queue::Queue::open(m_world.dir).value());
    // Keeps the wait between attempts within 10 to 40 ms, so that a retry does not slow the test
    // down.
    m_queue->set_backoff(10ms, 40ms);
    m_chat.emplace(Chat::open(*m_session, *m_queue).value());
    m_db.emplace(datadir::open_state(m_world.dir).value());
  }

  Chat& chat() { return *m_chat; }
  std::int64_t count(const std::string& sql) { return m_db->query_one<std::int64_t>(sql).value(); }
  // The condition is true for every row, so this is the whole queue. Tests pick rows by position
  // and rely on the order in which they were queued.
  std::vector<queue::Row> rows() { return m_queue->rows("1 = 1").value(); }
  Result<void> replay(const std::string& channel) {
    // Runs one channel's lane to its end; "c1" becomes "chat:c1". A refusal by the service is
    // recorded on the action and does not make the replay fail, so tests check the rows as well as
    // this result.
    return test::run(*m_world.runtime, m_queue->replay_lane(api::Api(*m_session), "chat:" + channel));
  }
  // A sent message of the channel, cached as a page would store it.
  void cache_sent(const std::string& channel, const std::string& id, const std::string& date) {
    // Writes to the cache directly, with no request. A failed ASSERT here ends this helper only,
    // and the calling test goes on.
    ASSERT_TRUE(m_chat->inner()->store_messages(
        channel, {json{{"id", id}, {"channelId", channel}, {"creationDate", date}}}));
  }

  test::World m_world;
  FakeChat m_service{m_world.service};
  std::optional<session::Session> m_session;
  std::optional<queue::Queue> m_queue;
  std::optional<Chat> m_chat;
  std::optional<sqlite::Connection> m_db;
};

TEST_F(ChatSendTest, ChannelIds) {
  // An id becomes one segment of a request path, so separators, percent signs and control
  // characters are refused. \xc2\x85 is a control character outside ASCII, and \xff\xfe is not
  // UTF-8 at all.
  for (std::string_view bad : {"", "a/b", "a?b", "a#b", "a%2F", "a\\b", "a\tb", "a\nb", "a\x7f", "a\xc2\x85",
                               "\xff\xfe"}) {
    auto checked = segment(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().display(), "valeur refusée : identifiant invalide");
  }
  // Accents and the no-break space \xc2\xa0 pass. That space shares its first byte with the
  // refused \xc2\x85, so the check has to look at whole characters and not at bytes.
  for (std::string_view good : {"c1", "A-b_9", "canal-été", "a.b", "a\xc2\xa0"}) EXPECT_EQ(segment(good), good);
}

TEST_F(ChatSendTest, RefusalsStoreNothing) {
  struct Case {
    const char* name;
    std::string channel;
    std::string body;
    std::vector<OutgoingAttachment> attachments;
    std::string display;
  };
  // The last case has a valid file before the one with a blank name: a single bad attachment
  // refuses the whole send, and the first file must not stay queued. A quote or a line feed in a
  // type is refused because the type is written into a header.
  const Case cases[] = {
      {"bad channel", "c/1", "x", {}, "valeur refusée : identifiant invalide"},
      {"blank body", "c1", " \n\t ", {}, "valeur refusée : message vide"},
      {"empty body", "c1", "", {}, "valeur refusée : message vide"},
      {"no type", "c1", "x", {{"a.txt", "", "data"}}, "valeur refusée : type de fichier invalide"},
      {"quoted type", "c1", "x", {{"a.txt", "text/plain; charset=\"utf-8\"", "d"}},
       "valeur refusée : type de fichier invalide"},
      {"type with LF", "c1", "x", {{"a.txt", "text/plain\nX: y", "d"}}, "valeur refusée : type de fichier invalide"},
      {"blank name", "c1", "x", {{"a.txt", "text/plain", "d"}, {"  ", "text/plain", "d"}},
       "valeur refusée : fichier sans nom"},
  };
  for (const auto& c : cases) {
    auto sent = chat().send(c.channel, c.body, std::nullopt, c.attachments);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().display(), c.display) << c.name;
  }
  // Text that is not UTF-8 fails with the JSON writer's error and stores nothing.
  auto bad_text = chat().send("c1", "caf\xe9", std::nullopt, {});
  // \xe9 followed by the end of the text is not valid UTF-8. The error is of the JSON kind, unlike
  // the refusals in the table, because it arises when the text is written out.
  ASSERT_FALSE(bad_text);
  EXPECT_TRUE(bad_text.error().is<error::Json>());
  auto bad_name = chat().send("c1", "x", std::nullopt, {{"caf\xe9.txt", "text/plain", "d"}});
  ASSERT_FALSE(bad_name);
  EXPECT_TRUE(bad_name.error().is<error::Json>());
  // Checked once after all the calls, so it covers the table and both bad texts: no action and no
  // local message is left behind by a failed send.
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_action"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message"), 0);
}

TEST_F(ChatSendTest, AMessageWithTwoAttachments) {
  const std::string content(3000, 'z');
  auto sent = chat().send("c1", "  voici  ", "m0",
                          {{"devis \"final\"\r\n.pdf", "application/pdf", content}, {"b.png", "image/png", "png"}});
  ASSERT_TRUE(sent) << describe(sent);
  EXPECT_EQ(sent->state, MessageState::Pending);
  // The body keeps its outer blanks; trimming serves only to decide whether it is empty.
  EXPECT_EQ(sent->body, "  voici  ");
  EXPECT_EQ(sent->reply_to, "m0");
  ASSERT_EQ(sent->attachments.size(), 2u);
  EXPECT_EQ(sent->attachments[0].size, 3000u);

  auto queued = rows();
  // One action per file, then the message. They share the lane of the channel, which is what keeps
  // the message behind the uploads it refers to.
  ASSERT_EQ(queued.size(), 3u);
  for (const auto& row : queued) {
    EXPECT_EQ(row.lane, queue::Lane::chat("c1"));
    EXPECT_EQ(row.action.method, queue::Method::post());
  }
  EXPECT_EQ(queued[0].action.path, "/v1/chat/channels/c1/attachments");
  EXPECT_EQ(queued[1].action.path, "/v1/chat/channels/c1/attachments");
  EXPECT_EQ(queued[2].action.path, "/v1/chat/channels/c1/messages");

  const auto* upload = queued[0].action.body.as_bytes();
  ASSERT_NE(upload, nullptr);
  ASSERT_TRUE(upload->content_type.starts_with("multipart/form-data; boundary=quelt-desktop-"));
  const std::string boundary = upload->content_type.substr(std::string("multipart/form-data; boundary=").size());
  // "quelt-desktop-" is 14 characters, followed by 32 hexadecimal digits.
  ASSERT_EQ(boundary.size(), 14u + 32u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 14), std::string::npos);
  // The name is sent twice. The first part carries it unchanged as content, quotes and line break
  // included. In the header of the file part, quotes become %22 and the line break is removed,
  // since it would otherwise end the header early.
  EXPECT_EQ(upload->bytes, "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\ndevis \"final\"\r\n.pdf\r\n--" +
                               boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"devis %22final%22.pdf\"\r\n"
                               "Content-Type: application/pdf\r\n\r\n" +
                               content + "\r\n--" + boundary + "--\r\n");
  // The content type includes the boundary, so differing types show that each upload has its own.
  EXPECT_NE(queued[1].action.body.as_bytes()->content_type, upload->content_type);

  const auto& key = queued[2].action.key;
  // The attachment ids are not known yet. Each entry refers to the /id member of an upload's
  // answer through that upload's key, and is filled in when the lane is replayed.
  const json expected_body = {
      {"body", "  voici  "},
      {"replyToMessageId", "m0"},
      {"clientKey", key},
      {"attachmentIds", json::array({queue::result_of(queued[0].action.key, "/id"),
                                     queue::result_of(queued[1].action.key, "/id")})}};
  EXPECT_EQ(*queued[2].action.body.as_json(), expected_body);
  // The message action's key doubles as the client key, which links the returned message, the
  // queued body and the local row.
  EXPECT_EQ(sent->client_key, key);

  auto pending = json::parse(m_db->query_one<std::string>("SELECT json FROM chat_message").value());
  // The local row describes the files by name, type and size without their content. It also lists
  // the upload keys, so that a refused upload can be traced back to this message.
  EXPECT_EQ(pending, (json{{"channelId", "c1"},
                           {"body", "  voici  "},
                           {"replyToMessageId", "m0"},
                           {"attachments", json::array({{{"filename", "devis \"final\"\r\n.pdf"},
                                                         {"contentType", "application/pdf"},
                                                         {"size", 3000}},
                                                        {{"filename", "b.png"}, {"contentType", "image/png"}, {"size", 3}}})},
                           {"clientKey", key},
                           {"uploadKeys", json::array({queued[0].action.key, queued[1].action.key})}}));
  // The id stays NULL until the service has answered with one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE state = 'pending' AND id IS NULL AND channel_id = 'c1'"), 1);
}

TEST_F(ChatSendTest, WithoutReplyAndBlankBodyWithAnAttachment) {
  // A blank body is accepted once there is an attachment, even an empty file.
  ASSERT_TRUE(chat().send("c1", "   ", std::nullopt, {{"a.txt", "text/plain", ""}}));
  auto queued = rows();
  ASSERT_EQ(queued.size(), 2u);
  const auto& body = *queued[1].action.body.as_json();
  // The request leaves the reply out altogether, while the local JSON below stores it as null.
  EXPECT_FALSE(body.contains("replyToMessageId"));
  EXPECT_EQ(body["body"], "   ");
  auto pending = json::parse(m_db->query_one<std::string>("SELECT json FROM chat_message").value());
  EXPECT_TRUE(pending["replyToMessageId"].is_null());

  ASSERT_TRUE(chat().send("c1", "seul", std::nullopt, {}));
  queued = rows();
  // The two actions of the first send are still waiting, so the new message is the third row, at
  // index 2.
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_FALSE(queued[2].action.body.as_json()->contains("attachmentIds"));
}

TEST_F(ChatSendTest, TheLaneSendsUploadsThenTheMessage) {
  auto sent = chat().send("c1", "avec pièce", std::nullopt, {{"a.txt", "text/plain", "abc"}});
  ASSERT_TRUE(sent);
  // Remembered before the replay, to show afterwards that the same row was updated and not
  // replaced by a new one.
  const auto local = count("SELECT local_id FROM chat_message");
  ASSERT_TRUE(replay("c1"));
  ASSERT_EQ(m_service.uploads().size(), 1u);
  auto created = m_service.created();
  ASSERT_EQ(created.size(), 1u);
  // The reference to the upload's answer has been replaced by the id the service gave.
  EXPECT_EQ(created[0]["attachmentIds"], json::array({"att-1"}));
  EXPECT_EQ(created[0]["clientKey"], *sent->client_key);
  // The row turned sent under the same local id; the queue is empty.
  EXPECT_EQ(count("SELECT local_id FROM chat_message WHERE state = 'sent' AND id = 'srv-2'"), local);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_action"), 0);
  // Sending after the lane was quicker gives the sent message.
  EXPECT_EQ(m_chat->inner()->pending_messages("c1", {}).value().size(), 0u);
}

TEST_F(ChatSendTest, DiscardOnlyWhatWasRefused) {
  auto sent = chat().send("c1", "refusé", std::nullopt, {{"a.txt", "text/plain", "abc"}});
  ASSERT_TRUE(sent);
  const std::string key = *sent->client_key;
  // Nothing has been refused yet, so the send could still go out, and discarding it is not
  // allowed.
  auto waiting = chat().discard(key);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().display(), "valeur refusée : envoi en cours : seul un envoi à régler peut être supprimé");
  // A well-formed key that matches no message gives a different error from a send that is still
  // waiting.
  auto unknown = chat().discard(util::uuid_v4());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "valeur refusée : aucun envoi en attente de cette clé");

  // The upload is refused: the lane blocks, the message shows blocked.
  m_world.service.enqueue("POST", test::Match::pattern("/v1/chat/channels/{c}/attachments"),
                          Response::json(403, R"({"error":"FORBIDDEN"})"));
  // The replay succeeds as a call even though the upload is refused. One action becomes blocked,
  // and the message stays waiting behind it.
  ASSERT_TRUE(replay("c1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_action WHERE state = 'blocked'"), 1);
  auto blocked = m_chat->inner()->blocked_keys().value();
  // The blocked key is the upload's, not the message's. The message still shows as blocked because
  // its row lists that upload among its keys.
  auto pending = m_chat->inner()->pending_messages("c1", blocked).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].state, MessageState::Blocked);

  // The message's client key is enough to remove the refused upload, the waiting message and the
  // local row together, which leaves the lane free.
  ASSERT_TRUE(chat().discard(key));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_action"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message"), 0);
  EXPECT_TRUE(m_service.created().empty());
}

TEST_F(ChatSendTest, ReadMarkers) {
  // Both counts start above zero on c1 so that a reset is visible, and c2 serves to show that
  // other channels are left alone.
  ASSERT_TRUE(m_chat->inner()->store_channels("o1", {json{{"id", "c1"}, {"unreadCount", 4}, {"unreadMentionCount", 2}},
                                                     json{{"id", "c2"}, {"unreadCount", 1}}}));
  cache_sent("c1", "m1", FakeChat::date(1));
  cache_sent("c1", "m2", FakeChat::date(2));
  cache_sent("c2", "x1", FakeChat::date(1));
  ASSERT_TRUE(chat().send("c1", "en attente", std::nullopt, {}));
  const auto pending_key = rows()[0].action.key;
  // Refused: a pending message, one of another channel, an unknown one, a bad channel.
  const std::pair<std::string, std::string> refused[] = {{"c1", "x1"}, {"c2", "m1"}, {"c1", "nope"}};
  for (const auto& [channel, message] : refused) {
    auto marked = chat().mark_read(channel, message);
    ASSERT_FALSE(marked) << message;
    EXPECT_EQ(marked.error().display(), "valeur refusée : message inconnu : il n'est pas encore envoyé ni lu");
  }
  EXPECT_FALSE(chat().mark_read("c/1", "m1"));
  // The refused markers left the unread count alone.
  EXPECT_EQ(count("SELECT unread_count FROM chat_channel WHERE id = 'c1'"), 4);

  ASSERT_TRUE(chat().mark_read("c1", "m2"));
  // The counts drop to zero as soon as the marker is queued; no replay has taken place yet.
  EXPECT_EQ(count("SELECT unread_count + mention_count FROM chat_channel WHERE id = 'c1'"), 0);
  EXPECT_EQ(count("SELECT unread_count FROM chat_channel WHERE id = 'c2'"), 1);
  // An older marker keeps the later date still waiting, and replaces it.
  ASSERT_TRUE(chat().mark_read("c1", "m1"));
  auto markers = m_queue->rows("path = '/v1/chat/channels/c1/read'").value();
  // The second call replaced the waiting marker instead of adding one. Its date stays that of m2,
  // second 2, although m1 is from second 1, so the read position does not move back.
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(*markers[0].action.body.as_json(), (json{{"upTo", FakeChat::date(2)}}));
  // Replacing the marker leaves the pending message at the front of the queue with the same key.
  EXPECT_EQ(rows()[0].action.key, pending_key);

  // A refused marker goes without blocking; the message behind it is sent.
  m_world.service.enqueue("POST", test::Match::pattern("/v1/chat/channels/{c}/read"), Response::json(404, "{}"));
  ASSERT_TRUE(replay("c1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_action"), 0);
  EXPECT_EQ(m_service.created().size(), 1u);
  // The 404 was the answer to the marker, so the service has none on record, and it is not tried
  // again.
  EXPECT_TRUE(m_service.read_markers().empty());
}

TEST_F(ChatSendTest, ARefusedMessageBlocksTheLane) {
  ASSERT_TRUE(chat().send("c1", "un", std::nullopt, {}));
  ASSERT_TRUE(chat().send("c1", "deux", std::nullopt, {}));
  m_world.service.enqueue("POST", test::Match::pattern("/v1/chat/channels/{c}/messages"), Response::json(403, "{}"));
  ASSERT_TRUE(replay("c1"));
  // The first message is blocked and the second stays queued untouched. Letting it pass would
  // deliver the two out of order.
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_action WHERE state = 'blocked'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_action"), 2);
  EXPECT_TRUE(m_service.created().empty());
}

TEST_F(ChatSendTest, LaneAnswersThatAreNoMessageChangeNothing) {
  // The lane's handler is called directly here, without a queue or a service, so that each answer
  // can be chosen freely.
  ChatLane lane;
  auto action = queue::Action::make(queue::Method::post(), "/v1/chat/channels/c1/read", queue::Payload::json({}));
  const auto lane_key = queue::Lane::chat("c1");
  // None of these is a complete message: text that does not parse, an object with just an id, one
  // without a creation date, and an array. The handler has to report success for all of them, with
  // no value and no stored row.
  for (const char* body : {"not json", R"({"id":"a1"})", R"({"id":"m","channelId":"c1"})", "[]"}) {
    api::ApiResponse response;
    response.status = 200;
    response.body = std::make_shared<const std::string>(body);
    auto done = lane.complete(*m_db, queue::Completion{lane_key, action, response, 1});
    ASSERT_TRUE(done) << body;
    EXPECT_EQ(*done, std::nullopt);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message"), 0);
  struct Case {
    const char* method;
    const char* path;
    std::uint16_t status;
    bool dropped;
  };
  // Only a POST to a path ending in /read is dropped, and only on 403 or 404. Changing one thing
  // at a time (status 400, PUT, the messages path, /reader) keeps the action, so a refused message
  // still blocks its lane and is not lost.
  const Case cases[] = {{"POST", "/v1/chat/channels/c1/read", 403, true},
                        {"POST", "/v1/chat/channels/c1/read", 404, true},
                        {"POST", "/v1/chat/channels/c1/read", 400, false},
                        {"PUT", "/v1/chat/channels/c1/read", 404, false},
                        {"POST", "/v1/chat/channels/c1/messages", 403, false},
                        {"POST", "/v1/chat/channels/c1/reader", 404, false}};
  for (const auto& c : cases) {
    auto a = queue::Action::make(*queue::Method::parse(c.method), c.path, queue::Payload::none());
    EXPECT_EQ(lane.drop_refused(a, c.status), c.dropped) << c.method << " " << c.path << " " << c.status;
  }
}

}  // namespace
}  // namespace quelt::chat
