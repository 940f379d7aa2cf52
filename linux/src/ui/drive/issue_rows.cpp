/*
 * Turns one issue into a finished row: the model chooses the texts, icon, tone and actions, and
 * this code maps them to widgets. The first action becomes a suffix button and the rest become
 * menu items, all going through `bound`, which ties the caller's callback to one issue and one
 * action. The row keeps no link to the page's records, as its handlers carry their own copies.
 */
#include "ui/drive/issue_rows.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ui/drive.hpp"
#include "ui/kit.hpp"
#include "util/glib.hpp"

namespace quelt::ui::drive {
namespace {

using model::drive::IssueAction;
using Handler = std::function<void()>;

// Captures everything by value, because the handler runs long after the caller's references are
// gone. An empty callback makes the click do nothing instead of throwing.
Handler bound(const OnIssueAction& on_action, const ffi::drive::DriveIssueInfo& issue,
              const IssueAction& action) {
  return [on_action, issue, action] {
    if (on_action) on_action(issue, action);
  };
}

// Copies the viewed characters into a string of its own; no tone stays no tone.
std::optional<std::string> owned(std::optional<std::string_view> tone) {
  if (!tone) return std::nullopt;
  return std::string(*tone);
}

// Opening a folder gets a round icon button with a tooltip-style text; every other action shows
// its label.
GtkWidget* action_button(const IssueAction& action) {
  if (std::holds_alternative<IssueAction::OpenFolder>(action.value)) {
    GtkWidget* open = icon_button("folder-open-symbolic", "Ouvrir le dossier");
    gtk_widget_add_css_class(open, "circular");
    return open;
  }
  GtkWidget* b = gtk_button_new_with_label(std::string(action.label()).c_str());
  gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
  return b;
}

}  // namespace

GtkWidget* issue_row(const ffi::drive::DriveIssueInfo& issue, const OnIssueAction& on_action) {
  const model::drive::IssueRow shown = model::drive::issue_row(issue);
  GtkWidget* row = adw_action_row_new();
  // Title and subtitle are read as markup by default, so a file name holding "&" or "<" must be
  // escaped to show as written.
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), glib_escape(shown.title).c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), glib_escape(shown.text).c_str());
  adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(row), 4);
  adw_action_row_add_prefix(
      ADW_ACTION_ROW(row),
      tinted(gtk_image_new_from_icon_name(std::string(shown.icon).c_str()), owned(tone_class(shown.tone))));
  // An issue without actions ends here, which also makes `front()` valid below.
  if (shown.actions.empty()) return row;

  GtkWidget* first = action_button(shown.actions.front());
  g_signal_connect_data(first, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                          // The action may rebuild "À régler" and drop this button: run a copy.
                          Handler run = util::GUserData<Handler>::of(data);
                          if (run) run();
                        }),
                        util::GUserData<Handler>::make(bound(on_action, issue, shown.actions.front())),
                        util::GUserData<Handler>::release_closure, GConnectFlags(0));
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), first);

  if (shown.actions.size() > 1) {
    std::vector<MenuItem> items;
    // Starts at 1 because action 0 is already the button: three actions give one button and two
    // menu items.
    for (std::size_t i = 1; i < shown.actions.size(); ++i) {
      const IssueAction& action = shown.actions[i];
      items.push_back(
          MenuItem{std::string(action.label()), bound(on_action, issue, action), action.destructive()});
    }
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), more_menu("Autres actions", std::move(items)));
  }
  return row;
}

}  // namespace quelt::ui::drive
