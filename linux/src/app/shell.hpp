// The desktop application's root: one per process, built on the first command line and kept until
// the process ends. It owns the main window and everything in it (sign-in page, sidebar, the four
// pages, the main menu), the refresh flags gathered from core events and the tray item's handle, and
// reaches the core through the interface context.
//
//   auto shell = app::Shell::create(app);   // builds the window, does not present it
//   shell->start();                         // background services
//   gtk_window_present(shell->window());
//
// Main thread only. Every callback, handler and timer the shell installs holds it weakly and does
// nothing once it is gone; the application's hold it takes keeps the program running with the
// window hidden.
#pragma once

#include <adwaita.h>

#include <chrono>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi.hpp"
#include "model/events.hpp"
#include "model/keychain.hpp"
#include "model/status.hpp"
#include "model/update.hpp"
#include "platform/sandbox.hpp"
#include "platform/tray.hpp"
#include "system_keychain/problem.hpp"
#include "ui/compat/breakpoints.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/compat/navigation.hpp"
#include "ui/ctx.hpp"
#include "ui/task.hpp"
#include "util/glib.hpp"

namespace quelt::ui::login {
class LoginPage;
}
namespace quelt::ui::sidebar {
class Sidebar;
}
namespace quelt::ui::drive {
class DrivePage;
}
namespace quelt::ui::chat {
class ChatPage;
}
namespace quelt::ui::assistant {
class AssistantPage;
}
namespace quelt::ui::notifications {
class NotificationsPage;
}

namespace quelt::app {

struct SmokeRun;

// The application's id on the session bus, and the window's icon name.
inline constexpr const char* kAppId = "fr.queltapp.Desktop";
// Of QUELT_DESKTOP_API, the API base address handed to sign-in and restore.
inline constexpr const char* kApiVariable = "QUELT_DESKTOP_API";

// The API base address: the variable's value when set and valid UTF-8, even empty; else the
// service's own address.
std::string api_base(const char* variable_value);

class Shell : public std::enable_shared_from_this<Shell> {
  struct Private {};

 public:
  // A facade that cannot be created ends the program ("the core's runtime starts", status 1).
  static std::shared_ptr<Shell> create(AdwApplication* app);
  explicit Shell(Private) {}
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows the page of that name ("drive", "chat", "assistant", "notifications"), selects its
  // sidebar row and shows the content side of the split view.
  void show_page(const std::string& name);
  // Shows, raises and focuses the main window.
  void present();

  // ---- What the shell does beyond its window ----
  // Each group lives in its own source; a group not built yet does nothing.

  // Actions, menus and quitting (shell_actions.cpp).
  std::shared_ptr<ui::compat::PreferencesDialog> open_preferences(bool second_page);
  void quit();
  void restart_to_update();

  // The notification pause (shell_pause.cpp).
  std::optional<ffi::NotificationPause> pause_now();
  void pause_notifications(pause::PauseChoice choice);
  void resume_notifications();
  // Gives the shell a tray item started elsewhere than in `start` (the tests' own, on their bus).
  void use_tray(platform::tray::TrayHandle tray);

  // Status snapshot, tray state, network state and background services (shell_status.cpp).
  void start();
  void update_status(bool with_unread);
  void drive_issues_counted(std::size_t issues);
  void set_online(bool online);
  void update_tray();
  void update_changed(model::update::UpdateState state);
  const model::status::Snapshot& status() const { return m_status; }
  bool has_tray() const { return m_tray.has_value(); }

