#include "model/chat_list.hpp"

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "model/chat.hpp"
#include "model/time.hpp"
#include "util/utf8.hpp"

namespace quelt::model::chat {
namespace {

// ICU's root locale: its case mappings are Unicode's full ones, with none of the Turkish,
// Azerbaijani or Lithuanian rules a user's locale would bring in.
constexpr const char* kRoot = "";

enum class Case { Lower, Upper };

// The full case mapping of valid UTF-8.
std::string mapped(std::string_view text, Case to) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
  if (to == Case::Lower) {
    icu::CaseMap::utf8ToLower(kRoot, 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToUpper(kRoot, 0, piece, sink, nullptr, status);
  }
  // Only an allocation failure stops ICU here; the text unmapped is the best left to show.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// What each lower-case Latin-1 letter U+00E0…U+00FF (UTF-8 "\xC3\xA0"…"\xC3\xBF") becomes: its
// base letter, "ae" for æ, or nothing where it stays.
constexpr std::array<std::string_view, 32> kLatin1Base = {
    "a", "a", "a", "a", "a", "a", "ae", "c",  // à á â ã ä å æ ç
    "e", "e", "e", "e", "i", "i", "i",  "i",  // è é ê ë ì í î ï
    "",  "n", "o", "o", "o", "o", "o",  "",   // ð ñ ò ó ô õ ö ÷
    "",  "u", "u", "u", "u", "y", "",   "y",  // ø ù ú û ü ý þ ÿ
};

// The base letters and ligatures of already lower-cased, valid UTF-8.
std::string unaccented(std::string_view lower) {
  std::string out;
  out.reserve(lower.size());
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i + 1 < lower.size(); ++i) {
    const auto lead = static_cast<unsigned char>(lower[i]);
    const auto next = static_cast<unsigned char>(lower[i + 1]);
    std::string_view with;
    if (lead == 0xC3 && next >= 0xA0) {
      with = kLatin1Base[next - 0xA0];
    } else if (lead == 0xC5 && next == 0x93) {
      with = "oe";
    }
    if (with.empty()) continue;
    out.append(lower, run, i - run);
    out.append(with);
    run = i + 2;
    ++i;
  }
  out.append(lower, run);
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The heading of an organisation: `name` is the organisation list's name for it, when it has one.
std::string label_of(std::span<const ffi::ChannelInfo> channels, const std::string* name) {
  for (const auto& channel : channels) {
    if (channel.organisation_label && !util::trim_white_space(*channel.organisation_label).empty())
      return *channel.organisation_label;
  }
  if (name != nullptr) return *name;
  return "Organisation";
}

bool contains(std::string_view folded, std::string_view query) {
  return query.empty() || folded.find(query) != std::string_view::npos;
}

// A channel kept for a list with its sort key, folded once.
struct Listed {
  bool after = false;  // sorts after the ones without it (non-default among joined channels)
  std::string key;
  const ffi::ChannelInfo* channel = nullptr;
};

std::vector<ChannelRow> rows_of(std::vector<Listed>& listed) {
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.after != b.after) return b.after;
    return a.key < b.key;
  });
  std::vector<ChannelRow> rows;
  rows.reserve(listed.size());
  for (const auto& l : listed) rows.push_back(channel_row(*l.channel));
  return rows;
}

std::string_view trimmed(std::string_view text) {
  return util::trim_white_space(text);
}

}  // namespace

std::string fold(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  if (!util::is_valid_utf8(text)) return unaccented(mapped(util::to_valid_utf8(text), Case::Lower));
  return unaccented(mapped(text, Case::Lower));
}

std::string organisation_label(std::string_view organisation_id, std::span<const ffi::ChannelInfo> channels,
                               std::span<const ffi::OrganisationInfo> organisations) {
  const auto found = std::find_if(organisations.begin(), organisations.end(),
                                  [&](const ffi::OrganisationInfo& o) { return o.id == organisation_id; });
  return label_of(channels, found == organisations.end() ? nullptr : &found->name);
}

