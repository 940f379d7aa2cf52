/*
 * Checks how a core event turns into work for the interface. refresh_for maps an event and the
 * open channel to a Refresh, a set of flags merged by OR, so that several events can be answered
 * together. notice_for, message_notice, answer_notice and signed_in_notice decide whether the user
 * gets a Notice; the first three take a Watching, which tells the open channel, whether the window
 * is active and the screen shown. Builders wrap each payload in its CoreEvent, and constants fix
 * the lanes, viewing situations and expected notices that the tables combine.
 */
#include "model/events.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quelt::model::events {
namespace {

using ffi::ChatEvent;
using ffi::QueueEvent;
using ffi::QueueLane;
using DriveEvent = ffi::drive::DriveEvent;

// A Refresh from the names of its flags.
Refresh flags(std::string_view names) {
  Refresh r;
  std::istringstream words{std::string(names)};
  // Splits on white space, so an empty string gives no flags at all. A misspelt name fails the
  // test through the last branch instead of being dropped; the loop then goes on.
  for (std::string w; words >> w;) {
    if (w == "channels")
      r.channels = true;
    else if (w == "messages")
      r.messages = true;
    else if (w == "assistant")
      r.assistant = true;
    else if (w == "drive_full")
      r.drive_full = true;
    else if (w == "drive_read")
      r.drive_read = true;
    else if (w == "notifications")
      r.notifications = true;
    else if (w == "status")
      r.status = true;
    else if (w == "revoked")
      r.revoked = true;
    else
      ADD_FAILURE() << "no flag " << w;
  }
  return r;
}

// Lists the flags in a fixed order. Comparing these strings instead of two Refresh values makes a
// failure readable, and since the expected names go through flags first, the order they are
// written in does not matter.
std::string names(const Refresh& r) {
  std::string out;
  // The space comes before each name but the first, so no flags give an empty string.
  auto add = [&](bool on, const char* name) {
    if (on) out += (out.empty() ? "" : " ") + std::string(name);
  };
  add(r.channels, "channels");
  add(r.messages, "messages");
  add(r.assistant, "assistant");
  add(r.drive_full, "drive_full");
  add(r.drive_read, "drive_read");
  add(r.notifications, "notifications");
  add(r.status, "status");
  add(r.revoked, "revoked");
  return out;
}

// One overload for each payload, so a test writes just the payload and the compiler picks the
// wrapping: payload in ChatEvent, ChatEvent in CoreEvent.
CoreEvent chat(ChatEvent::MessageCreated e) {
  return {CoreEvent::Chat{ChatEvent{e}}};
}
CoreEvent chat(ChatEvent::MessageChanged e) {
  return {CoreEvent::Chat{ChatEvent{e}}};
}
CoreEvent chat(ChatEvent::ChannelRead e) {
  return {CoreEvent::Chat{ChatEvent{e}}};
}
CoreEvent chat(ChatEvent::Other e) {
  return {CoreEvent::Chat{ChatEvent{e}}};
}
CoreEvent chat(ChatEvent::Resync e) {
  return {CoreEvent::Chat{ChatEvent{e}}};
}
CoreEvent chat(ChatEvent::MessageSent e) {
  return {CoreEvent::Chat{ChatEvent{e}}};
}
CoreEvent chat(ChatEvent::SendBlocked e) {
  return {CoreEvent::Chat{ChatEvent{e}}};
}
// Key and action id are fixed; the cases vary the channel and the error code, which may be absent.
CoreEvent refused(std::string channel, std::optional<std::string> error) {
  return chat(ChatEvent::SendBlocked{
      .channel_id = std::move(channel), .client_key = "k", .error = std::move(error), .action_id = 7});
}
// The action id is arbitrary here; the lane decides what gets refreshed.
CoreEvent done(QueueLane lane) {
  return {CoreEvent::Queue{QueueEvent{QueueEvent::Done{std::move(lane), 1}}}};
}
CoreEvent conflict(QueueLane lane) {
  return {CoreEvent::Queue{QueueEvent{QueueEvent::Conflict{std::move(lane), 1}}}};
}
CoreEvent blocked(QueueLane lane) {
  ffi::BlockedAction action;
  action.id = 3;
  action.lane = std::move(lane);
  action.error = "REFUSED";
  return {CoreEvent::Queue{QueueEvent{QueueEvent::Blocked{action}}}};
}
CoreEvent network_back() {
  return {CoreEvent::Queue{QueueEvent{QueueEvent::NetworkBack{}}}};
}
// Same pattern as the chat overloads, with DriveEvent as the inner layer.
CoreEvent drive(DriveEvent::AllLinks e) {
  return {CoreEvent::Drive{DriveEvent{e}}};
}
CoreEvent drive(DriveEvent::Link e) {
  return {CoreEvent::Drive{DriveEvent{e}}};
}
CoreEvent drive(DriveEvent::Conflicts e) {
  return {CoreEvent::Drive{DriveEvent{e}}};
}
CoreEvent drive(DriveEvent::Activity e) {
  return {CoreEvent::Drive{DriveEvent{e}}};
}
CoreEvent drive(DriveEvent::Everything e) {
  return {CoreEvent::Drive{DriveEvent{e}}};
}
CoreEvent drive(DriveEvent::Badges e) {
  return {CoreEvent::Drive{DriveEvent{e}}};
}

// This lane names "c1", so its flags depend on whether that channel is open; the other lanes give
// the same flags in all three situations tried.
const QueueLane kChatLane{QueueLane::Chat{"c1"}};
const QueueLane kAssistantLane{QueueLane::Assistant{}};
const QueueLane kDriveLane{QueueLane::Drive{"l1"}};
const QueueLane kNotificationsLane{QueueLane::Notifications{}};
const QueueLane kOtherLane{QueueLane::Other{"later:x"}};

// Checked at compile time: a move that could throw might break a hand-over between threads
// halfway, and std::vector would copy the events on growth if they can be copied.
static_assert(std::is_nothrow_move_constructible_v<CoreEvent>);

TEST(CoreEventTest, MovesToAnotherThreadWhole) {
  ffi::NotificationInfo info;
  info.id = "n1";
  info.title = "Nouvelle commande";
  CoreEvent sent{CoreEvent::Notification{info}};
  CoreEvent received;
  // mutable lets the lambda move out of its own capture; without it the capture is const and could
  // not be moved from. join returns before received is read below, which orders the two threads,
  // so no lock is needed.
  std::thread([&received, event = std::move(sent)]() mutable { received = std::move(event); }).join();
  EXPECT_EQ(received, (CoreEvent{CoreEvent::Notification{info}}));
}

// Each row is tried with "c1" open, with "C1" open and with no channel open. A chat event that
// names a channel refreshes messages if that is the open one; one that names none, or an empty
// one, does so for whichever channel is open. With no channel open, messages is not set. Drive
// activity asks just for drive_read, and a live assistant change asks for nothing.
TEST(RefreshTest, FlagsByEventAndOpenChannel) {
  // The open channel matches "c1" byte for byte: "C1" is another channel.
  const struct {
    const char* name;
    CoreEvent event;
    const char* reading_c1;
    const char* reading_other;
    const char* reading_none;
  } cases[] = {
      {"revoked", {CoreEvent::SessionRevoked{}}, "status revoked", "status revoked", "status revoked"},
      {"created", chat(ChatEvent::MessageCreated{"o1", "c1", "m1"}), "channels messages status",
       "channels status", "channels status"},
      {"created without channel", chat(ChatEvent::MessageCreated{"o1", "", "m1"}), "channels messages status",
       "channels messages status", "channels status"},
      {"changed", chat(ChatEvent::MessageChanged{"o1", "c1", "m1"}), "channels messages status",
       "channels status", "channels status"},
      {"changed without channel", chat(ChatEvent::MessageChanged{"o1", std::nullopt, std::nullopt}),
       "channels messages status", "channels messages status", "channels status"},
      {"read", chat(ChatEvent::ChannelRead{"c1"}), "channels messages status", "channels status",
       "channels status"},
      {"other", chat(ChatEvent::Other{"reaction-added", "o1", "c1"}), "channels messages status",
       "channels status", "channels status"},
      {"other without channel", chat(ChatEvent::Other{"channel-created", "o1", std::nullopt}),
       "channels messages status", "channels messages status", "channels status"},
      {"resync", chat(ChatEvent::Resync{}), "channels messages status", "channels messages status",
       "channels status"},
      {"sent", chat(ChatEvent::MessageSent{"c1", "k", "m1"}), "channels messages status", "channels status",
       "channels status"},
      {"refused", refused("c1", "NAME_REFUSED"), "channels messages status", "channels status",
       "channels status"},
      {"assistant",
       {CoreEvent::AssistantChanged{}},
       "assistant status",
       "assistant status",
       "assistant status"},
      {"assistant live", {CoreEvent::AssistantLiveChanged{}}, "", "", ""},
      {"done on the chat lane", done(kChatLane), "messages status", "status", "status"},
      {"blocked on the chat lane", blocked(kChatLane), "messages status", "status", "status"},
      {"done on the assistant lane", done(kAssistantLane), "assistant status", "assistant status",
       "assistant status"},
      {"conflict on a drive lane", conflict(kDriveLane), "drive_full drive_read status",
       "drive_full drive_read status", "drive_full drive_read status"},
      {"blocked on the notifications lane", blocked(kNotificationsLane), "notifications status",
       "notifications status", "notifications status"},
      {"done on another lane", done(kOtherLane), "status", "status", "status"},
      {"network back", network_back(),
       "channels messages assistant drive_full drive_read notifications status",
       "channels messages assistant drive_full drive_read notifications status",
       "channels assistant drive_full drive_read notifications status"},
      {"drive activity", drive(DriveEvent::Activity{}), "drive_read", "drive_read", "drive_read"},
      {"all links", drive(DriveEvent::AllLinks{}), "drive_full drive_read status",
       "drive_full drive_read status", "drive_full drive_read status"},
      {"one link", drive(DriveEvent::Link{"l1"}), "drive_full drive_read status",
       "drive_full drive_read status", "drive_full drive_read status"},
      {"conflicts kept", drive(DriveEvent::Conflicts{"l1", 2}), "drive_full drive_read status",
       "drive_full drive_read status", "drive_full drive_read status"},
      {"sync-everything", drive(DriveEvent::Everything{}), "drive_full drive_read status",
       "drive_full drive_read status", "drive_full drive_read status"},
      {"file-manager badges", drive(DriveEvent::Badges{"l1"}), "drive_full drive_read status",
       "drive_full drive_read status", "drive_full drive_read status"},
      {"notification",
       {CoreEvent::Notification{ffi::NotificationInfo{}}},
       "notifications",
       "notifications",
       "notifications"},
      {"notification count",
       {CoreEvent::Notification{std::nullopt}},
       "notifications",
       "notifications",
       "notifications"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(refresh_for(c.event, "c1")), names(flags(c.reading_c1)));
    EXPECT_EQ(names(refresh_for(c.event, "C1")), names(flags(c.reading_other)));
    EXPECT_EQ(names(refresh_for(c.event, std::nullopt)), names(flags(c.reading_none)));
  }
}

// Merging adds flags and clears none: the live assistant change asks for nothing, and the two
// earlier events keep theirs.
TEST(RefreshTest, MergesByOr) {
  Refresh pending;
  pending |= refresh_for(drive(DriveEvent::Activity{}), std::nullopt);
  pending |= refresh_for({CoreEvent::SessionRevoked{}}, std::nullopt);
  pending |= refresh_for({CoreEvent::AssistantLiveChanged{}}, std::nullopt);
  EXPECT_EQ(pending, flags("drive_read status revoked"));
  EXPECT_EQ(flags("channels") | flags("messages status"), flags("channels messages status"));
  EXPECT_EQ(Refresh{}, flags(""));
}

// The fields are the open channel, whether the window is active, and the screen shown. Each
// constant with an Inactive twin differs from it in the window alone, so a changed result can have
// no other cause.
const Watching kReadingC1{"c1", true, Screen::Chat};
const Watching kReadingC1Inactive{"c1", false, Screen::Chat};
const Watching kChatPageOther{"c2", true, Screen::Chat};
const Watching kChatElsewhere{"c1", true, Screen::Drive};  // c1 stays open behind the Drive page
const Watching kDrivePage{std::nullopt, true, Screen::Drive};
const Watching kDriveInactive{std::nullopt, false, Screen::Drive};
const Watching kAssistantPage{std::nullopt, true, Screen::Assistant};
const Watching kAssistantInactive{std::nullopt, false, Screen::Assistant};
const Watching kNotificationsPage{std::nullopt, true, Screen::Notifications};

// Expected both while a channel is being read and with the window inactive: being on screen does
// not silence it.
const Notice kSessionNotice{"session", "Session Quelt révoquée",
                            "Reconnectez-vous : vos fichiers et vos envois en attente sont gardés.",
                            Target{Target::SignIn{}}, NoticeKind::Session};
// The id carries the channel, "blocked-" plus "c1", so refusals in two channels have distinct ids.
// The organisation in the target is empty, as the event built by refused gives none.
const Notice kRefusedNotice{"blocked-c1", "Message non envoyé", "Il est gardé dans la discussion, à régler.",
                            Target{Target::Channel{"", "c1"}}, NoticeKind::Message};
// Same id, body and target as the refusal above; the title differs, for the error code
// COMPLETION_FAILED, where the message did leave.
const Notice kKeptNotice{"blocked-c1", "Message envoyé mais pas enregistré ici",
                         "Il est gardé dans la discussion, à régler.", Target{Target::Channel{"", "c1"}},
                         NoticeKind::Message};
// The id holds no link id, so blocked uploads of different links share it.
const Notice kDriveBlockedNotice{"drive-blocked", "Envoi refusé dans le Drive",
                                 "Le fichier reste sur cet ordinateur : voir « À régler ».",
                                 Target{Target::Drive{}}, NoticeKind::Drive};
// The number of conflicts shows in the body alone, so the cases pass that in.
Notice conflict_notice(std::string body) {
  return {"drive-conflict", "Conflit dans un dossier lié", std::move(body), Target{Target::Drive{}},
          NoticeKind::Drive};
}

// A refused message is silent only if its channel is on screen in the active window, and a blocked
// drive upload only if the Drive page is. Kept conflicts are announced even on that page. Blocked
// actions on the chat, assistant and notifications lanes give no notice; for chat, the SendBlocked
// event brings it. Error codes are compared by exact case, so "completion_failed" counts as an
// ordinary refusal.
TEST(NoticeTest, ImmediateNoticesByEventAndWhatTheUserSees) {
  const struct {
    const char* name;
    CoreEvent event;
    Watching watching;
    std::optional<Notice> notice;
  } cases[] = {
      {"revoked while reading", {CoreEvent::SessionRevoked{}}, kReadingC1, kSessionNotice},
      {"revoked in the background", {CoreEvent::SessionRevoked{}}, kDriveInactive, kSessionNotice},
      {"refused, read in the active window", refused("c1", "NAME_REFUSED"), kReadingC1, std::nullopt},
      {"refused, window inactive", refused("c1", "NAME_REFUSED"), kReadingC1Inactive, kRefusedNotice},
      {"refused, another channel shown", refused("c1", std::nullopt), kChatPageOther, kRefusedNotice},
      {"refused, channel open behind another page", refused("c1", std::nullopt), kChatElsewhere,
       kRefusedNotice},
      {"refused after completion failed", refused("c1", "COMPLETION_FAILED"), kDrivePage, kKeptNotice},
      {"refusal codes are exact", refused("c1", "completion_failed"), kDrivePage, kRefusedNotice},
      {"drive upload blocked on the Drive page", blocked(kDriveLane), kDrivePage, std::nullopt},
      {"drive upload blocked, window inactive", blocked(kDriveLane), kDriveInactive, kDriveBlockedNotice},
      {"drive upload blocked, discussions shown", blocked(kDriveLane), kReadingC1, kDriveBlockedNotice},
      {"assistant action blocked", blocked(kAssistantLane), kDriveInactive, std::nullopt},
      {"chat action blocked", blocked(kChatLane), kDriveInactive, std::nullopt},
      {"notifications action blocked", blocked(kNotificationsLane), kDriveInactive, std::nullopt},
      {"drive action in conflict", conflict(kDriveLane), kDriveInactive, std::nullopt},
      {"one conflict kept on the Drive page", drive(DriveEvent::Conflicts{"l1", 1}), kDrivePage,
       conflict_notice("Un fichier modifié des deux côtés : les deux versions sont gardées.")},
      {"two conflicts kept", drive(DriveEvent::Conflicts{"l1", 2}), kDrivePage,
       conflict_notice("2 fichiers modifiés des deux côtés : les deux versions sont gardées.")},
      {"message created", chat(ChatEvent::MessageCreated{"o1", "c1", "m1"}), kDriveInactive, std::nullopt},
      {"message sent", chat(ChatEvent::MessageSent{"c1", "k", "m1"}), kDriveInactive, std::nullopt},
      {"new account notification",
       {CoreEvent::Notification{ffi::NotificationInfo{}}},
       kDriveInactive,
       std::nullopt},
      {"assistant answered", {CoreEvent::AssistantChanged{}}, kDriveInactive, std::nullopt},
      {"drive activity", drive(DriveEvent::Activity{}), kDriveInactive, std::nullopt},
      {"network back", network_back(), kDriveInactive, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notice_for(c.event, c.watching), c.notice);
  }
}

// A message that does earn a notice: sent by someone else, with a name and in state Sent. The
// cases start from it and change little, so what silences or alters the notice is plain.
ffi::ChatMessage incoming(std::string body, std::vector<ffi::BodySegment> segments = {}) {
  ffi::ChatMessage m;
  m.id = "m1";
  m.channel_id = "c1";
  m.sender_id = "u2";
  m.sender_name = "Zoé Martin";
  m.body = std::move(body);
  m.segments = std::move(segments);
  m.state = ffi::MessageState::Sent;
  return m;
}

ffi::AttachmentInfo attachment() {
  ffi::AttachmentInfo a;
  a.id = "f1";
  a.name = "devis.pdf";
  return a;
}

// Three things can silence a message: its own state (own, deleted or still pending), the channel's
// level, Mentions or Muted for the plain text tried here, and the channel being read in the active
// window. The other cases settle the title and body.
TEST(NoticeTest, MessageNoticeByMessageLevelAndWatching) {
  using Level = ffi::ChannelNotificationLevel;
  // Builds a fresh message for each case and lets the given lambda alter it, so no change leaks
  // into the next row.
  auto with = [](auto change) {
    auto m = incoming("Bonjour, le devis est prêt.");
    change(m);
    return m;
  };
  // The id names the channel, not the message, so two messages in one channel share it. "o1" comes
  // from the test's call to message_notice, as incoming sets no organisation.
  auto notice = [](std::string title, std::string body) {
    return Notice{"chat-c1", std::move(title), std::move(body), Target{Target::Channel{"o1", "c1"}},
                  NoticeKind::Message};
  };
  // Longer than the limit of 140: 139 letters stay and the "…" is the 140th character.
  const std::string long_text(200, 'x');
  const struct {
    const char* name;
    ffi::ChatMessage message;
    Level level;
    Watching watching;
    std::optional<Notice> expected;
  } cases[] = {
      {"plain message", incoming("Bonjour, le devis est prêt."), Level::All, kDriveInactive,
       notice("Zoé Martin · Général", "Bonjour, le devis est prêt.")},
      {"read in the active window", incoming("x"), Level::All, kReadingC1, std::nullopt},
      {"same channel, window inactive", incoming("x"), Level::All, kReadingC1Inactive,
       notice("Zoé Martin · Général", "x")},
      {"another channel shown", incoming("x"), Level::All, kChatPageOther,
       notice("Zoé Martin · Général", "x")},
      {"mentions only", incoming("x"), Level::Mentions, kDriveInactive, std::nullopt},
      {"muted", incoming("x"), Level::Muted, kDriveInactive, std::nullopt},
      {"deleted", with([](auto& m) { m.deleted = true; }), Level::All, kDriveInactive, std::nullopt},
      {"own", with([](auto& m) { m.own = true; }), Level::All, kDriveInactive, std::nullopt},
      {"still pending here", with([](auto& m) { m.state = ffi::MessageState::Pending; }), Level::All,
       kDriveInactive, std::nullopt},
      {"no author name", with([](auto& m) { m.sender_name.reset(); }), Level::All, kDriveInactive,
       notice("Nouveau message · Général", "Bonjour, le devis est prêt.")},
      {"spaces and an attachment", with([](auto& m) {
         // White space alone, here with a no-break space in UTF-8, counts as no text, so a fixed
         // label for the attachment becomes the body.
         m.body = " \n\xC2\xA0 ";
         m.attachments = {attachment()};
       }),
       Level::All, kDriveInactive, notice("Zoé Martin · Général", "Pièce jointe")},
      {"spaces, no attachment", with([](auto& m) { m.body = " \n "; }), Level::All, kDriveInactive,
       notice("Zoé Martin · Général", "")},
      {"text and an attachment", with([](auto& m) {
         // Real text wins over the attachment and is brought to one line: the line breaks between
         // the words become one space.
         m.body = "  voir\n\npièce ";
         m.attachments = {attachment()};
       }),
       Level::All, kDriveInactive, notice("Zoé Martin · Général", "voir pièce")},
      {"segments shown plain",
       incoming("<@u1> <doc:1>", {ffi::BodySegment{ffi::BodySegment::Mention{"@Léa"}},
                                  ffi::BodySegment{ffi::BodySegment::Text{" voir "}},
                                  ffi::BodySegment{ffi::BodySegment::Document{"Devis <1>", "https://w/d"}}}),
       Level::All, kDriveInactive, notice("Zoé Martin · Général", "@Léa voir Devis <1>")},
      {"cut at 140", incoming(long_text), Level::All, kDriveInactive,
       notice("Zoé Martin · Général", std::string(139, 'x') + "…")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_notice(c.message, "o1", "Général", c.level, c.watching), c.expected);
  }
}

// A notice needs a newest answer, an id other than the one already announced, and an assistant
// page that is not shown in the active window. Ids are compared, not texts: a repeated "a2" stays
// silent even with another text.
TEST(NoticeTest, AnswerNoticeOnlyForANewAnswerOutOfSight) {
  const Notice announced{"assistant", "QueltAI a répondu",
                         "Votre chiffre d'affaires de mars est de 12 400 €.", Target{Target::Assistant{}},
                         NoticeKind::Assistant};
  // The line break and the outer spaces show that the body is brought to one line, as in the
  // expected notice above.
  const std::string text = "  Votre chiffre d'affaires\nde mars est de 12 400 €.  ";
  const struct {
    const char* name;
    // An answer id, unlike the Notice of the same name above, which is what the last column of the
    // table refers to.
    std::optional<std::string> announced;
    std::optional<std::string> newest;
    std::string text;
    Watching watching;
    std::optional<Notice> expected;
  } cases[] = {
      {"first answer", std::nullopt, "a1", text, kDriveInactive, announced},
      {"newer answer", "a1", "a2", text, kChatPageOther, announced},
      {"already announced", "a2", "a2", "another text", kDriveInactive, std::nullopt},
      {"no answer yet", std::nullopt, std::nullopt, text, kDriveInactive, std::nullopt},
      {"assistant page shown", "a1", "a2", text, kAssistantPage, std::nullopt},
      {"assistant page behind another window", "a1", "a2", text, kAssistantInactive, announced},
      {"only white space", "a1", "a2", " \n\t ", kDriveInactive,
       Notice{"assistant", "QueltAI a répondu", "", Target{Target::Assistant{}}, NoticeKind::Assistant}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_notice(c.announced, c.newest, c.text, c.watching), c.expected);
  }
}

// All four combinations of window and display are tried and one yields a notice, so neither
// condition is enough alone.
TEST(NoticeTest, SignedInNoticeOnlyOnWaylandWithTheWindowInactive) {
  const Notice expected{"signed-in", "Connecté à Quelt", "Cliquez pour revenir à Quelt Desktop.",
                        Target{Target::Home{}}, NoticeKind::SignedIn};
  EXPECT_EQ(signed_in_notice(WindowState::Inactive, Display::Wayland), expected);
  EXPECT_EQ(signed_in_notice(WindowState::Active, Display::Wayland), std::nullopt);
  EXPECT_EQ(signed_in_notice(WindowState::Inactive, Display::Other), std::nullopt);
  EXPECT_EQ(signed_in_notice(WindowState::Active, Display::Other), std::nullopt);
}

TEST(NoticeTest, WatchingTellsWhatTheUserSees) {
  // reads needs three things together: the same channel id byte for byte, an active window and the
  // chat screen. The next three lines each break one of them.
  EXPECT_TRUE(kReadingC1.reads("c1"));
  EXPECT_FALSE(kReadingC1.reads("C1"));
  EXPECT_FALSE(kReadingC1Inactive.reads("c1"));
  EXPECT_FALSE(kChatElsewhere.reads("c1"));
  // sees compares the screen and needs no channel: none is open here.
  EXPECT_TRUE(kNotificationsPage.sees(Screen::Notifications));
  EXPECT_FALSE(kNotificationsPage.sees(Screen::Drive));
}

}  // namespace
}  // namespace quelt::model::events
