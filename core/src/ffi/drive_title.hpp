// The title a drive is shown under, for the interface's lists and for the runtime's link records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quelt::ffi::drive {

// What a drive title is made from.
struct DriveNaming {
  std::optional<std::string> drive_name;
  std::optional<std::string> organisation_name;
  std::optional<std::uint32_t> drives;  // how many drives the organisation has
  bool personal = false;
  bool with_organisation = false;

  bool operator==(const DriveNaming&) const = default;
};

// The title of a drive: "À moi" for the personal space; with more than one drive its name
// ("Drive" when blank), then " · " and the organisation's name when asked and known; otherwise the
// organisation's name, or "Drive".
std::string drive_title(const DriveNaming& naming);

}  // namespace quelt::ffi::drive
