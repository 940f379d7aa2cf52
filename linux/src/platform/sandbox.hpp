// Whether the program runs inside Flatpak, which puts its metadata file at the root of every
// sandbox. The autostart offer, the tray item and the preferences ask it.
//
//   if (!platform::sandboxed()) write_autostart_entry();
#pragma once

#include <filesystem>

namespace quelt::platform {

inline constexpr const char* kFlatpakInfo = "/.flatpak-info";

// True when `marker` exists; tests give a file of their own.
bool sandboxed(const std::filesystem::path& marker = kFlatpakInfo);

}  // namespace quelt::platform
