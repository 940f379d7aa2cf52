// test-label: unit
#include "model/chat_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::model::chat {
namespace {

using Kind = Activation::Kind;

// A row's name carries both the action and the id. The prefix is matched by exact case; after
// "found:" the next colon ends the organisation, which may be empty, and the rest is the channel,
// so "found:org_7:chan:9" opens "chan:9". A missing channel id gives the default Activation.
TEST(ChatPageModel, ActivationByRowName) {
  const struct {
    const char* name;
    Activation want;
  } cases[] = {
      {"", {}},
      {"chan_1", {Kind::Open, "chan_1"}},
      {"discover:chan_1", {Kind::Join, "chan_1"}},
      {"discover:", {}},
      {"discover:a:b", {Kind::Join, "a:b"}},
      {"found:org_7:chan_9", {Kind::Open, "chan_9"}},
      {"found:chan_9", {}},
      {"found:", {}},
      {"found:org_7:", {}},
      {"found::chan_9", {Kind::Open, "chan_9"}},
      {"found:org_7:chan:9", {Kind::Open, "chan:9"}},
      // Only the exact prefixes mean something else.
      {"Discover:chan_1", {Kind::Open, "Discover:chan_1"}},
      {"founds:a:b", {Kind::Open, "founds:a:b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(activation(c.name), c.want) << c.name;
}

// The id is percent-encoded byte by byte, slashes included, so "../admin" becomes "..%2Fadmin"
// instead of leaving /chat/. Letters outside ASCII go through UTF-8: "é" is two bytes, hence
// %C3%A9.
TEST(ChatPageModel, WebAddressKeepsTheIdOneSegment) {
  const struct {
    const char* id;
    const char* want;
  } cases[] = {
      {"chan_1", "https://app.quelt.fr/chat/chan_1"},
      {"a/b?c#d", "https://app.quelt.fr/chat/a%2Fb%3Fc%23d"},
      {"../admin", "https://app.quelt.fr/chat/..%2Fadmin"},
      {"100% & co", "https://app.quelt.fr/chat/100%25%20%26%20co"},
      {"été", "https://app.quelt.fr/chat/%C3%A9t%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_web_address("https://app.quelt.fr", c.id), c.want) << c.id;
}

TEST(ChatPageModel, PresenceIsDueAfterTwentyWholeSeconds) {
  using namespace std::chrono_literals;
  // One reading serves both arguments, so 19999 ms and 20 s are exact distances, not blurred by
  // the time the test takes.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(presence_due(std::nullopt, now));
  EXPECT_FALSE(presence_due(now, now));
  EXPECT_FALSE(presence_due(now - 19999ms, now));
  EXPECT_TRUE(presence_due(now - 20s, now));
  EXPECT_TRUE(presence_due(now - 1h, now));
}

ffi::ChannelInfo channel(const char* id, const char* organisation, const char* name) {
  ffi::ChannelInfo c;
  c.id = id;
  c.organisation_id = organisation;
  c.name = name;
  return c;
}

TEST(ChatPageModel, LookupsGoByAscendingOrganisationId) {
  // Given out of order: the map orders organisations by id, each list keeps its order.
  const auto cached = by_organisation({channel("c1", "o2", "ventes-o2"), channel("c2", "o2", "achats"),
                                       channel("c1", "o1", "ventes-o1"), channel("c3", "", "sans")});
  ASSERT_EQ(cached.size(), 3u);
  EXPECT_EQ(cached.at("o2")[1].name, "achats");
  // The pointer is checked before the next line reads through it. "c1" exists in both
  // organisations and "o2" was given first, yet "o1" wins because it sorts first.
  ASSERT_NE(find_channel(cached, "c1"), nullptr);
  EXPECT_EQ(find_channel(cached, "c1")->name, "ventes-o1");
  EXPECT_EQ(find_channel(cached, "c3")->name, "sans");
  EXPECT_EQ(find_channel(cached, "c9"), nullptr);
}

TEST(ChatPageModel, FoundHeadingNamesTheCachedChannel) {
  const auto cached = by_organisation({channel("c1", "o1", "ventes")});
  FoundRow row{"c1", "o1", "Anne", "10:42", "bonjour"};
  EXPECT_EQ(found_heading(row, cached), "Anne · #ventes · 10:42");
  // No cached channel has this id, so the name and one separator both drop out.
  row.channel_id = "c2";
  EXPECT_EQ(found_heading(row, cached), "Anne · 10:42");
  // The heading is plain text: angle brackets and ampersand in the sender's name come through
  // unescaped.
  row.sender = "<b>Léa & co</b>";
  EXPECT_EQ(found_heading(row, cached), "<b>Léa & co</b> · 10:42");
}

}  // namespace
}  // namespace quelt::model::chat
