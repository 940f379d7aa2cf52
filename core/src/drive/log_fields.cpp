/*
 * Builds log lines as a message followed by `name=value` fields, with a helper that repairs and
 * quotes text values beforehand.
 */
#include "drive/log_fields.hpp"

#include "error.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::log_fields {

std::string quoted(std::string_view text) {
  return error::debug_quote(util::to_valid_utf8(text));
}

std::string quoted(const std::filesystem::path& path) {
  return quoted(std::string_view(path.native()));
}

// Values are not escaped here, so free text must pass through `quoted` first.
std::string line(std::string_view message,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out(message);
  for (const auto& [name, value] : fields) {
    out += ' ';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

}  // namespace quelt::drive::log_fields
