// The desktop keychain's states, serving programs and the problems the user is told of, as plain
// values; on their own so that the facade's face can name them without D-Bus.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelt::system_keychain {

enum class KeychainState : std::uint8_t { Ready, Absent, NoDefault, Locked, Denied };

enum class KeychainService : std::uint8_t {
  None,
  KWallet,
  GnomeKeyring,
  KeePassXC,
  PassSecretService,
  Unidentified,
  System,
};

// What the KDE wallet file shows.
enum class WalletFile : std::uint8_t { None, Empty, Gpg, Password };

enum class KeychainAction : std::uint8_t { Create, Unlock, Save };
enum class KeychainProblemKind : std::uint8_t { Cancelled, Refused, Absent, Failed };
enum class KeychainProblemCause : std::uint8_t { Unknown, GpgKeyUnavailable, GpgPinentry, GpgWalletLocked };

// The value's name ("Ready", "NoDefault", "GpgPinentry" …).
std::string_view to_string(KeychainState value);
std::string_view to_string(KeychainService value);
std::string_view to_string(WalletFile value);
std::string_view to_string(KeychainAction value);
std::string_view to_string(KeychainProblemKind value);
std::string_view to_string(KeychainProblemCause value);

// A keychain failure as the user is told of it: a French sentence and a technical detail.
struct KeychainProblem {
  std::string message;
  std::string detail;  // white space collapsed, at most 400 characters and an ellipsis
  KeychainAction action = KeychainAction::Save;
  KeychainProblemKind kind = KeychainProblemKind::Failed;
  KeychainProblemCause cause = KeychainProblemCause::Unknown;

  static KeychainProblem make(KeychainAction action, KeychainProblemKind kind, std::string_view detail);
  // Refined with the serving program and the KDE wallet file; action and kind stay.
  KeychainProblem diagnosed(KeychainService service, WalletFile wallet) const;

  bool operator==(const KeychainProblem&) const = default;
};

}  // namespace quelt::system_keychain
