// The preferences dialog ("Préférences"): every per-computer choice of the application, on the page
// "Général" and the page "Synchronisation et réseau". Built anew at every opening; choices apply as
// soon as they are made.
//
//   auto dialog = ui::preferences::open_at(ctx, [shell] { shell->ask_logout(); }, Page::General);
//   dialog->closed.connect([page] { page->refresh_activity(); });
//   ui::preferences::scroll_to(dialog->widget(), "pause");   // the screenshot tour
//
// Main thread only. No handler of the dialog holds the dialog: once closed and let go, it is freed.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ui/compat/dialog.hpp"
#include "ui/preferences/general.hpp"
#include "ui/preferences/pause_row.hpp"

namespace quelt::ui {
class Ctx;
}

namespace quelt::ui::preferences {

// The page shown first: "Général" (0), or "Synchronisation et réseau" (1).
enum class Page { General = 0, Network = 1 };

// The pages' names in the dialog.
inline constexpr std::string_view kGeneralPage = "general";
inline constexpr std::string_view kNetworkPage = "network";

// The file whose presence says the program runs under Flatpak.
inline constexpr std::string_view kFlatpakInfo = "/.flatpak-info";

// Builds the dialog with its pages, shows `page`, presents it over the main window and returns it.
// `on_logout` is called by "Se déconnecter…", after the dialog has closed.
std::shared_ptr<compat::PreferencesDialog> open_at(const std::shared_ptr<Ctx>& ctx, OnLogout on_logout,
                                                   Page page,
                                                   const std::filesystem::path& flatpak_info = kFlatpakInfo);

// 300 ms from now, scrolls the view holding the descendant of `widget` named `name` so that it
// shows 12 pixels under the top; nothing when the widget, its scrolled window or either is gone.
void scroll_to(GtkWidget* widget, std::string name);

}  // namespace quelt::ui::preferences
