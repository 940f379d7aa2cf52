// Small stand-ins: a spinning spinner, the switch row, the button row, and helpers for rows and
// lists that later libadwaita and GTK versions offer.
#pragma once

#include <memory>
#include <string>

#include "ui/compat/widget.hpp"

namespace quelt::ui::compat {

// A spinner that spins while it is shown.
GtkWidget* spinner_new();

// An action row with a switch as its activatable suffix. `active` notifies programmatic sets too.
class SwitchRow : public std::enable_shared_from_this<SwitchRow> {
 public:
  static std::shared_ptr<SwitchRow> create(const std::string& title, const std::string& subtitle = "");

  GtkWidget* widget() const { return m_row.get(); }
  GtkWidget* switch_widget() const { return m_switch; }
  bool active() const;
  void set_active(bool active);

  Signal<bool> active_changed;

 private:
  SwitchRow();
  WidgetRef m_row;
  GtkWidget* m_switch;
};

enum class ButtonLook { Plain, Destructive, Suggested };

// A list row holding a centred label with an optional start icon; `activated` on click and Enter.
class ButtonRow : public std::enable_shared_from_this<ButtonRow> {
 public:
  static std::shared_ptr<ButtonRow> create(const std::string& title, ButtonLook look = ButtonLook::Plain);

  GtkWidget* widget() const { return m_row.get(); }
  void set_title(const std::string& title);
  std::string title() const;
  void set_start_icon(const std::string& icon_name);
  void set_look(ButtonLook look);

  Signal<> activated;

 private:
  ButtonRow();
  WidgetRef m_row;
  GtkWidget* m_label;
  GtkWidget* m_icon;
};

// Adds a suffix to an expander row (1.2 only offers prefixes and actions).
void expander_row_add_suffix(GtkWidget* expander_row, GtkWidget* suffix);

// Makes an action row's subtitle selectable.
void action_row_set_subtitle_selectable(GtkWidget* action_row, bool selectable);

// Removes every row of a list box.
void list_box_remove_all(GtkWidget* list_box);

// The placeholder text of a search entry.
void search_entry_set_placeholder(GtkWidget* search_entry, const std::string& text);

}  // namespace quelt::ui::compat
