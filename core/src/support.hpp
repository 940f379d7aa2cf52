// The support request: the support chat page address with the user's e-mail and name filled in,
// and the French summary of the installation the user pastes into the conversation. Formatting
// only: nothing here reads a file, calls a service or stores anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "keychain/persistence.hpp"
#include "system_keychain/problem.hpp"

namespace quelt::support {

// The support chat page; it already carries the chat service's site identifier in its query.
inline constexpr std::string_view kChatPage = "https://aide.quelt.fr/chat/?site=quelt-desktop";

// The signed-in user, as the support agent sees them.
struct Person {
  std::string email;
  std::string name;

  bool operator==(const Person&) const = default;
};

// What the caller gathered about the installation.
struct Facts {
  std::string version;           // the client identification text
  std::string system;            // one line on the operating system and desktop
  std::optional<Person> person;  // none when nobody is signed in
  system_keychain::KeychainState keychain_state = system_keychain::KeychainState::Ready;
  system_keychain::KeychainService keychain_service = system_keychain::KeychainService::None;
  keychain::Persistence persistence = keychain::Persistence::Keychain;
  bool unsaved = false;  // the signed-in session was refused by the keychain
  std::optional<system_keychain::KeychainProblem> problem;  // the last keychain problem
};

// A support request: the chat page address and the summary.
struct Request {
  std::string url;
  std::string summary;

  bool operator==(const Request&) const = default;
};

Request request(const Facts& facts);

// The summary's lines joined by "\n", without a final line feed. Texts are inserted as they are.
std::string summary(const Facts& facts);

// kChatPage with "&locale=fr", then "&user_email=" and "&user_nickname=" for the non-empty parts of
// `person`, percent-encoded.
std::string chat_url(const std::optional<Person>& person);

// Percent-encoding of a query value: ASCII letters, digits and "-._~" stay, every other byte is "%XX"
// in upper-case hexadecimal.
std::string encode(std::string_view text);

}  // namespace quelt::support
