/*
 * Decides what to tell the user about the system keychain and how to install one. The keychain's
 * state selects a card before any attempt, a failed attempt selects another, and after_fix words
 * the outcome. Separately, the os-release text is parsed to recognise a distribution family, which
 * moves that family's install command to the front of the help, and to name the system in the
 * platform line. The parsing helpers return views into the text they receive, so that text must
 * outlive them.
 */
#include "model/keychain.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace quelt::model::keychain {
namespace {

// Compares fixed characters, so the result does not depend on the locale. Also passed by name to
// find_if in detect.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Copies nothing: the result is a narrower view of the caller's text, and a blank input ends up
// empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Strips whole runs of either quote at each end without checking that they pair up, so both "arch"
// in double quotes and a value with one stray quote come out bare. Backslash escapes are left in
// place.
std::string_view unquote(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// The value of the first line (trimmed) starting with `key` and "=", quotes removed at both ends.
std::optional<std::string_view> value_of(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    // Without a newline, end is npos: substr then takes the rest as the last line, and text is
    // emptied so the loop ends.
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The size test keeps the index in bounds. The '=' must follow the key at once: looking for
    // "ID", the line "ID_LIKE=arch" has '_' at position 2 and is passed over. "ID=" is found, with
    // an empty value.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return unquote(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::string_view kNoDefaultMessage =
    "Aucun trousseau n'est encore créé sur ce bureau : créez-le pour que Quelt Desktop y garde votre session.";
constexpr std::string_view kLockedMessage =
    "Le trousseau du système est verrouillé : déverrouillez-le pour que Quelt Desktop y garde votre session.";
constexpr std::string_view kDeniedMessage = "Le trousseau du système refuse l'accès à la session Quelt.";
constexpr std::string_view kUnlockHint = "Le système vous demande le mot de passe du trousseau, ou votre clé.";
constexpr std::string_view kKWalletTip =
    "KWallet va vous demander comment protéger le trousseau : choisissez un mot de passe (Blowfish), sauf "
    "si votre clé GPG est disponible (YubiKey branchée par exemple).";
constexpr std::string_view kGnomeKeyringTip = "Le système va vous demander un mot de passe pour protéger le trousseau.";
constexpr std::string_view kOtherTip =
    "Le système va vous demander comment protéger le trousseau : choisissez un mot de passe, sauf si votre "
    "clé GPG est disponible (YubiKey branchée par exemple).";

// Copies the views into owned strings, so the card does not depend on its arguments' lifetime.
// These cards have no details; failed_card fills them in from the problem.
PageCard offer(std::string_view message, std::optional<std::string_view> tip, std::optional<std::string_view> hint,
               bool create) {
  return PageCard{
      .card = Card{.message = std::string(message), .details = std::nullopt},
      .tip = tip ? std::optional<std::string>(*tip) : std::nullopt,
      .hint = hint ? std::optional<std::string>(*hint) : std::nullopt,
      .create = create,
  };
}

}  // namespace

// Any service other than the two named gets the general advice, which covers both a password and a
// GPG key.
std::string_view create_tip(system_keychain::KeychainService service) {
  using system_keychain::KeychainService;
  switch (service) {
    case KeychainService::KWallet:
      return kKWalletTip;
    case KeychainService::GnomeKeyring:
      return kGnomeKeyringTip;
    default:
      return kOtherTip;
  }
}

// Only a missing default keychain offers creation, with the tip for the running service. Locked
// and Denied have a keychain already, so they carry the unlock hint instead.
std::optional<PageCard> card(system_keychain::KeychainState state, system_keychain::KeychainService service) {
  using system_keychain::KeychainState;
  switch (state) {
    case KeychainState::NoDefault:
      return offer(kNoDefaultMessage, create_tip(service), std::nullopt, true);
    case KeychainState::Locked:
      return offer(kLockedMessage, std::nullopt, kUnlockHint, false);
    case KeychainState::Denied:
      return offer(kDeniedMessage, std::nullopt, kUnlockHint, false);
    case KeychainState::Ready:
    case KeychainState::Absent:
      // Ready has nothing to ask for, and Absent has no keychain to create or unlock through this
      // card.
      break;
  }
  return std::nullopt;
}

// Combines the action that failed with the present state, because the state alone does not say
// what the user was trying to do. The message and details come from the problem, not from the
// fixed texts above.
PageCard failed_card(const system_keychain::KeychainProblem& problem, system_keychain::KeychainState state,
                     system_keychain::KeychainService service) {
  using system_keychain::KeychainAction;
  using system_keychain::KeychainState;
  bool create = false;
  switch (problem.action) {
    case KeychainAction::Save:
      // A failed save leads to creation only when there is no default keychain to save into.
      create = state == KeychainState::NoDefault;
      break;
    case KeychainAction::Unlock:
      create = false;
      break;
    case KeychainAction::Create:
      // A failed creation can be tried again, unless the state is now Locked: then the hint, if
      // any, is about unlocking.
      create = state != KeychainState::Locked;
      break;
  }
  std::optional<std::string> hint;
  // Only an unknown cause gets general advice; with a known one the problem's message stands
  // alone. This must follow the switch, since create picks the text: the creation tip goes into
  // hint here, not tip.
  if (problem.cause == system_keychain::KeychainProblemCause::Unknown)
    hint = std::string(create ? create_tip(service) : kUnlockHint);
  return PageCard{
      .card = Card{.message = problem.message, .details = problem.detail},
      .tip = std::nullopt,
      .hint = std::move(hint),
      .create = create,
  };
}

// NoDefault and Locked give no text, because neither is a settled outcome to report.
std::optional<std::string_view> after_fix(system_keychain::KeychainState state) {
  using system_keychain::KeychainState;
  switch (state) {
    case KeychainState::Ready:
      return "Trousseau prêt : votre session y est gardée.";
    case KeychainState::Absent:
      return "Aucun trousseau ne répond sur ce bureau.";
    case KeychainState::Denied:
      return "Demande annulée.";
    case KeychainState::NoDefault:
    case KeychainState::Locked:
      break;
  }
  return std::nullopt;
}

// The match is exact and case-sensitive, so callers pass lower-case ids, as detect does.
std::optional<Family> Family::of_id(std::string_view id) {
  // Keep 17 equal to the number of entries. A larger size would add entries with an empty name,
  // and an empty "ID=" would then match one of them; a smaller size does not compile.
  static constexpr std::array<std::pair<std::string_view, Family::Value>, 17> kIds{{
      {"arch", Arch},
      {"artix", Arch},
      {"garuda", Arch},
      {"manjaro", Arch},
      {"endeavouros", Arch},
      {"debian", Debian},
      {"ubuntu", Debian},
      {"raspbian", Debian},
      {"linuxmint", Debian},
      {"elementary", Debian},
      {"pop", Debian},
      {"fedora", Fedora},
      {"rhel", Fedora},
      {"rocky", Fedora},
      {"centos", Fedora},
      {"nobara", Fedora},
      {"almalinux", Fedora},
  }};
  for (const auto& [name, family] : kIds) {
    if (name == id) return Family(family);
  }
  // Not an error: detect goes on to its next candidate.
  return std::nullopt;
}

std::string_view Family::heading() const {
  switch (m_value) {
    case Arch:
      return "Arch Linux, Manjaro, EndeavourOS";
    case Debian:
      return "Debian, Ubuntu, Linux Mint";
    case Fedora:
      return "Fedora";
  }
  return {};
}

// Each command installs the same package through the family's own package manager. A new family
// needs a case here and in heading, or its text is empty.
std::string_view Family::command() const {
  switch (m_value) {
    case Arch:
      return "sudo pacman -S gnome-keyring";
    case Debian:
      return "sudo apt install gnome-keyring";
    case Fedora:
      return "sudo dnf install gnome-keyring";
  }
  return {};
}

// The system's own id is tried before the ones it resembles. An unlisted ID with ID_LIKE="ubuntu
// debian" gives Debian at the first word.
std::optional<Family> detect(std::string_view os_release) {
  // A present key with an unknown value ends its step: a later line of the same key is not read.
  if (auto id = value_of(os_release, "ID")) {
    if (auto family = Family::of_id(lower(*id))) return family;
  }
  if (auto like = value_of(os_release, "ID_LIKE")) {
    // The lowered copy must stay in a named variable, because rest and word are views into it.
    std::string words = lower(*like);
    std::string_view rest = words;
    while (!rest.empty()) {
      // After trimming, rest is empty or starts with a word, so each pass either consumes at least
      // one character or ends the loop.
      rest = trim(rest);
      auto end = std::find_if(rest.begin(), rest.end(), is_space);
      auto word = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
      // The first recognised word wins, so the order of the words in ID_LIKE decides between
      // families.
      if (auto family = Family::of_id(word)) return family;
      rest.remove_prefix(word.size());
    }
  }
  return std::nullopt;
}

// Works without os-release or with an unknown system: the families then keep the order given here.
KeychainHelp help(const std::optional<std::string>& os_release) {
  KeychainHelp out{
      .families = {Family::Arch, Family::Debian, Family::Fedora},
      .title = "Rester connecté",
      .intro =
          "Quelt Desktop garde votre session dans le trousseau du système, chiffrée. Votre bureau n'en a "
          "pas : installez gnome-keyring (ou KWallet sous KDE) avec la commande de votre distribution.",
      .restart =
          "Puis fermez votre session, rouvrez-la et relancez Quelt Desktop. Sous sway ou i3, si le "
          "trousseau ne démarre pas seul, ajoutez cette ligne à votre configuration :",
      .daemon_line = "exec gnome-keyring-daemon --start --components=secrets",
      .gpg_heading = "Avec votre clé GPG (YubiKey…), sous Arch",
      .gpg_text =
          "pass-secret-service sert de trousseau à partir de pass : la session est chiffrée pour votre "
          "clé GPG, et gpg-agent la déverrouille. Remplacez <votre-clé> par l'identifiant de votre "
          "clé.",
      .gpg_install = "yay -S pass-secret-service-bin",
      .gpg_init = "pass init <votre-clé>",
  };
  if (os_release) {
    if (auto found = detect(*os_release)) {
      auto at = std::find(out.families.begin(), out.families.end(), *found);
      // Moves the found family to the front and keeps the others in order: for Fedora, Arch,
      // Debian, Fedora becomes Fedora, Arch, Debian. The list must hold every family detect can
      // return; otherwise at is the end and at + 1 is out of range.
      std::rotate(out.families.begin(), at, at + 1);
    }
  }
  return out;
}

// A missing system name or session type is left out, but a missing desktop is stated.
// PRETTY_NAME="Arch Linux", "sway" and "wayland" give "Linux, Arch Linux, sway (wayland)"; with
// nothing known the result is "Linux, bureau inconnu".
std::string platform(const std::optional<std::string>& os_release, const std::optional<std::string>& desktops,
                     const std::optional<std::string>& session_type) {
  std::string out = "Linux";
  if (os_release) {
    // Unlike the ids in detect, the name keeps its case, as it is meant for display.
    if (auto pretty = value_of(*os_release, "PRETTY_NAME"); pretty && !pretty->empty()) {
      out += ", ";
      out += *pretty;
    }
  }
  std::string desktop = desktops.value_or("");
  // The desktop list may hold several names separated by colons: "ubuntu:GNOME" becomes
  // "ubuntu/GNOME".
  std::replace(desktop.begin(), desktop.end(), ':', '/');
  if (desktop.empty()) desktop = "bureau inconnu";
  out += ", ";
  out += desktop;
  if (session_type && !session_type->empty()) out += " (" + *session_type + ")";
  return out;
}

}  // namespace quelt::model::keychain
