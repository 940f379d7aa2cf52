/*
 * Builds the GTK pieces that pages are put together from: page frames, headed sections, lists,
 * labels, buttons, tinted icons and menus, with a few helpers to read, find and space widgets. The
 * builders set style classes and alignment in one place and keep no state between calls. What a
 * caller passes in ends up inside the returned widget, and menu actions live as long as the signal
 * handlers that carry them.
 */
#include "ui/kit.hpp"

#include <adwaita.h>

#include "ui/ctx.hpp"
#include "util/glib.hpp"

namespace quelt::ui {
namespace {

void add_classes(GtkWidget* widget, const std::vector<std::string>& classes) {
  for (const auto& c : classes) gtk_widget_add_css_class(widget, c.c_str());
}

}  // namespace

// Top bars stack in the order they are added, so the header bar has to go in before the notices
// attach theirs. The header is returned beside the view so that the caller can still pack buttons
// into it.
PageFrame page(Ctx& ctx, GtkWidget* title, GtkWidget* content) {
  PageFrame frame{compat::ToolbarView(), adw_header_bar_new()};
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(frame.header), title);
  frame.view.add_top_bar(frame.header);
  ctx.notices()->attach(frame.view);
  frame.view.set_content(content);
  return frame;
}

// `widget` must not have a parent yet, as the box becomes its parent.
GtkWidget* section(const std::string& title, GtkWidget* widget) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  GtkWidget* heading = gtk_label_new(title.c_str());
  gtk_widget_add_css_class(heading, "heading");
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_box_append(GTK_BOX(box), heading);
  gtk_box_append(GTK_BOX(box), widget);
  return box;
}

// Turning selection off only stops a row from staying highlighted; rows can still be activated.
GtkWidget* boxed_list() {
  GtkWidget* list = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
  gtk_widget_add_css_class(list, "boxed-list");
  return list;
}

// A word wider than the label, such as a long path, is broken inside rather than forcing the page
// wider.
GtkWidget* text(const std::string& text, const std::vector<std::string>& classes) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_wrap(GTK_LABEL(label), true);
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  add_classes(label, classes);
  return label;
}

// The "numeric" class gives digits equal widths, so a count going from 11 to 18 does not shift its
// neighbours.
GtkWidget* badge() {
  GtkWidget* label = gtk_label_new("");
  gtk_widget_add_css_class(label, "quelt-badge");
  gtk_widget_add_css_class(label, "numeric");
  gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
  gtk_widget_set_visible(label, false);
  return label;
}

// Without the centring, a button in a horizontal row would stretch to the full height of that row.
GtkWidget* button(const std::string& label, const std::vector<std::string>& classes) {
  GtkWidget* b = gtk_button_new_with_label(label.c_str());
  gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
  add_classes(b, classes);
  return b;
}

GtkWidget* icon_button(const std::string& icon_name, const std::string& tooltip) {
  GtkWidget* b = gtk_button_new_from_icon_name(icon_name.c_str());
  gtk_widget_add_css_class(b, "flat");
  gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
  gtk_widget_set_tooltip_text(b, tooltip.c_str());
  return b;
}

GtkWidget* tinted(GtkWidget* icon, const std::optional<std::string>& tone) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_add_css_class(box, "quelt-state-icon");
  if (tone) gtk_widget_add_css_class(box, tone->c_str());
  gtk_widget_set_halign(icon, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(icon, GTK_ALIGN_CENTER);
  // A vertical box gives a child only its natural height unless it expands. With the expansion the
  // icon is handed the whole height and its alignment centres it: a 16 pixel icon in the 36 pixel
  // box gets 10 above and 10 below.
  gtk_widget_set_vexpand(icon, true);
  gtk_box_append(GTK_BOX(box), icon);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  // This is a minimum, not a fixed size: a larger icon makes the box grow.
  gtk_widget_set_size_request(box, 36, 36);
  return box;
}

// The popover holds ordinary buttons rather than a menu model, so each entry can carry its own
// function instead of the name of a registered action. `items` is taken by value so that those
// functions can be moved into the handlers.
GtkWidget* more_menu(const std::string& tooltip, std::vector<MenuItem> items) {
  GtkWidget* menu = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(menu), "view-more-symbolic");
  gtk_widget_set_tooltip_text(menu, tooltip.c_str());
  gtk_widget_add_css_class(menu, "flat");
  gtk_widget_add_css_class(menu, "circular");
  gtk_widget_set_valign(menu, GTK_ALIGN_CENTER);

  GtkWidget* popover = gtk_popover_new();
  gtk_widget_add_css_class(popover, "menu");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_margin_top(box, 6);
  gtk_widget_set_margin_bottom(box, 6);
  gtk_widget_set_margin_start(box, 6);
  gtk_widget_set_margin_end(box, 6);
  for (auto& item : items) {
    GtkWidget* entry = gtk_button_new();
    GtkWidget* label = gtk_label_new(item.label.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_button_set_child(GTK_BUTTON(entry), label);
    gtk_widget_add_css_class(entry, "flat");
    if (item.destructive) gtk_widget_add_css_class(entry, "error");
    using Action = std::function<void()>;
    g_signal_connect_data(
        entry, "clicked", G_CALLBACK(+[](GtkButton* clicked, gpointer data) {
          // The action may rebuild the page this menu sits in: copy it before anything else runs.
          Action action = util::GUserData<Action>::of(data);
          // The popover closes before the action runs, because the action may destroy the menu and
          // `clicked` must not be touched after that.
          if (GtkWidget* open = gtk_widget_get_ancestor(GTK_WIDGET(clicked), GTK_TYPE_POPOVER))
            gtk_popover_popdown(GTK_POPOVER(open));
          // An item without an action only closes the menu; calling an empty function would throw.
          if (action) action();
        }),
        util::GUserData<Action>::make(std::move(item.action)), util::GUserData<Action>::release_closure,
        GConnectFlags(0));
    gtk_box_append(GTK_BOX(box), entry);
  }
  gtk_popover_set_child(GTK_POPOVER(popover), box);
  gtk_menu_button_set_popover(GTK_MENU_BUTTON(menu), popover);
  return menu;
}

// Taking the text also clears it, so a second call in a row returns an empty string.
std::string take_text(GtkTextView* view) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* raw = gtk_text_buffer_get_text(buffer, &start, &end, false);
  std::string out = raw ? raw : "";
  g_free(raw);
  // The text is copied out first, since this line discards it. Handlers of the buffer's "changed"
  // signal see it already empty.
  gtk_text_buffer_set_text(buffer, "", 0);
  return out;
}

GtkWidget* find_named(GtkWidget* widget, const std::string& name) {
  if (widget == nullptr) return nullptr;
  // GTK reports the type name for a widget that was given no name, so searching for "GtkLabel"
  // would match the first unnamed label. Names to search for should differ from type names.
  if (name == gtk_widget_get_name(widget)) return widget;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
       child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = find_named(child, name)) return found;
  }
  return nullptr;
}

// The order is top, bottom, start, end, not the clockwise order of CSS. Start and end swap sides
// in right-to-left layouts.
void set_margins(GtkWidget* widget, int top, int bottom, int start, int end) {
  gtk_widget_set_margin_top(widget, top);
  gtk_widget_set_margin_bottom(widget, bottom);
  gtk_widget_set_margin_start(widget, start);
  gtk_widget_set_margin_end(widget, end);
}

}  // namespace quelt::ui
