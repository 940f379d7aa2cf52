/*
 * Turns one core event into two independent answers: the pages to re-read and the desktop notice
 * to show. Both are worked out from the arguments alone, so nothing is remembered between calls
 * and the caller supplies the open channel, what the user is watching and the last announced
 * answer. For a refresh, the outer event picks a helper, which narrows the work by chat channel or
 * queue lane. For a notice, the event is unwrapped layer by layer until a case worth announcing is
 * found, and several of these give up when the user already has the matching page in view.
 */
#include "model/events.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "model/chat.hpp"
#include "util/utf8.hpp"

namespace quelt::model::events {
namespace {

// Preview length of the message and answer notices.
constexpr std::size_t kBodyLimit = 140;

// The position of a variant of CoreEvent, for a switch over its index.
template <class T, class V = decltype(CoreEvent::value)>
struct IndexOf;
// Matches when the second argument is a std::variant, which exposes its alternatives as the pack
// Ts to search.
template <class T, class... Ts>
struct IndexOf<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    // The fold over && stops at the first false, so i counts the alternatives before T:
    // SessionRevoked gives 0 and Queue, after four others, gives 4. A type that is not in the
    // variant would give the number of alternatives, an index no event holds.
    std::size_t i = 0;
    (void)((std::is_same_v<T, Ts> ? false : (++i, true)) && ...);
    return i;
  }();
};
// Computed at compile time, so it can serve as a case label and follows the variant if its
// alternatives are reordered.
template <class T>
constexpr std::size_t kIndex = IndexOf<T>::value;

// Gathers several lambdas into one callable for std::visit. With no generic lambda among them, an
// alternative that no lambda accepts is a compile error rather than a silently ignored event.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The channel a chat event concerns; none for the events that carry none (empty counts as none).
std::optional<std::string_view> chat_channel(const ffi::ChatEvent& event) {
  // The result is a view into the event's own string, so it must not be used after the event is
  // gone.
  auto given = [](std::string_view id) -> std::optional<std::string_view> {
    if (id.empty()) return std::nullopt;
    return id;
  };
  // Folds a missing id and an empty one into the same answer, none, so callers have a single case
  // to handle.
  auto maybe = [&](const std::optional<std::string>& id) -> std::optional<std::string_view> {
    if (!id) return std::nullopt;
    return given(*id);
  };
  return std::visit(Overloaded{
                        [&](const ffi::ChatEvent::MessageCreated& e) { return given(e.channel_id); },
                        [&](const ffi::ChatEvent::MessageChanged& e) { return maybe(e.channel_id); },
                        [&](const ffi::ChatEvent::ChannelRead& e) { return given(e.channel_id); },
                        [&](const ffi::ChatEvent::Other& e) { return maybe(e.channel_id); },
                        [&](const ffi::ChatEvent::Resync&) { return std::optional<std::string_view>{}; },
                        [&](const ffi::ChatEvent::MessageSent& e) { return given(e.channel_id); },
                        [&](const ffi::ChatEvent::SendBlocked& e) { return given(e.channel_id); },
                    },
                    event.value);
}

// False when no conversation is open, even for an empty channel id.
bool matches(const std::optional<std::string>& open_channel, std::string_view channel) {
  return open_channel && *open_channel == channel;
}

// Points into the event, so the pointer lasts no longer than the event. Null means the event
// belongs to no lane, which for_queue takes as concerning every page.
const ffi::QueueLane* lane_of(const ffi::QueueEvent& event) {
  return std::visit(
      Overloaded{
          [](const ffi::QueueEvent::Done& e) -> const ffi::QueueLane* { return &e.lane; },
          [](const ffi::QueueEvent::Blocked& e) -> const ffi::QueueLane* { return &e.action.lane; },
          [](const ffi::QueueEvent::Conflict& e) -> const ffi::QueueLane* { return &e.lane; },
          [](const ffi::QueueEvent::NetworkBack&) -> const ffi::QueueLane* { return nullptr; },
      },
      event.value);
}

// Any chat event re-reads the channel lists and the status; only the conversation depends on the
// channel. With "a" open, an event for "b" leaves messages false, while one without a channel sets
// it. With nothing open it stays false either way.
Refresh for_chat(const ffi::ChatEvent& event, const std::optional<std::string>& open_channel) {
  Refresh r{.channels = true, .status = true};
  auto channel = chat_channel(event);
  r.messages = channel ? matches(open_channel, *channel) : open_channel.has_value();
  return r;
}

