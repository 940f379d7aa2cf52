// How another program's dialog names the window it belongs to, so that the desktop keeps it above
// ours: "x11:" and the X window id in hexadecimal on X11; the empty text elsewhere (Wayland needs an
// exported handle, which the keychain prompts do not take).
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace quelt::platform {

// Empty too while the window has no surface (never shown).
std::string window_handle(GtkWindow* window);

}  // namespace quelt::platform
