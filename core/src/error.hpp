// The core's one error type. Every fallible core operation returns a value or an Error; its
// display form is the French text shown to the user, its debug form goes to the logs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quelt::error {

// A transport failure of the HTTP client. The message never holds the request address.
class TransportError {
 public:
  enum class Kind { Timeout, Connect, Body, Request };

  // `url` is the request address: every occurrence of it, and any other address-like word,
  // is removed from `message` so no URL (with its query) reaches an error text or a log.
  static TransportError make(Kind kind, std::string_view message, std::string_view url = {});

  Kind kind() const { return m_kind; }
  bool is_timeout() const { return m_kind == Kind::Timeout; }
  bool is_connect() const { return m_kind == Kind::Connect; }
  bool is_body() const { return m_kind == Kind::Body; }
  const std::string& message() const { return m_message; }
  std::string debug() const;

 private:
  TransportError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
  Kind m_kind;
  std::string m_message;
};

// The kind of an operating-system file error, as callers test it.
enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  StorageFull,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  CrossesDevices,
  Unsupported,
  Other,
};

// An operating-system file error: from an errno value, or from a free text of the caller's.
class IoError {
 public:
  static IoError from_errno(int err);
  static IoError from_errno(int err, std::string_view context);
  static IoError from_error_code(const std::error_code& code);
  static IoError other(std::string_view text);
  static IoError of_kind(IoKind kind, std::string_view text);

  IoKind kind() const { return m_kind; }
  int raw_os_error() const { return m_errno; }  // 0 when not made from errno
  const std::string& message() const { return m_message; }
  std::string debug() const;

 private:
  IoError(IoKind kind, int err, std::string message)
      : m_kind(kind), m_errno(err), m_message(std::move(message)) {}
  IoKind m_kind;
  int m_errno;
  std::string m_message;
};

IoKind io_kind_of_errno(int err);
std::string_view io_kind_name(IoKind kind);

// A SQLite failure; `no_row()` is the answer of a one-row query that found nothing.
class SqliteError {
 public:
  static SqliteError from_code(int code, std::string_view message);
  static SqliteError no_row();

  bool is_no_row() const { return m_no_row; }
  int code() const { return m_code; }  // the extended result code, or 0 for no_row
  int primary_code() const { return m_code & 0xff; }
  const std::string& message() const { return m_message; }
  std::string debug() const;

 private:
  SqliteError(int code, bool no_row, std::string message)
      : m_code(code), m_no_row(no_row), m_message(std::move(message)) {}
  int m_code;
  bool m_no_row;
  std::string m_message;
};

// A JSON reading or writing failure. The text describes the position, never the input.
class JsonError {
 public:
  explicit JsonError(std::string message) : m_message(std::move(message)) {}
  const std::string& message() const { return m_message; }
  std::string debug() const;

 private:
  std::string m_message;
};

struct Revoked {};
struct NotSignedIn {};
struct StateMismatch {};
struct LoginTimeout {};
struct OAuth {
  std::string error;
  std::string description;
};
struct InvalidResponse {
  std::string text;
};
struct Unavailable {
  std::uint16_t status;
};
struct InvalidInput {
  std::string text;
};
struct Keychain {
  std::string text;
};
struct KeychainUnavailable {
  std::string text;
};
struct SessionFile {
  std::string text;
};
struct Network {
  TransportError error;
};
struct Io {
  IoError error;
};
struct Sqlite {
  SqliteError error;
};
struct Json {
  JsonError error;
};
struct Offline {
  const char* sentence;  // always a string literal
};

using Variant = std::variant<Revoked, NotSignedIn, StateMismatch, LoginTimeout, OAuth, InvalidResponse,
                             Unavailable, InvalidInput, Keychain, KeychainUnavailable, SessionFile, Network,
                             Io, Sqlite, Json, Offline>;

class Error {
 public:
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Error(V&& v) : m_variant(std::forward<V>(v)) {}  // NOLINT: implicit on purpose, like a tagged union

  Error(TransportError e) : m_variant(Network{std::move(e)}) {}
  Error(IoError e) : m_variant(Io{std::move(e)}) {}
  Error(SqliteError e) : m_variant(Sqlite{std::move(e)}) {}
  Error(JsonError e) : m_variant(Json{std::move(e)}) {}

  static Error invalid_input(std::string text) { return InvalidInput{std::move(text)}; }
  static Error invalid_response(std::string text) { return InvalidResponse{std::move(text)}; }
  static Error io(std::string_view text) { return IoError::other(text); }

  const Variant& variant() const { return m_variant; }
  std::size_t index() const { return m_variant.index(); }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(m_variant);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&m_variant);
  }

  // The session can no longer act: the caller stops.
  bool is_signed_out() const { return is<Revoked>() || is<NotSignedIn>(); }
  bool is_no_row() const;

  std::string display() const;
  std::string debug() const;
  // The kind code failure log lines carry ("SIGNED_OUT", "NETWORK", "IO" …).
  std::string_view kind_code() const;

 private:
  Variant m_variant;
};

// Rust-like debug quoting of a text: "…" with \" \\ \n \r \t and \u{…} escapes.
std::string debug_quote(std::string_view text);

}  // namespace quelt::error

// Result<T>, the value-or-Error every fallible operation returns, lives beside TRY.
#include "result.hpp"
