// The style sheet of the stand-ins. GTK 4.8 parses no CSS variables: colours are @define-color
// names and the named colours libadwaita 1.2 defines.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace quelt::ui::compat {

std::string_view style_sheet();

// Installs the sheet for `display` at application priority; returns the number of parsing errors
// (zero expected).
int load_style(GdkDisplay* display);

}  // namespace quelt::ui::compat
