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

// Whether a D-Bus failure means that no wallet daemon is there.
bool absent(const keychain::dbus::Failure& failure);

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
