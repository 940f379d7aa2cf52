// The channel list of the Discussions page as plain values: which channels show under which
// organisation heading for a search text and in what order, the texts of a channel row and of a
// message search hit, and the small texts around the list. Plain functions: they borrow their
// input, never fail, may run on any thread and give the same result under every locale (the case
// mappings are Unicode's own, not the locale's).
//
//   for (const auto& group : model::chat::grouped(organisations, cached, search_text)) {
//     heading(model::chat::header_label(group.label));
//     for (const auto& row : group.channels) ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/chat_records.hpp"
#include "ffi/records.hpp"
#include "util/glib.hpp"

namespace quelt::model::chat {

enum class ChannelIcon : std::uint8_t { Plain, Secret, External };

// One channel line.
struct ChannelRow {
  std::string id;
  std::string organisation_id;
  std::string name;                     // as the channel has it
  std::string preview;                  // the last message on one line, empty without one
  std::optional<std::string> mentions;  // "@7", "@99+"; none when there is nothing to show
  bool unread = false;                  // draw the name as unread
  ChannelIcon icon = ChannelIcon::Plain;
  ffi::ChannelNotificationLevel level = ffi::ChannelNotificationLevel::All;

  bool operator==(const ChannelRow&) const = default;
};

// One organisation heading and its channels, each list in display order.
struct ChannelGroup {
  std::string id;
  std::string label;
  std::vector<ChannelRow> channels;  // the user's channels
  std::vector<ChannelRow> discover;  // channels the user may join

  bool operator==(const ChannelGroup&) const = default;
};

// One message search result.
struct FoundRow {
  std::string channel_id;
  std::string organisation_id;
  std::string sender;
  std::string time;  // short local time, empty when the hit is undated
  std::string text;  // the message on one line

  bool operator==(const FoundRow&) const = default;
};

// The cached channels by organisation id (ascending byte order of the ids).
using CachedChannels = std::map<std::string, std::vector<ffi::ChannelInfo>>;

// The key every match and sort of the list uses: the full Unicode lower-case mapping, then the
// accented Latin-1 letters to their base letter (ð, ø, þ, ÷ and æ stay), then "œ" to "oe" and "æ"
// to "ae". White space is kept as it is; each ill-formed UTF-8 sequence becomes one U+FFFD.
std::string fold(std::string_view text);

// The first channel label that is not only white space, as it is; else the organisation's name,
// even empty; else "Organisation".
std::string organisation_label(std::string_view organisation_id, std::span<const ffi::ChannelInfo> channels,
                               std::span<const ffi::OrganisationInfo> organisations);

// The organisations that have something to show for the search text, ordered by folded label;
// archived channels never show, secret ones only to their members. A heading that matches keeps
// every visible channel of its organisation.
std::vector<ChannelGroup> grouped(std::span<const ffi::OrganisationInfo> organisations,
                                  const CachedChannels& channels, std::string_view search);

ChannelRow channel_row(const ffi::ChannelInfo& channel);

// The time in the local zone now; the second form is the one tests use.
FoundRow found_row(const ffi::FoundMessage& hit);
FoundRow found_row(const ffi::FoundMessage& hit, std::chrono::system_clock::time_point now,
                   const util::TimeZone& zone);

// The heading in upper case (full mapping: "ß" gives "SS").
std::string header_label(std::string_view label);

// "{} en ligne" when some members are known to be present.
std::optional<std::string> presence_label(std::optional<std::uint32_t> present);

// The text of an empty channel list for this search text.
std::string no_channel(std::string_view search);

// Whether the server's message search applies: three characters or more once trimmed.
bool searches_messages(std::string_view search);

}  // namespace quelt::model::chat
