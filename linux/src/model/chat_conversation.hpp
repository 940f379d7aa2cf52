// What one conversation shows, as plain values: a message's bubble row and the state of an own
// send, the page's gap and offline markers, the message a read marker points at and the text the
// composer sends. No widget; the Discussions page reads these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ffi/chat_records.hpp"
#include "ffi/records.hpp"

namespace quelt::model::chat {

// Where an own message's send stands.
struct SendState {
  enum class Kind { Sent, Pending, Refused, NotRecorded };
  Kind kind = Kind::Sent;
  std::optional<std::int64_t> action;  // the blocked action to retry, Refused and NotRecorded only

  bool operator==(const SendState&) const = default;
};

// How a state other than Sent reads under its bubble.
struct StateLabel {
  std::string text;
  std::string icon;
  std::string css_class;

  bool operator==(const StateLabel&) const = default;
};

// None for Sent.
std::optional<StateLabel> label(const SendState& state);

// What one message bubble shows.
struct MessageRow {
  SendState state;
  std::string key;     // id, else client key, else empty
  std::string author;  // "Vous", the sender's name as sent, else "Quelqu'un"
  std::string plain;
  std::string markup;
  std::string time;  // local message time, empty without a date
  std::vector<std::string> attachments;
  bool mine = false;

  bool operator==(const MessageRow&) const = default;
};

// The first blocked action of the message's channel lane whose path ends with "/messages".
const ffi::BlockedAction* blocked_post(const ffi::ChatMessage& message, std::span<const ffi::BlockedAction> blocked);

// Sent and Pending as the message says; a blocked message is NotRecorded when its action's error is
// "COMPLETION_FAILED", else Refused (without an action when none is found).
SendState send_state(const ffi::ChatMessage& message, std::span<const ffi::BlockedAction> blocked);

MessageRow message_row(const ffi::ChatMessage& message, std::span<const ffi::BlockedAction> blocked);

struct PageMarkers {
  std::optional<std::size_t> gap;  // the gap marker goes before this message
  bool offline = false;
  bool incomplete = false;

  bool operator==(const PageMarkers&) const = default;
};

// The gap is before the first dated message later than `synced_until` (instants when both dates
// read, else the texts byte by byte); none without a mark.
PageMarkers page_markers(const ffi::MessagePage& page);

// The id of the newest sent message that is not deleted; none when it has none.
std::optional<std::string> last_read_mark(std::span<const ffi::ChatMessage> messages);

// The text trimmed of white space at both ends; none when nothing is left.
std::optional<std::string> outgoing(std::string_view text);

// The older pages, then every message of the newest page not already among them by id; messages
// without id always stay.
std::vector<ffi::ChatMessage> merged(std::span<const ffi::ChatMessage> older, std::span<const ffi::ChatMessage> newest);

// The banner's title, none when it stays hidden.
std::optional<std::string> banner_text(const PageMarkers& markers);

}  // namespace quelt::model::chat
