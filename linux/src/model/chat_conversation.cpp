/*
 * Works out what a conversation displays from its messages, its page and the list of blocked
 * actions. message_row builds each bubble and asks send_state for the send's standing, which in
 * turn searches the blocked actions through blocked_post; label then words that standing.
 * page_markers reads the page's flags and dates, and banner_text words the flags. Message lists
 * are taken to run from oldest to newest.
 */
#include "model/chat_conversation.hpp"

#include <notifications.hpp>

#include "model/chat.hpp"
#include "model/time.hpp"
#include "util/utf8.hpp"

namespace quelt::model::chat {

std::optional<StateLabel> label(const SendState& state) {
  switch (state.kind) {
    case SendState::Kind::Sent:
      return std::nullopt;
    case SendState::Kind::Pending:
      return StateLabel{"en attente", "document-open-recent-symbolic", "dim-label"};
    case SendState::Kind::Refused:
      return StateLabel{"non envoyé, à régler", "dialog-error-symbolic", "error"};
    case SendState::Kind::NotRecorded:
      return StateLabel{"envoyé mais pas enregistré ici", "dialog-warning-symbolic", "warning"};
  }
  return std::nullopt;
}

// The result points into `blocked`, so it is valid only as long as that storage is. Null means no
// match, and send_state then reports Refused without an action to retry.
const ffi::BlockedAction* blocked_post(const ffi::ChatMessage& message, std::span<const ffi::BlockedAction> blocked) {
  for (const auto& action : blocked) {
    const auto* lane = action.lane.get<ffi::QueueLane::Chat>();
    if (lane && lane->channel_id == message.channel_id && action.path.ends_with("/messages")) return &action;
  }
  return nullptr;
}

SendState send_state(const ffi::ChatMessage& message, std::span<const ffi::BlockedAction> blocked) {
  switch (message.state) {
    case ffi::MessageState::Sent:
      return {};
    case ffi::MessageState::Pending:
      return {SendState::Kind::Pending, std::nullopt};
    case ffi::MessageState::Blocked:
      break;
  }
  // A channel's lane stops at its first refused send: every blocked message refers to that one.
  const auto* action = blocked_post(message, blocked);
  if (!action) return {SendState::Kind::Refused, std::nullopt};
  if (action->error == "COMPLETION_FAILED") return {SendState::Kind::NotRecorded, action->id};
  return {SendState::Kind::Refused, action->id};
}

MessageRow message_row(const ffi::ChatMessage& message, std::span<const ffi::BlockedAction> blocked) {
  MessageRow row;
  row.state = send_state(message, blocked);
  // A message known only by its client key changes key once it has an id, so code matching rows by
  // key sees a different row.
  row.key = message.id ? *message.id : message.client_key.value_or("");
  if (message.own) {
    row.author = "Vous";
  } else {
    row.author = message.sender_name.value_or("Quelqu'un");
  }
  // A deleted message shows neither its body nor its attachment names. The fixed text holds no
  // markup characters, so it can serve for both fields.
  if (message.deleted) {
    row.plain = "Message supprimé";
    row.markup = "Message supprimé";
  } else {
    row.plain = plain(message);
    row.markup = markup(message);
    for (const auto& a : message.attachments) row.attachments.push_back(a.name);
  }
  if (message.created_at) row.time = time::message_time_local(*message.created_at);
  row.mine = message.own;
  return row;
}

PageMarkers page_markers(const ffi::MessagePage& page) {
  PageMarkers out{std::nullopt, page.offline, page.incomplete};
  if (!page.synced_until) return out;
  const std::string& mark = *page.synced_until;
  const auto mark_at = notifications::parse_date(mark);
  for (std::size_t i = 0; i < page.messages.size(); ++i) {
    const auto& created = page.messages[i].created_at;
    if (!created) continue;
    const auto at = notifications::parse_date(*created);
    // Strictly later: a message dated exactly at the mark is before the gap. With the mark at
    // 11:00 and messages at 10:00, 11:00 and 12:00, the gap is 2. Undated messages are skipped,
    // and a gap of 0 puts the marker before the first message.
    const bool later = (mark_at && at) ? *at > *mark_at : *created > mark;
    if (later) {
      out.gap = i;
      break;
    }
  }
  return out;
}

std::optional<std::string> last_read_mark(std::span<const ffi::ChatMessage> messages) {
  // Walks from the end, so the first match is the newest. Pending, blocked and deleted messages
  // are passed over.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->state == ffi::MessageState::Sent && !it->deleted) return it->id;
  }
  return std::nullopt;
}

std::optional<std::string> outgoing(std::string_view text) {
  const std::string_view body = util::trim_white_space(text);
  if (body.empty()) return std::nullopt;
  return std::string(body);
}

std::vector<ffi::ChatMessage> merged(std::span<const ffi::ChatMessage> older,
                                     std::span<const ffi::ChatMessage> newest) {
  std::vector<ffi::ChatMessage> all(older.begin(), older.end());
  for (const auto& m : newest) {
    bool seen = false;
    // Compared with the older pages only, not with what was just added. Older ids 1, 2, 3 and
    // newest 3, 4 give 1, 2, 3, 4, where 3 is the copy from the older pages.
    if (m.id) {
      for (const auto& o : older) {
        if (o.id == m.id) {
          seen = true;
          break;
        }
      }
    }
    if (!seen) all.push_back(m);
  }
  return all;
}

std::optional<std::string> banner_text(const PageMarkers& markers) {
  if (markers.offline) {
    return markers.incomplete
               ? "Hors ligne · historique incomplet : seuls les messages reçus ici sont affichés."
               : "Hors ligne : derniers messages enregistrés sur cet ordinateur.";
  }
  if (markers.incomplete) return "Historique incomplet : seuls les messages reçus ici sont affichés.";
  return std::nullopt;
}

}  // namespace quelt::model::chat
