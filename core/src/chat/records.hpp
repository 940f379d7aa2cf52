// The Discussions records as the cache and the server give them (channels, messages, their
// attachments, search hits), built from JSON by rules that never throw, and the small shared
// functions of Discussions: dates as milliseconds, the clock, and the path shortener for logs.
//
// A member of an unexpected JSON type counts as absent everywhere here; only a channel without a
// text "id" is refused.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "result.hpp"

namespace quelt::chat {

enum class NotificationLevel { All, Mentions, Muted };

struct Channel {
  std::string id;
  std::string organisation_id;
  std::optional<std::string> organisation_label;
  std::optional<std::string> organisation_logo_url;
  std::string name;
  std::optional<std::string> topic;
  bool archived = false;
  bool is_default = false;
  bool secret = false;
  bool allow_external = false;
  bool member = false;
  NotificationLevel notification_level = NotificationLevel::All;
  std::optional<std::string> first_unread_mention_id;
  std::optional<std::string> last_message_date;
  std::optional<std::string> last_message_preview;
  std::int64_t unread_count = 0;
  std::int64_t mention_count = 0;
  nlohmann::json json;
};

struct Attachment {
  std::optional<std::string> id;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::optional<std::string> url;

  bool operator==(const Attachment&) const = default;
};

enum class MessageState { Pending, Sent, Blocked };

struct Message {
  std::optional<std::string> id;
  std::optional<std::string> client_key;
  std::string channel_id;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::string body;
  std::optional<std::string> creation_date;
  std::optional<std::string> edited_date;
  bool deleted = false;
  std::optional<std::string> reply_to;
  std::vector<Attachment> attachments;
  nlohmann::json json;
  MessageState state = MessageState::Sent;
};

// One hit of a message search.
struct Found {
  Message message;
  std::string organisation_id;
};

// ---- Builders ----

// InvalidResponse "canal sans id" unless "id" is text.
Result<Channel> channel_of(nlohmann::json object, std::int64_t unread, std::int64_t mentions);
Message sent_message(nlohmann::json object);
// The pending JSON of a message written here: no id nor creation date, the reply from
// "replyToMessageId".
Message pending_message(nlohmann::json object, bool blocked);
// The text "uploadKeys" in order, then a text "clientKey".
std::vector<std::string> message_keys(const nlohmann::json& pending);
// Blocked when any key of the message is among `blocked`.
MessageState pending_status(const nlohmann::json& pending, const std::vector<std::string>& blocked);

// A member read as a signed 64-bit count: 0 when absent, fractional, not a number or too large.
std::int64_t count_of(const nlohmann::json& object, std::string_view key);
// A member's text, none for any other type.
std::optional<std::string> text_of(const nlohmann::json& object, std::string_view key);

// ---- Mappings of the online reads ----

// A channel-list answer, in answer order; the first refused channel ends it.
Result<std::vector<Channel>> channels_of(const nlohmann::json& list);
// A cached row (json, unread_count, mention_count): the counts come from the columns.
Result<Channel> cached_channel(std::string_view json, std::int64_t unread, std::int64_t mentions);
// The same, built in place at the end of `out` (nothing added on failure).
Result<void> append_cached_channel(std::vector<Channel>& out, std::string_view json, std::int64_t unread,
                                   std::int64_t mentions);
// Sent rows read newest first, given back oldest first.
Result<std::vector<Message>> cached_messages_of(const std::vector<std::string>& newest_first);
// The same, built in place at the end of `out`.
Result<void> append_cached_messages(std::vector<Message>& out, const std::vector<std::string>& newest_first);
// Pending rows in insertion order, each blocked when one of its keys is among `blocked`.
Result<std::vector<Message>> pending_messages_of(const std::vector<std::string>& texts,
                                                 const std::vector<std::string>& blocked);
Result<void> append_pending_messages(std::vector<Message>& out, const std::vector<std::string>& texts,
                                     const std::vector<std::string>& blocked);
// Search hits; hits without text "id" are dropped.
std::vector<Found> found_of(const nlohmann::json& hits);
// An object of counts by organisation id, ordered by id; a count that is not an integer is 0.
std::map<std::string, std::int64_t> counts_by_organisation(const nlohmann::json& object);

// ---- Time and paths ----

// Milliseconds since 1970-01-01 00:00 UTC of a "date T time" text, read leniently as the server
// writes it; none when a part does not read or the instant does not fit in 64 bits.
std::optional<std::int64_t> epoch_ms(std::string_view text);
// Seconds since the epoch of a "date T hour:minute[:second[.fraction]]" text with any trailing "Z";
// none when a piece does not read (an offset included) or the instant does not fit in 64 bits.
std::optional<std::int64_t> seconds_of(std::string_view text);
// Now, in milliseconds since the epoch; 0 before it.
std::int64_t now_ms();
// The path before its first "?": query values (search words, cursors) never reach a log.
std::string_view route(std::string_view path);

}  // namespace quelt::chat
