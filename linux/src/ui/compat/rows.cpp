/*
 * Builds a switch row and a button row from plain GTK and libadwaita widgets, and offers free
 * functions for rows, lists and search entries. Each row class holds its root widget, while the
 * switch, label and icon are raw pointers to children in that tree. create() constructs the object
 * first and connects the GTK signals after, because connect_weak is given the shared pointer. The
 * handlers lock it and emit the class's own signal, or do nothing once the object is gone.
 */
#include "ui/compat/rows.hpp"

#include <adwaita.h>

namespace quelt::ui::compat {

GtkWidget* spinner_new() {
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_set_spinning(GTK_SPINNER(spinner), true);
  return spinner;
}

SwitchRow::SwitchRow() : m_row(hold(adw_action_row_new())), m_switch(gtk_switch_new()) {
  gtk_widget_set_valign(m_switch, GTK_ALIGN_CENTER);
  adw_action_row_add_suffix(ADW_ACTION_ROW(m_row.get()), m_switch);
  // Activating the row activates the switch, so a click beside the switch toggles it too.
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(m_row.get()), m_switch);
}

std::shared_ptr<SwitchRow> SwitchRow::create(const std::string& title, const std::string& subtitle) {
  std::shared_ptr<SwitchRow> row(new SwitchRow());
  // Titles may come from data (organisation names): never markup.
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row->m_row.get()), false);
  // Markup is already off here, so a title such as "A & B" is never parsed as markup.
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row->m_row.get()), title.c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row->m_row.get()), subtitle.c_str());
  // GTK notifies only on a change: set_active(true) on a switch already on emits nothing.
  connect_weak(row->m_switch, "notify::active", row, [](GObject*, GParamSpec*, gpointer data) {
    if (auto self = lock<SwitchRow>(data)) self->active_changed.emit(self->active());
  });
  return row;
}

bool SwitchRow::active() const { return gtk_switch_get_active(GTK_SWITCH(m_switch)); }

void SwitchRow::set_active(bool active) { gtk_switch_set_active(GTK_SWITCH(m_switch), active); }

// A preferences row, so that a preferences group lists it with its other rows.
ButtonRow::ButtonRow()
    : m_row(hold(adw_preferences_row_new())), m_label(gtk_label_new(nullptr)), m_icon(gtk_image_new()) {
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(m_row.get()), false);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_visible(m_icon, false);
  gtk_label_set_use_markup(GTK_LABEL(m_label), false);
  // With underline on, the underscore in a title such as "a_b" would be taken as a mnemonic mark
  // and not shown.
  gtk_label_set_use_underline(GTK_LABEL(m_label), false);
  gtk_label_set_ellipsize(GTK_LABEL(m_label), PANGO_ELLIPSIZE_END);
  gtk_box_append(GTK_BOX(box), m_icon);
  gtk_box_append(GTK_BOX(box), m_label);
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(m_row.get()), box);
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(m_row.get()), true);
  gtk_widget_add_css_class(m_row.get(), "quelt-button-row");
}

std::shared_ptr<ButtonRow> ButtonRow::create(const std::string& title, ButtonLook look) {
  std::shared_ptr<ButtonRow> row(new ButtonRow());
  row->set_title(title);
  row->set_look(look);
  // Enter and Space come as the row's own keybinding signal; a click only reaches the list box, so
  // the row watches its own clicks.
  connect_weak(row->m_row.get(), "activate", row, [](GtkListBoxRow*, gpointer data) {
    if (auto self = lock<ButtonRow>(data)) self->activated.emit();
  });
  GtkGesture* click = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
  connect_weak(click, "released", row, [](GtkGestureClick*, int, double, double, gpointer data) {
    if (auto self = lock<ButtonRow>(data)) {
      // The row may have turned insensitive between press and release; such a click emits nothing.
      if (gtk_widget_is_sensitive(self->widget())) self->activated.emit();
    }
  });
  // The row takes ownership of the gesture, so there is no unref here.
  gtk_widget_add_controller(row->m_row.get(), GTK_EVENT_CONTROLLER(click));
  return row;
}

void ButtonRow::set_title(const std::string& title) {
  gtk_label_set_text(GTK_LABEL(m_label), title.c_str());
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(m_row.get()), title.c_str());
}

std::string ButtonRow::title() const { return gtk_label_get_text(GTK_LABEL(m_label)); }

void ButtonRow::set_start_icon(const std::string& icon_name) {
  gtk_image_set_from_icon_name(GTK_IMAGE(m_icon), icon_name.c_str());
  // Hiding the image for an empty name also drops the box's 6 pixel gap, which keeps the label
  // centred.
  gtk_widget_set_visible(m_icon, !icon_name.empty());
}

void ButtonRow::set_look(ButtonLook look) {
  // Both classes go first, so a change from Destructive to Suggested leaves one of them and Plain
  // leaves none.
  gtk_widget_remove_css_class(m_row.get(), "destructive-action");
  gtk_widget_remove_css_class(m_row.get(), "suggested-action");
  if (look == ButtonLook::Destructive) gtk_widget_add_css_class(m_row.get(), "destructive-action");
  if (look == ButtonLook::Suggested) gtk_widget_add_css_class(m_row.get(), "suggested-action");
}

void expander_row_add_suffix(GtkWidget* expander_row, GtkWidget* suffix) {
  // 1.2's "action" widgets sit at the end of the header, where the newer suffixes go.
  adw_expander_row_add_action(ADW_EXPANDER_ROW(expander_row), suffix);
}

void action_row_set_subtitle_selectable(GtkWidget* action_row, bool selectable) {
  // 1.2 has no property for it: the subtitle is the second label of the row's title box.
  GtkWidget* title_box = nullptr;
  // Walks the tree depth first without recursion: down to the first child, else on to the next
  // sibling, else up until an ancestor has one. Parents come before their children, so the title
  // box is met before anything inside it.
  for (GtkWidget* w = gtk_widget_get_first_child(action_row); w;) {
    if (gtk_widget_has_css_class(w, "title")) {
      title_box = w;
      break;
    }
    GtkWidget* child = gtk_widget_get_first_child(w);
    if (child) {
      w = child;
      continue;
    }
    while (w && !gtk_widget_get_next_sibling(w) && w != action_row) w = gtk_widget_get_parent(w);
    // Back at the row, its whole tree has been seen; going on would lead into the row's own
    // siblings.
    if (!w || w == action_row) break;
    w = gtk_widget_get_next_sibling(w);
  }
  if (!title_box) return;
  for (GtkWidget* c = gtk_widget_get_first_child(title_box); c; c = gtk_widget_get_next_sibling(c)) {
    if (GTK_IS_LABEL(c) && gtk_widget_has_css_class(c, "subtitle")) gtk_label_set_selectable(GTK_LABEL(c), selectable);
  }
}

void list_box_remove_all(GtkWidget* list_box) {
  while (GtkWidget* child = gtk_widget_get_first_child(list_box)) gtk_list_box_remove(GTK_LIST_BOX(list_box), child);
}

void search_entry_set_placeholder(GtkWidget* search_entry, const std::string& text) {
  g_object_set(search_entry, "placeholder-text", text.c_str(), nullptr);
}

}  // namespace quelt::ui::compat
