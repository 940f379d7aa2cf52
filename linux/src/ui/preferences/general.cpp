/*
 * Builds the general preferences page from the current settings and account, and sends each change
 * on from the handler of the row that made it. general_page asks one builder per group and appends
 * the results in order, stopping after the update block when there is no account. The C++ row
 * objects go into a list attached to the page widget, so their handlers live as long as the page.
 * Plain choices pass through flag and set_flag. The autostart choice takes a longer path:
 * set_autostart queues the disk work, and autostart_set records the outcome back on the main loop.
 */
#include "ui/preferences/general.hpp"

#include <adwaita.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "ffi.hpp"
#include "model/settings.hpp"
#include "ui/about/update_block.hpp"
#include "ui/compat/rows.hpp"
#include "ui/ctx.hpp"
#include "ui/drive.hpp"
#include "ui/launch.hpp"
#include "ui/preferences/pause_row.hpp"
#include "ui/task.hpp"

namespace quelt::ui::preferences {
namespace {

namespace fs = std::filesystem;
using compat::SwitchRow;
using Flag = bool model::settings::Settings::*;

// The C++ objects behind the page's rows, freed with the page widget.
using Kept = std::vector<std::shared_ptr<void>>;

// The list is freed by the page's destroy notification, so the returned reference is valid only
// while the page lives. Call it once per page: a second call would replace the data under the same
// key and free the first list, with the rows in it.
Kept& kept_by(GtkWidget* page) {
  auto* kept = new Kept();
  g_object_set_data_full(G_OBJECT(page), "quelt-general-rows", kept,
                         [](gpointer data) { delete static_cast<Kept*>(data); });
  return *kept;
}

void add(GtkWidget* group, GtkWidget* row) {
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
}

// A null title gives a group without a heading, as the sign-out group uses.
GtkWidget* group(const char* title) {
  GtkWidget* widget = adw_preferences_group_new();
  if (title) adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(widget), title);
  return widget;
}

// The pointer to member picks the field, so one function serves each boolean setting. The value is
// changed in memory first, then the save is requested, so the save sees the new value.
void set_flag(Ctx& ctx, Flag flag, bool value) {
  ctx.settings.update([&](model::settings::Settings& settings) { settings.*flag = value; });
  ctx.save_settings();
}

bool flag(const Ctx& ctx, Flag flag) {
  return ctx.settings.read([&](const model::settings::Settings& settings) { return settings.*flag; });
}

// The outcome of a switch of the autostart row.
void autostart_set(Ctx& ctx, bool enabled, const Result<void>& written) {
  if (!written) {
    spdlog::warn("autostart: {}", kind_text(written.error()));
    ctx.toast("Le démarrage avec la session n'a pas pu être changé.");
  }
  // Reached after a failure too. The key and the entry on disk can then differ, and the next page
  // built shows the disk's side.
  set_flag(ctx, &model::settings::Settings::autostart, enabled);
}

// A switch row showing a settings flag and writing it back on change.
std::shared_ptr<SwitchRow> flag_row(const std::shared_ptr<Ctx>& ctx, const char* title, const char* subtitle,
                                    Flag key) {
  // The stored value is shown before the handler is connected, so building the row does not write
  // the setting back. The handler owns a reference to the context, released with the row.
  auto row = SwitchRow::create(title, subtitle);
  row->set_active(flag(*ctx, key));
  row->active_changed.connect([ctx, key](bool on) { set_flag(*ctx, key, on); });
  return row;
}

// Both file checks use the error_code overloads, which return false instead of throwing. An
// unreadable autostart entry therefore shows as off, and a failed look at the Flatpak file leaves
// the autostart row on offer.
GtkWidget* general_group(const std::shared_ptr<Ctx>& ctx, Kept& kept, const fs::path& flatpak_info) {
  GtkWidget* widget = group("Général");
  auto autostart = SwitchRow::create("Démarrer avec la session",
                                     "Quelt Desktop garde vos dossiers à jour en arrière-plan.");
  // The entry on disk is what starts the program, so the switch shows the entry, not the key.
  std::error_code ignored;
  autostart->set_active(fs::is_regular_file(model::settings::autostart_path(ctx->config_dir()), ignored));
  autostart->active_changed.connect([ctx](bool on) { set_autostart(ctx, on); });
  // Kept before the Flatpak test, so the object's lifetime is the page's whether or not its widget
  // is added.
  kept.push_back(autostart);
  // Under Flatpak the sandbox's own autostart portal decides: the row is not offered.
  if (!fs::exists(flatpak_info, ignored)) add(widget, autostart->widget());

  auto crash = SwitchRow::create("Envoyer les rapports de plantage à Quelt",
                                 "La version, le système et l'endroit du plantage, rattachés à votre compte "
                                 "Quelt, jamais vos fichiers ni vos messages.");
  crash->set_active(flag(*ctx, &model::settings::Settings::crash_reports));
  // Two steps are needed: the first passes the choice to the core for the running program, the
  // second stores it so the next page shows it.
  crash->active_changed.connect([ctx](bool on) {
    ffi::crash_reports_set_enabled(on);
    set_flag(*ctx, &model::settings::Settings::crash_reports, on);
  });
  kept.push_back(crash);
  add(widget, crash->widget());
  return widget;
}

void open_notification_settings(AdwActionRow*, gpointer data) {
  auto ctx = util::GUserData<std::weak_ptr<Ctx>>::of(data).lock();
  if (!ctx) return;
  // None once signed out: nothing to open.
  if (auto url = ctx->core()->notification_settings_url()) open_uri(ctx->window(), *url);
}

// This row has no switch or button to forward a click to, so it is made activatable itself and
// answers its own "activated" signal.
GtkWidget* account_notifications_row(const std::shared_ptr<Ctx>& ctx) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), "Choisir les notifications de mon compte");
  adw_action_row_set_subtitle(
      ADW_ACTION_ROW(row),
      "Dans votre profil Quelt : les types reçus sur le web, le mobile et cet ordinateur.");
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), gtk_image_new_from_icon_name("adw-external-link-symbolic"));
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), true);
  // The heap-allocated weak pointer belongs to the signal closure and is freed with it. Being
  // weak, it lets the context go even if the row is still there.
  g_signal_connect_data(row, "activated", G_CALLBACK(open_notification_settings),
                        util::GUserData<std::weak_ptr<Ctx>>::make(ctx),
                        util::GUserData<std::weak_ptr<Ctx>>::release_closure, GConnectFlags(0));
  return row;
}

