// The reference of the idle benchmark: the least a libadwaita 1.2 program does to stay running with
// no window shown (a single-instance application that holds itself).
#include <adwaita.h>

namespace {

void activate(GApplication* app, gpointer) {
  static bool held = false;
  if (held) return;
  held = true;
  g_application_hold(app);
}

}  // namespace

int main(int argc, char** argv) {
  AdwApplication* app = adw_application_new("fr.queltapp.BareHidden", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
