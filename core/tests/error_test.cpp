/*
 * Pins down what an Error shows to the outside: its French display text, its debug text, its
 * position among the variants and its short kind code. Most tests build an Error from one variant
 * and compare exact strings, so a changed wording or a moved variant fails here. Two tests make
 * sure that network errors lose their addresses while keeping their cause, and others that system
 * errors keep their number. The last part uses two small functions to show how TRY passes an error
 * up from a nested call.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "result.hpp"

namespace quelt::error {
namespace {

// One row of the table below: an error with the exact texts expected from display() and debug().
struct DisplayCase {
  Error error;
  std::string display;
  std::string debug;
};

// Display is the sentence for the user, debug the variant's name with its fields quoted. Transport
// and Io errors aren't in this table; tests further down look at their texts.
TEST(ErrorTest, DisplayAndDebugOfEveryVariant) {
  const DisplayCase cases[] = {
      {Revoked{}, "session révoquée : reconnectez-vous", "Revoked"},
      {NotSignedIn{}, "aucune session enregistrée", "NotSignedIn"},
      {StateMismatch{}, "retour de connexion refusé : state inattendu", "StateMismatch"},
      {LoginTimeout{}, "connexion non terminée dans le temps imparti", "LoginTimeout"},
      {OAuth{"invalid_grant", "le jeton a expiré"}, "connexion refusée : invalid_grant",
       R"(OAuth { error: "invalid_grant", description: "le jeton a expiré" })"},
      {InvalidResponse{"HTTP 418"}, "réponse inattendue de l'API : HTTP 418", R"(InvalidResponse("HTTP 418"))"},
      {Unavailable{503}, "serveur indisponible (HTTP 503)", "Unavailable(503)"},
      {InvalidInput{"nom d'appareil vide"}, "valeur refusée : nom d'appareil vide",
       R"(InvalidInput("nom d'appareil vide"))"},
      {Keychain{"écriture refusée"}, "trousseau : écriture refusée", R"(Keychain("écriture refusée"))"},
      {KeychainUnavailable{"aucun service"}, "aucun trousseau : aucun service",
       R"(KeychainUnavailable("aucun service"))"},
      {SessionFile{"Le fichier de session est lisible par d'autres."},
       "Le fichier de session est lisible par d'autres.",
       R"(SessionFile("Le fichier de session est lisible par d'autres."))"},
      {Offline{"Le Drive est hors ligne."}, "Le Drive est hors ligne.", R"(Offline("Le Drive est hors ligne."))"},
      {SqliteError::no_row(), "base locale : Query returned no rows", "Sqlite(QueryReturnedNoRows)"},
      {JsonError("EOF while parsing at line 1 column 3"), "json : EOF while parsing at line 1 column 3",
       R"(Json(Error("EOF while parsing at line 1 column 3")))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The description may hold whatever the server sent, so display must come out the same for an
// empty one, a plain one and one that looks like a code.
TEST(ErrorTest, OAuthShowsOnlyTheCodeWhateverTheDescription) {
  for (const char* description : {"", "une description", "invalid_client: mauvais secret"}) {
    EXPECT_EQ(Error(OAuth{"invalid_client", description}).display(), "connexion refusée : invalid_client");
  }
}

// These six positions run from 0 to 15, so a variant inserted anywhere before Offline shifts at
// least one of them and fails the test.
TEST(ErrorTest, VariantsAreInDeclaredOrder) {
  EXPECT_EQ(Error(Revoked{}).index(), 0u);
  EXPECT_EQ(Error(OAuth{}).index(), 4u);
  EXPECT_EQ(Error(Unavailable{429}).index(), 6u);
  EXPECT_EQ(Error(TransportError::make(TransportError::Kind::Connect, "refused")).index(), 11u);
  EXPECT_EQ(Error(IoError::other("x")).index(), 12u);
  EXPECT_EQ(Error(Offline{"x"}).index(), 15u);
}

// The sample address has a host, a port, a path and a token in its query, and sits inside the
// message as well as in the separate url argument. Neither text may show its host, path or token.
TEST(ErrorTest, NetworkErrorNeverCarriesTheAddress) {
  const std::string url = "https://api.example.test:8443/v1/me?token=s3cr3t&x=1";
  const auto transport = TransportError::make(
      TransportError::Kind::Connect, "error sending request for url (" + url + "): connection refused", url);
  const Error error = transport;
  for (const std::string& text : {error.display(), error.debug()}) {
    EXPECT_EQ(text.find("api.example.test"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("/v1/me"), std::string::npos) << text;
  }
  EXPECT_TRUE(error.display().starts_with("réseau : "));
  // Removing the address must leave the rest of the message, or the cause of the failure would be
  // lost too.
  EXPECT_NE(error.display().find("connection refused"), std::string::npos);
}

// No url argument this time, so the address has to be found in the message itself. The replacement
// stops at the next space: " while reading" survives.
TEST(ErrorTest, NetworkErrorDropsAnyOtherAddressToo) {
  const auto transport =
      TransportError::make(TransportError::Kind::Body, "redirected to http://other.test/a?b=c while reading");
  EXPECT_EQ(transport.message(), "redirected to [adresse] while reading");
  EXPECT_TRUE(transport.is_body());
  EXPECT_FALSE(transport.is_timeout());
  EXPECT_FALSE(transport.is_connect());
}

TEST(ErrorTest, IoErrorsKeepTheirKind) {
  const Error from_errno = IoError::from_errno(ENOENT);
  // An ASSERT, because the lines below dereference the pointer that get<Io>() returns.
  ASSERT_TRUE(from_errno.is<Io>());
  EXPECT_EQ(from_errno.get<Io>()->error.kind(), IoKind::NotFound);
  EXPECT_EQ(from_errno.get<Io>()->error.raw_os_error(), ENOENT);
  EXPECT_EQ(from_errno.display(), "fichier : No such file or directory (os error 2)");

  // Free text has no system number behind it, so the kind falls to Other and no "(os error …)" is
  // added.
  const Error free_text = Error::io("la tâche de la file s'est arrêtée");
  EXPECT_EQ(free_text.display(), "fichier : la tâche de la file s'est arrêtée");
  EXPECT_EQ(free_text.get<Io>()->error.kind(), IoKind::Other);
}

TEST(ErrorTest, ErrorCodesOfEveryCategoryKeepTheirOsKind) {
  // The same errno once in the generic category and once in the system one; the conversion must
  // accept both.
  const std::error_code codes[] = {std::make_error_code(std::errc::connection_refused),
                                   std::error_code(ECONNREFUSED, std::system_category())};
  for (const auto& code : codes) {
    const auto io = IoError::from_error_code(code);
    EXPECT_EQ(io.raw_os_error(), ECONNREFUSED);
  }
}

TEST(ErrorTest, SqliteNoRowIsRecognised) {
  EXPECT_TRUE(Error(SqliteError::no_row()).is_no_row());
  EXPECT_FALSE(Error(SqliteError::from_code(5, "database is locked")).is_no_row());
  EXPECT_FALSE(Error(Revoked{}).is_no_row());
}

// Several variants share a code: a revoked session and a missing one are both SIGNED_OUT, a
// timeout and Offline both NETWORK. Keychain, Json and OAuth errors give OTHER.
TEST(ErrorTest, KindCodes) {
  const std::pair<Error, std::string_view> cases[] = {
      {Revoked{}, "SIGNED_OUT"},
      {NotSignedIn{}, "SIGNED_OUT"},
      {InvalidResponse{"x"}, "INVALID_RESPONSE"},
      {Unavailable{500}, "UNAVAILABLE"},
      {InvalidInput{"x"}, "INVALID_INPUT"},
      {TransportError::make(TransportError::Kind::Timeout, "t"), "NETWORK"},
      {Offline{"x"}, "NETWORK"},
      {IoError::other("x"), "IO"},
      {SqliteError::no_row(), "SQLITE"},
      {Keychain{"x"}, "OTHER"},
      {JsonError("x"), "OTHER"},
      {OAuth{"a", "b"}, "OTHER"},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(error.kind_code(), code) << error.debug();
}

TEST(ErrorTest, BorrowedErrorDisplaysTheSame) {
  const Error error = Unavailable{503};
  const Error& borrowed = error;
  EXPECT_EQ(borrowed.display(), error.display());
}

// Fails on odd input. Comparing with 0 also catches negative odd numbers, whose remainder is -1.
Result<int> half(int n) {
  if (n % 2 != 0) return std::unexpected(Error::invalid_input("nombre impair"));
  return n / 2;
}

// TRY yields the value or leaves this function with the error. For 8 the steps give 4, then 2; for
// 6 the first gives 3 and the second fails.
Result<int> quarter(int n) {
  const int h = TRY(half(n));
  return TRY(half(h));
}

TEST(ErrorTest, TryReturnsTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().display(), "valeur refusée : nombre impair");
}

}  // namespace
}  // namespace quelt::error
