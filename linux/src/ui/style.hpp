// The program's two style sheets: the base sheet (the lime accent and the "quelt-" classes) and the
// dark sheet laid over it while the desktop's style is dark. GTK 4.8 parses no CSS variables: the
// accent is set with @define-color over libadwaita 1.2's named colours, which its own sheet reads.
#pragma once

#include <string_view>

namespace quelt::ui {

std::string_view base_sheet();
std::string_view dark_sheet();

// Installs the base sheet for the default display at priority 600 (after the compatibility layer's
// own), and the dark sheet at 601 while the style manager is dark, following its changes for the
// life of the process. Does nothing without a default display, or when already done.
void load_css();

}  // namespace quelt::ui
