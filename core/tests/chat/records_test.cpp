/*
 * Checks the functions that turn chat JSON into channels, messages, search hits and unread counts,
 * without a server or a database. Parsed JSON or cached text goes in, and members of the wrong
 * type come out as absent or as a default instead of failing the whole record. A channel without a
 * text id and cached text that does not parse are errors, and in a list one of them fails the
 * whole list. The remaining tests cover the keys that tie a pending message to its queued actions,
 * the path used for logging, and dates as milliseconds. The tests share no state and can run in
 * any order.
 */
#include "chat/records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quelt::chat {
namespace {

using nlohmann::json;

TEST(ChatRecordsTest, ChannelMembershipSecrecyAndLevel) {
  struct Case {
    const char* name;
    json object;
    bool member;
    bool secret;
    // Expected to be All whenever the text is not an exact match: "muted" in lower case and null
    // both give All.
    NotificationLevel level;
  };
  // A role makes the user a member of a public channel. Without a role, it matters whether
  // visibility is there at all: {"id":"c"} counts as a member, while the same object with a null
  // visibility does not.
  const Case cases[] = {
      {"secret without role", {{"id", "c"}, {"visibility", "SECRET"}}, false, true, NotificationLevel::All},
      {"no visibility no role", {{"id", "c"}}, true, false, NotificationLevel::All},
      {"public with role", {{"id", "c"}, {"visibility", "PUBLIC"}, {"memberRole", "MEMBER"}}, true, false,
       NotificationLevel::All},
      {"public without role", {{"id", "c"}, {"visibility", "PUBLIC"}}, false, false, NotificationLevel::All},
      {"null visibility", {{"id", "c"}, {"visibility", nullptr}}, false, false, NotificationLevel::All},
      {"mentions", {{"id", "c"}, {"notificationLevel", "MENTIONS"}}, true, false, NotificationLevel::Mentions},
      {"muted", {{"id", "c"}, {"notificationLevel", "MUTED"}}, true, false, NotificationLevel::Muted},
      {"all", {{"id", "c"}, {"notificationLevel", "ALL"}}, true, false, NotificationLevel::All},
      {"other text", {{"id", "c"}, {"notificationLevel", "muted"}}, true, false, NotificationLevel::All},
      {"null level", {{"id", "c"}, {"notificationLevel", nullptr}}, true, false, NotificationLevel::All},
  };
  for (const auto& c : cases) {
    // The zeros are the unread and mention counts, which have no effect on membership, secrecy or
    // level.
    auto channel = channel_of(c.object, 0, 0);
    ASSERT_TRUE(channel) << c.name;
    EXPECT_EQ(channel->member, c.member) << c.name;
    EXPECT_EQ(channel->secret, c.secret) << c.name;
    EXPECT_EQ(channel->notification_level, c.level) << c.name;
  }
}

TEST(ChatRecordsTest, ChannelMembersOfOtherTypesAreAbsent) {
  // A numeric id is treated like a missing one and is not converted to "12". The id is the one
  // member a channel cannot do without.
  auto refused = channel_of(json{{"id", 12}, {"name", "x"}}, 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "réponse inattendue de l'API : canal sans id");
  EXPECT_FALSE(channel_of(json{{"name", "x"}}, 0, 0));

  // Near misses are not converted: 1 is not true for isArchived, "true" is not true for
  // allowExternal, and a name of 5 becomes empty.
  json object = {{"id", "c1"},          {"name", 5},        {"organisationId", "o1"}, {"organisationLabel", 3},
                 {"topic", "Sujet"},     {"isArchived", 1},  {"isDefault", true},      {"allowExternal", "true"},
                 {"lastMessageDate", "2024-01-01T00:00:00Z"}, {"firstUnreadMentionId", nullptr}};
  auto channel = channel_of(object, 4, 2);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->name, "");
  EXPECT_EQ(channel->organisation_id, "o1");
  EXPECT_EQ(channel->organisation_label, std::nullopt);
  EXPECT_EQ(channel->topic, "Sujet");
  EXPECT_FALSE(channel->archived);
  EXPECT_TRUE(channel->is_default);
  EXPECT_FALSE(channel->allow_external);
  EXPECT_EQ(channel->first_unread_mention_id, std::nullopt);
  EXPECT_EQ(channel->last_message_date, "2024-01-01T00:00:00Z");
  // The object has no counts, so these are the 4 and 2 passed as arguments.
  EXPECT_EQ(channel->unread_count, 4);
  EXPECT_EQ(channel->mention_count, 2);
  // The source object is kept whole, wrongly typed members included: it still has the name 5
  // although the name field is empty.
  EXPECT_EQ(channel->json, object);
}

