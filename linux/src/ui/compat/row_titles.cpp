#include "ui/compat/row_titles.hpp"

#include <adwaita.h>

#include "ui/compat/widget.hpp"

namespace quelt::ui::compat {
namespace {

// The box's own layout, kept on the box: it still measures and places the labels.
GQuark box_layout_quark() {
  static const GQuark quark = g_quark_from_static_string("quelt-title-box-layout");
  return quark;
}

GtkLayoutManager* box_layout(GtkWidget* box) {
  return GTK_LAYOUT_MANAGER(g_object_get_qdata(G_OBJECT(box), box_layout_quark()));
}

// Its labels wrap: its height follows from its width.
GtkSizeRequestMode titles_request_mode(GtkWidget*) { return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void titles_measure(GtkWidget* box, GtkOrientation orientation, int for_size, int* minimum, int* natural,
                    int* minimum_baseline, int* natural_baseline) {
  const int given = orientation == GTK_ORIENTATION_HORIZONTAL ? -1 : for_size;
  gtk_layout_manager_measure(box_layout(box), box, orientation, given, minimum, natural, minimum_baseline,
                             natural_baseline);
}

void titles_allocate(GtkWidget* box, int width, int height, int baseline) {
  gtk_layout_manager_allocate(box_layout(box), box, width, height, baseline);
}

// libadwaita's action row: a header box holding, among others, the vertical "title" box of the
// title and subtitle labels.
bool is_row_title_box(GtkWidget* widget) {
  if (!GTK_IS_BOX(widget) || !gtk_widget_has_css_class(widget, "title")) return false;
  if (gtk_orientable_get_orientation(GTK_ORIENTABLE(widget)) != GTK_ORIENTATION_VERTICAL) return false;
  GtkWidget* header = gtk_widget_get_parent(widget);
  return header != nullptr && ADW_IS_ACTION_ROW(gtk_widget_get_parent(header));
}

}  // namespace

void size_titles_by_width(GtkWidget* root) {
  for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child))
    size_titles_by_width(child);
  if (is_row_title_box(root)) size_by_width(root);
}

void size_by_width(GtkWidget* box) {
  if (box_layout(box) != nullptr) return;
  g_object_set_qdata_full(G_OBJECT(box), box_layout_quark(), g_object_ref(gtk_widget_get_layout_manager(box)),
                          g_object_unref);
  gtk_widget_set_layout_manager(box, gtk_custom_layout_new(titles_request_mode, titles_measure, titles_allocate));
}

void size_status_texts_by_width(GtkWidget* status_page) {
  // libadwaita's status page: its scroller's viewport holds a box whose first child is the clamp
  // around the icon, title and description; the page's own child comes after it.
  GtkWidget* found = find_descendant(status_page, ADW_TYPE_CLAMP);
  GtkWidget* texts = found != nullptr ? adw_clamp_get_child(ADW_CLAMP(found)) : nullptr;
  if (texts == nullptr || !GTK_IS_BOX(texts)) return;
  GtkWidget* child = adw_status_page_get_child(ADW_STATUS_PAGE(status_page));
  if (child != nullptr && (texts == child || gtk_widget_is_ancestor(texts, child))) return;
  size_by_width(texts);
}

}  // namespace quelt::ui::compat
