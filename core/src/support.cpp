/*
 * Builds a French help request from a set of facts: a chat link that carries the person's email
 * and name, and a plain-text summary of the application's state. request joins the two, which can
 * also be built separately. Nothing is stored or sent here, and the summary uses the person only
 * to tell whether someone is signed in.
 */
#include "support.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

namespace quelt::support {
namespace {

using system_keychain::KeychainProblemCause;
using system_keychain::KeychainService;
using system_keychain::KeychainState;

// The enumerator's value is the index, so the labels must stay in the order of the enum: value 0
// gives "prêt", value 4 "accès refusé". A new enumerator needs its label here; the two tables
// below follow the same rule.
std::string_view state_label(KeychainState state) {
  static constexpr std::array<std::string_view, 5> kLabels{
      "prêt", "aucun service de trousseau", "aucun trousseau par défaut", "verrouillé", "accès refusé"};
  return kLabels[static_cast<std::size_t>(state)];
}

std::string_view service_label(KeychainService service) {
  static constexpr std::array<std::string_view, 7> kLabels{"aucun",
                                                           "KWallet",
                                                           "GNOME Keyring",
                                                           "KeePassXC",
                                                           "pass-secret-service",
                                                           "service non identifié",
                                                           "trousseau du système"};
  return kLabels[static_cast<std::size_t>(service)];
}

std::string_view cause_label(KeychainProblemCause cause) {
  static constexpr std::array<std::string_view, 4> kLabels{"non reconnue", "GPG, clé ou carte absente",
                                                           "GPG, saisie du code annulée ou refusée",
                                                           "GPG, portefeuille chiffré resté fermé"};
  return kLabels[static_cast<std::size_t>(cause)];
}

std::string_view session_text(const Facts& facts) {
  if (!facts.person) return "non connecté";
  // Tested before the persistence, so a session the keychain refused is not described as stored
  // there.
  if (facts.unsaved) return "connecté, session non enregistrée (refusée par le trousseau)";
  switch (facts.persistence) {
    case keychain::Persistence::Keychain:
      return "connecté, session dans le trousseau";
    case keychain::Persistence::Memory:
      return "connecté, session en mémoire pour ce lancement";
    case keychain::Persistence::File:
      return "connecté, session dans un fichier";
  }
  return "connecté, session dans le trousseau";
}

}  // namespace

Request request(const Facts& facts) {
  return {chat_url(facts.person), summary(facts)};
}

std::string summary(const Facts& facts) {
  std::string text = "Demande d'aide depuis Quelt Desktop";
  text += fmt::format("\nVersion : {}", facts.version);
  text += fmt::format("\nSystème : {}", facts.system);
  text += fmt::format("\nTrousseau : {} ({})", state_label(facts.keychain_state),
                      system_keychain::to_string(facts.keychain_state));
  text += fmt::format("\nService de trousseau : {}", service_label(facts.keychain_service));
  text += fmt::format("\nSession : {}", session_text(facts));
  // These three entries appear only when there is a problem; without one the text ends at the
  // session line.
  if (const auto& problem = facts.problem) {
    text += fmt::format("\nDernière erreur : {}", problem->message);
    text += fmt::format("\nClasse d'erreur : {} ({})", cause_label(problem->cause),
                        system_keychain::to_string(problem->cause));
    text += fmt::format("\nDétail technique : {} / {} / {}", system_keychain::to_string(problem->action),
                        system_keychain::to_string(problem->kind), problem->detail);
  }
  return text;
}

// Parameters are joined with '&', which relies on kChatPage already having a query part. An empty
// email or name is left out rather than sent as an empty value.
std::string chat_url(const std::optional<Person>& person) {
  std::string url = fmt::format("{}&locale=fr", kChatPage);
  if (person && !person->email.empty()) url += "&user_email=" + encode(person->email);
  if (person && !person->name.empty()) url += "&user_nickname=" + encode(person->name);
  return url;
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned keeps the table index between 0 and 15 for non-ASCII text. The
  // letter é is C3 A9 in UTF-8: C3 splits into 12 and 3, giving %C3, then A9 gives %A9. A '&' in a
  // name becomes %26 and cannot start another parameter.
  for (unsigned char byte : text) {
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (unreserved) {
      out += static_cast<char>(byte);
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

}  // namespace quelt::support
