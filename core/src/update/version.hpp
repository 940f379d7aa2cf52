// A release number of the program as the update feed writes it: "X.Y.Z", optionally followed by
// "-" and a pre-release label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The text after the first "-"; never empty when present. Any characters, further "-" included.
  std::optional<std::string> pre;

  // Exactly three non-empty pieces of ASCII digits that fit 64 bits (leading zeros allowed), then
  // an optional "-label". Nothing is trimmed: a space anywhere makes the text no version.
  static std::optional<Version> parse(std::string_view text);

  // A labelled self is never newer; otherwise the numbers decide, and with equal numbers self is
  // newer exactly when `other` has a label. Labels are never compared with each other.
  bool is_newer_than(const Version& other) const;

  // "1.2.3" or "1.2.3-rc.1".
  std::string text() const;

  bool operator==(const Version&) const = default;
};

// The running program's version.
Version current_version();

}  // namespace quelt::update
