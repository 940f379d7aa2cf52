// The dialog's pages: loading, failure, organisations and folders, and the rows they list.
#include <adwaita.h>

#include "model/everything.hpp"
#include "ui/compat/rows.hpp"
#include "ui/compat/toolbar_view.hpp"
#include "ui/drive.hpp"
#include "ui/kit.hpp"
#include "ui/link_dialog/dialog.hpp"
#include "util/glib.hpp"

namespace quelt::ui::link_dialog {
namespace {

// Shown while no place has been read: by loading() and by fail(). The other pages take their title
// from the organisation or the folder.
constexpr const char* kDialogTitle = "Ajouter un dossier";

// What a row's "activated" handler needs: the flow, weakly (the row must not keep it), and where
// the row leads.
struct RowData {
  std::weak_ptr<Flow> flow;
  StepTo step;
};

// What the link button's "clicked" handler needs.
struct LinkData {
  std::weak_ptr<Flow> flow;
  // Held by value, since a click comes long after show() has returned and its reference parameters
  // may be gone.
  ffi::OrganisationInfo org;
  ffi::drive::DriveNode node;
  std::string name;
};

}  // namespace

// The header and the optional bottom bar sit outside the scroller, so the link button stays in
// view however long the folder list is. `bottom` may be null, and then no bar is added.
std::shared_ptr<compat::NavigationPage> page(const std::string& title, const std::string& subtitle,
                                             GtkWidget* content, GtkWidget* bottom) {
  compat::ToolbarView view;
  GtkWidget* header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header),
                                  adw_window_title_new(title.c_str(), subtitle.c_str()));
  view.add_top_bar(header);
  GtkWidget* scrolled = gtk_scrolled_window_new();
  // With no horizontal scrolling the scroller asks for at least its child's minimum width, so
  // content is not cut off at the side.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scrolled, true);
  GtkWidget* clamp = adw_clamp_new();
  set_margins(clamp, 12, 12, 12, 12);
  adw_clamp_set_child(ADW_CLAMP(clamp), content);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), clamp);
  view.set_content(scrolled);
  if (bottom) view.add_bottom_bar(bottom);
  return compat::NavigationPage::create(view.widget(), title, title);
}

// Placed with Stack::Replace, as are the failure and organisation pages; show() leaves that choice
// to its caller.
void Flow::loading() {
  GtkWidget* spinner = compat::spinner_new();
  gtk_widget_set_size_request(spinner, 32, 32);
  gtk_widget_set_margin_top(spinner, 48);
  gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
  place(page(kDialogTitle, "", spinner), Stack::Replace);
}

// Takes the message as plain text and escapes it here. A caller must not escape it first, or the
// entities themselves would appear.
void Flow::fail(const std::string& message) {
  GtkWidget* status = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(status), "network-offline-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(status), "Le Drive ne répond pas");
  // 1.2 reads the description as markup.
  adw_status_page_set_description(ADW_STATUS_PAGE(status), drive::glib_escape(message).c_str());
  place(page(kDialogTitle, "", status), Stack::Replace);
}

// Each row carries a copy of its organisation in an Organisation step, so the rows do not depend
// on `list` afterwards. They get no icon, unlike the folder rows of show().
void Flow::organisations(const std::vector<ffi::OrganisationInfo>& list) {
  std::vector<WalkingRow> wanted;
  wanted.reserve(list.size());
  for (const auto& org : list) wanted.push_back({org.name, std::nullopt, StepTo{StepTo::Organisation{org}}});
  Rows rows = walking_rows(wanted);
  place(page("Organisation", "", rows.list.get()), Stack::Replace);
  // `rows` stays local until the page is placed, so that its list is still held while the page is
  // built around it.
  m_rows = std::move(rows);
}

