// One activity section of the Drive page ("En cours", "En attente", "Terminés récemment"): a group
// shown only while it has rows, its rows in the group itself or folded in an expander row, and a
// dimmed row saying there is more than the rows show. Redraws keep the row widgets while the rows'
// keys stay the same, and only update their texts, icons, tones and bars. Main thread only.
//
//   auto queued = ui::drive::Section::folded("En attente", "document-send-symbolic");
//   preferences_page_add(queued.group());
//   queued.show(page.queued, "3 envois · …", page.queued_more);
#pragma once

#include <adwaita.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/activity.hpp"
#include "ui/compat/widget.hpp"

namespace quelt::ui::drive {

// The widgets of one row of a section.
struct RowWidgets {
  GtkWidget* row = nullptr;  // AdwActionRow
  GtkWidget* icon_box = nullptr;
  GtkWidget* icon = nullptr;  // GtkImage
  GtkWidget* bar = nullptr;   // GtkProgressBar
};

class Section {
 public:
  // The group titled `title` holds the rows itself.
  static Section open(const std::string& title);
  // An expander row titled `title` with the icon as prefix holds the rows, alone in an untitled group.
  static Section folded(const std::string& title, const std::string& icon_name);

  // `subtitle` goes to the expander of a folded section; `more`, when given, is the last row.
  void show(const std::vector<model::activity::Row>& rows, const std::optional<std::string>& subtitle,
            const std::optional<std::string>& more);

  bool is_folded() const { return m_folded; }
  // The group, shown or hidden as a whole.
  GtkWidget* group() const { return m_group.get(); }
  // The expander row of a folded section; nullptr otherwise.
  GtkWidget* expander() const { return m_folded ? m_container : nullptr; }
  GtkWidget* more_row() const { return m_more.get(); }
  const std::vector<std::pair<std::string, RowWidgets>>& rows() const { return m_rows; }

 private:
  Section(bool folded, compat::WidgetRef group, GtkWidget* container);
  bool same_keys(const std::vector<model::activity::Row>& rows) const;
  void rebuild(const std::vector<model::activity::Row>& rows);
  void add_row(GtkWidget* row);
  void remove_row(GtkWidget* row);

  bool m_folded = false;
  compat::WidgetRef m_group;
  GtkWidget* m_container = nullptr;  // the expander row when folded, else the group
  compat::WidgetRef m_more;
  std::vector<std::pair<std::string, RowWidgets>> m_rows;
};

}  // namespace quelt::ui::drive
