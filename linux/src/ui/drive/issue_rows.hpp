// One row of "À régler": the issue's title and text, its icon in its tone, its first action as a
// button and the others in the "Autres actions" menu. Main thread only.
#pragma once

#include <adwaita.h>

#include <functional>

#include "ffi/drive_records.hpp"
#include "model/drive.hpp"

namespace quelt::ui::drive {

// Runs one of an issue's actions; given the issue as the row was built from it.
using OnIssueAction =
    std::function<void(const ffi::drive::DriveIssueInfo&, const model::drive::IssueAction&)>;

// A new AdwActionRow for the issue, for the caller to place.
GtkWidget* issue_row(const ffi::drive::DriveIssueInfo& issue, const OnIssueAction& on_action);

}  // namespace quelt::ui::drive
