#include "update/version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace quelt::update {
namespace {

TEST(UpdateVersionTest, ParsesExactlyThreeNumbersAndALabel) {
  struct Case {
    std::string text;
    std::optional<Version> expected;
  };
  const std::vector<Case> cases = {
      {"1.2.3", Version{1, 2, 3, std::nullopt}},
      {"01.2.3", Version{1, 2, 3, std::nullopt}},
      {"0.0.0", Version{0, 0, 0, std::nullopt}},
      {"1.2.3-rc.1", Version{1, 2, 3, "rc.1"}},
      {"1.2.3-a-b", Version{1, 2, 3, "a-b"}},
      {"1.2.3- x", Version{1, 2, 3, " x"}},  // the label may hold any characters
      {"18446744073709551615.0.0", Version{18446744073709551615u, 0, 0, std::nullopt}},
      {"1.2.3-", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"1.+2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"99999999999999999999.2.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
      {"-rc", std::nullopt},
      {"1.2.３", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(error::debug_quote(c.text));
    EXPECT_EQ(Version::parse(c.text), c.expected);
  }
}

TEST(UpdateVersionTest, TextFormReadsBack) {
  for (std::string text : {"1.2.3", "0.1.3", "1.2.3-rc.1", "1.2.3-a-b"}) {
    auto version = Version::parse(text);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->text(), text);
  }
  EXPECT_EQ(Version::parse("01.02.003")->text(), "1.2.3");
}

TEST(UpdateVersionTest, OrdersNumbersFirstAndANewerOneNeverHasALabel) {
  struct Case {
    const char* self;
    const char* other;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3-rc.1", true},  {"1.2.3", "1.2.2", true},
      {"1.2.3", "1.2.3", false},      {"1.3.0-rc.1", "1.2.0", false},
      {"0.2.0", "0.1.9", true},       {"0.1.9", "0.2.0", false},
      {"2.0.0", "1.99.99", true},     {"1.2.3-rc.2", "1.2.3-rc.1", false},
      {"1.2.3-rc.1", "1.2.3", false}, {"1.2.4", "1.2.3-rc.1", true},
      {"1.10.0", "1.9.0", true},      {"0.1.3", "0.1.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.self) + " against " + c.other);
    EXPECT_EQ(Version::parse(c.self)->is_newer_than(*Version::parse(c.other)), c.newer);
  }
}

TEST(UpdateVersionTest, TheRunningVersionParses) {
  EXPECT_EQ(current_version().text(), "0.1.3");
}

}  // namespace
}  // namespace quelt::update
