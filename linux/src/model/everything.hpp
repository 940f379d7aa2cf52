// The texts of the folder-linking dialog and of the sync-everything view. Pure functions, no
// widget: the dialog's pages, the sync-everything view, the Drive page's "Mode de synchronisation"
// row and the preferences read them.
//
//   auto shown = model::everything::base_text(state, home);        // "~/Quelt"
//   row_subtitle = model::everything::everything_subtitle(shown);
//   if (auto card = model::everything::card(state)) ...           // none: no card to show
//
// `home` is the user's home folder, for the shown paths (model::drive::short_path).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/drive_everything_records.hpp"
#include "ffi/drive_records.hpp"

namespace quelt::model::everything {

using ffi::drive::everything::DriveEverythingInfo;
using ffi::drive::everything::DriveEverythingOrg;
using ffi::drive::everything::DriveSyncMode;

// The link button of a folder page: its label and whether it can be clicked.
struct LinkLabel {
  std::string label;
  bool enabled = false;

  bool operator==(const LinkLabel&) const = default;
};

// The title of an organisation's drive: its name trimmed, or "Drive" when that leaves nothing.
std::string picker_title(std::string_view organisation_name);

// Where a folder page is: the drive title, then each non-empty name walked, joined with " › ".
std::string trail_text(std::string_view title, const std::vector<std::string>& trail);

// The note of a folder whose changes will not be sent; none for any other place.
std::optional<std::string> read_only_note(const ffi::drive::DrivePlace& place);

// What a link from this place is called: the last folder walked, or the drive title at the top.
std::string link_name(std::string_view title, const std::vector<std::string>& trail);

// The link button: disabled when the place itself cannot be linked.
LinkLabel link_label(const ffi::drive::DrivePlace& place, std::string_view title,
                     const std::vector<std::string>& trail);

// ---- The sync-everything view ----

// The card's colour: accent while preparing, warning while receiving is held, error without room.
enum class CardTone : std::uint8_t { Accent, Warning, Error };

// What the card above the organisations says.
struct Card {
  std::string title;
  std::optional<std::string> text;
  bool other_folder = false;  // offer "Choisir un autre dossier…"
  bool busy = false;          // show the spinner
  CardTone tone = CardTone::Accent;

  bool operator==(const Card&) const = default;
};

// The "Mode de synchronisation" row of the Drive page: its texts and where its button leads.
struct ModeSwitch {
  std::string subtitle;
  std::string title;
  std::string button;
  DriveSyncMode to = DriveSyncMode::Chosen;

  bool operator==(const ModeSwitch&) const = default;
};

// The state's base folder as shown ("~/Quelt" under the home folder).
std::string base_text(const DriveEverythingInfo& state, std::optional<std::string_view> home);
// "Chaque organisation dans son dossier : ~/Quelt/<organisation>" for a shown base.
std::string everything_subtitle(std::string_view shown_base);
// The body of the confirmation before leaving sync-everything.
std::string choose_warning(std::string_view shown_base);
// None before the first choice.
std::optional<ModeSwitch> mode_switch(const DriveEverythingInfo& state, std::optional<std::string_view> home);
// None outside mode All, and once receiving runs unheld.
std::optional<Card> card(const DriveEverythingInfo& state);
// The text of the preparing card: what was found so far, the free space, then what waits for what.
std::string preparing_text(const DriveEverythingInfo& state);
// The first character replaced by its full upper-case mapping ("ß" gives "SS"); the rest as it is.
std::string capitalized(std::string_view text);
// (title, subtitle) of an organisation's switch row: its name, then its shown folder and, when
// something is worth saying, what becomes of it.
std::pair<std::string, std::string> org_row(const DriveEverythingOrg& org, bool started,
                                            std::optional<std::string_view> home);
// The lost-access banner's text; none without a name.
std::optional<std::string> gone_notice(const std::vector<std::string>& names);

}  // namespace quelt::model::everything
