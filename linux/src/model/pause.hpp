// What the interface says of the notification pause: the pause row of the preferences and the
// entry that ends a pause in the main menu and the tray. Plain text only: no GTK here.
//
//   auto row = model::pause::row(core->notifications_paused());
//   if (auto pause = core->notifications_paused()) menu_label = model::pause::resume_label(*pause);
#pragma once

#include <optional>
#include <string>

#include "ffi/records.hpp"

namespace quelt::model::pause {

// The pause row's lines, as plain text (the widget escapes them), and which button it offers.
struct PauseRow {
  std::string title;
  std::string subtitle;
  bool paused = false;  // "Reprendre" shown, "Choisir…" hidden

  bool operator==(const PauseRow&) const = default;
};

// No pause: the offer to pause; a pause: its label and the reassurance that nothing is lost.
PauseRow row(const std::optional<ffi::NotificationPause>& pause);

// "Reprendre les notifications ({})" around the pause's label, whose first character is lowered
// when it is a single byte; an accented capital stays as it is.
std::string resume_label(const ffi::NotificationPause& pause);

}  // namespace quelt::model::pause
