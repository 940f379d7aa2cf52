// The first page of the preferences, "Général": start with the session, crash reports, desktop
// notifications by kind, the notification pause, the update block, this device's name, the
// account and sign-out. Every choice applies and is saved as soon as it is made.
//
//   GtkWidget* page = ui::preferences::general_page(ctx, dialog, on_logout, "/.flatpak-info");
//
// Main thread only. The page reads the account, the settings, the device name and the pause once;
// only the pause row redraws itself afterwards. Its handlers hold the dialog weakly.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "result.hpp"
#include "ui/compat/dialog.hpp"

namespace quelt::ui {
class Ctx;
}

namespace quelt::ui::preferences {

// Runs the shell's sign-out confirmation.
using OnLogout = std::function<void()>;

// The AdwPreferencesPage "Général" for `dialog`, which it keeps the update block of. Without an
// account `on_logout` is dropped unused. The start-with-session row is left out when
// `flatpak_info` exists (the program runs under Flatpak).
GtkWidget* general_page(const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<compat::Dialog>& dialog,
                        OnLogout on_logout, const std::filesystem::path& flatpak_info);

// Hands the settings writer the writing or removal of the autostart entry for the running program
// (the AppImage when APPIMAGE holds text, else this executable), after every write handed in
// before, and returns. Back on the main loop (while `ctx` lives) the choice is recorded in the
// settings whatever the entry's fate; a failed entry is logged and told in a toast.
void set_autostart(const std::shared_ptr<Ctx>& ctx, bool enabled);

// The short English text of a failure's kind, for the log ("permission denied").
std::string kind_text(const error::Error& error);

}  // namespace quelt::ui::preferences