Refresh for_queue(const ffi::QueueEvent& event, const std::optional<std::string>& open_channel) {
  const ffi::QueueLane* lane = lane_of(event);
  // The network came back, so any lane may have moved: everything is re-read except the
  // conversation when none is open.
  if (lane == nullptr) {
    return Refresh{.channels = true,
                   .messages = open_channel.has_value(),
                   .assistant = true,
                   .drive_full = true,
                   .drive_read = true,
                   .notifications = true,
                   .status = true};
  }
  // With a lane known, only the page it feeds is re-read, plus the status. A chat lane does not
  // set channels, unlike a chat event, and a lane matching no branch leaves the status alone.
  Refresh r{.status = true};
  if (const auto* chat = lane->get<ffi::QueueLane::Chat>()) {
    // A queued action for a conversation that is not open needs no message re-read.
    r.messages = matches(open_channel, chat->channel_id);
  } else if (lane->is<ffi::QueueLane::Assistant>()) {
    r.assistant = true;
  } else if (lane->is<ffi::QueueLane::Drive>()) {
    // Both Drive flags are set together: drive_full adds to drive_read here and does not stand in
    // for it.
    r.drive_full = true;
    r.drive_read = true;
  } else if (lane->is<ffi::QueueLane::Notifications>()) {
    r.notifications = true;
  }
  return r;
}

Refresh for_drive(const ffi::drive::DriveEvent& event) {
  // Transfers in progress report activity many times a second: the cheap re-read only.
  if (std::holds_alternative<ffi::drive::DriveEvent::Activity>(event.value))
    return Refresh{.drive_read = true};
  // Anything but activity may change more than progress, so the whole page and the status are
  // re-read.
  return Refresh{.drive_full = true, .drive_read = true, .status = true};
}

// No notice when the user is reading that very conversation. The error code changes only the
// title; the body and the target stay the same.
std::optional<Notice> refused_message(const ffi::ChatEvent::SendBlocked& e, const Watching& watching) {
  if (watching.reads(e.channel_id)) return std::nullopt;
  // The server kept the message but could not confirm it: sending again would duplicate it.
  const bool kept = e.error && *e.error == "COMPLETION_FAILED";
  // The id is built from the channel, so repeated refusals in one conversation replace each other
  // while those of two conversations stay apart.
  return Notice{
      .id = fmt::format("blocked-{}", e.channel_id),
      .title = kept ? "Message envoyé mais pas enregistré ici" : "Message non envoyé",
      .body = "Il est gardé dans la discussion, à régler.",
      .target = Target{Target::Channel{.organisation_id = "", .channel_id = e.channel_id}},
      .kind = NoticeKind::Message,
  };
}

// Blocked actions of other lanes give nothing here. The id is fixed, so ten refused uploads leave
// one notice, not ten.
std::optional<Notice> blocked_upload(const ffi::QueueEvent::Blocked& e, const Watching& watching) {
  if (!e.action.lane.is<ffi::QueueLane::Drive>() || watching.sees(Screen::Drive)) return std::nullopt;
  return Notice{
      .id = "drive-blocked",
      .title = "Envoi refusé dans le Drive",
      .body = "Le fichier reste sur cet ordinateur : voir « À régler ».",
      .target = Target{Target::Drive{}},
      .kind = NoticeKind::Drive,
  };
}

// The count goes into the text, so a later notice with the same id shows the newer number. Only 1
// takes the singular: 3 gives "3 fichiers modifiés des deux côtés…".
Notice kept_conflicts(const ffi::drive::DriveEvent::Conflicts& e) {
  return Notice{
      .id = "drive-conflict",
      .title = "Conflit dans un dossier lié",
      .body =
          e.count == 1
              ? std::string("Un fichier modifié des deux côtés : les deux versions sont gardées.")
              : fmt::format("{} fichiers modifiés des deux côtés : les deux versions sont gardées.", e.count),
      .target = Target{Target::Drive{}},
      .kind = NoticeKind::Drive,
  };
}

}  // namespace

// Each std::get repeats the type of its case label, so it cannot throw; keep the two in step when
// adding a case.
Refresh detail::refresh_for_any(const CoreEvent& event, const std::optional<std::string>& open_channel) {
  switch (event.value.index()) {
    case kIndex<CoreEvent::SessionRevoked>:
      // No page is re-read on a revoked session, only the status.
      return Refresh{.status = true, .revoked = true};
    case kIndex<CoreEvent::Chat>:
      return for_chat(std::get<CoreEvent::Chat>(event.value).event, open_channel);
    case kIndex<CoreEvent::AssistantChanged>:
      return Refresh{.assistant = true, .status = true};
    case kIndex<CoreEvent::AssistantLiveChanged>:
      // An empty Refresh changes nothing when merged, so live answer changes cost no re-read
      // through this path.
      return Refresh{};
    case kIndex<CoreEvent::Queue>:
      return for_queue(std::get<CoreEvent::Queue>(event.value).event, open_channel);
    case kIndex<CoreEvent::Drive>:
      return for_drive(std::get<CoreEvent::Drive>(event.value).event);
    case kIndex<CoreEvent::Notification>:
      return Refresh{.notifications = true};
  }
  // All alternatives have a case above; only a variant left without a value by a failed assignment
  // gets here.
  return Refresh{};
}

