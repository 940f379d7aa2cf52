// Toolbar view: bars on top (the header bar first, banners right under it), expanding content,
// bars at the bottom.
#pragma once

#include <gtk/gtk.h>

#include "ui/compat/widget.hpp"

namespace quelt::ui::compat {

class ToolbarView {
 public:
  ToolbarView();

  GtkWidget* widget() const { return m_root.get(); }
  void add_top_bar(GtkWidget* bar);
  void add_bottom_bar(GtkWidget* bar);
  // Replaces the content; it expands to take the room the bars leave.
  void set_content(GtkWidget* content);
  GtkWidget* content() const { return m_content; }
  // The bottom bars drawn flat, without a raised border.
  void set_flat_bottom(bool flat);

 private:
  WidgetRef m_root;
  GtkWidget* m_top;
  GtkWidget* m_bottom;
  GtkWidget* m_content = nullptr;
};

}  // namespace quelt::ui::compat