std::vector<ChannelGroup> grouped(std::span<const ffi::OrganisationInfo> organisations,
                                  const CachedChannels& channels, std::string_view search) {
  const std::string query = fold(trimmed(search));

  // Each organisation once, at its first place: the list's order, then the cache's other ids. The
  // first entry of an id also gives its name.
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, const std::string*> names;
  order.reserve(organisations.size() + channels.size());
  for (const auto& organisation : organisations) {
    if (names.emplace(organisation.id, &organisation.name).second) order.push_back(organisation.id);
  }
  for (const auto& [id, list] : channels) {
    if (!names.contains(id)) order.push_back(id);
  }

  struct Heading {
    std::string key;
    ChannelGroup group;
  };
  std::vector<Heading> headings;
  std::vector<Listed> joined;
  std::vector<Listed> discover;
  for (std::string_view id : order) {
    const auto cached = channels.find(std::string(id));
    const std::span<const ffi::ChannelInfo> list =
        cached == channels.end() ? std::span<const ffi::ChannelInfo>{} : std::span{cached->second};
    const auto name = names.find(id);
    std::string label = label_of(list, name == names.end() ? nullptr : name->second);
    std::string key = fold(label);
    const bool heading_matches = contains(key, query);

    joined.clear();
    discover.clear();
    for (const auto& channel : list) {
      if (channel.archived || (!channel.member && channel.secret)) continue;
      std::string folded = fold(channel.name);
      if (!heading_matches && !contains(folded, query)) continue;
      if (channel.member) {
        joined.push_back({!channel.is_default, std::move(folded), &channel});
      } else {
        discover.push_back({false, std::move(folded), &channel});
      }
    }
    if (joined.empty() && discover.empty()) continue;
    headings.push_back({std::move(key),
                        ChannelGroup{std::string(id), std::move(label), rows_of(joined), rows_of(discover)}});
  }

  std::stable_sort(headings.begin(), headings.end(),
                   [](const Heading& a, const Heading& b) { return a.key < b.key; });
  std::vector<ChannelGroup> groups;
  groups.reserve(headings.size());
  for (auto& heading : headings) groups.push_back(std::move(heading.group));
  return groups;
}

ChannelRow channel_row(const ffi::ChannelInfo& channel) {
  ChannelRow row;
  row.id = channel.id;
  row.organisation_id = channel.organisation_id;
  row.name = channel.name;
  row.level = channel.notification_level;
  if (channel.last_message_preview) row.preview = one_line(*channel.last_message_preview, 80);
  if (channel.mention_count > 99) {
    row.mentions = "@99+";
  } else if (channel.mention_count > 0) {
    row.mentions = fmt::format("@{}", channel.mention_count);
  }
  row.unread = channel.unread_count > 0 && channel.notification_level != ffi::ChannelNotificationLevel::Muted;
  if (channel.secret) {
    row.icon = ChannelIcon::Secret;
  } else if (channel.allow_external) {
    row.icon = ChannelIcon::External;
  }
  return row;
}

FoundRow found_row(const ffi::FoundMessage& hit) {
  return found_row(hit, std::chrono::system_clock::now(), util::TimeZone::local());
}

FoundRow found_row(const ffi::FoundMessage& hit, std::chrono::system_clock::time_point now,
                   const util::TimeZone& zone) {
  const ffi::ChatMessage& message = hit.message;
  FoundRow row;
  row.channel_id = message.channel_id;
  row.organisation_id = hit.organisation_id;
  row.sender = message.sender_name.value_or("Quelqu'un");
  if (message.created_at) row.time = time::message_time_local(*message.created_at, now, zone);
  row.text = one_line(plain(message), 120);
  return row;
}

std::string header_label(std::string_view label) {
  if (!util::is_valid_utf8(label)) return mapped(util::to_valid_utf8(label), Case::Upper);
  return mapped(label, Case::Upper);
}

std::optional<std::string> presence_label(std::optional<std::uint32_t> present) {
  if (!present || *present == 0) return std::nullopt;
  return fmt::format("{} en ligne", *present);
}

std::string no_channel(std::string_view search) {
  const std::string_view t = trimmed(search);
  if (t.empty()) return "Aucun canal pour le moment.";
  return fmt::format("Aucun canal ne correspond à « {} ».", t);
}

bool searches_messages(std::string_view search) {
  return util::count_scalars(trimmed(search)) >= 3;
}

}  // namespace quelt::model::chat