GtkWidget* notifications_group(const std::shared_ptr<Ctx>& ctx, Kept& kept, bool signed_in) {
  using S = model::settings::Settings;
  GtkWidget* widget = group("Notifications");
  gtk_widget_set_name(widget, "notifications");
  auto master = SwitchRow::create(
      "Notifications sur cet ordinateur",
      "Réglage propre à cet ordinateur. Éteint, tout est coupé ici, sans toucher à votre compte.");
  // Read once and used for both the master switch and the sensitivity of the kind rows, so the two
  // agree when the page opens.
  const bool enabled = flag(*ctx, &S::notifications);
  master->set_active(enabled);
  add(widget, master->widget());
  kept.push_back(master);

  // Ties a row's texts to the settings field it edits. The order of the array is the order on
  // screen.
  struct Kind {
    const char* title;
    const char* subtitle;
    Flag key;
  };
  const std::array<Kind, 4> kinds{{
      {"Notifications Quelt", "Mentions, factures, réservations… : les types que votre profil envoie.",
       &S::notify_quelt},
      {"Nouveaux messages", "Des discussions réglées sur « Tout », et les messages non envoyés.",
       &S::notify_messages},
      {"Réponses de QueltAI", "", &S::notify_assistant},
      {"Synchronisation du Drive", "Conflits et envois refusés dans vos dossiers liés.", &S::notify_drive},
  }};
  std::vector<std::shared_ptr<SwitchRow>> rows;
  for (const auto& kind : kinds) {
    auto row = flag_row(ctx, kind.title, kind.subtitle, kind.key);
    // A row under a switched-off master is greyed but keeps its own value. With the master off and
    // notify_drive true, the Drive row shows on and cannot be changed; turning the master on makes
    // it usable again, still on.
    gtk_widget_set_sensitive(row->widget(), enabled);
    add(widget, row->widget());
    // Copied into the page's list before the move below empties the local pointer.
    kept.push_back(row);
    rows.push_back(std::move(row));
  }
  // The captured copy of the list lets the master reach the kind rows later. Only the master's own
  // flag is written; the kinds' flags stay as the user left them.
  master->active_changed.connect([ctx, rows](bool on) {
    set_flag(*ctx, &S::notifications, on);
    for (const auto& row : rows) gtk_widget_set_sensitive(row->widget(), on);
  });

  if (signed_in) add(widget, account_notifications_row(ctx));
  return widget;
}

