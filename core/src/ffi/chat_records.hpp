// The Discussions records the facade hands the interface (ffi/chat_convert.hpp builds them from
// Discussions' own types). Records own all their data, are copyable and may move to any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quelt::ffi {

enum class ChannelNotificationLevel : std::uint8_t { All = 0, Mentions = 1, Muted = 2 };

// One discussion channel.
struct ChannelInfo {
  std::string id;
  std::string organisation_id;  // empty when absent
  std::optional<std::string> organisation_label;
  std::optional<std::string> organisation_logo_url;
  std::string name;  // empty when absent
  std::optional<std::string> topic;
  std::uint64_t unread_count = 0;   // from the cached row; a negative count is 0
  std::uint64_t mention_count = 0;  // from the cached row; a negative count is 0
  bool archived = false;
  bool is_default = false;
  bool secret = false;
  bool allow_external = false;
  bool member = false;
  ChannelNotificationLevel notification_level = ChannelNotificationLevel::All;
  std::optional<std::string> first_unread_mention_id;
  std::optional<std::string> last_message_date;
  std::optional<std::string> last_message_preview;

  bool operator==(const ChannelInfo&) const = default;
};

enum class MessageState : std::uint8_t {
  Pending = 0,  // waiting in the offline queue
  Sent = 1,     // known to the server
  Blocked = 2,  // its send was refused and waits for the user
};

// A piece of a message body as written (nothing escaped): the interface escapes each piece.
struct BodySegment {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // "@" and the member's name, "@ici" or "@canal".
  struct Mention {
    std::string text;
    bool operator==(const Mention&) const = default;
  };
  // A business document; no link when it is missing or not accessible.
  struct Document {
    std::string label;
    std::optional<std::string> link;
    bool operator==(const Document&) const = default;
  };

  std::variant<Text, Mention, Document> value;

  bool operator==(const BodySegment&) const = default;
};

struct AttachmentInfo {
  std::optional<std::string> id;
  std::string name;          // empty when absent
  std::string content_type;  // empty when absent
  std::uint64_t size = 0;
  std::optional<std::string> url;

  bool operator==(const AttachmentInfo&) const = default;
};

// One message for display.
struct ChatMessage {
  std::optional<std::string> id;  // none until sent
  std::optional<std::string> client_key;
  std::string channel_id;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::string body;  // kept even when deleted
  std::optional<std::string> created_at;
  std::optional<std::string> edited_at;
  bool deleted = false;
  std::optional<std::string> reply_to;
  std::vector<AttachmentInfo> attachments;
  bool own = false;
  MessageState state = MessageState::Sent;
  std::vector<BodySegment> segments;  // empty when deleted

  bool operator==(const ChatMessage&) const = default;
};

// A page of a channel's messages, oldest first, pending and blocked sends merged in.
struct MessagePage {
  std::vector<ChatMessage> messages;
  std::optional<std::string> older;  // the "before" cursor of the next older page
  std::optional<std::string> synced_until;
  bool offline = false;     // served from the local cache
  bool incomplete = false;  // the cached history has a gap

  bool operator==(const MessagePage&) const = default;
};

struct FoundMessage {
  ChatMessage message;
  std::string organisation_id;

  bool operator==(const FoundMessage&) const = default;
};

struct OrganisationUnread {
  std::string organisation_id;
  std::uint64_t unread = 0;

  bool operator==(const OrganisationUnread&) const = default;
};

struct UnreadSummary {
  std::vector<OrganisationUnread> by_organisation;  // unread messages per organisation, by id
  std::uint64_t total = 0;
  std::uint64_t mentions = 0;
  bool from_cache = false;

  bool operator==(const UnreadSummary&) const = default;
};

}  // namespace quelt::ffi
