// The interface context: one per process, built by the shell with the main window and shared by
// every page, dialog and banner (all on the GTK main thread). It holds what is fixed for the
// program's life (the application, the facade, the main window and its toasts, the configuration
// folder, the install kind) and the interface's shared state in main-thread cells.
//
//   auto ctx = ui::Ctx::create(app, core, window, toasts, model::settings::config_dir());
//   ctx->toast("Dossier lié");
//   if (!done) ctx->error(done.error());   // every failed core call the user started
#pragma once

#include <adwaita.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi.hpp"
#include "ffi/drive_everything_records.hpp"
#include "install.hpp"
#include "model/settings.hpp"
#include "model/update.hpp"
#include "ui/cell.hpp"
#include "ui/notices.hpp"
#include "ui/settings_writer.hpp"
#include "update/updates.hpp"
#include "util/glib.hpp"

namespace quelt::ui {

namespace about {
class UpdateBlock;
}

class Ctx {
  struct Private {};

 public:
  // The account's settings are read from "quelt-desktop" in `config_dir`; the organisations start as
  // the settings' known ones.
  static std::shared_ptr<Ctx> create(AdwApplication* app, std::shared_ptr<ffi::QueltDesktop> core,
                                     GtkWindow* window, AdwToastOverlay* toasts,
                                     std::filesystem::path config_dir);
  Ctx(Private, AdwApplication* app, std::shared_ptr<ffi::QueltDesktop> core, GtkWindow* window,
      AdwToastOverlay* toasts, std::filesystem::path config_dir);
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  AdwApplication* app() const { return m_app.get(); }
  const std::shared_ptr<ffi::QueltDesktop>& core() const { return m_core; }
  // The parent of every dialog and launcher.
  GtkWindow* window() const { return m_window.get(); }
  AdwToastOverlay* toasts() const { return m_toasts.get(); }
  const std::shared_ptr<Notices>& notices() const { return m_notices; }
  const std::filesystem::path& config_dir() const { return m_config_dir; }
  const install::Install& install() const { return m_install; }
  // The screenshot tour shows the texts of every install kind.
  void set_install(install::Install install) { m_install = install; }

  // Present exactly while someone is signed in (the shell sets and clears it).
  Cell<std::optional<ffi::AccountInfo>> account;
  Cell<std::vector<ffi::OrganisationInfo>> organisations;
  // Changed in place by the pages, then written whole with save_settings.
  Cell<model::settings::Settings> settings;
  // The screenshot tour's stand-in for where the session is kept and the network settings.
  Cell<std::optional<std::pair<ffi::SessionPersistence, ffi::NetworkSettings>>> network;
  // The last sync-everything state the Drive page drew; none before it drew one.
  Cell<std::optional<ffi::drive::everything::DriveEverythingInfo>> everything;
  // Whether the network is believed available; set both ways by the shell's network watch.
  Cell<bool> online{true};
  // The shown update state; the shell stores each new one the update owner reports.
  Cell<model::update::UpdateState> update;
  // The update owner, set once by the shell when it starts it; none without an AppImage.
  Cell<std::shared_ptr<::quelt::update::Updates>> updates;
  // Every update block built, weakly: their dialogs own them. Dead entries go at the next
  // render_updates.
  Cell<std::vector<std::weak_ptr<about::UpdateBlock>>> update_blocks;

  // A 5-second toast showing `text` as written.
  void toast(const std::string& text) const;
  // The one place a failed core call reaches the user: nothing for a revoked or missing session
  // (the shell hears of those otherwise); Offline and Network first mark the interface offline;
  // then the error's sentence as a toast.
  void error(const ffi::QueltError& error);
  // Hands a snapshot of the settings to the writer and returns; a failure is only logged, the
  // settings in memory stay.
  void save_settings();
  // Runs `job` on the settings writer, after every save handed in before (file writes kept off
  // the main thread).
  void write_in_order(std::function<void()> job);
  // Returns once every save and job handed in so far is written.
  void wait_for_writes();
  // Draws the view of the shown update state into every live update block, and forgets the
  // blocks that are gone. Not to be called while `update` or `update_blocks` is being changed.
  void render_updates();
  // The stand-in's settings when one is set, else the facade's, read now.
  ffi::NetworkSettings network_settings() const;

 private:
  util::GRef<AdwApplication> m_app;
  std::shared_ptr<ffi::QueltDesktop> m_core;
  util::GRef<GtkWindow> m_window;
  util::GRef<AdwToastOverlay> m_toasts;
  std::shared_ptr<Notices> m_notices = std::make_shared<Notices>();
  std::filesystem::path m_config_dir;
  install::Install m_install;
  // Last: gone first, writing what is still waiting.
  std::unique_ptr<SettingsWriter> m_writer = std::make_unique<SettingsWriter>();
};

}  // namespace quelt::ui
