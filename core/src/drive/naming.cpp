/*
 * Makes the displayed title of a drive and the displayed location of a folder, both as plain text
 * built from the arguments alone.
 */
#include "drive/naming.hpp"

#include "util/utf8.hpp"

namespace quelt::drive::naming {
namespace {

constexpr std::string_view kDrive = "Drive";

// The trimmed name; none when it is absent or blank.
std::optional<std::string_view> named(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  // The result is a view into the caller's string, which must outlive it.
  const std::string_view trimmed = util::trim_white_space(*name);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::string title(const Naming& naming) {
  if (naming.personal) return "À moi";
  const auto organisation = named(naming.organisation_name);
  // An unknown number of drives is treated like a single one: the title is then the organisation's
  // name.
  if (naming.drives && *naming.drives > 1) {
    std::string out(named(naming.drive_name).value_or(kDrive));
    if (naming.with_organisation && organisation) {
      out += " · ";
      out += *organisation;
    }
    return out;
  }
  return std::string(organisation.value_or(kDrive));
}

std::string place(std::string_view head, std::string_view path) {
  std::string out(head);
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::string_view piece = path.substr(at, slash == std::string_view::npos ? path.npos : slash - at);
    // Leading, doubled and trailing slashes give empty pieces, skipped here so that no separator
    // stands alone: "/2025//Factures/" adds just " › 2025 › Factures".
    if (!piece.empty()) {
      out += " › ";
      out += piece;
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

}  // namespace quelt::drive::naming
