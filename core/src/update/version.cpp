/*
 * Turns release text into a Version and back, and decides whether one release supersedes another.
 * Version::parse cuts the label off first, then reads the three numbers through number().
 * current_version() puts the build's own text through the same parser and aborts when that fails.
 */
#include "update/version.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "build.hpp"

namespace quelt::update {
namespace {

std::optional<std::uint64_t> number(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The digits are already checked, so what fails here is a value above 2^64 - 1.
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  Version out;
  std::string_view numbers = text;
  // Cutting at the first dash before counting pieces keeps a label's own dots out of the count:
  // "1.2.3-rc.1" leaves "1.2.3".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    numbers = text.substr(0, dash);
    const std::string_view label = text.substr(dash + 1);
    if (label.empty()) return std::nullopt;
    out.pre = std::string(label);
  }
  std::uint64_t* const fields[] = {&out.major, &out.minor, &out.patch};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = numbers.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;  // fewer or more than three pieces
    const std::string_view piece = numbers.substr(start, last ? std::string_view::npos : dot - start);
    const auto value = number(piece);
    if (!value) return std::nullopt;
    *fields[i] = *value;
    // On the last pass dot is npos and this wraps to 0, but the loop ends before start is used
    // again.
    start = dot + 1;
  }
  return out;
}

bool Version::is_newer_than(const Version& other) const {
  // So 1.3.0-rc.1 is not newer than 1.2.0, while 1.2.0 is newer than 1.2.0-rc.1.
  if (pre) return false;
  if (major != other.major) return major > other.major;
  if (minor != other.minor) return minor > other.minor;
  if (patch != other.patch) return patch > other.patch;
  return other.pre.has_value();
}

std::string Version::text() const {
  if (pre) return fmt::format("{}.{}.{}-{}", major, minor, patch, *pre);
  return fmt::format("{}.{}.{}", major, minor, patch);
}

Version current_version() {
  auto parsed = Version::parse(build::version());
  // The build's own version is written by us; failing to read it is a programming error.
  if (!parsed) std::abort();
  return *parsed;
}

}  // namespace quelt::update