// Both parameters are owned by the coroutine, since the entry's text and the caller's locals may
// be gone before the core answers. Success gives a toast, failure the error display, and neither
// touches the entry.
Task<void> save_device_name(std::shared_ptr<Ctx> ctx, std::string name) {
  auto saving = call(ctx->core(), &ffi::QueltDesktop::set_device_name, std::move(name));
  auto saved = co_await saving;
  if (saved) {
    ctx->toast("Nom de l'appareil enregistré.");
  } else {
    ctx->error(saved.error());
  }
}

void apply_device_name(AdwEntryRow* row, gpointer data) {
  auto ctx = util::GUserData<std::weak_ptr<Ctx>>::of(data).lock();
  if (!ctx) return;
  // As typed: the core decides what it accepts; the entry keeps the text either way.
  spawn(save_device_name(std::move(ctx), gtk_editable_get_text(GTK_EDITABLE(row))));
}

GtkWidget* device_group(const std::shared_ptr<Ctx>& ctx) {
  GtkWidget* widget = group("Cet ordinateur");
  adw_preferences_group_set_description(
      ADW_PREFERENCES_GROUP(widget),
      "Son nom apparaît dans « Applications connectées » et dans l'historique du Drive.");
  GtkWidget* entry = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(entry), "Nom de l'appareil");
  // The "apply" signal depends on this button being enabled. It fires when the user confirms the
  // edit, so typing alone sends nothing to the core.
  adw_entry_row_set_show_apply_button(ADW_ENTRY_ROW(entry), true);
  // A failed read leaves the entry empty, silently.
  if (auto name = ctx->core()->device_name()) gtk_editable_set_text(GTK_EDITABLE(entry), name->c_str());
  g_signal_connect_data(entry, "apply", G_CALLBACK(apply_device_name),
                        util::GUserData<std::weak_ptr<Ctx>>::make(ctx),
                        util::GUserData<std::weak_ptr<Ctx>>::release_closure, GConnectFlags(0));
  add(widget, entry);
  return widget;
}

GtkWidget* account_group(const ffi::AccountInfo& account) {
  GtkWidget* widget = group("Compte");
  // The plain name feeds the avatar, which takes ordinary text for its initials. The row title and
  // subtitle are markup, so they get escaped copies: a last name "B&C" stays as it is for the
  // avatar and has its ampersand escaped in the title.
  const std::string name = fmt::format("{} {}", account.first_name, account.last_name);
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), drive::glib_escape(name).c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), drive::glib_escape(account.email).c_str());
  adw_action_row_add_prefix(ADW_ACTION_ROW(row), adw_avatar_new(40, name.c_str(), true));
  add(widget, row);
  return widget;
}

GtkWidget* logout_group(const std::shared_ptr<compat::Dialog>& dialog, OnLogout on_logout, Kept& kept) {
  GtkWidget* widget = group(nullptr);
  auto row = compat::ButtonRow::create("Se déconnecter…", compat::ButtonLook::Destructive);
  gtk_widget_set_name(row->widget(), "logout");
  // Taken by the first activation: the dialog is closing and the shell confirms from there.
  auto pending = std::make_shared<OnLogout>(std::move(on_logout));
  // The dialog is held weakly because it contains this row, and a strong reference here would keep
  // both alive in a cycle.
  row->activated.connect([weak = std::weak_ptr<compat::Dialog>(dialog), pending] {
    if (!*pending) return;
    // Emptied before the dialog closes or the callback runs, so a second activation during either
    // finds nothing to call. A callback that was empty from the start is caught by the same test
    // above.
    auto logout = std::exchange(*pending, nullptr);
    // The dialog is closed before the callback runs. If it is already gone, sign-out still goes
    // ahead.
    if (auto shown = weak.lock()) shown->close();
    logout();
  });
  add(widget, row->widget());
  kept.push_back(row);
  return widget;
}

}  // namespace

