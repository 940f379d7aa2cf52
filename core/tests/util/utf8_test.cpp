#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelt::util {
namespace {

constexpr std::string_view kFffd = "\xef\xbf\xbd";

std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

// Input, whether it is valid, and its lossy decoding (one U+FFFD per maximal ill-formed subpart).
struct RepairCase {
  std::string text;
  bool valid;
  std::string repaired;
  std::size_t scalars;
};

TEST(Utf8Test, ValidationAndRepair) {
  const RepairCase cases[] = {
      {"", true, "", 0},
      {"abc", true, "abc", 3},
      {"h\xc3\xa9", true, "h\xc3\xa9", 2},                        // é
      {"\xe2\x82\xac", true, "\xe2\x82\xac", 1},                  // €
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80", 1},          // U+1F600
      {"\xed\x9f\xbf", true, "\xed\x9f\xbf", 1},                  // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true, "\xee\x80\x80", 1},                  // U+E000, just above them
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf", 1},          // U+10FFFF
      {std::string("a\0b", 3), true, std::string("a\0b", 3), 3},  // NUL is a scalar
      {"\xc0\x80", false, fffd(2), 2},                            // overlong NUL
      {"\xc0\xaf", false, fffd(2), 2},                            // overlong "/"
      {"\xe0\x80\xaf", false, fffd(3), 3},                        // overlong, three bytes
      {"\xf0\x80\x80\xaf", false, fffd(4), 4},                    // overlong, four bytes
      {"\xed\xa0\x80", false, fffd(3), 3},                        // surrogate U+D800
      {"\xed\xbf\xbf", false, fffd(3), 3},                        // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false, fffd(4), 4},                    // U+110000
      {"\xf5\x80\x80\x80", false, fffd(4), 4},
      {"\xf8\x88\x80\x80\x80", false, fffd(5), 5},  // old five-byte form
      {"\xff\xfe", false, fffd(2), 2},
      {"\x80", false, fffd(1), 1},  // lone continuation
      {"\xc2", false, fffd(1), 1},  // truncated at the end
      {"\xe2\x82", false, fffd(1), 1},
      {"\xf0\x9f\x98", false, fffd(1), 1},
      {"\xf0\x9f\x98"
       "A",
       false, fffd(1) + "A", 2},
      {"\xe2\x82\xc3\xa9", false, fffd(1) + "\xc3\xa9", 2},  // a truncated sequence, then é
      // The example of maximal subparts from the Unicode Standard's chapter 3.
      {"a\xf1\x80\x80\xe1\x80\xc2"
       "b\x80"
       "c\x80\xbf"
       "d",
       false, "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(to_valid_utf8(c.text), c.repaired);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.text)));
    EXPECT_EQ(count_scalars(c.text), c.scalars);
  }
}

TEST(Utf8Test, TruncateBytesNeverCutsAScalar) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 10, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"h\xc3\xa9llo", 2, "h"},  // é spans bytes 1-2
      {"h\xc3\xa9llo", 3, "h\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac"},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
      {"\xe2\x82\xac\xe2\x82\xac", 6, "\xe2\x82\xac\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80x", 1, ""},
      {"\xf0\x9f\x98\x80x", 3, ""},
      {"\xf0\x9f\x98\x80x", 4, "\xf0\x9f\x98\x80"},
      {"a\x80\x80\x80\x80\x80", 3, "a\x80\x80"},  // stray bytes hold no scalar to protect
      {"a\xe2\x82"
       "bc",
       2, "a\xe2"},  // nor does a truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " max " + std::to_string(c.max));
    EXPECT_EQ(truncate_bytes(c.text, c.max), c.expected);
  }
}

TEST(Utf8Test, TruncateScalarsCountsScalarValues) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 5, "abc"},
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1, "\xf0\x9f\x98\x80"},
      {"a\xe2\x82"
       "bc",
       2, "a\xe2\x82"},  // the ill-formed pair counts as one, like its U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " max " + std::to_string(c.max));
    EXPECT_EQ(truncate_scalars(c.text, c.max), c.expected);
  }
  // 64 two-byte letters: 64 scalars in 128 bytes.
  std::string letters;
  for (int i = 0; i < 65; ++i) letters += "\xc3\xa9";
  EXPECT_EQ(count_scalars(truncate_scalars(letters, 64)), 64u);
  EXPECT_EQ(truncate_scalars(letters, 64).size(), 128u);
}

TEST(Utf8Test, TrimWhiteSpaceRemovesEveryUnicodeSpaceAtBothEnds) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  x y  ", "x y"},
      {"\xC2\xA0Zo\xC3\xA9\xE3\x80\x80", "Zo\xC3\xA9"},            // no-break and ideographic spaces
      {"\xE1\x9A\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x81\x9F", "x"},  // ogham, hair, line separator, math
      {"\xC2\x85x\xE2\x80\xAF", "x"},                              // NEL, narrow no-break space
      {"x\xE2\x80\x83y", "x\xE2\x80\x83y"},                        // inner spaces stay
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space: not White_Space
      {"\xC2 x \xA0", "\xC2 x \xA0"},                              // ill-formed bytes are no space
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Test, WhiteSpaceLengthFindsTheSameCharactersAsTrimming) {
  // Every scalar of the Basic Multilingual Plane, plus a few beyond: white space by one function
  // exactly when the other trims it.
  for (char32_t c = 1; c < 0x20000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string encoded;
    if (c < 0x80) {
      encoded += static_cast<char>(c);
    } else if (c < 0x800) {
      encoded += static_cast<char>(0xC0 | (c >> 6));
      encoded += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      encoded += static_cast<char>(0xE0 | (c >> 12));
      encoded += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      encoded += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      encoded += static_cast<char>(0xF0 | (c >> 18));
      encoded += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      encoded += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      encoded += static_cast<char>(0x80 | (c & 0x3F));
    }
    const std::string text = "x" + encoded + "y";
    const bool trimmed = trim_white_space(encoded).empty();
    ASSERT_EQ(white_space_length(text, 1), trimmed ? encoded.size() : 0) << std::hex << std::uint32_t(c);
    ASSERT_EQ(unit_length(text, 1), encoded.size()) << std::hex << std::uint32_t(c);
  }
  EXPECT_EQ(white_space_length("\xC2", 0), 0u);  // cut short
  EXPECT_EQ(white_space_length("\xE2\x80", 0), 0u);
  EXPECT_EQ(unit_length("\xE2\x80x", 0), 2u);  // one ill-formed unit
  EXPECT_EQ(unit_length("\xFF", 0), 1u);
}

}  // namespace
}  // namespace quelt::util
