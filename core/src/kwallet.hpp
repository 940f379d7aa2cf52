// The KDE wallet as a secret store: the wallet daemon of KDE 6, else of KDE 5, over the session bus,
// every entry a password in the wallet folder "Quelt Desktop". The opened wallet is kept for later
// calls and opened again once when a call on it fails.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "keychain.hpp"
#include "keychain/dbus.hpp"

namespace quelt::kwallet {

// The wallet daemons' interface.
inline constexpr const char* kInterface = "org.kde.KWallet";

// A wallet daemon on the session bus.
struct Daemon {
  const char* bus_name;
  const char* path;
};

// A daemon that answered, and the name it gave for its network wallet (possibly empty).
struct NetworkWallet {
  const Daemon* daemon;
  std::string wallet;
};

// Whether a D-Bus failure means that no wallet daemon is there.
bool absent(const keychain::dbus::Failure& failure);

// The daemon of KDE 6, else of KDE 5, with its network wallet. When neither is there, the last
// failure (one that `absent` recognises); any other failure ends the search at once.
keychain::dbus::Answer<NetworkWallet> find_network_wallet(GDBusConnection* bus);

// Opens the network wallet for "Quelt Desktop", its password window over the X11 window
// `window_id` (0 for none): the wallet's handle, negative when it stays closed.
keychain::dbus::Answer<std::int32_t> open_wallet(GDBusConnection* bus, const NetworkWallet& wallet,
                                                 std::int64_t window_id);

class KWallet final : public keychain::SecretStore {
 public:
  // On the session bus, or on the bus at `bus_address`. Nothing is sent before the first operation.
  KWallet() = default;
  explicit KWallet(std::string bus_address) : m_address(std::move(bus_address)) {}

  Result<std::optional<keychain::StoredSession>> load(std::string_view entry) override;
  Result<void> save(std::string_view entry, const keychain::StoredSession& session) override;
  Result<void> wipe(std::string_view entry) override;
  Result<std::optional<std::string>> load_text(std::string_view entry) override;
  Result<void> save_text(std::string_view entry, std::string_view text) override;

  Result<std::optional<std::string>> read(std::string_view entry);
  Result<void> write(std::string_view entry, std::string_view text);
  Result<void> remove(std::string_view entry);

 private:
  struct Wallet {
    keychain::dbus::Connection connection;
    const char* bus_name;
    const char* path;
    std::int32_t handle;
  };

  Result<Wallet> open();
  template <class T, class Calls>
  Result<T> run(Calls&& calls);

  std::optional<std::string> m_address;
  std::mutex m_mutex;  // held for each whole conversation with the daemon, the opening included
  std::optional<Wallet> m_wallet;
};

}  // namespace quelt::kwallet
