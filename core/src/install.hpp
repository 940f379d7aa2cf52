// How the running program was installed; the shell shows update texts by it and crash reports carry
// its tag.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quelt::install {

class Install {
 public:
  enum Kind { AppImage, Deb, Aur, Flatpak, Dev };

  constexpr Install(Kind kind) : m_kind(kind) {}  // NOLINT: implicit, so Install::Deb is an Install

  // Gathers the facts of this process (packaging file, APPIMAGE, Flatpak, executable path) and
  // decides. Never fails.
  static Install current();

  // Flatpak first, then a non-empty APPIMAGE; any executable other than "/usr/bin/quelt-desktop" is a
  // development build; the packaged executable is Aur when the packaging file says "aur", else Deb.
  static Install detect(std::optional<std::string_view> appimage, bool flatpak,
                        const std::filesystem::path& exe, std::optional<std::string_view> packaging);

  constexpr Kind kind() const { return m_kind; }
  // "appimage", "deb", "aur", "flatpak" or "dev".
  std::string_view tag() const;

  bool operator==(const Install&) const = default;

 private:
  Kind m_kind;
};

}  // namespace quelt::install
