// test-label: unit
#include "drive/remote/feed.hpp"

#include <gtest/gtest.h>

#include "drive/remote/helpers.hpp"

namespace quelt::drive::remote {
namespace {

api::ApiResponse reply(std::uint16_t status, std::string body, net::Headers headers = {}) {
  return api::ApiResponse{status, std::move(headers), std::make_shared<const std::string>(std::move(body))};
}

// An invalid response keeps its text because the rows check which status it names; other errors
// are just "error".
std::string describe(const Result<Feed>& feed) {
  if (!feed) {
    if (const auto* invalid = feed.error().get<error::InvalidResponse>()) return "InvalidResponse:" + invalid->text;
    return "error";
  }
  if (feed->get<Feed::Page>()) return "page";
  if (feed->get<Feed::Gone>()) return "gone";
  if (feed->get<Feed::NotTracked>()) return "not tracked";
  if (feed->get<Feed::NoAccess>()) return "no access";
  // Reached by elimination: whatever passed the tests above is taken to be Busy. A new alternative
  // in Feed needs its own line before this one, or the pointer is null.
  const auto* busy = feed->get<Feed::Busy>();
  return busy->retry_after ? "busy " + std::to_string(*busy->retry_after) : "busy";
}

TEST(FeedTest, StatusesAndRetryAfter) {
  const RelRule rel = [](std::string_view path) { return rel_under("/", path); };
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<std::string> retry_after;
    std::string want;
  };
  // A 409 means "not tracked" only with that exact error code. Retry-After is read as whole
  // seconds, with blanks around it and a plus sign allowed. A date, a negative number or a stray
  // control character leaves the wait unset but still counts as busy. The largest 64-bit value is
  // kept, and one more is dropped instead of wrapping round to 0.
  const Case cases[] = {
      {200, "{}", {}, "page"},
      {200, "not json", {}, "error"},
      {204, "", {}, "InvalidResponse:flux de changements : HTTP 204"},
      {403, "{}", {}, "no access"},
      {404, "", {}, "no access"},
      {409, R"({"error":"CHANGES_NOT_TRACKED"})", {}, "not tracked"},
      {409, R"({"error":"OTHER"})", {}, "InvalidResponse:flux de changements : HTTP 409"},
      {410, "", {}, "gone"},
      {503, "", {}, "busy"},
      {429, "", "120", "busy 120"},
      {500, "", " +5\t", "busy 5"},
      {503, "", "Wed, 21 Oct 2026 07:28:00 GMT", "busy"},
      {503, "", "-", "busy"},
      {503, "", "+", "busy"},
      {503, "", "-5", "busy"},
      {503, "", "18446744073709551615", "busy 18446744073709551615"},
      {503, "", "18446744073709551616", "busy"},
      {503, "", "1\x01", "busy"},
  };
  for (const auto& c : cases) {
    net::Headers headers;
    // The header is added only when the row has a value, so an absent header is tested apart from
    // an unreadable one.
    if (c.retry_after) headers.add("Retry-After", *c.retry_after);
    EXPECT_EQ(describe(parse_feed(reply(c.status, c.body, headers), rel)), c.want)
        << c.status << " " << c.retry_after.value_or("");
  }
}

TEST(FeedTest, ItemsOfAPage) {
  const RelRule rel = [](std::string_view path) { return rel_under("/Docs", path); };
  // Seven entries go in and four come out: the unknown kind, the entry without a kind and the bare
  // string are skipped without failing the page.
  const auto feed = parse_feed(reply(200, R"({"changes":[
      {"kind":"UPSERT","path":"/Docs/a.txt","id":"f1","size":3,"sha256":"ab","versionId":"v1","etag":"e1"},
      {"kind":"UPSERT","path":"/Docs","isFolder":true,"versionId":"v9","walk":true},
      {"kind":"MOVE","path":"/Other/b","oldPath":"Docs//b","size":-1,"etag":"e2"},
      {"kind":"DELETE","path":"/Docs/c","size":1.5},
      {"kind":"RENAME","path":"/Docs/d"},
      {"path":"/Docs/e"},
      "junk"
    ],"cursor":"c9","more":true,"scope":"space"})"),
                               rel);
  ASSERT_TRUE(feed);
  const ChangePage& page = feed->get<Feed::Page>()->page;
  EXPECT_EQ(page.cursor, "c9");
  EXPECT_TRUE(page.more);
  EXPECT_EQ(page.scope, "space");
  // Stops the test here if the count is off, as the lines below index up to 3.
  ASSERT_EQ(page.changes.size(), 4u);  // unknown kinds and non-objects left out
  EXPECT_EQ(page.changes[0].rel_path, "a.txt");
  EXPECT_EQ(page.changes[0].version, "v1");  // "versionId" before "etag"
  EXPECT_EQ(page.changes[0].size, 3u);
  EXPECT_EQ(page.changes[1].rel_path, "");
  EXPECT_EQ(page.changes[1].version, std::nullopt);  // a folder has none
  EXPECT_TRUE(page.changes[1].walk);
  EXPECT_EQ(page.changes[2].kind, ChangeKind::Move);
  // The new path lies outside the root, but the old one, "Docs//b", is normalized and found inside
  // it. Both facts are kept, so a move out of the link can be told from a change that never
  // touched it.
  EXPECT_EQ(page.changes[2].rel_path, std::nullopt);  // outside the link
  EXPECT_EQ(page.changes[2].path, "/Other/b");
  EXPECT_EQ(page.changes[2].old_rel_path, "b");
  EXPECT_EQ(page.changes[2].old_path, "/Docs/b");
  // A size that isn't a whole number of zero or more is read as 0: -1 here and 1.5 in the last
  // entry.
  EXPECT_EQ(page.changes[2].size, 0u);
  EXPECT_EQ(page.changes[2].version, "e2");
  EXPECT_EQ(page.changes[3].size, 0u);

  // A page without its members is an empty last page.
  const auto bare = parse_feed(reply(200, R"({"changes":{},"cursor":7,"more":"true"})"), rel);
  ASSERT_TRUE(bare);
  // Members of the wrong type count as absent: an object for the list, a number for the cursor,
  // and the text "true" for the flag.
  EXPECT_EQ(bare->get<Feed::Page>()->page, ChangePage{});
}

}  // namespace
}  // namespace quelt::drive::remote
