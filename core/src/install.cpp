/*
 * Decides how the running program was installed. Install::current collects the facts from the
 * environment and the file system, then hands them to Install::detect, which only compares its
 * arguments and so can be run on made-up facts. Nothing is cached: a second call to current looks
 * everything up again.
 */
#include "install.hpp"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "util/read_file.hpp"
#include "util/utf8.hpp"

namespace quelt::install {

namespace {

constexpr std::string_view kPackagingFile = "/usr/share/quelt-desktop/packaging";
constexpr std::string_view kFlatpakInfo = "/.flatpak-info";
constexpr std::string_view kPackagedExe = "/usr/bin/quelt-desktop";

// A path's components as a path comparison sees them: repeated and trailing separators and inner
// "." components don't count.
struct Components {
  bool rooted = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

// "/usr//bin/./x/" gives rooted with the parts usr, bin and x. The parts are views into path, so
// path must outlive the result. A ".." stays an ordinary part.
Components components_of(std::string_view path) {
  Components out;
  out.rooted = path.starts_with('/');
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    // "./a" keeps its first ".", so it differs from "a", while "a/./b" equals "a/b".
    bool leading_dot = part == "." && start == 0 && !out.rooted;
    if (!part.empty() && (part != "." || leading_dot)) out.parts.push_back(part);
    start = end + 1;
  }
  return out;
}

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

Install Install::detect(std::optional<std::string_view> appimage, bool flatpak,
                        const std::filesystem::path& exe, std::optional<std::string_view> packaging) {
  if (flatpak) return Flatpak;
  if (appimage && !appimage->empty()) return AppImage;
  if (components_of(exe.native()) != components_of(kPackagedExe)) return Dev;
  if (!packaging) return Deb;
  if (util::trim_white_space(*packaging) == "aur") return Aur;
  return Deb;
}

Install Install::current() {
  std::optional<std::string> packaging;
  // An unreadable file or one that is not UTF-8 leaves packaging empty, which makes a packaged
  // executable Deb.
  if (auto text = util::read_file(std::filesystem::path(kPackagingFile));
      text && util::is_valid_utf8(*text)) {
    packaging = std::move(*text);
  }
  auto appimage = utf8_env("APPIMAGE");
  std::error_code ec;
  bool flatpak = std::filesystem::exists(kFlatpakInfo, ec) || std::getenv("FLATPAK_ID") != nullptr;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path differs from the packaged one, so a failed lookup ends as Dev unless Flatpak or
  // AppImage decided first.
  if (ec) exe.clear();
  return detect(appimage, flatpak, exe, packaging);
}

std::string_view Install::tag() const {
  switch (m_kind) {
    case AppImage:
      return "appimage";
    case Deb:
      return "deb";
    case Aur:
      return "aur";
    case Flatpak:
      return "flatpak";
    case Dev:
      return "dev";
  }
  return "dev";
}

}  // namespace quelt::install
