/*
 * Turns a file index of up to 128 bits into decimal text and back, digit by digit, and formats a
 * file identity for logs.
 */
#include "drive/local/file_id.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quelt::drive::local {

std::string index_to_text(Index index) {
  if (index == 0) return "0";
  std::string digits;
  while (index != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(index % 10)));
    index /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::optional<Index> index_from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Limits worked out once: a 128-bit division for each digit costs more than the rest.
  constexpr Index kMax = ~Index{0};
  constexpr Index kMaxTenth = kMax / 10;
  constexpr auto kMaxLastDigit = static_cast<unsigned>(kMax % 10);
  Index value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // Checked before the multiplication, which would wrap silently. The largest index ends in 5:
    // once value equals kMaxTenth, a last digit of 5 is taken and 6 refused.
    if (value > kMaxTenth || (value == kMaxTenth && digit > kMaxLastDigit)) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string debug(const FileId& id) {
  return fmt::format("FileId {{ device: {}, index: {} }}", id.device, index_to_text(id.index));
}

}  // namespace quelt::drive::local
