// The keychain's plain values for the interface: the repair a button asks for, the card of a failed
// keychain step, what the sign-in page shows about the keychain (offers and failure cards, worded
// for the detected service), the "Rester connecté" help (distribution families read from os-release) and the
// one-line description of this computer for the support summary. Pure functions, no widget.
//
//   auto help = model::keychain::help(os_release_text);   // the detected family first
//   auto line = model::keychain::platform(os_release_text, getenv_opt("XDG_CURRENT_DESKTOP"), ...);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system_keychain/problem.hpp"

namespace quelt::model::keychain {

enum class Fix : std::uint8_t { Unlock = 0, Create = 1 };

// The technical card of a failed keychain step.
struct Card {
  std::string message;
  std::optional<std::string> details;

  bool operator==(const Card&) const = default;
};

// What the sign-in page shows about the keychain: the card, the tip saying what the system will ask
// when it creates the keychain, a second hint, and whether the button creates the keychain (else it
// unlocks it). A card with details is a failure card.
struct PageCard {
  Card card;
  std::optional<std::string> tip;
  std::optional<std::string> hint;
  bool create = false;

  bool operator==(const PageCard&) const = default;
};

// What the system will ask when it creates the keychain, worded for the service.
std::string_view create_tip(system_keychain::KeychainService service);
// The offer for a state; none for Ready and Absent, where there is nothing to create or unlock.
std::optional<PageCard> card(system_keychain::KeychainState state, system_keychain::KeychainService service);
// The card of a failed repair or save. A GPG cause explains itself in the problem's message, so only
// an unknown cause gets a hint.
PageCard failed_card(const system_keychain::KeychainProblem& problem, system_keychain::KeychainState state,
                     system_keychain::KeychainService service);
// The toast after a repair done while signed in; none when the state needs no word.
std::optional<std::string_view> after_fix(system_keychain::KeychainState state);

// A distribution family whose keychain install command the help shows.
class Family {
 public:
  enum Value : std::uint8_t { Arch, Debian, Fedora };

  constexpr Family(Value value) : m_value(value) {}  // NOLINT: a family is its value
  constexpr operator Value() const { return m_value; }

  // Exact os-release identifiers only ("ubuntu", not "Ubuntu" nor "ubuntu-core").
  static std::optional<Family> of_id(std::string_view id);

  std::string_view heading() const;
  std::string_view command() const;

 private:
  Value m_value;
};

// What the help dialog shows.
struct KeychainHelp {
  std::vector<Family> families;  // the detected family first, the others in their order
  std::string title;
  std::string intro;
  std::string restart;
  std::string daemon_line;
  std::string gpg_heading;
  std::string gpg_text;
  std::string gpg_install;
  std::string gpg_init;
};

// The family of an os-release text: its "ID" when known, else the first known word of "ID_LIKE".
std::optional<Family> detect(std::string_view os_release);

KeychainHelp help(const std::optional<std::string>& os_release);

// "Linux, <PRETTY_NAME>, <desktop> (<session type>)"; the values are only shown or copied.
std::string platform(const std::optional<std::string>& os_release, const std::optional<std::string>& desktops,
                     const std::optional<std::string>& session_type);

}  // namespace quelt::model::keychain