// Tests the outer event first, then its inner one. An outer match whose inner event is not
// announced, such as a chat event other than SendBlocked, falls through to the final none.
std::optional<Notice> notice_for(const CoreEvent& event, const Watching& watching) {
  if (std::holds_alternative<CoreEvent::SessionRevoked>(event.value)) {
    // Shown whatever page is in view: watching is not consulted.
    return Notice{
        .id = "session",
        .title = "Session Quelt révoquée",
        .body = "Reconnectez-vous : vos fichiers et vos envois en attente sont gardés.",
        .target = Target{Target::SignIn{}},
        .kind = NoticeKind::Session,
    };
  }
  if (const auto* chat = std::get_if<CoreEvent::Chat>(&event.value)) {
    if (const auto* refused = std::get_if<ffi::ChatEvent::SendBlocked>(&chat->event.value)) {
      return refused_message(*refused, watching);
    }
  } else if (const auto* queue = std::get_if<CoreEvent::Queue>(&event.value)) {
    if (const auto* blocked = std::get_if<ffi::QueueEvent::Blocked>(&queue->event.value)) {
      return blocked_upload(*blocked, watching);
    }
  } else if (const auto* drive = std::get_if<CoreEvent::Drive>(&event.value)) {
    if (const auto* conflicts = std::get_if<ffi::drive::DriveEvent::Conflicts>(&drive->event.value)) {
      return kept_conflicts(*conflicts);  // shown even on the Drive page: a copy was made
    }
  }
  return std::nullopt;
}

std::optional<Notice> message_notice(const ffi::ChatMessage& message, std::string_view organisation_id,
                                     std::string_view channel_name, ffi::ChannelNotificationLevel level,
                                     const Watching& watching) {
  // Pending messages are skipped as well as deleted and own ones. These tests come before any text
  // is built, so a message that needs no notice costs little.
  if (message.deleted || message.own || message.state == ffi::MessageState::Pending) return std::nullopt;
  if (level != ffi::ChannelNotificationLevel::All) return std::nullopt;
  if (watching.reads(message.channel_id)) return std::nullopt;

  // An absent sender name and an empty one are treated alike, and the title then starts with
  // "Nouveau message".
  const bool named = message.sender_name && !message.sender_name->empty();
  std::string text = chat::plain(message);
  // Blank text with an attachment becomes "Pièce jointe", so the notice is not empty. Text made of
  // spaces alone counts as blank, but the trimmed form serves only for this test and one_line
  // receives the full text.
  std::string body = util::trim_white_space(text).empty() && !message.attachments.empty()
                         ? std::string("Pièce jointe")
                         : chat::one_line(text, kBodyLimit);
  return Notice{
      .id = fmt::format("chat-{}", message.channel_id),
      .title = fmt::format("{} · {}", named ? std::string_view(*message.sender_name) : "Nouveau message",
                           channel_name),
      .body = std::move(body),
      .target = Target{Target::Channel{.organisation_id = std::string(organisation_id),
                                       .channel_id = message.channel_id}},
      .kind = NoticeKind::Message,
  };
}

std::optional<Notice> answer_notice(const std::optional<std::string>& announced,
                                    const std::optional<std::string>& newest, std::string_view text,
                                    const Watching& watching) {
  // Compares the optionals themselves: announced none and newest "a7" differ, so the first answer
  // is announced; "a7" and "a7" are equal and give none. The caller must record the newest id
  // afterwards, or the same answer is announced again.
  if (!newest || announced == newest || watching.sees(Screen::Assistant)) return std::nullopt;
  return Notice{
      .id = "assistant",
      .title = "QueltAI a répondu",
      .body = chat::one_line(text, kBodyLimit),
      .target = Target{Target::Assistant{}},
      .kind = NoticeKind::Assistant,
  };
}

// Both conditions must hold, so an inactive window on another display system gives none.
std::optional<Notice> signed_in_notice(WindowState window, Display display) {
  if (window == WindowState::Active || display != Display::Wayland) return std::nullopt;
  return Notice{
      .id = "signed-in",
      .title = "Connecté à Quelt",
      .body = "Cliquez pour revenir à Quelt Desktop.",
      .target = Target{Target::Home{}},
      .kind = NoticeKind::SignedIn,
  };
}

}  // namespace quelt::model::events
