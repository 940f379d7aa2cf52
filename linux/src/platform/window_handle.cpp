#include "platform/window_handle.hpp"

#include <fmt/format.h>

// Last: the X headers define macros such as None and Status.
#include <gdk/x11/gdkx.h>

namespace quelt::platform {

std::string window_handle(GtkWindow* window) {
  if (window == nullptr) return {};
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return {};
  return fmt::format("x11:{:x}", gdk_x11_surface_get_xid(surface));
}

}  // namespace quelt::platform