// Turns each wanted entry into a clickable row, in the same order, so index i of `rows.rows` is
// index i of `wanted`. An empty input gives an empty list box, which show() then fills with a row
// of its own.
Rows Flow::walking_rows(const std::vector<WalkingRow>& wanted) {
  Rows rows;
  rows.list = compat::hold(boxed_list());
  rows.rows.reserve(wanted.size());
  for (const auto& wanted_row : wanted) {
    GtkWidget* row = adw_action_row_new();
    // The row reads its title as markup by default, so a folder called "R&D" has to be escaped to
    // be shown.
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), drive::glib_escape(wanted_row.title).c_str());
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), true);
    if (wanted_row.icon)
      adw_action_row_add_prefix(ADW_ACTION_ROW(row), gtk_image_new_from_icon_name(wanted_row.icon->c_str()));
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), gtk_image_new_from_icon_name("go-next-symbolic"));
    g_signal_connect_data(row, "activated", G_CALLBACK(+[](AdwActionRow* row, gpointer data) {
                            auto& d = util::GUserData<RowData>::of(data);
                            // The locked pointer keeps the flow alive until step() returns; if the
                            // flow is already gone the activation is ignored.
                            auto flow = d.flow.lock();
                            if (!flow) return;
                            // A copy is moved onwards, so RowData keeps its step and the row can
                            // be activated again.
                            StepTo step = d.step;
                            // The row is appended straight to the list box, so its parent is that
                            // list.
                            flow->step(gtk_widget_get_parent(GTK_WIDGET(row)), GTK_WIDGET(row),
                                       std::move(step));
                          }),
                          util::GUserData<RowData>::make(weak_from_this(), wanted_row.step),
                          util::GUserData<RowData>::release_closure, GConnectFlags(0));
    rows.rows.push_back(compat::hold(row));
    gtk_list_box_append(GTK_LIST_BOX(rows.list.get()), row);
  }
  return rows;
}

// `trail` holds the folder names from the organisation's root down to this place, and is empty at
// the root. It feeds the path text, the link's label and name, and the page title.
void Flow::show(const ffi::OrganisationInfo& org, const ffi::drive::DrivePlace& place_read,
                std::vector<std::string> trail, Stack stack) {
  const std::string title = model::everything::picker_title(org.name);

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_box_append(GTK_BOX(content), text(model::everything::trail_text(title, trail), {"dim-label"}));

  std::vector<WalkingRow> wanted;
  wanted.reserve(place_read.entries.size());
  for (const auto& entry : place_read.entries) {
    // Each entry extends its own copy of the trail: from {"Projets"}, the entry "2024" leads to
    // {"Projets", "2024"}, and its neighbours still start from {"Projets"}.
    std::vector<std::string> deeper = trail;
    deeper.push_back(entry.name);
    wanted.push_back(
        {entry.name, "folder-symbolic", StepTo{StepTo::Folder{org, entry.node, std::move(deeper)}}});
  }
  Rows rows = walking_rows(wanted);
  if (place_read.entries.empty()) {
    // This row has no handler and is left out of `rows.rows`, which therefore lists just the rows
    // that lead somewhere.
    GtkWidget* none = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(none), "Pas de sous-dossier");
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(none), false);
    gtk_list_box_append(GTK_LIST_BOX(rows.list.get()), none);
  }
  gtk_box_append(GTK_BOX(content), rows.list.get());

  GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  set_margins(bottom, 6, 12, 12, 12);
  if (auto note = model::everything::read_only_note(place_read)) {
    GtkWidget* label = text(*note, {"dim-label", "caption"});
    // Wrapped at the dialog's width rather than widening it.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_box_append(GTK_BOX(bottom), label);
  }
  const auto label = model::everything::link_label(place_read, title, trail);
  GtkWidget* button = ui::button(label.label, {"suggested-action", "pill"});
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  gtk_widget_set_name(button, "link");
  gtk_widget_set_sensitive(button, label.enabled);
  // The node is optional and is dereferenced for LinkData, so the handler is connected inside this
  // test. The button itself is added either way, and its sensitivity comes from link_label().
  if (place_read.node) {
    // Every click opens a chooser of its own.
    g_signal_connect_data(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                            auto& d = util::GUserData<LinkData>::of(data);
                            if (auto flow = d.flow.lock()) flow->choose_local(d.org, d.node, d.name);
                          }),
                          util::GUserData<LinkData>::make(weak_from_this(), org, *place_read.node,
                                                          model::everything::link_name(title, trail)),
                          util::GUserData<LinkData>::release_closure, GConnectFlags(0));
  }
  gtk_box_append(GTK_BOX(bottom), button);

  // An empty trail gives the organisation's title and no subtitle; {"Projets", "2024"} gives
  // "2024" with the organisation's title beneath.
  const bool top = trail.empty();
  place(page(top ? title : trail.back(), top ? "" : title, content, bottom), stack);
  m_rows = std::move(rows);
}

}  // namespace quelt::ui::link_dialog
