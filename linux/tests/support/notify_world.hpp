// Desktop notifications end to end without the user's desktop: a private session bus, the
// notification daemon of python3-dbusmock on it, and a small application "fr.queltapp.Desktop"
// registered there whose "open-target" action records each target string it is given.
//
// It sets DBUS_SESSION_BUS_ADDRESS and GNOTIFICATION_BACKEND for the whole process: one per test
// process, built before anything else reaches the session bus. Everything runs on the thread's
// default main context.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/dbus_session.hpp"
#include "support/scoped_env.hpp"

namespace quelt::test {

class NotifyWorld {
 public:
  // One Notify call the daemon received.
  struct Call {
    std::uint32_t replaces_id = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
  };

  struct Options {
    // The application is a libadwaita one, for a shell built on it (GTK started here, on the world's
    // bus: nothing else may have started it before), and has no
    // "open-target" action of the world's: the shell under test brings its own.
    bool adwaita = false;
  };

  NotifyWorld() : NotifyWorld(Options{}) {}
  explicit NotifyWorld(Options options);
  ~NotifyWorld();
  NotifyWorld(const NotifyWorld&) = delete;
  NotifyWorld& operator=(const NotifyWorld&) = delete;

  // The daemon owns its name and the application is registered.
  bool ready() const { return m_ready; }
  GApplication* application() const { return m_app; }

  // The Notify calls the daemon has logged, once it has logged at least `count`; by then the
  // application has also handled the daemon's answers to them. Empty after 20 s.
  std::vector<Call> wait_for_calls(std::size_t count);
  // The daemon says the user activated `action` of its notification `id`.
  void invoke(std::uint32_t id, const std::string& action);
  // The target strings "open-target" received, once there are at least `count`; what there is
  // after 20 s.
  std::vector<std::string> wait_for_opened(std::size_t count);

 private:
  static void on_open_target(GSimpleAction* action, GVariant* parameter, gpointer data);

  PrivateBus m_bus;
  ScopedEnv m_session;
  ScopedEnv m_backend;
  Child m_daemon;
  GApplication* m_app = nullptr;
  std::vector<std::string> m_opened;
  bool m_ready = false;
};

// python3-dbusmock's notification daemon on `bus` says the user activated `action` of its
// notification `id` (the real program's tests, whose daemon is not a NotifyWorld's).
void invoke_action(GDBusConnection* bus, std::uint32_t id, const std::string& action);

}  // namespace quelt::test
