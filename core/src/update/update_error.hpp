// Every failure of the self-update, with the text that goes to the logs (and, for NotWritable, to
// the window).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace quelt::update {

class UpdateError {
 public:
  // The transport error; its text never holds the request address.
  struct Network {
    error::TransportError error;
  };
  struct Http {
    std::uint16_t status;
  };
  struct Manifest {
    std::string text;
  };
  struct Rejected {
    std::string text;
  };
  struct NotWritable {};
  struct File {
    error::IoError error;
  };
  using Variant = std::variant<Network, Http, Manifest, Rejected, NotWritable, File>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> UpdateError(V&& v)
      : m_variant(std::forward<V>(v)) {}  // NOLINT: implicit, like a tagged union

  static UpdateError manifest(std::string text) { return Manifest{std::move(text)}; }
  static UpdateError rejected(std::string text) { return Rejected{std::move(text)}; }
  static UpdateError file(error::IoError error) { return File{std::move(error)}; }
  // File with an error of kind other and that text.
  static UpdateError file(std::string_view text) { return File{error::IoError::other(text)}; }
  // A failure of the HTTP client: Network with its transport error; anything else it may give
  // (a refused address) as a Request transport error with the core error's text.
  static UpdateError from_client(const error::Error& error);

  const Variant& variant() const { return m_variant; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(m_variant);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&m_variant);
  }

  // "réseau : {}", "serveur des mises à jour : HTTP {}", "manifeste refusé : {}",
  // "fichier de mise à jour refusé : {}", "Mise à jour impossible : le dossier de l'application
  // n'est pas modifiable", "fichier : {}".
  std::string display() const;

 private:
  Variant m_variant;
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

// NotWritable for a permission refusal or a read-only file system (the error is dropped), File for
// anything else.
UpdateError not_writable(error::IoError error);

// Two lower-case hexadecimal digits per byte; empty for empty input.
std::string hex(std::string_view bytes);

}  // namespace quelt::update
