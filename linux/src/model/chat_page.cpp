/*
 * Turns plain values into what the Discussions page does and shows: a row's widget name into an
 * action, a channel id into a web address, a search hit into its heading. by_organisation builds
 * the kind of map that find_channel searches, and found_heading relies on that search to name the
 * channel. Nothing is kept between calls.
 */
#include "model/chat_page.hpp"

#include <fmt/format.h>

#include "url.hpp"

namespace quelt::model::chat {

Activation activation(std::string_view name) {
  constexpr std::string_view kDiscover = "discover:";
  constexpr std::string_view kFound = "found:";
  if (name.empty()) return {};
  if (name.starts_with(kDiscover)) {
    name.remove_prefix(kDiscover.size());
    if (name.empty()) return {};
    return {Activation::Kind::Join, std::string(name)};
  }
  if (name.starts_with(kFound)) {
    name.remove_prefix(kFound.size());
    // Only the first colon splits, so "found:o1:a:b" opens "a:b" and "found:o1:" does nothing.
    const auto colon = name.find(':');
    if (colon == std::string_view::npos || colon + 1 == name.size()) return {};
    return {Activation::Kind::Open, std::string(name.substr(colon + 1))};
  }
  return {Activation::Kind::Open, std::string(name)};
}

std::string channel_web_address(std::string_view web_base, std::string_view channel_id) {
  return fmt::format("{}/chat/{}", web_base, url::percent_encode(channel_id, url::EncodeSet::Component));
}

bool presence_due(std::optional<std::chrono::steady_clock::time_point> last,
                  std::chrono::steady_clock::time_point now) {
  if (!last) return true;
  // The cast drops the fraction: 19.9 seconds count as 19 and are not yet due.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= std::chrono::seconds(20);
}

const ffi::ChannelInfo* find_channel(const CachedChannels& channels, std::string_view channel_id) {
  for (const auto& [organisation, list] : channels) {
    for (const auto& channel : list) {
      // The pointer leads into the caller's map and lasts only while that entry stays in place.
      if (channel.id == channel_id) return &channel;
    }
  }
  return nullptr;
}

std::string found_heading(const FoundRow& row, const CachedChannels& channels) {
  const ffi::ChannelInfo* channel = find_channel(channels, row.channel_id);
  const std::string part = channel ? fmt::format(" · #{}", channel->name) : std::string();
  return fmt::format("{}{} · {}", row.sender, part, row.time);
}

CachedChannels by_organisation(std::vector<ffi::ChannelInfo> channels) {
  CachedChannels out;
  for (auto& channel : channels) {
    // The list is looked up before the move, which may leave organisation_id empty.
    auto& list = out[channel.organisation_id];
    list.push_back(std::move(channel));
  }
  return out;
}

}  // namespace quelt::model::chat
