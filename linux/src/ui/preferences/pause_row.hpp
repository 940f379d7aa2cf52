// The notification pause row of the preferences: the pause shown now, a menu to start one and a
// button to end it. It redraws itself after each choice and every five seconds while its dialog
// is shown, so that a pause started, ended or run out elsewhere shows within five seconds.
//
//   adw_preferences_page_add(page, ADW_PREFERENCES_GROUP(ui::preferences::pause_group(ctx)));
//   ui::preferences::pause_rows_alive();   // the screenshot tour waits for a freed dialog
//
// Main thread only. The handlers and the timer hold the row's widgets weakly; the timer stops once
// the row is gone or out of its window.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <memory>

namespace quelt::ui {
class Ctx;
}

namespace quelt::ui::preferences {

// The group without title named "pause": one row with "Choisir…" (a menu on
// "app.notifications-pause") and "Reprendre" (the application action "notifications-resume").
// Drawn at once; the row is recorded in the registry of pause rows.
GtkWidget* pause_group(const std::shared_ptr<Ctx>& ctx);

// Forgets the recorded pause rows that no longer exist and counts those left.
std::size_t pause_rows_alive();

}  // namespace quelt::ui::preferences
