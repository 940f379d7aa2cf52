// The Discussions page's decisions as plain values: what a list row's activation does, the web
// address of a channel to join or restore, when presence is due again, where a cached channel is
// and the heading of a message search hit. No widget; the page reads these.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/chat_records.hpp"
#include "model/chat_list.hpp"

namespace quelt::model::chat {

// What activating a row of the channel list does, from the row's widget name.
struct Activation {
  enum class Kind { Nothing, Join, Open };
  Kind kind = Kind::Nothing;
  std::string channel_id;  // the channel to join on the web, or to open here

  bool operator==(const Activation&) const = default;
};

// "discover:{id}" joins on the web; "found:{organisation}:{id}" and any other name open the channel;
// the empty name, an empty id and "found:" without a second ":" do nothing.
Activation activation(std::string_view name);

// "{web_base}/chat/{id}", the id as one path segment: a server-sent id holding "/", "?" or "#"
// cannot change the address.
std::string channel_web_address(std::string_view web_base, std::string_view channel_id);

// Presence is read again when never read, or 20 whole seconds after the last read.
bool presence_due(std::optional<std::chrono::steady_clock::time_point> last,
                  std::chrono::steady_clock::time_point now);

// The first cached channel with that id, organisations in ascending id order; null when none.
const ffi::ChannelInfo* find_channel(const CachedChannels& channels, std::string_view channel_id);

// "{sender}{ · #channel} · {time}" of a search hit: the channel part only when it is cached.
std::string found_heading(const FoundRow& row, const CachedChannels& channels);

// The channels grouped by their organisation id, each list in the given order.
CachedChannels by_organisation(std::vector<ffi::ChannelInfo> channels);

}  // namespace quelt::model::chat
