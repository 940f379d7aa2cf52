// How the status board compares local paths: the comparison key of a full path and the full path
// of a link's relative path, under two switches fixed when the board is made.
//
//   PathRules rules{.fold_case = false, .windows = false};
//   rules.key("/home/a//Docs/");                 // "/home/a/Docs"
//   PathRules::join(false, "/home/a/", "x/y");   // "/home/a/x/y"
#pragma once

#include <string>
#include <string_view>

namespace quelt::drive::status {

struct PathRules {
  // Paths compared without regard to letter case (names::key).
  bool fold_case = false;
  // Windows forms: the "\\?\" and "\\?\UNC\" prefixes, "\" as separator.
  bool windows = false;

  // The comparison key of a path: Windows prefixes undone and "\" made "/" (with `windows`), runs
  // of "/" made one, trailing "/" removed, then names::key (with `fold_case`) or NFC.
  std::string key(std::string_view path) const;
  // The key of a relative path as marks and known paths are keyed: names::key or NFC, nothing
  // else.
  std::string piece_key(std::string_view path) const;

  // `rest` under `root`; an empty rest gives the root unchanged.
  static std::string join(bool windows, std::string_view root, std::string_view rest);

  bool operator==(const PathRules&) const = default;
};

}  // namespace quelt::drive::status
