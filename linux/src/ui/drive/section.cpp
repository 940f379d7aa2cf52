/*
 * Builds a titled list of activity rows and redraws it in place. show() compares the keys of the
 * incoming rows with those kept in m_rows, has rebuild() replace the widgets only when they
 * differ, then fill() writes each row's data into the widgets at the same index. add_row and
 * remove_row pick the libadwaita call for the container in use, so rebuilding and the closing
 * "more" row work alike for open and folded sections.
 */
#include "ui/drive/section.hpp"

#include <algorithm>
#include <utility>

#include "ui/drive.hpp"
#include "ui/kit.hpp"

namespace quelt::ui::drive {
namespace {

// The tone classes fill() adds or clears; a row whose tone is not listed here ends up with none of
// them.
constexpr const char* kTones[] = {"accent", "success", "warning", "error", "dim"};

// The row comes back without a parent. rebuild() adds it to the container, which then owns it and
// its children, so the pointers in RowWidgets are borrowed.
RowWidgets row_widgets() {
  RowWidgets w;
  w.row = adw_action_row_new();
  w.icon = gtk_image_new();
  w.icon_box = tinted(w.icon);
  adw_action_row_add_prefix(ADW_ACTION_ROW(w.row), w.icon_box);
  w.bar = gtk_progress_bar_new();
  gtk_widget_add_css_class(w.bar, "quelt-thin-bar");
  gtk_widget_set_valign(w.bar, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(w.bar, 140, -1);
  adw_action_row_add_suffix(ADW_ACTION_ROW(w.row), w.bar);
  return w;
}

void fill(const RowWidgets& w, const model::activity::Row& row) {
  // Compared in escaped form, the one handed to the setter on the previous redraw.
  const std::string title = glib_escape(row.title);
  if (title != adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w.row)))
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(w.row), title.c_str());
  // The getter gives the subtitle as shown (markup read) or as set (escaped): either equals the
  // text only when the row already shows it.
  const char* subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(w.row));
  if (subtitle == nullptr || row.subtitle != subtitle)
    adw_action_row_set_subtitle(ADW_ACTION_ROW(w.row), glib_escape(row.subtitle).c_str());
  const char* shown = gtk_image_get_icon_name(GTK_IMAGE(w.icon));
  if (shown == nullptr || row.icon != shown)
    gtk_image_set_from_icon_name(GTK_IMAGE(w.icon), std::string(row.icon).c_str());
  // Only the classes that change: a redraw runs several times a second.
  for (const char* tone : kTones) {
    if (row.tone == std::string_view(tone)) {
      gtk_widget_add_css_class(w.icon_box, tone);
    } else {
      gtk_widget_remove_css_class(w.icon_box, tone);
    }
  }
  gtk_widget_set_visible(w.bar, row.progress.has_value());
  // The bar takes a fraction from 0 to 1, so a progress of 1.2 shows as full. Without progress the
  // hidden bar keeps its last fraction.
  if (row.progress)
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.bar), std::clamp(*row.progress, 0.0, 1.0));
}

}  // namespace

Section::Section(bool folded, compat::WidgetRef group, GtkWidget* container)
    : m_folded(folded), m_group(std::move(group)), m_container(container) {
  // Held by the section itself, because this row has no parent until show() adds it and must
  // survive each removal from the container.
  m_more = compat::hold(adw_action_row_new());
  gtk_widget_add_css_class(m_more.get(), "dim-label");
  gtk_widget_set_visible(m_group.get(), false);
}

Section Section::open(const std::string& title) {
  auto group = compat::hold(adw_preferences_group_new());
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group.get()), title.c_str());
  // Read before the move: written as an argument beside std::move(group), group.get() could be
  // evaluated after group was emptied.
  GtkWidget* container = group.get();
  return Section(false, std::move(group), container);
}

Section Section::folded(const std::string& title, const std::string& icon_name) {
  GtkWidget* expander = adw_expander_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(expander), title.c_str());
  adw_expander_row_add_prefix(ADW_EXPANDER_ROW(expander),
                              tinted(gtk_image_new_from_icon_name(icon_name.c_str())));
  auto group = compat::hold(adw_preferences_group_new());
  // The group owns the expander, so the plain m_container pointer stays valid as long as m_group
  // is held.
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group.get()), expander);
  return Section(true, std::move(group), expander);
}

void Section::show(const std::vector<model::activity::Row>& rows, const std::optional<std::string>& subtitle,
                   const std::optional<std::string>& more) {
  // With no rows the whole group is hidden, even when `more` is given.
  gtk_widget_set_visible(m_group.get(), !rows.empty());
  // Without a new subtitle the expander keeps the previous one.
  if (subtitle && m_folded)
    adw_expander_row_set_subtitle(ADW_EXPANDER_ROW(m_container), glib_escape(*subtitle).c_str());
  // From here m_rows has the length and order of rows, which the indexing below relies on.
  if (!same_keys(rows)) rebuild(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) fill(m_rows[i].second, rows[i]);

  GtkWidget* more_row = m_more.get();
  if (more) {
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(more_row), glib_escape(*more).c_str());
    // A parent means the row is already in the container; it must not be added twice.
    if (gtk_widget_get_parent(more_row) == nullptr) add_row(more_row);
  } else if (gtk_widget_get_parent(more_row) != nullptr) {
    remove_row(more_row);
  }
}

bool Section::same_keys(const std::vector<model::activity::Row>& rows) const {
  // Length and order both count: kept keys a, b against incoming b, a, or against a alone, lead to
  // a rebuild.
  return std::equal(m_rows.begin(), m_rows.end(), rows.begin(), rows.end(),
                    [](const auto& kept, const auto& row) { return kept.first == row.key; });
}

void Section::rebuild(const std::vector<model::activity::Row>& rows) {
  // Taken out first so that the new rows, which are appended, do not land after it; show() puts it
  // back last.
  if (gtk_widget_get_parent(m_more.get()) != nullptr) remove_row(m_more.get());
  // Removal drops the container's reference, so the pointers in m_rows must not be used between
  // this loop and the clear.
  for (const auto& [key, widgets] : m_rows) remove_row(widgets.row);
  m_rows.clear();
  m_rows.reserve(rows.size());
  for (const auto& row : rows) {
    RowWidgets widgets = row_widgets();
    add_row(widgets.row);
    m_rows.emplace_back(row.key, widgets);
  }
}

void Section::add_row(GtkWidget* row) {
  if (m_folded) {
    adw_expander_row_add_row(ADW_EXPANDER_ROW(m_container), row);
  } else {
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(m_container), row);
  }
}

void Section::remove_row(GtkWidget* row) {
  if (m_folded) {
    adw_expander_row_remove(ADW_EXPANDER_ROW(m_container), row);
  } else {
    adw_preferences_group_remove(ADW_PREFERENCES_GROUP(m_container), row);
  }
}

}  // namespace quelt::ui::drive
