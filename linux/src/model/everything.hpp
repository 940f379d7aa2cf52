// The texts of the folder-linking dialog and of the sync-everything view. Pure functions, no
// widget: the dialog's pages read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/drive_records.hpp"

namespace quelt::model::everything {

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

}  // namespace quelt::model::everything
