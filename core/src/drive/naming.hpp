// The two texts every drive is shown under: the title of a drive (an organisation's, one of its
// spaces', or the user's own) and the displayed location of a remote folder. Pure functions,
// callable from any thread.
//
//   naming::title({.drive_name = "Compta", .organisation_name = "Ferme du Val", .drives = 3,
//                  .with_organisation = true});          // "Compta · Ferme du Val"
//   naming::place("Compta", "/2025/Factures");           // "Compta › 2025 › Factures"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::drive::naming {

// What a title is made from.
struct Naming {
  std::optional<std::string> drive_name = std::nullopt;  // the space's label
  std::optional<std::string> organisation_name = std::nullopt;
  std::optional<std::uint32_t> drives = std::nullopt;  // how many drives the organisation has
  bool personal = false;                               // the user's own space
  bool with_organisation = false;                      // the organisation's name after the drive's

  bool operator==(const Naming&) const = default;
};

// "À moi" for the personal space; with more than one drive, the drive's name ("Drive" when blank),
// followed by " · " and the organisation's name when asked and known; otherwise the organisation's
// name, or "Drive". Names are trimmed of Unicode white space.
std::string title(const Naming& naming);

// `head`, then each non-empty "/"-separated piece of `path`, joined with " › ".
std::string place(std::string_view head, std::string_view path);

}  // namespace quelt::drive::naming
