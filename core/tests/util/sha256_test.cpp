// test-label: unit
#include "util/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelt::util {
namespace {

TEST(Sha256Test, KnownDigestsWholeOrInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Fed in uneven pieces, across the 64-byte block boundary, the digest is the same.
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  Sha256 hasher;
  for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 97 + 1) {
    hasher.update(std::string_view(text).substr(at, step));
  }
  EXPECT_EQ(hasher.hex_digest(), sha256_hex(text));
  // The hasher starts over after a digest.
  hasher.update("abc");
  EXPECT_EQ(hasher.hex_digest(), sha256_hex("abc"));
}

}  // namespace
}  // namespace quelt::util
