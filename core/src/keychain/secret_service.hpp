// The desktop keychain reached through the Secret Service: one item per entry, found by the service
// name "Quelt Desktop" and the user name equal to the entry, its secret a text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keychain.hpp"
#include "keychain/dbus.hpp"

namespace quelt::keychain {

class SecretServiceClient;

class OsKeychain final : public SecretStore {
 public:
  // The process's one client on the session bus: set up by the first operation of any OsKeychain;
  // a set-up that failed is never tried again in this process.
  OsKeychain();
  // A client of its own on the bus at `bus_address`, with the same once-only set-up.
  explicit OsKeychain(std::string bus_address);
  ~OsKeychain() override;

  Result<std::optional<StoredSession>> load(std::string_view entry) override;
  Result<void> save(std::string_view entry, const StoredSession& session) override;
  Result<void> wipe(std::string_view entry) override;
  Result<std::optional<std::string>> load_text(std::string_view entry) override;
  Result<void> save_text(std::string_view entry, std::string_view text) override;

 private:
  std::shared_ptr<SecretServiceClient> m_client;
};

// Sorts a failure of the Secret Service client: KeychainUnavailable when no keychain answers here
// (no bus, nobody owning the service's name, a connection or a prompt whose service went away),
// Keychain when the keychain answered with a failure.
error::Error os_keychain_error(const dbus::Failure& failure);

}  // namespace quelt::keychain
