// The one form of the drive's structured log lines: the message, then each field as
// ` name=value`, texts quoted as the debug form quotes them ("…" with escapes), other values bare.
//
//   spdlog::warn("{}", log_fields::line("left out of the scan", {{"path", q(path)}, {"reason", "Symlink"}}));
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quelt::drive::log_fields {

// A text field's value: quoted, bytes that are not UTF-8 shown as U+FFFD.
std::string quoted(std::string_view text);
std::string quoted(const std::filesystem::path& path);
inline std::string quoted(const std::string& text) {
  return quoted(std::string_view(text));
}
inline std::string quoted(const char* text) {
  return quoted(std::string_view(text));
}

// "message name=value name=value"; values are put in as given.
std::string line(std::string_view message,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace quelt::drive::log_fields
