// The shell built in this test process on the test display: one libadwaita application for the
// whole process on a private session bus (its actions are the shell's), and a fresh shell per world
// over a real facade whose data root is the test home's. Helpers read the main menu and the toasts.
//
//   QUELT_NEED(test::start_gui(), "no Xvfb");
//   test::ShellWorld world;
//   world.activate("notifications-pause", g_variant_new_string("hour"));
//   EXPECT_EQ(test::menu_lines(world.section(2)), ...);
#pragma once

#include <adwaita.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "support/dbus_session.hpp"

namespace quelt::test {

// The process's private session bus, made the session bus on first use.
PrivateBus& shell_bus();
// The process's application, registered on that bus (made on first use).
AdwApplication* shell_application();

// The keychain daemon on that bus for the whole process, its login keyring unlocked: where the
// session tests and benches keep the saved session.
GnomeKeyring& shell_keyring();

// Destroys the shell's window, lets the shell go and waits until the settings writes it handed in
// are on disk: a write still running would outlive the test's folders and, once the process ends,
// the logger it reports to.
void close_shell(std::shared_ptr<app::Shell>& shell);

// The core's settings file in the test home (the notification pause is kept there).
std::filesystem::path core_settings_file();

// The main menu's `index`-th section (0 to 4).
GMenuModel* menu_section(GMenuModel* menu, int index);

// A menu model flattened: "label → action" with "(target)" when the item has one, a submenu's own
// line "label ▸" followed by its items indented by two spaces.
std::vector<std::string> menu_lines(GMenuModel* model);

// The titles of the toasts the overlay shows now (the one on show and those going away).
std::vector<std::string> toast_titles(AdwToastOverlay* overlay);

// A real key press through the X server (XTest) with Control held, to `window` given the keyboard
// focus first, as a shortcut is typed; false when the X test extension cannot be had.
bool type_with_control(GtkWindow* window, guint keyval);

class ShellWorld {
 public:
  // Needs start_gui(). QUELT_DESKTOP_API points at a closed port: nothing here reaches a server.
  ShellWorld();
  ~ShellWorld();
  ShellWorld(const ShellWorld&) = delete;
  ShellWorld& operator=(const ShellWorld&) = delete;

  const std::shared_ptr<app::Shell>& shell() const { return m_shell; }
  // Activates "app.<name>" on the application, as a menu, a shortcut or the bus would.
  void activate(const std::string& name, GVariant* parameter = nullptr);
  // Shows the window and waits until it is drawn.
  void show();
  // Lets the shell go (the window with it).
  void drop();

 private:
  std::shared_ptr<app::Shell> m_shell;
};

}  // namespace quelt::test
