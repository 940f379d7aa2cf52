// The About dialog ("À propos"): the application's icon, name, version and purpose, the update
// block, links to the service's site and help, and the core's version text.
//
//   auto dialog = ui::about::open(ctx);   // presented over the main window
//
// Main thread only. The dialog owns its update block; closing it forgets a shown check outcome.
#pragma once

#include <memory>
#include <string_view>

#include "ui/compat/dialog.hpp"

namespace quelt::ui {
class Ctx;
}

namespace quelt::ui::about {

inline constexpr std::string_view kWebSite = "https://quelt.fr";
inline constexpr std::string_view kHelpPage = "https://aide.quelt.fr";

// Builds the dialog, presents it over the main window and returns it.
std::shared_ptr<compat::Dialog> open(const std::shared_ptr<Ctx>& ctx);

}  // namespace quelt::ui::about
