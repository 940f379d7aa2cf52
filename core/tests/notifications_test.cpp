// test-label: unit
#include "notifications.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quelt::notifications {
namespace {

TEST(WebBase, FromTheEnvironmentOrTheApiHost) {
  struct Case {
    std::optional<std::string> env;
    std::string api;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "https://api.example.org:8443/base/", "https://app.example.org"},
      {std::nullopt, "http://127.0.0.1:9000", "http://localhost:5173"},
      {std::nullopt, "http://localhost", "http://localhost:5173"},
      {std::nullopt, "http://[::1]:80", "http://localhost:5173"},
      {std::nullopt, "https://quelt.example.org", std::string(kPublicWebBase)},
      {std::nullopt, "not a url", std::string(kPublicWebBase)},
      {"  https://web.test//  ", "https://api.example.org", "https://web.test"},
      {"   ", "https://api.example.org", "https://app.example.org"},
      {"///", "https://api.example.org", ""},
  };
  for (const auto& c : cases) {
    if (c.env)
      ::setenv("QUELT_DESKTOP_WEB", c.env->c_str(), 1);
    else
      ::unsetenv("QUELT_DESKTOP_WEB");
    EXPECT_EQ(web_base(c.api), c.expected) << c.api << " / " << c.env.value_or("(unset)");
  }
  ::unsetenv("QUELT_DESKTOP_WEB");
}

TEST(ProfileUrl, EncodesTheUserId) {
  EXPECT_EQ(profile_url("https://app.test//", "u/1 x"), "https://app.test/users/u%2F1+x#notifications");
  EXPECT_EQ(profile_url("https://app.test", "u1"), "https://app.test/users/u1#notifications");
}

TEST(NotificationOf, TakesStringMembersOnly) {
  const auto full = nlohmann::json::parse(R"({
    "id": "n1", "organisationId": "o1", "organisationLabel": "Ferme", "date": "2026-03-01T10:00:00Z",
    "kind": "CHAT_MENTION", "title": "T", "content": "C", "level": "warning", "documentId": "chan_1",
    "messageId": "m1", "link": "/drive", "viewers": [{"userId": "U1"}, {"userId": "u1"}]
  })");
  const Notification want{"n1", "o1", "Ferme", "2026-03-01T10:00:00Z", "CHAT_MENTION", "T", "C", "warning",
                          "chan_1", "m1", "/drive", true};
  EXPECT_EQ(notification_of(full, "u1"), want);

  // A number is not converted, null is missing, and "viewers" must list the id byte for byte.
  const auto odd = nlohmann::json::parse(R"({
    "id": 7, "organisationId": null, "organisationLabel": 3, "date": false, "title": ["x"],
    "level": null, "viewers": [{"userId": "u1 "}, {"userId": 1}, "u1"]
  })");
  const Notification sparse{};
  EXPECT_EQ(notification_of(odd, "u1"), sparse);
  EXPECT_EQ(notification_of(nlohmann::json::array(), "u1"), sparse);
  EXPECT_FALSE(notification_of(nlohmann::json::parse(R"({"viewers": {"userId": "u1"}})"), "u1").viewed);
}

TEST(DateOf, ReadsRfc3339ThenNaiveUtc) {
  struct Case {
    std::optional<std::string> date;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-03-01T10:00:00.999Z", 1772359200},
      {"2026-03-01T12:30:00+02:30", 1772359200},
      {"2026-03-01T07:00:00-03:00", 1772359200},
      {"2026-03-01t10:00:00z", 1772359200},
      {"2026-03-01 10:00:00Z", 1772359200},
      {"2026-03-01T10:00:00", 1772359200},
      {"2026-03-01T10:00:00.123456789", 1772359200},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2025-02-29T00:00:00Z", std::nullopt},  // not a calendar date
      {"2026-04-31T10:00:00", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01 10:00:00", std::nullopt},  // the naive form needs its "T"
      {"2026-03-01T10:00Z", std::nullopt},
      {"2026-03-01T10:00:00.Z", std::nullopt},
      {"2026-03-01T10:00:00+0200", std::nullopt},
      {"2026-03-01T10:00:00Z trailing", std::nullopt},
      {"hier", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Notification n;
    n.date = c.date;
    EXPECT_EQ(date_of(n), c.seconds) << c.date.value_or("(absent)");
  }
}

TEST(NotificationSegment, RefusesWhatWouldChangeThePath) {
  for (const std::string ok : {"n1", "abc-DEF_1.2", "é~!$&'()*+,;=:@", "\xc2\xa0", "a..b"}) {
    auto checked = segment(ok);
    ASSERT_TRUE(checked) << ok;
    EXPECT_EQ(*checked, ok);
  }
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("a?b"), std::string("a#b"), std::string("a%2Fb"),
                                std::string("a\\b"), std::string("a\nb"), std::string("a\x7f"),
                                std::string("a\xc2\x85"), std::string("a\xc2\x9f"), std::string("a\0b", 3),
                                std::string("\xff")}) {
    auto checked = segment(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().display(), "valeur refusée : identifiant invalide");
  }
}

}  // namespace
}  // namespace quelt::notifications
