/*
 * Turns the core's errors into the kind and French sentence the interface shows. QueltError::from
 * picks both from the core error's variant: most cases have a fixed text, while those that carry
 * their own text pass it through sentence(), which makes it a capitalised, punctuated sentence.
 * Sign-in refusals go through oauth_sentence and file errors through file_sentence. The technical
 * detail of keychain errors and sign-in refusals goes to the log instead of the message.
 */
#include "ffi/quelt_error.hpp"

#include <glib.h>
#include <spdlog/spdlog.h>

#include <array>
#include <memory>
#include <utility>
#include <variant>

#include "error.hpp"
#include "util/utf8.hpp"

namespace quelt::ffi {
namespace {

// Indexed by the number of the ErrorKind, so the order has to follow the enum. A new kind needs an
// entry at the same position here and in kCodes, and a larger array size.
constexpr std::array<std::string_view, 10> kNames = {
    "Revoked",      "NotSignedIn", "Login",    "Offline", "Network",
    "InvalidInput", "Server",      "Keychain", "Storage", "Internal",
};
constexpr std::array<std::string_view, 10> kCodes = {
    "REVOKED",       "NOT_SIGNED_IN", "LOGIN",    "OFFLINE", "NETWORK",
    "INVALID_INPUT", "SERVER",        "KEYCHAIN", "STORAGE", "INTERNAL",
};

// One text for both keychain errors, Keychain and KeychainUnavailable; the log line keeps their
// details.
constexpr std::string_view kKeychainRefused =
    "Le trousseau du système refuse l'accès à la session Quelt : déverrouillez-le, puis réessayez.";

std::string_view file_sentence(const error::IoError& io) {
  switch (io.kind()) {
    case error::IoKind::NotFound:
      return "Fichier de Quelt Desktop introuvable.";
    case error::IoKind::PermissionDenied:
      return "Accès refusé à un fichier de Quelt Desktop.";
    case error::IoKind::StorageFull:
      return "Disque plein : libérez de la place, puis réessayez.";
    // Covers the remaining kinds of file error with a general sentence, so the function has an
    // answer for each value.
    default:
      return "Fichier de Quelt Desktop inaccessible : réessayez.";
  }
}

// Joins several lambdas into one visitor by inheriting their call operators; the guide below
// deduces their types from the braces.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  return kNames[static_cast<std::size_t>(kind)];
}

QueltError QueltError::not_signed_in() {
  return QueltError(ErrorKind::NotSignedIn, "Aucun compte connecté : connectez-vous.");
}

QueltError QueltError::login_cancelled() {
  return QueltError(ErrorKind::Login, "Connexion annulée.");
}

QueltError QueltError::internal() {
  return QueltError(ErrorKind::Internal, "Erreur interne de Quelt Desktop.");
}

std::string_view QueltError::code() const {
  return kCodes[static_cast<std::size_t>(m_kind)];
}

// Puts the kind's name before the quoted message, for log lines; the interface's text is the
// message alone.
std::string QueltError::debug() const {
  return std::string(kind_name(m_kind)) + " { message: " + error::debug_quote(m_message) + " }";
}

// The returned views point at string literals, so they stay valid after `code` is gone.
std::string_view oauth_sentence(std::string_view code) {
  if (code == "access_denied") return "Connexion refusée sur la page d'autorisation.";
  if (code == "invalid_grant") return "Autorisation expirée ou déjà utilisée : relancez la connexion.";
  if (code == "invalid_request") return "Demande de connexion invalide : relancez la connexion.";
  if (code == "invalid_client" || code == "unauthorized_client")
    return "Quelt Desktop n'est pas autorisé à se connecter à ce serveur.";
  if (code == "invalid_scope" || code == "unsupported_grant_type" || code == "unsupported_response_type")
    return "Ce serveur Quelt ne permet pas la connexion de Quelt Desktop.";
  if (code == "server_error")
    return "Le serveur Quelt a rencontré une erreur pendant la connexion : réessayez.";
  if (code == "temporarily_unavailable")
    return "Le serveur Quelt est momentanément indisponible : réessayez dans quelques minutes.";
  // Codes not listed above, including an empty one, end here, so a server's own code is not shown
  // to the user.
  return "La connexion n'a pas abouti : réessayez.";
}

// `make` is for texts that are complete as written; texts built from the error's own words go
// through sentence() instead. An Offline error without a sentence gives an empty message.
QueltError QueltError::from(error::Error core) {
  using K = ErrorKind;
  auto make = [](K kind, std::string_view text) { return QueltError(kind, std::string(text)); };
  // There is no catch-all lambda, so a new alternative in the core's variant does not compile
  // until it is given a sentence here.
  return std::visit(
      Overload{
          [&](const error::Revoked&) { return make(K::Revoked, "Session révoquée : reconnectez-vous."); },
          [&](const error::NotSignedIn&) { return not_signed_in(); },
          [&](const error::StateMismatch&) {
            return make(K::Login,
                        "Retour de connexion inattendu : relancez la connexion depuis Quelt Desktop.");
          },
          [&](const error::LoginTimeout&) {
            return make(K::Login, "Connexion non terminée dans le temps imparti : relancez-la.");
          },
          [&](const error::OAuth& v) {
            spdlog::info("ffi: sign-in refused ({})", v.error);
            return make(K::Login, oauth_sentence(v.error));
          },
          [&](const error::InvalidResponse& v) {
            // Written in lower case because sentence() finishes it: "organisations : HTTP 500"
            // comes out as "Réponse inattendue du serveur : organisations : HTTP 500."
            return QueltError(K::Server, sentence("réponse inattendue du serveur : " + v.text));
          },
          [&](const error::Unavailable&) {
            return make(K::Server,
                        "Le serveur Quelt est momentanément indisponible : réessayez dans un moment.");
          },
          [&](const error::InvalidInput& v) { return QueltError(K::InvalidInput, sentence(v.text)); },
          [&](const error::Keychain& v) {
            spdlog::warn("ffi: keychain error ({})", v.text);
            return make(K::Keychain, kKeychainRefused);
          },
          [&](const error::KeychainUnavailable& v) {
            spdlog::warn("ffi: keychain error ({})", v.text);
            return make(K::Keychain, kKeychainRefused);
          },
          [&](const error::SessionFile& v) { return QueltError(K::Keychain, sentence(v.text)); },
          [&](const error::Network&) {
            return make(K::Network, "Serveur Quelt injoignable : vérifiez la connexion.");
          },
          [&](const error::Io& v) { return make(K::Storage, file_sentence(v.error)); },
          [&](const error::Sqlite&) {
            return make(K::Storage, "Base locale de Quelt Desktop inaccessible.");
          },
          [&](const error::Json&) { return make(K::Server, "Réponse illisible du serveur."); },
          [&](const error::Offline& v) { return make(K::Offline, v.sentence ? v.sentence : ""); },
      },
      core.variant());
}

std::string sentence(std::string_view text) {
  // Empty text stays empty instead of becoming a lone full stop; the code below also relies on
  // there being a first character.
  if (text.empty()) return {};
  std::string out;
  // The first character's full upper-case mapping (one or more characters); text that is not
  // UTF-8 keeps its first byte.
  if (util::is_valid_utf8(text)) {
    const char* start = text.data();
    // This GLib macro trusts the bytes it is given, hence the check for valid UTF-8 before it. The
    // length found can exceed one byte: for "é" it is 2.
    const char* next = g_utf8_next_char(start);
    const auto first_len = static_cast<std::size_t>(next - start);
    // Only the first character is converted, so the rest keeps its case: "échec" becomes "Échec".
    // GLib allocates the result, which is why it is released with g_free.
    std::unique_ptr<gchar, decltype(&g_free)> upper(g_utf8_strup(start, static_cast<gssize>(first_len)),
                                                    &g_free);
    out = upper ? upper.get() : std::string(text.substr(0, first_len));
    out.append(text.substr(first_len));
  } else {
    out = std::string(text);
  }
  // Compared as strings and not as single chars, because "»" takes two bytes in UTF-8. "Prêt !"
  // stays as it is, while "Prêt" gets a full stop.
  for (std::string_view end : {".", "!", "?", "»"})
    if (out.ends_with(end)) return out;
  out += '.';
  return out;
}

}  // namespace quelt::ffi
