#include "notifications.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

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

}  // namespace
}  // namespace quelt::notifications
