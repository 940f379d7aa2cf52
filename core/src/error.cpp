/*
 * Builds, classifies and prints the errors passed through the core. Failures from transport, errno
 * values, SQLite and JSON each get a small class with its own message and debug form; Error holds
 * one of them, or a plain case, in a variant. The three printers visit that variant: display()
 * wraps the message in a French sentence, debug() nests the quoted debug form, kind_code() reduces
 * it to a fixed code. Transport messages are stripped of addresses when the error is made, so both
 * printed forms inherit the stripped text.
 */
#include "error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quelt::error {
namespace {

// Joins several lambdas into one callable for std::visit. Without the using line, the operator()
// of the different bases would be ambiguous.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool ends_word(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\''; }

// Removes every "scheme://…" word: transport libraries like to quote the address they failed on.
std::string remove_addresses(std::string text) {
  // The search restarts from the beginning after each replacement and still ends, because the
  // inserted text holds no "://".
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://")) {
    std::size_t start = at;
    while (start > 0 && is_scheme_char(text[start - 1])) --start;
    std::size_t end = at + 3;
    while (end < text.size() && !ends_word(text[end])) ++end;
    text.replace(start, end - start, "[adresse]");
  }
  return text;
}

std::string kind_name(TransportError::Kind kind) {
  switch (kind) {
    case TransportError::Kind::Timeout:
      return "Timeout";
    case TransportError::Kind::Connect:
      return "Connect";
    case TransportError::Kind::Body:
      return "Body";
    case TransportError::Kind::Request:
      return "Request";
  }
  return "Request";
}

}  // namespace

// Escapes byte by byte and puts quotes around the result, so a logged value stays on one line and
// its end can be found: a"b becomes "a\"b".
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned: with a signed char, the UTF-8 bytes from 0x80 up would be negative, pass the
  // c < 0x20 test and be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

TransportError TransportError::make(Kind kind, std::string_view message, std::string_view url) {
  std::string text(message);
  // An empty url would be found at position 0 every time and the loop would never end.
  if (!url.empty()) {
    for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url)) {
      text.replace(at, url.size(), "[adresse]");
    }
  }
  // The exact address goes first because it may hold a space or quote, where the word scan would
  // stop; this second pass takes other addresses, such as one quoted in another spelling.
  return TransportError(kind, remove_addresses(std::move(text)));
}

std::string TransportError::debug() const {
  return fmt::format("TransportError {{ kind: {}, message: {} }}", kind_name(m_kind), debug_quote(m_message));
}

// Several errno values can share a kind, as EACCES and EPERM do. InvalidData, UnexpectedEof and
// Unsupported are never returned here: they have no case, so an IoError gets them only through
// of_kind().
IoKind io_kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EAGAIN:
      return IoKind::WouldBlock;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case EINTR:
      return IoKind::Interrupted;
    case ENOSPC:
    case EDQUOT:
      return IoKind::StorageFull;
    case ENOTDIR:
      return IoKind::NotADirectory;
    case EISDIR:
      return IoKind::IsADirectory;
    case ENOTEMPTY:
      return IoKind::DirectoryNotEmpty;
    case EROFS:
      return IoKind::ReadOnlyFilesystem;
    case EXDEV:
      return IoKind::CrossesDevices;
    default:
      return IoKind::Other;
  }
}

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound:
      return "NotFound";
    case IoKind::PermissionDenied:
      return "PermissionDenied";
    case IoKind::AlreadyExists:
      return "AlreadyExists";
    case IoKind::WouldBlock:
      return "WouldBlock";
    case IoKind::InvalidInput:
      return "InvalidInput";
    case IoKind::InvalidData:
      return "InvalidData";
    case IoKind::TimedOut:
      return "TimedOut";
    case IoKind::Interrupted:
      return "Interrupted";
    case IoKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoKind::StorageFull:
      return "StorageFull";
    case IoKind::NotADirectory:
      return "NotADirectory";
    case IoKind::IsADirectory:
      return "IsADirectory";
    case IoKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case IoKind::CrossesDevices:
      return "CrossesDevices";
    case IoKind::Unsupported:
      return "Unsupported";
    case IoKind::Other:
      return "Other";
  }
  return "Other";
}

// On Linux, ENOENT gives kind NotFound and "No such file or directory (os error 2)"; the number in
// the text still tells apart the errno values that end as Other.
IoError IoError::from_errno(int err) {
  return IoError(io_kind_of_errno(err), err, fmt::format("{} (os error {})", std::strerror(err), err));
}

IoError IoError::from_errno(int err, std::string_view context) {
  return IoError(io_kind_of_errno(err), err,
                 fmt::format("{} : {} (os error {})", context, std::strerror(err), err));
}

// Only codes known to carry errno values go through io_kind_of_errno(); the number of another
// category means something else, so just its message is kept, with kind Other and errno 0.
IoError IoError::from_error_code(const std::error_code& code) {
  // asio reports errno values under a category of its own.
  const std::string_view category = code.category().name();
  if (code.category() == std::generic_category() || code.category() == std::system_category() ||
      category == "asio.system") {
    return from_errno(code.value());
  }
  return other(code.message());
}

IoError IoError::other(std::string_view text) { return IoError(IoKind::Other, 0, std::string(text)); }

IoError IoError::of_kind(IoKind kind, std::string_view text) { return IoError(kind, 0, std::string(text)); }

std::string IoError::debug() const {
  if (m_errno != 0) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", m_errno, io_kind_name(m_kind),
                       debug_quote(m_message));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(m_kind), debug_quote(m_message));
}

