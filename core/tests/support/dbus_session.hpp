// A private D-Bus session bus for one test, and the real keychain daemon on it. Nothing here touches
// the user's own bus.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quelt::test {

// A child process, stopped (SIGTERM) and reaped on destruction.
class Child {
 public:
  Child() = default;
  // Starts `argv` with exactly `env`; `input`, when given, is written to its standard input, which
  // is then closed. `address_fd`: when set, a pipe is given to the child as that descriptor and
  // its read end is stored in `read_end`.
  static Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::optional<std::string>& input = std::nullopt, int address_fd = -1,
                     int* read_end = nullptr);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return m_pid; }
  void stop();

 private:
  explicit Child(pid_t pid) : m_pid(pid) {}
  pid_t m_pid = -1;
};

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return m_address; }
  // A connection of the test's own, kept for the bus's life.
  GDBusConnection* connection();
  // Waits until `name` has an owner (or loses it, with `owned` false); false after `seconds`.
  bool wait_for_name(const std::string& name, bool owned = true, unsigned seconds = 15);

 private:
  TempDir m_dir;
  Child m_daemon;
  std::string m_address;
  GDBusConnection* m_connection = nullptr;
};

// gnome-keyring-daemon's Secret Service on a private bus, its files under `home`.
class GnomeKeyring {
 public:
  // With a password, the login keyring is created (or opened) unlocked with it; without one, the
  // daemon starts with whatever keyrings `home` holds, locked.
  GnomeKeyring(PrivateBus& bus, const std::filesystem::path& home,
               const std::optional<std::string>& password);
  ~GnomeKeyring();
  GnomeKeyring(const GnomeKeyring&) = delete;
  GnomeKeyring& operator=(const GnomeKeyring&) = delete;

  bool ready() const { return m_ready; }
  // Locks the login collection, as the user would; a test failure when the daemon refuses.
  void lock_login();
  void stop();

 private:
  PrivateBus& m_bus;
  Child m_daemon;
  bool m_ready = false;
};

// The environment the keychain daemons see: the bus and folders under `home`.
std::map<std::string, std::string> desktop_env(const std::string& bus_address,
                                               const std::filesystem::path& home);

}  // namespace quelt::test