TEST(ChatRecordsTest, CountsFromTheListOrFromTheColumns) {
  // A count has to be an integer that fits 64 signed bits. 3.5 and "7" give 0, as does
  // 18446744073709551615, the largest unsigned value; a negative count such as -2 passes through
  // unchanged.
  json list = json::array({
      {{"id", "a"}, {"unreadCount", 3.5}, {"unreadMentionCount", "7"}},
      {{"id", "b"}, {"unreadCount", 9}, {"unreadMentionCount", -2}},
      {{"id", "c"}, {"unreadCount", 18446744073709551615ULL}},
  });
  auto channels = channels_of(list);
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->size(), 3u);
  EXPECT_EQ((*channels)[0].unread_count, 0);
  EXPECT_EQ((*channels)[0].mention_count, 0);
  EXPECT_EQ((*channels)[1].unread_count, 9);
  EXPECT_EQ((*channels)[1].mention_count, -2);
  EXPECT_EQ((*channels)[2].unread_count, 0);

  // A cached row's counts are the columns', whatever its JSON says.
  auto cached = cached_channel(R"({"id":"a","unreadCount":12,"unreadMentionCount":5})", 1, 0);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->unread_count, 1);
  EXPECT_EQ(cached->mention_count, 0);
  // Cached text that does not parse comes back as an error result, so a damaged row does not throw
  // through the caller.
  auto unreadable = cached_channel("{not json", 1, 0);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is<error::Json>());

  // The first refused channel ends the list.
  EXPECT_FALSE(channels_of(json::array({{{"id", "a"}}, {{"id", 1}}})));
}

TEST(ChatRecordsTest, MessagesSentAndPending) {
  // Both reply forms are present on purpose. A sent message takes its reply from replyTo.id and
  // ignores replyToMessageId, so "zz" must not show up.
  json sent = {{"id", "m2"},
               {"channelId", "c1"},
               {"senderId", "u1"},
               {"body", "Bonjour"},
               {"creationDate", "2024-05-01T10:00:00Z"},
               {"deleted", true},
               {"replyTo", {{"id", "m1"}}},
               {"replyToMessageId", "zz"},
               {"attachments", json::array({{{"id", "f1"}, {"filename", "a.pdf"}, {"size", -1}},
                                            {{"filename", 3}, {"size", 2.5}, {"url", "https://x/f"}},
                                            {{"size", 42}, {"contentType", "image/png"}}})}};
  auto m = sent_message(sent);
  EXPECT_EQ(m.state, MessageState::Sent);
  EXPECT_EQ(m.id, "m2");
  EXPECT_EQ(m.reply_to, "m1");
  EXPECT_EQ(m.creation_date, "2024-05-01T10:00:00Z");
  EXPECT_TRUE(m.deleted);
  // No attachment is dropped for a bad member. Sizes of -1 and 2.5 become 0, and a numeric
  // filename becomes empty.
  ASSERT_EQ(m.attachments.size(), 3u);
  EXPECT_EQ(m.attachments[0], (Attachment{"f1", "a.pdf", "", 0, std::nullopt}));
  EXPECT_EQ(m.attachments[1], (Attachment{std::nullopt, "", "", 0, "https://x/f"}));
  EXPECT_EQ(m.attachments[2], (Attachment{std::nullopt, "", "image/png", 42, std::nullopt}));
  EXPECT_EQ(m.json, sent);

  // replyTo has to be an object with an id; a bare text gives no reply. A message that is not even
  // an object still yields a record with empty fields.
  EXPECT_EQ(sent_message(json{{"replyTo", "m1"}}).reply_to, std::nullopt);
  EXPECT_EQ(sent_message(json{{"attachments", json::object()}}).attachments.size(), 0u);
  EXPECT_EQ(sent_message(json::array()).channel_id, "");

  // The reverse of the sent case: the reply comes from replyToMessageId and replyTo is ignored.
  // The id and the date are left out even though the object has them, because a pending message
  // gets both from the service.
  auto p = pending_message(json{{"id", "m9"},
                                {"creationDate", "2024-05-01T10:00:00Z"},
                                {"clientKey", "k"},
                                {"replyToMessageId", "m1"},
                                {"replyTo", {{"id", "zz"}}}},
                           false);
  EXPECT_EQ(p.state, MessageState::Pending);
  EXPECT_EQ(p.id, std::nullopt);
  EXPECT_EQ(p.creation_date, std::nullopt);
  EXPECT_EQ(p.reply_to, "m1");
  EXPECT_EQ(p.client_key, "k");
  // The second argument alone decides between Pending and Blocked; the JSON holds no such state.
  EXPECT_EQ(pending_message(json::object(), true).state, MessageState::Blocked);
}

