/*
 * Writes the high half of each byte first, so 0xAF becomes "af".
 */
#include "util/hex.hpp"

namespace quelt::util {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast, a negative char would give a negative index.
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

}  // namespace quelt::util
