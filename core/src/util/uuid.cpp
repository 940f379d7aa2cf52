/*
 * Turns 16 random bytes into version 4 UUID text, with or without hyphens, and checks the shape of
 * hyphenated text. Both generators share the same two helpers, so their results differ only in the
 * hyphens.
 */
#include "util/uuid.hpp"

#include <array>
#include <cstdint>

#include "util/random.hpp"

namespace quelt::util {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

Bytes random_v4() {
  Bytes bytes{};
  fill_random(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10: 0xff becomes 0xbf, so this digit is 8, 9, a
  // or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string to_hex(const Bytes& bytes, bool hyphens) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(hyphens ? 36 : 32);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where is_uuid
    // looks for them.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string uuid_v4() {
  return to_hex(random_v4(), true);
}

std::string uuid_v4_simple() {
  return to_hex(random_v4(), false);
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace quelt::util