TEST(ChatRecordsTest, PendingKeysAndStatus) {
  json pending = {{"clientKey", "k-msg"}, {"uploadKeys", json::array({"k-up1", 7, "k-up2"})}};
  // Upload keys come first and the message's own key last, the same order in which a send queues
  // its actions. The 7 is skipped because it is not text.
  EXPECT_EQ(message_keys(pending), (std::vector<std::string>{"k-up1", "k-up2", "k-msg"}));
  EXPECT_EQ(message_keys(json{{"uploadKeys", "k"}, {"clientKey", 1}}), std::vector<std::string>{});
  // One blocked key is enough, whether it belongs to an upload or to the message. Keys of other
  // sends, such as "other", have no effect.
  EXPECT_EQ(pending_status(pending, {"other", "k-up2"}), MessageState::Blocked);
  EXPECT_EQ(pending_status(pending, {"k-msg"}), MessageState::Blocked);
  EXPECT_EQ(pending_status(pending, {}), MessageState::Pending);
  EXPECT_EQ(pending_status(pending, {"other"}), MessageState::Pending);
}

TEST(ChatRecordsTest, SearchHitsAndUnreadCounts) {
  // A hit with an unusable id is skipped and the others are kept, whereas a list of channels fails
  // as a whole on its first bad one.
  auto found = found_of(json::array({{{"id", "m1"}, {"organisationId", "o1"}, {"channelId", "c"}},
                                     {{"id", 3}, {"organisationId", "o1"}},
                                     {{"id", "m2"}}}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].message.id, "m1");
  EXPECT_EQ(found[0].organisation_id, "o1");
  // A missing organisation leaves an empty text and does not remove the hit.
  EXPECT_EQ(found[1].organisation_id, "");

  auto counts = counts_by_organisation(json{{"o2", 3}, {"o1", 1.5}, {"o3", "4"}});
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"o1", 0}, {"o2", 3}, {"o3", 0}}));
}

TEST(ChatRecordsTest, CachedMessagesComeBackOldestFirst) {
  // The texts are passed newest first, m3 to m1, and the result is turned round. A text that does
  // not parse fails the whole call, so no page comes back with a silent gap.
  auto messages = cached_messages_of({R"({"id":"m3"})", R"({"id":"m2"})", R"({"id":"m1"})"});
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].id, "m1");
  EXPECT_EQ((*messages)[2].id, "m3");
  auto broken = cached_messages_of({R"({"id":"m3"})", "{"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<error::Json>());
}

