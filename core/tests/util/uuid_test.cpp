/*
 * Checks the two generated forms of a version 4 UUID, hyphenated and simple, for length, digits,
 * fixed bits and repeats, and checks which texts is_uuid accepts.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quelt::util {
namespace {

// Stricter than is_uuid, which also takes upper-case digits.
bool lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

TEST(UuidTest, HyphenatedFormHasVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t at = 0; at < id.size(); ++at) {
      // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at these indexes.
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(id[at], '-') << id;
      } else {
        ASSERT_TRUE(lower_hex(id[at])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // The variant sets the top two bits of this digit to 10, leaving 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(is_uuid(id));
    seen.insert(id);
  }
  // A repeated value would leave the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, SimpleFormIsThirtyTwoLowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = uuid_v4_simple();
    ASSERT_EQ(id.size(), 32u) << id;
    for (char c : id) ASSERT_TRUE(lower_hex(c)) << id;
    // The same two digits as at 14 and 19 above, moved down by the two and three hyphens before
    // them.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, IsUuidAcceptsOnlyTheHyphenatedForm) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},  // no version required
      {"123e4567e89b42d3a456426614174000", false},     // simple form
      {"{123e4567-e89b-42d3-a456-426614174000}", false},
      {"123e4567-e89b-42d3-a456-42661417400", false},
      {"123e4567-e89b-42d3-a456-4266141740000", false},
      {"123e4567-e89b-42d3-a4564-26614174000", false},  // hyphen misplaced
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quelt::util
