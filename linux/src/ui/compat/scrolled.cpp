#include "ui/compat/scrolled.hpp"

#include <gtk/gtk.h>

namespace quelt::ui::compat {
namespace {

// Runs before the widget's own unrealize, while it still knows its settings. A toolkit that
// disconnects by itself leaves nothing to match.
gboolean on_unrealize(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  auto* widget = static_cast<GtkWidget*>(g_value_get_object(&params[0]));
  if (!GTK_IS_SCROLLED_WINDOW(widget)) return true;
  GtkSettings* settings = gtk_widget_get_settings(widget);
  const guint notify = g_signal_lookup("notify", G_OBJECT_TYPE(settings));
  g_signal_handlers_disconnect_matched(
      settings, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DETAIL | G_SIGNAL_MATCH_DATA), notify,
      g_quark_from_static_string("gtk-overlay-scrolling"), nullptr, nullptr, widget);
  return true;  // stays for every later unrealize
}

}  // namespace

void mend_scrolled_windows() {
  static const bool mended = [] {
    // The signal exists once the class does; the class is kept for the process.
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("unrealize", GTK_TYPE_WIDGET), 0, on_unrealize, nullptr,
                               nullptr);
    return true;
  }();
  (void)mended;
}

}  // namespace quelt::ui::compat
