// Real key presses for the widget tests, apart from the page world: the X headers' macros (None,
// Status…) clash with the facade's names.
#include "support/page_world.hpp"
// The X headers last: their macros would rename the facade's.
#include <X11/keysym.h>
#include <dlfcn.h>
#include <gdk/x11/gdkx.h>

#include <chrono>

namespace quelt::test {

using namespace std::chrono_literals;

bool type_keys(GtkWindow* window, const std::vector<guint>& keys, bool shift) {
  // libXtst is loaded at run time, as for the clicks of support/gui.cpp.
  using Key = int (*)(::Display*, unsigned int, int, unsigned long);
  static void* xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  if (xtst == nullptr) return false;
  auto key = reinterpret_cast<Key>(dlsym(xtst, "XTestFakeKeyEvent"));
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (key == nullptr || surface == nullptr) return false;
  ::Display* x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(window)));
  // No window manager hands out the focus under Xvfb: take it.
  XSetInputFocus(x, gdk_x11_surface_get_xid(surface), RevertToParent, CurrentTime);
  XSync(x, False);
  spin_until([&] { return gtk_window_is_active(window); }, 5s);
  unsigned int shift_code = XKeysymToKeycode(x, XK_Shift_L);
  if (shift) key(x, shift_code, True, 0);
  for (guint keyval : keys) {
    unsigned int code = XKeysymToKeycode(x, keyval);
    key(x, code, True, 0);
    key(x, code, False, 0);
  }
  if (shift) key(x, shift_code, False, 0);
  XFlush(x);
  return true;
}

bool set_window_focus(GtkWindow* window, bool focused) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr) return false;
  ::Display* x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(window)));
  // No window manager: the test hands the focus out itself, to the window or to nobody.
  XSetInputFocus(x, focused ? gdk_x11_surface_get_xid(surface) : None, RevertToNone, CurrentTime);
  XSync(x, False);
  return spin_until([&] { return static_cast<bool>(gtk_window_is_active(window)) == focused; }, 10s);
}

}  // namespace quelt::test
