/*
 * Pins the two Base64 encoders and the strict decoder with fixed vectors, refused texts and
 * pseudo-random bytes. The decoder is told which alphabet to expect and returns an optional, so
 * equality with a plain string also proves that decoding succeeded. Standard text must carry its
 * padding and URL text must have none, which leaves one accepted spelling for each byte string.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quelt::util {
namespace {

TEST(Base64Test, EncodesTheRfcVectorsInBothAlphabets) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url;
  };
  // The last row gives its length because a literal read as a C string would end before the zero
  // byte. Its first three bytes split into the values 62, 63, 62, 63.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two characters where the alphabets differ, and a zero byte.
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA==", "-_-_AA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard, Base64Alphabet::Standard), c.bytes);
    EXPECT_EQ(base64_decode(c.url, Base64Alphabet::Url), c.bytes);
  }
}

TEST(Base64Test, DecodingRefusesEveryNonCanonicalText) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
  };
  // Unused low bits must be zero: "Zg" ends in 32 (100000), whose last four bits are spare, while
  // "Zh" ends in 33 and sets one of them.
  const Case cases[] = {
      {"Zg", Base64Alphabet::Standard},                                              // padding missing
      {"Zg=", Base64Alphabet::Standard},                                             // padding short
      {"Zg===", Base64Alphabet::Standard},                                           // padding surplus
      {"Z===", Base64Alphabet::Standard},                                            // a lone character
      {"====", Base64Alphabet::Standard},   {"Zg==Zg==", Base64Alphabet::Standard},  // "=" inside
      {"Zh==", Base64Alphabet::Standard},  // bits set beyond the data
      {"Zm9=", Base64Alphabet::Standard},   {"-_-_AA==", Base64Alphabet::Standard},  // the other alphabet
      {" Zg==", Base64Alphabet::Standard},                                           // white space
      {"Zm9v\n", Base64Alphabet::Standard}, {"Zg==", Base64Alphabet::Url},           // padding
      {"Zg=", Base64Alphabet::Url},         {"Z", Base64Alphabet::Url},       // a length no encoding has
      {"Zm9vY", Base64Alphabet::Url},       {"Zh", Base64Alphabet::Url},      // bits set beyond the data
      {"Zm9", Base64Alphabet::Url},         {"+/+/AA", Base64Alphabet::Url},  // the other alphabet
      {"Zm9v.", Base64Alphabet::Url},       {std::string("Zm\0v", 4), Base64Alphabet::Url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A refusal is nullopt, distinct from the empty string that "" decodes to.
    EXPECT_EQ(base64_decode(c.text, c.alphabet), std::nullopt);
  }
}

TEST(Base64Test, EveryLengthAndByteRoundTrips) {
  std::mt19937 random(7);
  // Lengths 0 to 69 meet each remainder modulo 3, hence each padding case, many times.
  for (std::size_t length = 0; length < 70; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::string as_text(bytes.begin(), bytes.end());
    const auto standard = base64_encode(bytes);
    const auto url = base64url_encode(bytes);
    EXPECT_EQ(standard.size() % 4, 0u);
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(base64_decode(standard, Base64Alphabet::Standard), as_text) << length;
    EXPECT_EQ(base64_decode(url, Base64Alphabet::Url), as_text) << length;
  }
}

}  // namespace
}  // namespace quelt::util