  // Sign-in, restore, signed in and signed out (shell_session.cpp).
  void sign_in();
  void restore_saying(std::optional<std::string> sentence);
  void restore();
  void signed_in(ffi::AccountInfo account);
  void signed_out(std::optional<std::string> sentence);
  void bring_to_front();
  void offer_autostart();
  // Back on the main loop once the writer tried the autostart entry.
  void autostart_offered(const Result<void>& written);
  void update_keychain_banner();
  // A restore deferred because the server could not be reached is tried again after this.
  static constexpr std::chrono::milliseconds kRestoreRetry{30'000};
  // After an interactive sign-in, the time the window gets to come forward before the notice.
  static constexpr std::chrono::milliseconds kSignedInNoticeDelay{800};
  static constexpr const char* kRevokedSentence =
      "Votre session a été révoquée (« Applications connectées » ou mot de passe changé). Reconnectez-vous : "
      "vos fichiers et vos envois en attente sont gardés.";
  static constexpr const char* kOfflineSentence =
      "Hors ligne : Quelt Desktop se connectera dès le retour du réseau. Vos fichiers et vos envois en "
      "attente sont gardés.";
  // Tests shorten the two delays and put the Flatpak marker file elsewhere.
  void set_session_delays(std::chrono::milliseconds restore_retry, std::chrono::milliseconds notice_delay);
  void set_flatpak_marker(std::filesystem::path marker);
  bool restore_deferred() const { return m_restore_pending; }

  // Core events, desktop notices and their targets (shell_events.cpp).
  void on_core(model::events::CoreEvent event);
  void apply(model::events::Refresh flags);
  model::events::Watching watching() const;
  void notify(model::events::Notice notice);
  void notify_message(std::string channel_id, std::string message_id, std::string organisation_id);
  void assistant_changed();
  void open_target(model::events::Target target);
  void open_notification(const ffi::NotificationInfo& notification);
  void open_notification_id(std::string id);
  // The account notifications announced in this run, oldest first, at most 50, one per id.
  const std::vector<ffi::NotificationInfo>& recent() const { return m_recent; }
  // How long core events gather before the pages re-read, counted from the first of them.
  static constexpr std::chrono::milliseconds kRefreshWindow{200};
  // Where the refresh window's one-shot timer comes from: a main-loop timeout unless set. Tests and
  // benchmarks put their own clock here; `fire` holds the shell weakly.
  using RefreshTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> fire)>;
  void set_refresh_timer(RefreshTimer timer) { m_refresh_timer = std::move(timer); }

  // Keychain offer and repair, logout and support (shell_keychain.cpp).
  ui::Task<system_keychain::KeychainState> keychain_now();
  void offer_keychain(system_keychain::KeychainState state, std::optional<std::string> error);
  void fix_keychain(model::keychain::Fix fix);
  void keychain_page_again(bool cancelled);
  void keychain_failed(model::keychain::Fix fix, std::optional<ffi::QueltError> error);
  // The sign-in page's card for a failed keychain step, worded for the detected service.
  void show_keychain_failure(const system_keychain::KeychainProblem& problem,
                             system_keychain::KeychainState state);
  void keep_session();
  void ask_logout();
  void contact_support();
  // The os-release file the support summary reads ("/etc/os-release").
  void set_os_release(std::filesystem::path path) { m_os_release = std::move(path); }
  // The keychain service the last detection found; the creation tip is worded for it.
  system_keychain::KeychainService keychain_service() const { return m_keychain_service; }

  // The screenshot tour (shell_tour.cpp).
  void smoke_test();
  // Ends step i - 1 (its image, its dialog closed), then draws step i; i runs to the steps' count.
  void smoke_step(std::shared_ptr<SmokeRun> run, std::size_t i);
  // Draws step i and arms the timer to the next one, or ends the tour after the last.
  void smoke_draw(std::shared_ptr<SmokeRun> run, std::size_t i);
  // The main window as drawn now, with the main menu when it is open, as a PNG at `path`.
  bool screenshot(const std::filesystem::path& path);
  // Runs `work` from an idle callback once the window has painted its next frame; at once when the
  // window has no frame clock.
  void after_paint(std::function<void()> work);
  // The keychain service the sign-in cards word their creation tip by.
  void set_keychain_service(system_keychain::KeychainService service) { m_keychain_service = service; }

  // ---- Parts, for the tour and the tests ----
  const std::string& api() const { return m_api; }
  const std::shared_ptr<ui::Ctx>& ctx() const { return m_ctx; }
  GtkWindow* window() const { return m_window.get(); }
  GtkStack* top() const { return m_top; }
  GtkStack* pages() const { return m_pages; }
  const std::shared_ptr<ui::login::LoginPage>& login() const { return m_login; }
  const std::shared_ptr<ui::sidebar::Sidebar>& sidebar() const { return m_sidebar; }
  const std::shared_ptr<ui::compat::NavigationSplitView>& split() const { return m_split; }
  const std::shared_ptr<ui::compat::NavigationPage>& content() const { return m_content; }
  const std::shared_ptr<ui::drive::DrivePage>& drive() const { return m_drive; }
  const std::shared_ptr<ui::chat::ChatPage>& chat() const { return m_chat; }
  const std::shared_ptr<ui::assistant::AssistantPage>& assistant() const { return m_assistant; }
  const std::shared_ptr<ui::notifications::NotificationsPage>& notifications() const { return m_notifications; }
  const std::shared_ptr<ui::compat::Breakpoints>& breakpoints() const { return m_breakpoints; }
  GMenuModel* menu() const { return G_MENU_MODEL(m_menu.get()); }
  bool background_told() const { return m_background_told; }

 private:
  class Builder;

  void connect_pages();
  void connect_window();
  void install_actions();
  void start_pump(platform::channel::Receiver<model::events::CoreEvent> events);
  void page_changed();
  void place_window_buttons();
  void window_closing();
  // Once per run, when a close hid the window and no tray item can bring it back.
  void tell_background();
  void window_activated();
  std::string visible_page() const;

