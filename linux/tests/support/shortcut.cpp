// A shortcut typed for real, apart from the shell world's source: the X headers' macros (None,
// Status…) clash with the facade's names.
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "support/shell_world.hpp"
// The X headers last: their macros would rename the facade's.
#include <X11/keysym.h>
#include <dlfcn.h>
#include <gdk/x11/gdkx.h>

namespace quelt::test {

bool type_with_control(GtkWindow* window, guint keyval) {
  // libXtst is loaded at run time, as for the clicks of support/gui.cpp.
  using Key = int (*)(::Display*, unsigned int, int, unsigned long);
  static void* xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  if (xtst == nullptr) return false;
  auto key = reinterpret_cast<Key>(dlsym(xtst, "XTestFakeKeyEvent"));
  if (key == nullptr || !set_window_focus(window, true)) return false;
  ::Display* x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(window)));
  const unsigned int control = XKeysymToKeycode(x, XK_Control_L);
  const unsigned int code = XKeysymToKeycode(x, keyval);
  key(x, control, True, 0);
  key(x, code, True, 0);
  key(x, code, False, 0);
  key(x, control, False, 0);
  XFlush(x);
  return true;
}

}  // namespace quelt::test
