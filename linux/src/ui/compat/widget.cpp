/*
 * Searches a widget tree depth first, root included, returning the first widget of the type or
 * null.
 */
#include "ui/compat/widget.hpp"

namespace quelt::ui::compat {

GtkWidget* find_descendant(GtkWidget* root, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
    if (GtkWidget* found = find_descendant(c, type)) return found;
  }
  return nullptr;
}

}  // namespace quelt::ui::compat
