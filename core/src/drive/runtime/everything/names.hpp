// The folder names of sync-everything: an organisation's, a drive's or a root's name from the
// service turned into one safe folder name, told apart from names already taken, and the base
// folder everything lies under. Pure functions, callable from any thread.
//
//   Keys taken;
//   auto folder = unique_name(folder_name("Ferme / Moulin"), taken);  // "Ferme - Moulin"
//   auto again = unique_name(folder_name("ferme - moulin"), taken);   // "ferme - moulin (2)"
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quelt::drive::everything {

// Name keys (drive::names::key) of the folder names already given out.
using Keys = std::set<std::string, std::less<>>;

// The most characters a folder name keeps from the name it is made of.
inline constexpr std::size_t kMaxFolderChars = 120;
// The most bytes it keeps: room is left for " (organisation)" or a " (n)" suffix within the
// 255 bytes a Linux file name may hold, whatever the script of the name.
inline constexpr std::size_t kMaxFolderBytes = 200;

// One folder name, never empty, never "." or "..", without any separator or control character:
// NFC; each of "*/:<>?\| and the quotation mark as "-"; control characters and white space as one
// space; dots and spaces trimmed; at most kMaxFolderChars characters (and kMaxFolderBytes bytes),
// trimmed again at the end; "Organisation" when nothing is left; " (organisation)" after a name
// that Windows reserves.
std::string folder_name(std::string_view name);

// `name`, else "{name} (2)", "{name} (3)" … : the first whose key is not in `taken`. Its key is
// added to `taken`.
std::string unique_name(std::string_view name, Keys& taken);

// The home folder's "Quelt"; "./Quelt" when no home folder is known.
std::filesystem::path default_base();

// A path's text, taken from a path or a string as it is, without a copy.
struct PathText {
  std::string_view text;
  PathText(const std::filesystem::path& path) : text(path.native()) {}  // NOLINT: implicit on purpose
  PathText(const std::string& path) : text(path) {}                     // NOLINT
  PathText(std::string_view path) : text(path) {}                       // NOLINT
  PathText(const char* path) : text(path) {}                            // NOLINT
};

// True when `base` is a leading run of whole components of `path` (or `path` itself); repeated
// separators and "." pieces do not count, ".." is a name like any other.
bool lies_under(PathText path, PathText base);

// The first component of `path` below `base`; none when `path` is not below it.
std::optional<std::string> first_name_under(PathText base, PathText path);

}  // namespace quelt::drive::everything
