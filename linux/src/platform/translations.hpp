// The toolkits' own words in French from an AppImage: the image carries the catalogs of GTK,
// libadwaita and GLib, which the system of the user may lack.
#pragma once

#include <string>

namespace quelt::platform {

// When "APPDIR" names an image whose "usr/share/locale" is a folder, binds the domains "gtk40",
// "libadwaita" and "glib20" to it, in that order; otherwise does nothing. Run in the application's
// "startup" handler, after libadwaita's own start-up has bound its domain, so that this binding wins.
void use_bundled_catalogs();

// "Details" in the "libadwaita" domain: the check that the toolkits speak French.
std::string libadwaita_word();

}  // namespace quelt::platform
