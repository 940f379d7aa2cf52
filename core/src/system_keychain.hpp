// The desktop keychain's diagnosis and repair: its state and serving program read over the session
// bus, unlocking and creating it through the keychain's own prompts, the KDE wallet file, and the
// problems the user is told of when the session could not be kept there.
//
// Every operation of SystemKeychain is synchronous and may block (a prompt waits up to five
// minutes): call them on the blocking pool.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keychain/dbus.hpp"
#include "system_keychain/problem.hpp"
#include "result.hpp"

namespace quelt::system_keychain {

// None when the state after the action is Ready.
std::optional<KeychainProblem> problem_after(KeychainAction action, KeychainState state);
KeychainProblem problem_of_error(KeychainAction action, const error::Error& error);
// A GPG cause recognised in a technical text; none without a GPG word.
std::optional<KeychainProblemCause> cause_of_detail(std::string_view text);
// The program named by a process's command line or name.
KeychainService service_of_process(std::string_view text);
// The KDE wallet file under `data_folder` ("kwalletd/<name>.kwl"), its name read from "kwalletrc" in
// `config_folder`. None without a data folder.
WalletFile wallet_file(const std::optional<std::filesystem::path>& data_folder,
                       const std::optional<std::filesystem::path>& config_folder);

class SystemKeychain {
 public:
  virtual ~SystemKeychain() = default;
  virtual KeychainState state() = 0;
  // `window` names the window a prompt belongs to ("x11:0x1f", a Wayland handle, or empty).
  virtual Result<KeychainState> unlock(std::string_view window) = 0;
  virtual Result<KeychainState> create(std::string_view window) = 0;
  virtual KeychainService service() = 0;
  virtual WalletFile wallet() = 0;
};

// A configuration without a desktop keychain to diagnose.
class NoSystemKeychain final : public SystemKeychain {
 public:
  KeychainState state() override { return KeychainState::Ready; }
  Result<KeychainState> unlock(std::string_view) override { return KeychainState::Ready; }
  Result<KeychainState> create(std::string_view) override { return KeychainState::Ready; }
  KeychainService service() override { return KeychainService::System; }
  WalletFile wallet() override { return WalletFile::None; }
};

// `linux` is a predefined macro under the GNU dialect, hence this namespace's name.
namespace linux_desktop {

// The window id the KDE wallet daemon understands: "x11:" and a hexadecimal number; 0 otherwise.
std::int64_t window_id(std::string_view window);

// The keychain over the D-Bus session bus: the Secret Service, else the KDE wallet daemon.
class DBusKeychain final : public SystemKeychain {
 public:
  // Each operation opens a session-bus connection of its own and drops it at the end.
  DBusKeychain() = default;
  // Every operation uses this connection.
  explicit DBusKeychain(GDBusConnection* connection);

  KeychainState state() override;
  Result<KeychainState> unlock(std::string_view window) override;
  Result<KeychainState> create(std::string_view window) override;
  KeychainService service() override;
  WalletFile wallet() override;

 private:
  keychain::dbus::Answer<keychain::dbus::Connection> connection() const;

  keychain::dbus::Connection m_connection;
};

}  // namespace linux_desktop

using linux_desktop::DBusKeychain;

}  // namespace quelt::system_keychain
