// The page test world: what every page's widget test starts from. A real libadwaita application and
// main window (toast overlay, dialog host, a content box for the page under test) on the private
// Xvfb display of support/gui.hpp, a private session bus, and the interface context over the real
// facade, whose replies come back as idle sources of the GTK main context. The facade talks to the
// fake Quelt service on 127.0.0.1 and signs in by restoring a saved session.
//
//   QUELT_NEED(test::start_gui(), "no Xvfb");
//   test::PageWorld world;
//   ASSERT_TRUE(world.sign_in());
//   world.show(page_widget);
//   ASSERT_TRUE(test::spin_until([&] { return ...; }));
//   world.shot("drive-empty");   // <build>/screenshots/drive-empty.png: look at it
#pragma once

#include <adwaita.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/gate.hpp"
#include "keychain.hpp"
#include "support/fake_service.hpp"
#include "support/gui.hpp"
#include "support/temp_dir.hpp"
#include "system_keychain.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/ctx.hpp"

namespace quelt::test {

// What a test may put in place of the world's own parts.
struct PageWorldParts {
  // Where sessions are kept (an in-memory keychain when none); the saved session is put there. The
  // core's own store (keychain::KeychainOrMemory) also offers its session file.
  std::shared_ptr<keychain::SecretStore> store;
  // The desktop keychain the facade asks about (none: the session's own default).
  std::shared_ptr<system_keychain::SystemKeychain> system_keychain;
  // How the drive measures a disk (none: a roomy terabyte, whatever this machine's disk holds).
  drive::gate::RoomQuery room;
};

// What the facade's listener reports, delivered on the main thread as the shell's pump would. The
// test sets them (on the main thread) to call its page; unset, a report does nothing.
struct PageWorldHooks {
  std::function<void()> assistant_changed;
  std::function<void()> assistant_live_changed;
};

class PageWorld {
 public:
  // Needs start_gui() to have succeeded. `width` × `height` is the window's size.
  explicit PageWorld(int width = 1000, int height = 700, PageWorldParts parts = {});
  ~PageWorld();
  PageWorld(const PageWorld&) = delete;
  PageWorld& operator=(const PageWorld&) = delete;

  // Restores the session saved for the fake service (account "u1", Ana Lopez) and stores the account
  // in the context; false when the facade refused.
  bool sign_in();
  // Puts `widget` in the window's content box, in place of what was there.
  void show(GtkWidget* widget);
  // The window as drawn now, as "<build>/screenshots/<name>.png"; empty when it could not be saved.
  std::filesystem::path shot(const std::string& name);
  // Closes the toast on show with its close button, so that the next one shows at once.
  void dismiss_toast();
  // Closes every dialog still shown, top first, and lets them go: whatever a test left open goes
  // before the window.
  void close_dialogs();
  // The kit's confirmation on top of the window's dialogs, once shown; null if none came.
  std::shared_ptr<ui::compat::AlertDialog> confirmation();
  // Forces the light or dark style and waits for the style manager to report it.
  void set_dark(bool dark);

  FakeService& service() { return m_service; }
  PageWorldHooks& hooks() { return *m_hooks; }
  const std::shared_ptr<ui::Ctx>& ctx() const { return m_ctx; }
  GtkWindow* window() const { return GTK_WINDOW(m_window); }
  AdwToastOverlay* toasts() const { return ADW_TOAST_OVERLAY(m_toasts); }
  const std::shared_ptr<ui::compat::DialogHost>& host() const { return m_host; }
  // The data root of the facade and the configuration folder of the context.
  const std::filesystem::path& root() const { return m_temp.path(); }

 private:
  TempDir m_temp;
  FakeService m_service;
  std::shared_ptr<PageWorldHooks> m_hooks = std::make_shared<PageWorldHooks>();
  GtkWidget* m_window = nullptr;
  GtkWidget* m_toasts = nullptr;
  GtkWidget* m_content = nullptr;
  std::shared_ptr<ui::compat::DialogHost> m_host;
  std::shared_ptr<ui::Ctx> m_ctx;
};

// Real key presses through the X server (XTest) to `window`, which is given the keyboard focus first:
// each key of `keys` pressed and released in turn, with Shift held around it when `shift`. False when
// the X test extension cannot be had (the caller then skips).
bool type_keys(GtkWindow* window, const std::vector<guint>& keys, bool shift = false);

// Gives `window` the keyboard focus through the X server, or takes it from every window, and waits
// until GTK reports the window active or not; false when it never does.
bool set_window_focus(GtkWindow* window, bool focused);

// The folder screenshots go to (created).
std::filesystem::path screenshots_dir();

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
};
// The pixel at (x, y) of a PNG; none when it cannot be read.
std::optional<Rgb> pixel(const std::filesystem::path& png, int x, int y);
// Whether two colours differ by at most `tolerance` on each channel.
bool near(Rgb a, Rgb b, int tolerance = 8);

}  // namespace quelt::test
