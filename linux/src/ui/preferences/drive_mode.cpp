// The "Drive" group: sync everything or chosen folders, and sync-everything's folder.
#include <filesystem>
#include <string>
#include <utility>

#include "model/drive.hpp"
#include "model/everything.hpp"
#include "ui/confirm.hpp"
#include "ui/ctx.hpp"
#include "ui/drive.hpp"
#include "ui/everything/mode.hpp"
#include "ui/preferences/groups.hpp"
#include "ui/task.hpp"

namespace quelt::ui::preferences {
namespace {

using ffi::drive::everything::DriveSyncMode;

// State the group's signal handlers share. The group widget owns it through keep_with and the
// handlers lock it weakly, so a signal that arrives after the widget is gone finds nothing and
// returns.
struct DriveGroup {
  std::shared_ptr<Ctx> ctx;
  std::string base;        // as read at build
  std::string short_base;  // as shown
  // Borrowed, not owned: on_chosen_toggled turns it into a WidgetRef before using it beyond the
  // handler.
  GtkWidget* all_check;
};

// Asks the context for the mode at this moment, not the one the group was built with. An absent
// state counts as not syncing everything.
bool everything_now(const Ctx& ctx) {
  return ctx.everything.read([](const auto& state) { return state && state->mode == DriveSyncMode::All; });
}

void on_all_toggled(GtkCheckButton* check, gpointer data) {
  auto group = compat::lock<DriveGroup>(data);
  // Both buttons of a radio pair emit "toggled" on a switch, so the one being turned off is
  // dropped by the active test. The mode test drops a check that only restores the mode already in
  // force.
  if (!group || !gtk_check_button_get_active(check) || everything_now(*group->ctx)) return;
  spawn(everything::switch_to_everything(group->ctx, group->base, {}));
}

void on_chosen_toggled(GtkCheckButton* check, gpointer data) {
  auto group = compat::lock<DriveGroup>(data);
  if (!group || !gtk_check_button_get_active(check) || !everything_now(*group->ctx)) return;
  // Declined: "Tout synchroniser" is checked again, which then asks nothing (the mode is unchanged).
  auto recheck = [all = compat::WidgetRef::share(group->all_check)] {
    // The reference keeps the button valid while the question is open. Checking it emits "toggled"
    // on both buttons: on_all_toggled stops because the mode is still All, on_chosen_toggled
    // because its own button is now off.
    gtk_check_button_set_active(GTK_CHECK_BUTTON(all.get()), true);
  };
  spawn(everything::switch_to_chosen(group->ctx, group->short_base, std::move(recheck), {}));
}

// Takes the context by value because the coroutine is suspended at each question and at the core
// call, long after the click handler has returned. Leaving at either question changes nothing,
// since the core is called only after both.
Task<void> change_folder(std::shared_ptr<Ctx> ctx) {
  auto choosing = choose_folder(ctx->window(), "Dossier de « Tout synchroniser »", "Choisir", std::nullopt);
  auto chosen = co_await choosing;
  if (!chosen || chosen->empty()) co_return;
  auto asking =
      confirm(ctx->window(), "Changer de dossier ?",
              "Le Drive sera synchronisé dans le nouveau dossier. Les fichiers déjà reçus restent dans "
              "l'ancien, qui n'est plus synchronisé.",
              "Changer de dossier", false);
  const bool confirmed = co_await asking;
  if (!confirmed) co_return;
  auto starting = call(ctx->core(), &ffi::QueltDesktop::drive_everything_start, drive::path_text(*chosen));
  auto started = co_await starting;
  if (!started) {
    ctx->error(started.error());
    co_return;
  }
  ctx->toast("Le Drive sera synchronisé dans ce dossier.");
}

void on_change_clicked(GtkButton*, gpointer data) {
  if (auto group = compat::lock<DriveGroup>(data)) spawn(change_folder(group->ctx));
}

// The check button is the row's activatable widget, so a click anywhere on the row toggles it. The
// subtitle is read as markup, so a caller must escape text that comes from a path.
GtkWidget* choice_row(const char* title, const std::string& subtitle, GtkWidget* check) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
  adw_action_row_add_prefix(ADW_ACTION_ROW(row), check);
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), check);
  return row;
}

}  // namespace

GtkWidget* drive_group(const std::shared_ptr<Ctx>& ctx,
                       const ffi::drive::everything::DriveEverythingInfo& state) {
  // Two forms of the same path: the plain one goes to the confirmation in switch_to_chosen, the
  // escaped one to row subtitles, where a folder named "A & B" would otherwise be invalid markup.
  const std::string short_base = model::drive::short_path(state.base, drive::home());
  const std::string shown = drive::glib_escape(short_base);
  GtkWidget* group = adw_preferences_group_new();
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), "Drive");

  GtkWidget* all_check = gtk_check_button_new();
  GtkWidget* chosen_check = gtk_check_button_new();
  gtk_check_button_set_group(GTK_CHECK_BUTTON(chosen_check), GTK_CHECK_BUTTON(all_check));
  // The initial mode is set before the handlers are connected further down; connected earlier,
  // building the group could itself start a mode switch.
  gtk_check_button_set_active(GTK_CHECK_BUTTON(all_check), state.mode == DriveSyncMode::All);
  gtk_check_button_set_active(GTK_CHECK_BUTTON(chosen_check), state.mode == DriveSyncMode::Chosen);
  for (GtkWidget* check : {all_check, chosen_check}) gtk_widget_set_valign(check, GTK_ALIGN_CENTER);

  adw_preferences_group_add(
      ADW_PREFERENCES_GROUP(group),
      choice_row("Tout synchroniser", drive::glib_escape(model::everything::everything_subtitle(short_base)),
                 all_check));
  adw_preferences_group_add(
      ADW_PREFERENCES_GROUP(group),
      choice_row("Choisir mes dossiers",
                 "Liez vous-même des dossiers du Drive à des dossiers de cet ordinateur.", chosen_check));

  auto self = std::make_shared<DriveGroup>(DriveGroup{ctx, state.base, short_base, all_check});
  // The folder row exists only if the group was built in sync-everything mode; the toggle handlers
  // neither add nor remove it.
  if (state.mode == DriveSyncMode::All) {
    GtkWidget* folder = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(folder), "Dossier");
    adw_action_row_set_subtitle(ADW_ACTION_ROW(folder), shown.c_str());
    gtk_widget_add_css_class(folder, "property");
    GtkWidget* change = gtk_button_new_with_label("Changer…");
    gtk_widget_add_css_class(change, "flat");
    gtk_widget_set_valign(change, GTK_ALIGN_CENTER);
    adw_action_row_add_suffix(ADW_ACTION_ROW(folder), change);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), folder);
    compat::connect_weak(change, "clicked", self, &on_change_clicked);
  }
  compat::connect_weak(all_check, "toggled", self, &on_all_toggled);
  compat::connect_weak(chosen_check, "toggled", self, &on_chosen_toggled);
  // Hands over the last local reference. Without this the state would die on return and each
  // handler's lock would fail.
  keep_with(group, "quelt-drive", std::move(self));
  return group;
}

}  // namespace quelt::ui::preferences
