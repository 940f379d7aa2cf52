// The device identity: a random id made once per account and kept in "device.json" in the account
// directory, and the optional name the user gave this device.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quelt::device {

struct Device {
  std::string id;                   // a version-4 UUID, hyphenated, lower case
  std::optional<std::string> name;  // none until the user names the device

  // The account's identity, made and stored when there is none yet. Of several processes that
  // start at once, the first to store its identity wins and the others read that one. A file
  // that stays unreadable is replaced by a new identity, with a warning.
  static Result<Device> load_or_create(const std::filesystem::path& account_dir);

  // Replaces "device.json" with this identity, never exposing a half-written file.
  Result<void> save(const std::filesystem::path& account_dir) const;

  // The chosen name, else "PC de {first name}", else "PC Quelt Desktop".
  std::string display_name(std::string_view first_name) const;

  bool operator==(const Device&) const = default;
};

// The name to store: trimmed, 1 to 64 characters, no control character; else InvalidInput.
Result<std::string> check_name(std::string_view name);

}  // namespace quelt::device