  std::string m_api;
  std::shared_ptr<ui::Ctx> m_ctx;
  util::GRef<AdwApplication> m_app;
  util::GRef<GtkWindow> m_window;
  std::shared_ptr<ui::compat::DialogHost> m_host;
  std::shared_ptr<ui::compat::Breakpoints> m_breakpoints;
  GtkStack* m_top = nullptr;
  std::shared_ptr<ui::login::LoginPage> m_login;
  std::shared_ptr<ui::compat::NavigationSplitView> m_split;
  std::shared_ptr<ui::sidebar::Sidebar> m_sidebar;
  std::shared_ptr<ui::compat::NavigationPage> m_content;
  GtkStack* m_pages = nullptr;
  std::shared_ptr<ui::drive::DrivePage> m_drive;
  std::shared_ptr<ui::chat::ChatPage> m_chat;
  std::shared_ptr<ui::assistant::AssistantPage> m_assistant;
  std::shared_ptr<ui::notifications::NotificationsPage> m_notifications;
  util::GRef<GMenu> m_menu;
  util::GRef<GMenu> m_pause_section;
  util::GRef<GMenu> m_update_section;
  bool m_held = false;

  std::vector<ffi::NotificationInfo> m_recent;
  util::GRef<AdwToast> m_pause_toast;
  std::optional<platform::tray::TrayHandle> m_tray;
  model::events::Refresh m_pending;
  std::optional<std::string> m_last_answer;
  std::optional<std::optional<std::string>> m_pause_label;  // outer none: nothing drawn yet
  bool m_refresh_armed = false;
  bool m_restore_pending = false;
  bool m_background_told = false;
  bool m_hidden_by_close = false;  // a close hid the window, which may not have come back since
  system_keychain::KeychainService m_keychain_service = system_keychain::KeychainService::Unidentified;

  // session (shell_session.cpp)
  static ui::Task<void> run_sign_in(std::shared_ptr<Shell> self);
  static ui::Task<void> run_restore(std::shared_ptr<Shell> self, std::optional<std::string> sentence);
  static ui::Task<void> run_organisations(std::shared_ptr<Shell> self);
  static ui::Task<void> session_failed(std::shared_ptr<Shell> self, ffi::QueltError error);
  void retry_restore_later();
  void signed_in_notice();
  std::chrono::milliseconds m_restore_retry = kRestoreRetry;
  std::chrono::milliseconds m_notice_delay = kSignedInNoticeDelay;
  std::filesystem::path m_flatpak_marker = platform::kFlatpakInfo;
  // status (shell_status.cpp)
  static ui::Task<void> read_status(std::shared_ptr<Shell> shell, bool with_unread);
  static ui::Task<void> count_blocked(std::shared_ptr<Shell> shell, std::size_t drive_issues);
  void on_tray(const platform::tray::TrayCommand& command);
  void tray_refused();
  void keep_links(const std::vector<ffi::drive::DriveLinkInfo>& links);
  model::status::Snapshot m_status;
  // keychain, logout and support (shell_keychain.cpp)
  ui::Task<void> repair(std::shared_ptr<Shell> self, model::keychain::Fix fix);
  ui::Task<void> show_failure(std::shared_ptr<Shell> self, model::keychain::Fix fix,
                              std::optional<ffi::QueltError> error);
  ui::Task<void> offer_again(std::shared_ptr<Shell> self);
  ui::Task<void> keep_in_file(std::shared_ptr<Shell> self);
  ui::Task<void> log_out(std::shared_ptr<Shell> self);
  ui::Task<void> copy_support_summary(std::shared_ptr<Shell> self);
  std::filesystem::path m_os_release = "/etc/os-release";
  // core events (shell_events.cpp)
  void arm_refresh();
  void refresh_window_ended();
  void remember(const ffi::NotificationInfo& notification);
  static ui::Task<void> message_notice_task(std::shared_ptr<Shell> shell, std::string channel_id,
                                            std::string message_id, std::string organisation_id);
  static ui::Task<void> assistant_task(std::shared_ptr<Shell> shell);
  static ui::Task<void> mark_viewed_task(std::shared_ptr<Shell> shell, std::string id);
  static ui::Task<void> lookup_task(std::shared_ptr<Shell> shell, std::string id);
  RefreshTimer m_refresh_timer;
  // tour (shell_tour.cpp)
  void end_step(std::shared_ptr<SmokeRun> run, std::size_t i);
  void end_tour(const std::shared_ptr<SmokeRun>& run);
};

}  // namespace quelt::app
