// The "Session" group: a session in memory can be kept in the session file, a kept one forgotten.
#include <string>

#include "model/network.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"
#include "ui/preferences/groups.hpp"
#include "ui/task.hpp"

namespace quelt::ui::preferences {
namespace {

struct SessionGroup {
  std::shared_ptr<Ctx> ctx;
  GtkWidget* row;
};

// The texts are copied into strings because GTK needs null-terminated ones; each copy lives until
// its call has returned.
void set_texts(GtkWidget* row, model::network::SessionRow texts) {
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), std::string(texts.title).c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), std::string(texts.subtitle).c_str());
}

// `button` is held by the task: the dialog may close before the core answers.
Task<void> keep_in_file(std::shared_ptr<SessionGroup> group, compat::WidgetRef button, bool keep) {
  auto choosing = call(group->ctx->core(), &ffi::QueltDesktop::set_session_file, keep);
  auto chosen = co_await choosing;
  // The row and its button change only once the core has accepted. After an error both stay as
  // they were, and the button can be pressed again.
  if (!chosen) {
    group->ctx->error(chosen.error());
    co_return;
  }
  // The button's `keep` is fixed when the group is built, so it is hidden after its one success
  // rather than turned into the opposite action.
  gtk_widget_set_visible(button.get(), false);
  set_texts(group->row, model::network::session_row_after(keep));
  group->ctx->notices()->refresh_keychain(*group->ctx);
}

// The data of the "clicked" handler. It holds the group weakly, so the connection does not prolong
// the group's life.
struct Click {
  std::weak_ptr<SessionGroup> group;
  bool keep;
};

void on_clicked(GtkButton* button, gpointer data) {
  const auto& click = util::GUserData<Click>::of(data);
  if (auto group = click.group.lock())
    spawn(keep_in_file(std::move(group), compat::WidgetRef::share(GTK_WIDGET(button)), click.keep));
}

}  // namespace

// The persistence decides the whole row: File gives the warning icon and "Oublier", any other
// value gives "Garder sur cet ordinateur".
GtkWidget* session_group(const std::shared_ptr<Ctx>& ctx, ffi::SessionPersistence persistence) {
  GtkWidget* group = adw_preferences_group_new();
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), "Session");
  GtkWidget* row = adw_action_row_new();
  set_texts(row, model::network::session_row(persistence));
  const bool in_file = persistence == ffi::SessionPersistence::File;
  GtkWidget* button = nullptr;
  if (in_file) {
    adw_action_row_add_prefix(ADW_ACTION_ROW(row),
                              tinted(gtk_image_new_from_icon_name("dialog-warning-symbolic"), "warning"));
    button = ui::button("Oublier", {"destructive-action"});
  } else {
    button = ui::button("Garder sur cet ordinateur");
  }
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), button);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);

  auto state = std::make_shared<SessionGroup>(SessionGroup{ctx, row});
  // The connection owns the Click, which GLib releases with the closure. `!in_file` is the state
  // to ask for: a session in the file sends false and is forgotten, another sends true and is
  // kept.
  g_signal_connect_data(button, "clicked", G_CALLBACK(&on_clicked),
                        util::GUserData<Click>::make(Click{state, !in_file}),
                        &util::GUserData<Click>::release_closure, GConnectFlags(0));
  // Click has only a weak pointer, so the state needs this owner to outlive the function.
  keep_with(group, "quelt-session", std::move(state));
  return group;
}

}  // namespace quelt::ui::preferences
