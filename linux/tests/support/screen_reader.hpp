// What the real program's windows show, read as a screen reader reads it: the accessibility bus
// (at-spi-bus-launcher) started on the test world's session bus, the program launched with GTK's
// accessibility on, and the texts of its labels that show, walked from the accessibility registry.
// Hidden widgets are left out by GTK itself; pages a stack keeps behind the visible one are not.
//
//   ScreenReader reader(world);
//   QUELT_NEED(reader.ready(), "no accessibility bus");
//   auto first = world.launch({}, ScreenReader::environment());
//   EXPECT_TRUE(reader.wait_for("Connexion annulée."));
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/dbus_session.hpp"
#include "support/desktop_world.hpp"
#include "support/temp_dir.hpp"

namespace quelt::test {

class ScreenReader {
 public:
  explicit ScreenReader(DesktopWorld& world);
  ~ScreenReader();
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // The accessibility bus is up.
  bool ready() const { return m_ready; }
  // What a launch adds to the world's environment: GTK's accessibility on.
  static std::map<std::string, std::string> environment();

  // The labels that show in the program's windows, in the order of the widget tree; empty while the
  // program has not registered.
  std::vector<std::string> texts();
  // Whether `text` shows now, as a whole label.
  bool shows(const std::string& text);
  // Waits until `text` shows (or, `showing` false, no longer shows); false after the safety net.
  bool wait_for(const std::string& text, bool showing = true,
                std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Clicks the button of that label that shows, as a screen reader's user would; false when there
  // is none.
  bool press(const std::string& label);

 private:
  struct Node {
    std::string role;
    std::string name;
    std::string bus_name;
    std::string path;
  };
  std::vector<Node> nodes();
  void walk(const std::string& name, const std::string& path, int depth, std::vector<Node>& out);

  TempDir m_run;
  Child m_launcher;
  GDBusConnection* m_accessibility = nullptr;
  bool m_ready = false;
};

}  // namespace quelt::test
