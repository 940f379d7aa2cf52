// The real program under test: `quelt-desktop` started as a child process on a private Xvfb display
// with a private session bus, a temporary home and XDG folders, the cairo renderer, no accessibility
// bus, QUELT_DESKTOP_API at the fake Quelt service on 127.0.0.1, and, when asked, python3-dbusmock's
// notification daemon on the bus. Each launch keeps its standard output and error in files.
//
//   test::DesktopWorld world;
//   QUELT_NEED(world.ready(), "no Xvfb");
//   auto first = world.launch({});
//   ASSERT_TRUE(world.wait_for_name());
//   auto window = world.wait_for_window();           // mapped
//   world.shot(*window, "desktop-start");             // <build>/screenshots/desktop-start.png
//   world.close(*window);                             // WM_DELETE_WINDOW, as a window manager sends it
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/dbus_session.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace quelt::test {

// One run of the program.
class Launch {
 public:
  Launch(pid_t pid, std::filesystem::path out, std::filesystem::path err)
      : m_pid(pid), m_out(std::move(out)), m_err(std::move(err)) {}
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  // Stops the program (SIGTERM) when it still runs.
  ~Launch();

  pid_t pid() const { return m_pid; }
  // The wait status once the program has ended; none while it runs after `limit` (a safety net).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Running now (not ended, not a zombie left unreaped).
  bool running();
  std::string out() const;
  std::string err() const;

 private:
  pid_t m_pid;
  std::optional<int> m_status;
  std::filesystem::path m_out;
  std::filesystem::path m_err;
};

// A window's pixels as the X server holds them, row by row, each 0xRRGGBB.
struct WindowImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// Titles of the Notify calls python3-dbusmock's notification daemon on `bus` received, in order.
std::vector<std::string> notified_titles(GDBusConnection* bus);

class DesktopWorld {
 public:
  struct Options {
    bool notification_daemon = false;
  };

  DesktopWorld() : DesktopWorld(Options{}) {}
  explicit DesktopWorld(Options options);
  ~DesktopWorld();
  DesktopWorld(const DesktopWorld&) = delete;
  DesktopWorld& operator=(const DesktopWorld&) = delete;

  // The display, the bus and (when asked) the notification daemon are up.
  bool ready() const { return m_ready; }

  // The environment every launch gets; `env` adds or replaces variables (an empty value is kept as
  // set and empty). The program is the build's own `quelt-desktop`.
  std::map<std::string, std::string> environment() const;
  std::unique_ptr<Launch> launch(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env = {});
  // Runs with exactly `env` (nothing of the world's own).
  std::unique_ptr<Launch> launch_bare(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env);
  // Another program, with exactly `env`.
  std::unique_ptr<Launch> launch_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env);

  // The application's name on the bus has an owner (or, `owned` false, has none).
  bool wait_for_name(bool owned = true);
  // The program's main window ("Quelt Desktop", or the top-level window of that title) once it is
  // mapped; none after the safety net.
  std::optional<unsigned long> wait_for_window(const std::string& title = "Quelt Desktop");
  // Whether the window is mapped right now.
  bool window_mapped(const std::string& title = "Quelt Desktop");
  // Waits until the main window is no longer mapped.
  bool wait_for_unmapped();
  // The window manager's close: WM_DELETE_WINDOW sent to the window.
  void close(unsigned long window);
  // Gives the window the keyboard focus and presses and releases the key of that X keysym
  // (XK_Return …) through the X test extension; false when it cannot be had.
  bool press_key(unsigned long window, unsigned long keysym);
  // The window as the X server shows it, by ImageMagick's `import`, as
  // "<build>/screenshots/<name>.png"; empty when it failed.
  std::filesystem::path shot(unsigned long window, const std::string& name);
  // The mapped window's pixels read at once over the test's own connection, for what shows only a
  // few seconds (a toast), where `shot` may be too slow; none when the window is not mapped.
  std::optional<WindowImage> grab(unsigned long window);

  // Titles of the Notify calls the daemon received, in order.
  std::vector<std::string> notified();

  FakeService& service() { return m_service; }
  PrivateBus& bus() { return m_bus; }
  const std::filesystem::path& home() const { return m_home.path(); }
  static std::filesystem::path program();

 private:
  std::optional<unsigned long> mapped_window(const std::string& title);

  TempDir m_home;
  TempDir m_logs;
  std::filesystem::path m_leak_suppressions;
  FakeService m_service;
  Child m_xvfb;
  std::string m_display;
  void* m_x = nullptr;  // the test's own connection to the display (an Xlib Display*)
  PrivateBus m_bus;
  Child m_daemon;
  bool m_ready = false;
  int m_launches = 0;
};

}  // namespace quelt::test
