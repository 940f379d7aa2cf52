/*
 * Builds update errors from lower-level ones and renders them as text. The conversions sort a
 * failure into a variant alternative where it occurs, and display later picks the sentence by that
 * alternative alone.
 */
#include "update/update_error.hpp"

#include <fmt/format.h>

namespace quelt::update {
namespace {

// Merges the lambdas into one callable for std::visit. An alternative of the variant that no
// lambda accepts stops the build, so a new error kind needs its text in display.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

UpdateError UpdateError::from_client(const error::Error& error) {
  if (const auto* network = error.get<error::Network>()) return Network{network->error};
  return Network{error::TransportError::make(error::TransportError::Kind::Request, error.display())};
}

std::string UpdateError::display() const {
  return std::visit(
      Overload{
          [](const Network& e) { return fmt::format("réseau : {}", e.error.message()); },
          [](const Http& e) { return fmt::format("serveur des mises à jour : HTTP {}", e.status); },
          [](const Manifest& e) { return fmt::format("manifeste refusé : {}", e.text); },
          [](const Rejected& e) { return fmt::format("fichier de mise à jour refusé : {}", e.text); },
          [](const NotWritable&) -> std::string {
            // The explicit return type is needed because std::visit wants the same type from every
            // lambda, and a bare literal would give a const char*.
            return "Mise à jour impossible : le dossier de l'application n'est pas modifiable";
          },
          [](const File& e) { return fmt::format("fichier : {}", e.error.message()); },
      },
      m_variant);
}

UpdateError not_writable(error::IoError error) {
  if (error.kind() == error::IoKind::PermissionDenied || error.kind() == error::IoKind::ReadOnlyFilesystem)
    return UpdateError::NotWritable{};
  return UpdateError::File{std::move(error)};
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that the shift stays within 0 to 15: 0xaf gives indexes 10 and 15, hence "af",
  // where a negative char would index before the table.
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

}  // namespace quelt::update
