/*
 * Pins what the user gets to read when something fails in the core. Each core error is turned into
 * a kind, which code can test, and one French sentence, which is shown. Fixed sentences replace
 * technical details, while texts written for the user pass through a helper that capitalises them
 * and closes them with a mark. The tests cover that mapping, the names and codes of the kinds, the
 * ready-made errors, and the helper alone.
 */
#include "ffi/quelt_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "error.hpp"

namespace quelt::ffi {
namespace {

using error::Error;

// The table compares whole sentences, so a changed word in a message has to be changed here as
// well. Several core errors share a kind: a keychain that is locked, one that can't be reached and
// a refused session file all give Keychain.
TEST(QueltError, EveryCoreErrorMapsToItsKindAndSentence) {
  struct Case {
    Error core;
    ErrorKind kind;
    std::string message;
  };
  // Used for both keychain errors, which shows that their inner text, such as "no bus", is not
  // passed on to the user.
  const std::string refused =
      "Le trousseau du système refuse l'accès à la session Quelt : déverrouillez-le, puis réessayez.";
  // The sign-in codes are compared exactly: "invalid_grant" has its own sentence, while
  // "Invalid_Grant" and an empty code fall back to the general one. The second OAuth field never
  // shows in the message. File errors are told apart by errno, with a general sentence for the
  // rest, such as EISDIR. Texts from the core are kept but finished: "identifiant invalide" gains
  // a capital and a full stop, "fin !" keeps its own mark, and an empty text stays empty.
  const std::vector<Case> cases = {
      {error::Revoked{}, ErrorKind::Revoked, "Session révoquée : reconnectez-vous."},
      {error::NotSignedIn{}, ErrorKind::NotSignedIn, "Aucun compte connecté : connectez-vous."},
      {error::StateMismatch{}, ErrorKind::Login,
       "Retour de connexion inattendu : relancez la connexion depuis Quelt Desktop."},
      {error::LoginTimeout{}, ErrorKind::Login,
       "Connexion non terminée dans le temps imparti : relancez-la."},
      {error::OAuth{"access_denied", "x"}, ErrorKind::Login, "Connexion refusée sur la page d'autorisation."},
      {error::OAuth{"invalid_grant", "whatever"}, ErrorKind::Login,
       "Autorisation expirée ou déjà utilisée : relancez la connexion."},
      {error::OAuth{"Invalid_Grant", ""}, ErrorKind::Login, "La connexion n'a pas abouti : réessayez."},
      {error::OAuth{"invalid_request", ""}, ErrorKind::Login,
       "Demande de connexion invalide : relancez la connexion."},
      {error::OAuth{"invalid_client", ""}, ErrorKind::Login,
       "Quelt Desktop n'est pas autorisé à se connecter à ce serveur."},
      {error::OAuth{"unauthorized_client", ""}, ErrorKind::Login,
       "Quelt Desktop n'est pas autorisé à se connecter à ce serveur."},
      {error::OAuth{"invalid_scope", ""}, ErrorKind::Login,
       "Ce serveur Quelt ne permet pas la connexion de Quelt Desktop."},
      {error::OAuth{"unsupported_grant_type", ""}, ErrorKind::Login,
       "Ce serveur Quelt ne permet pas la connexion de Quelt Desktop."},
      {error::OAuth{"unsupported_response_type", ""}, ErrorKind::Login,
       "Ce serveur Quelt ne permet pas la connexion de Quelt Desktop."},
      {error::OAuth{"server_error", ""}, ErrorKind::Login,
       "Le serveur Quelt a rencontré une erreur pendant la connexion : réessayez."},
      {error::OAuth{"temporarily_unavailable", ""}, ErrorKind::Login,
       "Le serveur Quelt est momentanément indisponible : réessayez dans quelques minutes."},
      {error::OAuth{"", ""}, ErrorKind::Login, "La connexion n'a pas abouti : réessayez."},
      {Error::invalid_response("discussion inaccessible (HTTP 404)"), ErrorKind::Server,
       "Réponse inattendue du serveur : discussion inaccessible (HTTP 404)."},
      {Error::invalid_response("fin !"), ErrorKind::Server, "Réponse inattendue du serveur : fin !"},
      {error::Unavailable{503}, ErrorKind::Server,
       "Le serveur Quelt est momentanément indisponible : réessayez dans un moment."},
      {Error::invalid_input("identifiant invalide"), ErrorKind::InvalidInput, "Identifiant invalide."},
      {Error::invalid_input("liaison inconnue"), ErrorKind::InvalidInput, "Liaison inconnue."},
      {Error::invalid_input(""), ErrorKind::InvalidInput, ""},
      {error::Keychain{"org.freedesktop.Secret.Error.IsLocked"}, ErrorKind::Keychain, refused},
      {error::KeychainUnavailable{"no bus"}, ErrorKind::Keychain, refused},
      {error::SessionFile{"fichier de session refusé : droits trop larges"}, ErrorKind::Keychain,
       "Fichier de session refusé : droits trop larges."},
      {error::SessionFile{""}, ErrorKind::Keychain, ""},
      {error::TransportError::make(error::TransportError::Kind::Connect, "refused"), ErrorKind::Network,
       "Serveur Quelt injoignable : vérifiez la connexion."},
      {error::IoError::from_errno(ENOENT), ErrorKind::Storage, "Fichier de Quelt Desktop introuvable."},
      {error::IoError::from_errno(EACCES), ErrorKind::Storage, "Accès refusé à un fichier de Quelt Desktop."},
      {error::IoError::from_errno(ENOSPC), ErrorKind::Storage,
       "Disque plein : libérez de la place, puis réessayez."},
      {error::IoError::from_errno(EISDIR), ErrorKind::Storage,
       "Fichier de Quelt Desktop inaccessible : réessayez."},
      {error::SqliteError::from_code(11, "corrupt"), ErrorKind::Storage,
       "Base locale de Quelt Desktop inaccessible."},
      {error::JsonError("at byte 3"), ErrorKind::Server, "Réponse illisible du serveur."},
      {error::Offline{"Hors ligne : disponible au retour du réseau."}, ErrorKind::Offline,
       "Hors ligne : disponible au retour du réseau."},
  };
  for (const auto& c : cases) {
    // Taken for the failure message only: many rows share a kind or a sentence, and this tells
    // which error failed.
    const auto debug = c.core.debug();
    const auto got = QueltError::from(c.core);
    EXPECT_EQ(got.kind(), c.kind) << debug;
    EXPECT_EQ(got.message(), c.message) << debug;
    // The displayed form must be the bare sentence, without the kind or the code in front.
    EXPECT_EQ(got.display(), got.message());
  }
}

// Codes and names are two separate spellings of a kind, "NOT_SIGNED_IN" against "NotSignedIn".
// Callers may compare these strings, so renaming an enumerator must not change them unnoticed.
TEST(QueltError, CodesNamesAndOwnErrors) {
  struct Case {
    ErrorKind kind;
    std::string_view code;
    std::string_view name;
  };
  // A new kind needs a row here, since the loop checks just what the table lists.
  const Case cases[] = {
      {ErrorKind::Revoked, "REVOKED", "Revoked"}, {ErrorKind::NotSignedIn, "NOT_SIGNED_IN", "NotSignedIn"},
      {ErrorKind::Login, "LOGIN", "Login"},       {ErrorKind::Offline, "OFFLINE", "Offline"},
      {ErrorKind::Network, "NETWORK", "Network"}, {ErrorKind::InvalidInput, "INVALID_INPUT", "InvalidInput"},
      {ErrorKind::Server, "SERVER", "Server"},    {ErrorKind::Keychain, "KEYCHAIN", "Keychain"},
      {ErrorKind::Storage, "STORAGE", "Storage"}, {ErrorKind::Internal, "INTERNAL", "Internal"},
  };
  for (const auto& c : cases) {
    QueltError e(c.kind, "x");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(kind_name(c.kind), c.name);
  }
  // Equality covers kind and message together, so this also ties not_signed_in to the sentence
  // that the core's NotSignedIn gives in the first test.
  EXPECT_EQ(QueltError::not_signed_in(),
            QueltError(ErrorKind::NotSignedIn, "Aucun compte connecté : connectez-vous."));
  EXPECT_EQ(QueltError::login_cancelled(), QueltError(ErrorKind::Login, "Connexion annulée."));
  EXPECT_EQ(QueltError::internal(), QueltError(ErrorKind::Internal, "Erreur interne de Quelt Desktop."));
  // The debug form names the kind and quotes the message, unlike the displayed form.
  EXPECT_EQ(QueltError::login_cancelled().debug(), "Login { message: \"Connexion annulée.\" }");
}

// Two independent steps: the first character is capitalised, then a full stop is added unless the
// text already ends with a closing mark. An empty text skips both, or it would become a lone full
// stop.
TEST(Sentence, CapitalisesTheFirstCharacterAndEndsWithOneMark) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // The first character may take several bytes, as in "élan", and may grow: "ß" becomes "SS". A
  // digit or a bracket is left as it is. At the end, ".", "!", "?" and "»" count as closing marks,
  // but ":" and ")" don't, so "adresse :" becomes "Adresse :." Blanks are not trimmed, which is
  // why "fin " gives "Fin .".
  const Case cases[] = {
      {"", ""},
      {"identifiant invalide", "Identifiant invalide."},
      {"déjà fait", "Déjà fait."},
      {"élan", "Élan."},
      {"ßtraße", "SStraße."},  // the full mapping may be longer
      {"«cité»", "«cité»"},
      {"3 essais", "3 essais."},
      {"fini.", "Fini."},
      {"vraiment !", "Vraiment !"},
      {"vraiment ?", "Vraiment ?"},
      {"fin ", "Fin ."},
      {"adresse :", "Adresse :."},
      {"(HTTP 404)", "(HTTP 404)."},
      {"a", "A."},
  };
  for (const auto& c : cases) EXPECT_EQ(sentence(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quelt::ffi
