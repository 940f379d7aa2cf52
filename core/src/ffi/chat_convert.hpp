// The converters of the Discussions records, and the attachments a message is sent with, read
// from the files the user picked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "chat.hpp"
#include "ffi/chat_records.hpp"
#include "ffi/quelt_error.hpp"
#include "ffi/reports.hpp"

namespace quelt::ffi {

// Who reads: the signed-in user's id and the web application's base address.
struct Viewer {
  std::string user_id;
  std::string web_base;
};

// The kept JSON is dropped; negative cached counts cross as 0.
ChannelInfo channel_of(chat::Channel channel);
ChannelNotificationLevel level_of(chat::NotificationLevel level);
chat::NotificationLevel level_of(ChannelNotificationLevel level);
// Pending and blocked messages are the viewer's own; a deleted message has no segments.
ChatMessage message_of(chat::Message message, const Viewer& viewer);
MessagePage page_of(chat::Page page, const Viewer& viewer);
FoundMessage found_of(chat::Found found, const Viewer& viewer);
UnreadSummary unread_of(const chat::Unread& unread);
// A change of the cache as the interface hears it; a change without its event is a resync.
ChatEvent chat_note(const chat::ChatChange& change);

// Every file is checked (name, kind, size, total) before any is read; the first failure ends it.
Outcome<std::vector<chat::OutgoingAttachment>> attachments_of(const std::vector<std::filesystem::path>& paths);
// By the last extension, ASCII case-insensitive; "application/octet-stream" otherwise.
std::string_view content_type_of(std::string_view name);
// Storage, by the file error's kind.
QueltError attachment_error(const error::IoError& error, std::string_view name);

inline constexpr std::uintmax_t kAttachmentMax = 26'214'400;
inline constexpr std::uintmax_t kAttachmentsTotalMax = 52'428'800;

}  // namespace quelt::ffi