SqliteError SqliteError::from_code(int code, std::string_view message) {
  return SqliteError(code, false, std::string(message));
}

// Code 0 is SQLite's OK, so this case is told by the flag, not by the code.
SqliteError SqliteError::no_row() { return SqliteError(0, true, "Query returned no rows"); }

std::string SqliteError::debug() const {
  if (m_no_row) return "QueryReturnedNoRows";
  return fmt::format("SqliteFailure(code: {}, message: {})", m_code, debug_quote(m_message));
}

std::string JsonError::debug() const { return fmt::format("Error({})", debug_quote(m_message)); }

bool Error::is_no_row() const {
  const auto* sqlite = get<Sqlite>();
  return sqlite != nullptr && sqlite->error.is_no_row();
}

// Each alternative needs its own lambda: there is no catch-all, so one added to Variant does not
// compile until it has a sentence here. std::visit wants a single return type, so lambdas that
// return a literal name std::string. The description of an OAuth error is left out and appears
// only in debug().
std::string Error::display() const {
  return std::visit(
      Overload{
          [](const Revoked&) -> std::string { return "session révoquée : reconnectez-vous"; },
          [](const NotSignedIn&) -> std::string { return "aucune session enregistrée"; },
          [](const StateMismatch&) -> std::string { return "retour de connexion refusé : state inattendu"; },
          [](const LoginTimeout&) -> std::string { return "connexion non terminée dans le temps imparti"; },
          [](const OAuth& e) { return fmt::format("connexion refusée : {}", e.error); },
          [](const InvalidResponse& e) { return fmt::format("réponse inattendue de l'API : {}", e.text); },
          [](const Unavailable& e) { return fmt::format("serveur indisponible (HTTP {})", e.status); },
          [](const InvalidInput& e) { return fmt::format("valeur refusée : {}", e.text); },
          [](const Keychain& e) { return fmt::format("trousseau : {}", e.text); },
          [](const KeychainUnavailable& e) { return fmt::format("aucun trousseau : {}", e.text); },
          [](const SessionFile& e) { return e.text; },
          [](const Network& e) { return fmt::format("réseau : {}", e.error.message()); },
          [](const Io& e) { return fmt::format("fichier : {}", e.error.message()); },
          [](const Sqlite& e) { return fmt::format("base locale : {}", e.error.message()); },
          [](const Json& e) { return fmt::format("json : {}", e.error.message()); },
          [](const Offline& e) -> std::string { return e.sentence; },
      },
      m_variant);
}

// Follows the same one-lambda-per-alternative rule as display(). Nested errors print inside, as in
// Sqlite(QueryReturnedNoRows), and free text is quoted.
std::string Error::debug() const {
  return std::visit(
      Overload{
          [](const Revoked&) -> std::string { return "Revoked"; },
          [](const NotSignedIn&) -> std::string { return "NotSignedIn"; },
          [](const StateMismatch&) -> std::string { return "StateMismatch"; },
          [](const LoginTimeout&) -> std::string { return "LoginTimeout"; },
          [](const OAuth& e) {
            return fmt::format("OAuth {{ error: {}, description: {} }}", debug_quote(e.error),
                               debug_quote(e.description));
          },
          [](const InvalidResponse& e) { return fmt::format("InvalidResponse({})", debug_quote(e.text)); },
          [](const Unavailable& e) { return fmt::format("Unavailable({})", e.status); },
          [](const InvalidInput& e) { return fmt::format("InvalidInput({})", debug_quote(e.text)); },
          [](const Keychain& e) { return fmt::format("Keychain({})", debug_quote(e.text)); },
          [](const KeychainUnavailable& e) {
            return fmt::format("KeychainUnavailable({})", debug_quote(e.text));
          },
          [](const SessionFile& e) { return fmt::format("SessionFile({})", debug_quote(e.text)); },
          [](const Network& e) { return fmt::format("Network({})", e.error.debug()); },
          [](const Io& e) { return fmt::format("Io({})", e.error.debug()); },
          [](const Sqlite& e) { return fmt::format("Sqlite({})", e.error.debug()); },
          [](const Json& e) { return fmt::format("Json({})", e.error.debug()); },
          [](const Offline& e) { return fmt::format("Offline({})", debug_quote(e.sentence)); },
      },
      m_variant);
}

// The generic lambda takes what has no exact match above it: StateMismatch, LoginTimeout, OAuth,
// both keychain cases, SessionFile and Json. A new alternative therefore compiles and reads OTHER,
// unlike in display(). Two cases can share a code: Offline counts as NETWORK, NotSignedIn as
// SIGNED_OUT. The views point to literals, so they outlive the Error.
std::string_view Error::kind_code() const {
  return std::visit(Overload{
                        [](const Revoked&) { return std::string_view("SIGNED_OUT"); },
                        [](const NotSignedIn&) { return std::string_view("SIGNED_OUT"); },
                        [](const InvalidResponse&) { return std::string_view("INVALID_RESPONSE"); },
                        [](const Unavailable&) { return std::string_view("UNAVAILABLE"); },
                        [](const InvalidInput&) { return std::string_view("INVALID_INPUT"); },
                        [](const Network&) { return std::string_view("NETWORK"); },
                        [](const Offline&) { return std::string_view("NETWORK"); },
                        [](const Io&) { return std::string_view("IO"); },
                        [](const Sqlite&) { return std::string_view("SQLITE"); },
                        [](const auto&) { return std::string_view("OTHER"); },
                    },
                    m_variant);
}

}  // namespace quelt::error