// An error that is not an I/O error gives its own kind code. For I/O errors the switch has no
// default, so Other and a kind not listed both reach the final "other error".
std::string kind_text(const error::Error& error) {
  const auto* io = error.get<error::Io>();
  if (!io) return std::string(error.kind_code());
  switch (io->error.kind()) {
    case error::IoKind::NotFound:
      return "entity not found";
    case error::IoKind::PermissionDenied:
      return "permission denied";
    case error::IoKind::AlreadyExists:
      return "entity already exists";
    case error::IoKind::WouldBlock:
      return "operation would block";
    case error::IoKind::InvalidInput:
      return "invalid input parameter";
    case error::IoKind::InvalidData:
      return "invalid data";
    case error::IoKind::TimedOut:
      return "timed out";
    case error::IoKind::Interrupted:
      return "operation interrupted";
    case error::IoKind::UnexpectedEof:
      return "unexpected end of file";
    case error::IoKind::StorageFull:
      return "no storage space";
    case error::IoKind::NotADirectory:
      return "not a directory";
    case error::IoKind::IsADirectory:
      return "is a directory";
    case error::IoKind::DirectoryNotEmpty:
      return "directory not empty";
    case error::IoKind::ReadOnlyFilesystem:
      return "read-only filesystem or storage medium";
    case error::IoKind::CrossesDevices:
      return "cross-device link or rename";
    case error::IoKind::Unsupported:
      return "unsupported";
    case error::IoKind::Other:
      break;
  }
  return "other error";
}

// Gathers what describes the running program on the calling thread, then queues a job that holds
// only copied values and a weak context. A pending write therefore does not keep the context
// alive.
void set_autostart(const std::shared_ptr<Ctx>& ctx, bool enabled) {
  std::optional<fs::path> appimage;
  const char* variable = g_getenv("APPIMAGE");
  // A value that is not valid UTF-8 is treated as if the variable were unset.
  if (variable && g_utf8_validate(variable, -1, nullptr)) appimage = fs::path(variable);
  std::error_code unread;
  // The link names the binary that is running. If it cannot be read, the bare program name is
  // used, which leaves finding it to the search path.
  fs::path executable = fs::read_symlink("/proc/self/exe", unread);
  if (unread) executable = "quelt-desktop";
  const std::string exec = model::settings::exec_line(appimage, executable);
  // Written by the settings writer, so the user's choice lands after the entry written at sign-in
  // if that is still on its way; the outcome comes back to the main loop.
  ctx->write_in_order([dir = ctx->config_dir(), enabled, exec, main = main_thread(),
                       weak = std::weak_ptr<Ctx>(ctx)] {
    // Runs in the writer's job. The result sits behind a shared pointer so it can travel to the
    // main loop inside the second callback.
    auto written = std::make_shared<Result<void>>(model::settings::set_autostart(dir, enabled, exec));
    // The context is locked only on the main loop, where settings and toasts belong. If it has
    // gone by then, the entry has still been written but no flag is recorded and no message shown.
    main([weak, enabled, written] {
      if (auto live = weak.lock()) autostart_set(*live, enabled, *written);
    });
  });
}

GtkWidget* general_page(const std::shared_ptr<Ctx>& ctx, const std::shared_ptr<compat::Dialog>& dialog,
                        OnLogout on_logout, const std::filesystem::path& flatpak_info) {
  GtkWidget* page = adw_preferences_page_new();
  adw_preferences_page_set_title(ADW_PREFERENCES_PAGE(page), "Général");
  adw_preferences_page_set_icon_name(ADW_PREFERENCES_PAGE(page), "preferences-system-symbolic");
  // Attached before the groups are built, since their builders put row objects into it.
  Kept& kept = kept_by(page);
  // One copy of the account decides both the account notifications row and the groups at the end,
  // so they cannot disagree within a page.
  const auto account = ctx->account.get();
  auto place = [&](GtkWidget* group) {
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group));
  };

  place(general_group(ctx, kept, flatpak_info));
  place(notifications_group(ctx, kept, account.has_value()));
  place(pause_group(ctx));

  auto block = about::UpdateBlock::create(*ctx);
  gtk_widget_set_name(block->group(), "updates");
  place(block->group());
  // Comes last for the block: the move empties the local pointer, so its group must be named and
  // placed first.
  about::keep_in(*dialog, std::move(block), ctx);

  if (!account) return page;
  place(device_group(ctx));
  place(account_group(*account));
  place(logout_group(dialog, std::move(on_logout), kept));
  return page;
}

}  // namespace quelt::ui::preferences