TEST(ChatRecordsTest, Route) {
  // Everything from the question mark on is cut, and a path without one is returned unchanged.
  EXPECT_EQ(route("/v1/me/chat/messages/search?q=facture%20mars&limit=20"), "/v1/me/chat/messages/search");
  EXPECT_EQ(route("/v1/chat/channels/c1/messages"), "/v1/chat/channels/c1/messages");
  EXPECT_EQ(route("?q"), "");
}

TEST(ChatRecordsTest, EpochMilliseconds) {
  // The largest value that fits. 292278994-08-17T07:12:55.807 lands exactly on it, so one
  // millisecond more has to give no value.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // A short fraction is filled up to milliseconds: .5 is 500 and .12 is 120. A Z straight after
  // the seconds makes them unreadable, so it passes only behind three or more fraction digits. In
  // ".-12" the sign is read as part of the number, which takes 12 ms away. Month 13 of 1970 is 365
  // days after the epoch, 31536000000 ms.
  const Case cases[] = {
      {"1970-01-01T00:00:00", 0},
      {"1970-01-01T00:00:01.5", 1500},
      {"1970-01-01T00:00:01.500Z", 1500},
      // Only the first three characters of a fraction are read: a zone right behind a short one
      // makes them unreadable.
      {"1970-01-01T00:00:01.5Z", std::nullopt},
      {"1970-01-01", std::nullopt},
      {"1970-01-01T00:00:00Z", std::nullopt},
      {"2024-05-01T10:20:30.123Z", 1714558830123},
      {"2024-05-01T10:20:30.123456Z", 1714558830123},
      {"2024-05-01T10:20:30.12", 1714558830120},
      {"2024-05-01T10:20:30.12Z", std::nullopt},
      {"2024-05-01T10:20:30.1\xC3\xA9", std::nullopt},
      // A character is a whole UTF-8 sequence: a stray continuation byte joins the third one.
      {"2024-05-01T10:20:30.123\x80Z", std::nullopt},
      {"2024-05-01T10:20:30.-12", 1714558830000 - 12},
      {"2024-05-01T10:20:3a.123Z", std::nullopt},
      {"2024-05-01T10:20:30:123Z", std::nullopt},
      // An offset behind a fraction is not applied.
      {"2024-05-01T10:20:30.123+02:00", 1714558830123},
      {"2024-05-01T10:20:30.1+02:00", std::nullopt},
      {"1969-12-31T23:59:59", -1000},
      {"+1970-01-01T00:00:00", 0},
      {"1970-01-01T00:00", std::nullopt},
      {"1970-01T00:00:00", std::nullopt},
      {"1970-01-01T00:00:00.", 0},
      {"1970-01-01T00:00:00.xyz", std::nullopt},
      {"1970-01-01T00:00:00.é", std::nullopt},
      // Month and day are used as they are.
      {"1970-13-01T00:00:00", 31536000000},
      {"1970-01-01T24:00:00", 86400000},
      // Hostile sizes: no overflow, none when it does not fit.
      {"9999999999-01-01T00:00:00", std::nullopt},
      {"292278994-08-17T07:12:55.807", kMax},
      {"292278994-08-17T07:12:55.808", std::nullopt},
      {"1970-01-01T9223372036854775807:00:00", std::nullopt},
      {"1970-01-01T00:00:99999999999999999999", std::nullopt},
      {"-9223372036854775808-01-01T00:00:00", std::nullopt},
      {"1970-9223372036854775807-9223372036854775807T00:00:00", std::nullopt},
      {"", std::nullopt},
      {"T", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(epoch_ms(c.text), c.ms) << c.text;
  // This bound lies in 2020 when counted in milliseconds. A clock that returned seconds would be
  // about a thousand times too small and fail here.
  EXPECT_GT(now_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace quelt::chat
