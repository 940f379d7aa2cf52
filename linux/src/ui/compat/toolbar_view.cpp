/*
 * Stacks three parts in a vertical box: top bars, content, bottom bars.
 */
#include "ui/compat/toolbar_view.hpp"

namespace quelt::ui::compat {

ToolbarView::ToolbarView()
    : m_root(hold(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0))),
      m_top(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)),
      m_bottom(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)) {
  gtk_widget_add_css_class(m_root.get(), "quelt-toolbar-view");
  gtk_widget_add_css_class(m_top, "quelt-top-bars");
  gtk_widget_add_css_class(m_bottom, "quelt-bottom-bars");
  gtk_box_append(GTK_BOX(m_root.get()), m_top);
  gtk_box_append(GTK_BOX(m_root.get()), m_bottom);
  // Hidden until a bar is added, or its style sheet border would show as a line under the content.
  gtk_widget_set_visible(m_bottom, false);
}

// Call order counts: the banner's border is drawn only when its revealer directly follows the
// header bar.
void ToolbarView::add_top_bar(GtkWidget* bar) { gtk_box_append(GTK_BOX(m_top), bar); }

void ToolbarView::add_bottom_bar(GtkWidget* bar) {
  gtk_box_append(GTK_BOX(m_bottom), bar);
  gtk_widget_set_visible(m_bottom, true);
}

void ToolbarView::set_content(GtkWidget* content) {
  if (m_content) gtk_box_remove(GTK_BOX(m_root.get()), m_content);
  m_content = content;
  if (!content) return;
  gtk_widget_set_vexpand(content, true);
  // Placed after the top bars, not appended, so the bottom bars stay last.
  gtk_box_insert_child_after(GTK_BOX(m_root.get()), content, m_top);
}

void ToolbarView::set_flat_bottom(bool flat) {
  if (flat) {
    gtk_widget_add_css_class(m_bottom, "flat");
  } else {
    gtk_widget_remove_css_class(m_bottom, "flat");
  }
}

}  // namespace quelt::ui::compat
