// The program's command line. Matches are exact and case-sensitive: no short options, no values
// after an equals sign; anything else is ignored.
//
//   auto args = app::Args::parse({argv + 1, argv + argc});
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::app {

// The scheme's prefix that the sign-in redirect comes back with; the prefix alone counts.
inline constexpr std::string_view kDeepLinkPrefix = "fr.queltapp.desktop:";

struct Args {
  std::optional<std::string> uri;  // the last deep link given
  bool background = false;         // start without presenting the window
  bool smoke_test = false;         // the screenshot tour instead of the shell's services
  bool version = false;

  // The arguments after the program name, each read as UTF-8 (invalid sequences replaced).
  static Args parse(std::span<const char* const> args);
  static Args parse(const std::vector<std::string>& args);

  bool operator==(const Args&) const = default;
};

// Each argument as text: invalid UTF-8 sequences replaced, never failing.
std::vector<std::string> arguments_text(std::span<const char* const> args);

}  // namespace quelt::app
