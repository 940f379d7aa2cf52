// test-label: unit
#include "model/chat_conversation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::model::chat {
namespace {

using Kind = SendState::Kind;

// Builds the message under test, in "chan_1" and with the body "bonjour"; both values matter,
// since the blocked actions are matched against the channel and the rows are checked against the
// body. Fields not set here keep their defaults until a test fills them in.
ffi::ChatMessage message_with_id(std::optional<std::string> id, ffi::MessageState state = ffi::MessageState::Sent,
                         std::optional<std::string> created = std::nullopt) {
  ffi::ChatMessage m;
  m.id = std::move(id);
  m.channel_id = "chan_1";
  m.body = "bonjour";
  m.state = state;
  m.created_at = std::move(created);
  return m;
}

// Builds a refused POST in the chat lane of the given channel. Method and status are fixed, so
// only id, channel, path and error can tell two of these actions apart.
ffi::BlockedAction action(std::int64_t id, std::string channel, std::string path, std::optional<std::string> error) {
  ffi::BlockedAction a;
  a.id = id;
  a.lane.value = ffi::QueueLane::Chat{std::move(channel)};
  a.method = "POST";
  a.path = std::move(path);
  a.status = 403;
  a.error = std::move(error);
  return a;
}

TEST(ChatConversationModel, SendStateFromTheBlockedActions) {
  // The message is in "chan_1", so these first two actions concern it and differ only in their
  // error. The next three must not match, by channel, by path or by lane.
  const auto refused = action(7, "chan_1", "/api/chat/channels/chan_1/messages", "FORBIDDEN");
  const auto completion = action(8, "chan_1", "/api/chat/channels/chan_1/messages", "COMPLETION_FAILED");
  const auto other_channel = action(9, "chan_2", "/api/chat/channels/chan_2/messages", "FORBIDDEN");
  const auto other_path = action(10, "chan_1", "/api/chat/channels/chan_1/read", "FORBIDDEN");
  // A copy of the matching action, path included, so the lane alone must be enough to rule it out.
  ffi::BlockedAction other_lane = refused;
  other_lane.id = 11;
  other_lane.lane.value = ffi::QueueLane::Assistant{};

  // Sent and pending messages ignore the blocked actions, even a matching one. A blocked message
  // takes its kind from the matching action's error and carries that action's id; with no match it
  // is still refused, but without an id.
  const struct {
    ffi::MessageState state;
    std::vector<ffi::BlockedAction> blocked;
    SendState want;
  } cases[] = {
      {ffi::MessageState::Sent, {refused}, {}},
      {ffi::MessageState::Pending, {refused}, {Kind::Pending, std::nullopt}},
      {ffi::MessageState::Blocked, {}, {Kind::Refused, std::nullopt}},
      {ffi::MessageState::Blocked, {refused}, {Kind::Refused, 7}},
      {ffi::MessageState::Blocked, {completion}, {Kind::NotRecorded, 8}},
      // The first matching action counts.
      {ffi::MessageState::Blocked, {other_path, other_channel, other_lane, completion, refused}, {Kind::NotRecorded, 8}},
      {ffi::MessageState::Blocked, {other_path, other_channel, other_lane}, {Kind::Refused, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send_state(message_with_id(std::nullopt, c.state), c.blocked), c.want)
        << static_cast<int>(c.state) << " with " << c.blocked.size();
  }
}

TEST(ChatConversationModel, StateLabels) {
  // A default SendState is that of a message sent normally, which needs no label.
  EXPECT_FALSE(label({}).has_value());
  EXPECT_EQ(label({Kind::Pending, std::nullopt}),
            (StateLabel{"en attente", "document-open-recent-symbolic", "dim-label"}));
  // The action id, 3 here, leaves no trace in the text, the icon or the style class.
  EXPECT_EQ(label({Kind::Refused, 3}), (StateLabel{"non envoyé, à régler", "dialog-error-symbolic", "error"}));
  EXPECT_EQ(label({Kind::NotRecorded, std::nullopt}),
            (StateLabel{"envoyé mais pas enregistré ici", "dialog-warning-symbolic", "warning"}));
}

// The same message is changed step by step, so each check depends on the fields set or cleared
// before it. The key falls back from id to client key to an empty string.
TEST(ChatConversationModel, RowKeyAuthorAndDeletedBody) {
  auto m = message_with_id("msg_1");
  m.client_key = "ck_1";
  // The markup characters must reach the author field unescaped.
  m.sender_name = "Ana <b>&</b>";
  m.attachments.push_back({});
  m.attachments.back().name = "plan.pdf";
  auto row = message_row(m, {});
  EXPECT_EQ(row.key, "msg_1");
  EXPECT_EQ(row.author, "Ana <b>&</b>");
  EXPECT_EQ(row.plain, "bonjour");
  EXPECT_EQ(row.attachments, std::vector<std::string>{"plan.pdf"});
  EXPECT_EQ(row.time, "");
  EXPECT_FALSE(row.mine);

  m.id.reset();
  m.sender_name = "  ";  // blank, yet as sent
  EXPECT_EQ(message_row(m, {}).key, "ck_1");
  EXPECT_EQ(message_row(m, {}).author, "  ");
  m.client_key.reset();
  m.sender_name.reset();
  EXPECT_EQ(message_row(m, {}).key, "");
  EXPECT_EQ(message_row(m, {}).author, "Quelqu'un");
  // An own message shows "Vous" even when a sender name is present.
  m.own = true;
  m.sender_name = "Ana";
  EXPECT_EQ(message_row(m, {}).author, "Vous");
  EXPECT_TRUE(message_row(m, {}).mine);

  // The body and the attachment are still in the message at this point, so this proves that the
  // row hides both.
  m.deleted = true;
  row = message_row(m, {});
  EXPECT_EQ(row.plain, "Message supprimé");
  EXPECT_EQ(row.markup, "Message supprimé");
  EXPECT_TRUE(row.attachments.empty());

  // Only the presence of a time text is checked for a dated message, not its wording.
  m = message_with_id("msg_2", ffi::MessageState::Sent, "2026-03-01T10:00:00Z");
  EXPECT_FALSE(message_row(m, {}).time.empty());
}

TEST(ChatConversationModel, GapBeforeTheFirstMessageAfterTheMark) {
  // The gap is the index of the first message strictly later than the mark. With a mark of 10:30,
  // messages of 10:00 and 11:00 give 1, while one of exactly 10:30 opens no gap. The mark
  // 12:30+02:00 is 10:30 UTC, so 10:31:00.5 is the first one past it. As text, "zzz" sorts after
  // the date and "2026" before it.
  const struct {
    std::optional<std::string> mark;
    std::vector<std::optional<std::string>> dates;
    std::optional<std::size_t> gap;
  } cases[] = {
      {std::nullopt, {"2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z"}, std::nullopt},
      {"2026-03-01T10:30:00Z", {"2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z"}, 1},
      {"2026-03-01T10:30:00Z", {"2026-03-01T10:00:00Z", "2026-03-01T10:30:00Z"}, std::nullopt},
      // Undated messages are skipped.
      {"2026-03-01T10:30:00Z", {std::nullopt, "2026-03-01T11:00:00Z"}, 1},
      // Instants, not texts: an offset and a local time without offset read as UTC.
      {"2026-03-01T12:30:00+02:00", {"2026-03-01T10:00:00", "2026-03-01T10:31:00.5"}, 1},
      // An unreadable mark compares as text.
      {"zzz", {"2026-03-01T10:00:00Z"}, std::nullopt},
      {"2026", {"2026-03-01T10:00:00Z"}, 0},
      {"2026-03-01T10:30:00Z", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ffi::MessagePage page;
    page.synced_until = c.mark;
    page.offline = true;
    // The messages share one id, since the gap rests on dates alone.
    for (const auto& d : c.dates) page.messages.push_back(message_with_id("m", ffi::MessageState::Sent, d));
    const auto markers = page_markers(page);
    EXPECT_EQ(markers.gap, c.gap) << c.mark.value_or("(none)");
    EXPECT_TRUE(markers.offline);
    EXPECT_FALSE(markers.incomplete);
  }
}

TEST(ChatConversationModel, ReadMarkIsTheNewestSentMessage) {
  // This message keeps the Sent state, so only its deleted flag can exclude it.
  auto deleted = message_with_id("m3");
  deleted.deleted = true;
  // The search goes back from the end past deleted, pending and blocked messages and stops at the
  // first one left. If that one has no id the result is none; it does not fall back to "m1".
  const struct {
    std::vector<ffi::ChatMessage> messages;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{message_with_id("m1"), message_with_id("m2")}, "m2"},
      {{message_with_id("m1"), message_with_id(std::nullopt, ffi::MessageState::Pending), deleted}, "m1"},
      {{message_with_id("m1"), message_with_id(std::nullopt, ffi::MessageState::Blocked)}, "m1"},
      // The newest sent message has no id: nothing to mark.
      {{message_with_id("m1"), message_with_id(std::nullopt)}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(last_read_mark(c.messages), c.want) << c.messages.size();
}

TEST(ChatConversationModel, OutgoingText) {
  EXPECT_EQ(outgoing(""), std::nullopt);
  // The no-break space counts as white-space too, and a text with nothing else is not sent.
  EXPECT_EQ(outgoing(" \n\t\u00a0 "), std::nullopt);
  // Only the ends are trimmed: the inner line break and the space after it stay.
  EXPECT_EQ(outgoing("  salut\n à tous \n"), "salut\n à tous");
  EXPECT_EQ(outgoing("<b>&amp;</b>"), "<b>&amp;</b>");
}

TEST(ChatConversationModel, MergeKeepsEachIdOnceAndEveryUnsentMessage) {
  // "m2" ends one list and starts the other, so six messages go in and five come out, the older
  // ones first. The two without an id cannot be compared by id and must not be taken for
  // duplicates of each other.
  const std::vector<ffi::ChatMessage> older{message_with_id("m1"), message_with_id("m2")};
  const std::vector<ffi::ChatMessage> newest{message_with_id("m2"), message_with_id("m3"), message_with_id(std::nullopt, ffi::MessageState::Pending),
                                             message_with_id(std::nullopt, ffi::MessageState::Blocked)};
  const auto all = merged(older, newest);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].id, "m1");
  EXPECT_EQ(all[1].id, "m2");
  EXPECT_EQ(all[2].id, "m3");
  EXPECT_EQ(all[3].state, ffi::MessageState::Pending);
  EXPECT_EQ(all[4].state, ffi::MessageState::Blocked);
}

TEST(ChatConversationModel, BannerTexts) {
  // The fields are the gap, offline and incomplete, in that order. The gap stays empty throughout,
  // and each combination of the two flags has its own text.
  EXPECT_EQ(banner_text({std::nullopt, false, false}), std::nullopt);
  EXPECT_EQ(banner_text({std::nullopt, true, false}), "Hors ligne : derniers messages enregistrés sur cet ordinateur.");
  EXPECT_EQ(banner_text({std::nullopt, true, true}),
            "Hors ligne · historique incomplet : seuls les messages reçus ici sont affichés.");
  EXPECT_EQ(banner_text({std::nullopt, false, true}),
            "Historique incomplet : seuls les messages reçus ici sont affichés.");
}

}  // namespace
}  // namespace quelt::model::chat
