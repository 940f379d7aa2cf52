#include "util/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace quelt::util {
namespace {

// Unicode White_Space, UTF-8 encoded.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// One step of decoding: `length` bytes form either a scalar value or one maximal ill-formed
// subsequence (a lead byte followed by the continuation bytes that could still have completed it).
struct Unit {
  std::size_t length;
  bool valid;
};

Unit next_unit(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  if (lead < 0x80) return {1, true};

  std::size_t need = 0;
  // The range allowed for the second byte rules out overlongs, surrogates and values above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5..FF cannot start anything
  }

  std::size_t length = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (at + length >= text.size()) return {length, false};
    std::uint8_t b = byte(at + length);
    if (b < low || b > high) return {length, false};
    low = 0x80;
    high = 0xbf;
    ++length;
  }
  return {length, true};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // Plain ASCII, most texts, eight bytes at a time.
    std::uint64_t eight = 0;
    if (at + sizeof(eight) <= text.size()) {
      std::memcpy(&eight, text.data() + at, sizeof(eight));
      if ((eight & 0x8080808080808080u) == 0) {
        at += sizeof(eight);
        continue;
      }
    }
    Unit unit = next_unit(text, at);
    if (!unit.valid) return false;
    at += unit.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    Unit unit = next_unit(text, at);
    if (unit.valid) {
      out.append(text.substr(at, unit.length));
    } else {
      out.append("\xef\xbf\xbd");
    }
    at += unit.length;
  }
  return out;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A scalar that crosses the limit starts at most three bytes before it.
  std::size_t start = max_bytes;
  while (start > 0 && max_bytes - start < 3 && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) {
    --start;
  }
  Unit unit = next_unit(text, start);
  if (unit.valid && start < max_bytes && start + unit.length > max_bytes) return text.substr(0, start);
  return text.substr(0, max_bytes);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) at += next_unit(text, at).length;
  return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < max_scalars && at < text.size(); ++count) {
    at += next_unit(text, at).length;
  }
  return text.substr(0, at);
}

std::size_t unit_length(std::string_view text, std::size_t at) {
  return next_unit(text, at).length;
}

std::size_t white_space_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  // Every White_Space character is ASCII or starts with one of these four bytes.
  if (lead >= 0x80 && lead != 0xC2 && lead != 0xE1 && lead != 0xE2 && lead != 0xE3) return 0;
  if (lead < 0x80 && lead != ' ' && (lead < '\t' || lead > '\r')) return 0;
  const std::string_view rest = text.substr(at);
  for (auto space : kWhiteSpace) {
    if (rest.starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  // Most texts begin and end with a byte no White_Space character has there: settled without the list.
  while (!text.empty()) {
    const std::size_t length = white_space_length(text, 0);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Every White_Space character ends in an ASCII space, a control from '\t' to '\r', or a
    // continuation byte.
    const auto last = static_cast<std::uint8_t>(text.back());
    if (last < 0x80 && last != ' ' && (last < '\t' || last > '\r')) break;
    const auto found = std::find_if(kWhiteSpace.begin(), kWhiteSpace.end(),
                                    [text](std::string_view space) { return text.ends_with(space); });
    if (found == kWhiteSpace.end()) break;
    text.remove_suffix(found->size());
  }
  return text;
}

}  // namespace quelt::util
