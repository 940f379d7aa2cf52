// The one error every facade operation gives the interface: a kind the interface decides on, and a
// complete French sentence it shows unchanged. Core errors become one through a fixed table.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

// Only the facade's sources convert core errors; the face names the type alone.
namespace quelt::error {
class Error;
}

namespace quelt::ffi {

// In declaration order; the order is part of the interface.
enum class ErrorKind : std::uint8_t {
  Revoked,
  NotSignedIn,
  Login,
  Offline,
  Network,
  InvalidInput,
  Server,
  Keychain,
  Storage,
  Internal,
};

// "Revoked", "NotSignedIn" … as declared.
std::string_view kind_name(ErrorKind kind);

class QueltError {
 public:
  QueltError(ErrorKind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

  // NotSignedIn "Aucun compte connecté : connectez-vous."
  static QueltError not_signed_in();
  // Login "Connexion annulée."
  static QueltError login_cancelled();
  // Internal "Erreur interne de Quelt Desktop."
  static QueltError internal();
  // The fixed conversion table; never fails. Logs OAuth refusals (info) and keychain errors (warn).
  static QueltError from(error::Error core);

  ErrorKind kind() const { return m_kind; }
  const std::string& message() const { return m_message; }
  // "REVOKED", "NOT_SIGNED_IN" …: for logs, never shown.
  std::string_view code() const;
  // The message alone.
  const std::string& display() const { return m_message; }
  // Kind { message: "…" }
  std::string debug() const;

  bool operator==(const QueltError&) const = default;

 private:
  ErrorKind m_kind;
  std::string m_message;
};

// What every asynchronous facade method hands back.
template <class T>
using Outcome = std::expected<T, QueltError>;

// The text made a sentence: first character in upper case (full mapping), then a final "." unless
// it already ends with ".", "!", "?" or "»". Empty stays empty.
std::string sentence(std::string_view text);

// The Login sentence of an OAuth error code, compared whole and case-sensitively.
std::string_view oauth_sentence(std::string_view code);

}  // namespace quelt::ffi
