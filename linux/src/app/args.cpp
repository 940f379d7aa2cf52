/*
 * Turns raw launch arguments into UTF-8 text, then folds them one by one into a default Args, so
 * their order matters only between deep links.
 */
#include "app/args.hpp"

#include "util/utf8.hpp"

namespace quelt::app {

std::vector<std::string> arguments_text(std::span<const char* const> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  // A null entry is read as empty text, so the result keeps one string per argument.
  for (const char* arg : args) out.push_back(util::to_valid_utf8(arg != nullptr ? arg : ""));
  return out;
}

Args Args::parse(std::span<const char* const> args) {
  return parse(arguments_text(args));
}

Args Args::parse(const std::vector<std::string>& args) {
  Args out;
  for (const auto& arg : args) {
    if (arg == "--version") {
      out.version = true;
    } else if (arg == "--background") {
      out.background = true;
    } else if (arg == "--smoke-test") {
      out.smoke_test = true;
    } else if (arg.starts_with(kDeepLinkPrefix)) {
      out.uri = arg;
    }
  }
  return out;
}

}  // namespace quelt::app
