// The reference of the start-up benchmark: the least a libadwaita 1.2 program does to show a window
// of the same size (a single-instance application, a header bar and a label).
#include <adwaita.h>

namespace {

void activate(GApplication* app, gpointer) {
  GtkWidget* window = adw_application_window_new(GTK_APPLICATION(app));
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 720);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(box), adw_header_bar_new());
  GtkWidget* label = gtk_label_new("Bare");
  gtk_widget_set_vexpand(label, true);
  gtk_box_append(GTK_BOX(box), label);
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), box);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  AdwApplication* app = adw_application_new("fr.queltapp.Bare", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
