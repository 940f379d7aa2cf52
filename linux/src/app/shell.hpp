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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi.hpp"
#include "model/events.hpp"
#include "model/keychain.hpp"
#include "platform/tray.hpp"
#include "system_keychain/problem.hpp"
#include "ui/compat/breakpoints.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/compat/navigation.hpp"
#include "ui/ctx.hpp"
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

  // ---- What the shell does beyond its window (nothing yet) ----
  // Background services: tray item, update checker, notification pause, network watch, restore.
  void start();
  // The screenshot tour.
  void smoke_test();
  void on_core(model::events::CoreEvent event);
  void open_notification(const ffi::NotificationInfo& notification);
  void sign_in();
  void fix_keychain(model::keychain::Fix fix);
  void keychain_page_again(bool cancelled);
  void contact_support();
  void keep_session();
  void drive_issues_counted(std::size_t issues);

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
  system_keychain::KeychainService m_keychain_service = system_keychain::KeychainService::Unidentified;
};

}  // namespace quelt::app
