/*
 * Decodes the publisher's key and checks a manifest's signature against text rebuilt from its
 * validated fields. Updater::from_env parses the key once, and run_check calls check_signature
 * before it acts on the offered version.
 */
#include "update/signature.hpp"

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/ed25519.hpp"

namespace quelt::update {

std::optional<SigningKey> SigningKey::parse(std::string_view text) {
  auto raw = util::base64_decode(text, util::Base64Alphabet::Standard);
  if (!raw || raw->size() != util::kEd25519PublicKeyBytes) return std::nullopt;
  return SigningKey(std::move(*raw));
}

// The signer must produce these exact bytes, with a lower-case digest: version 0.2.0 and size 123
// give "Quelt Desktop AppImage 0.2.0 123 " and then the digest.
std::string signed_text(const Version& version, std::uint64_t size, std::string_view sha256) {
  return fmt::format("Quelt Desktop AppImage {} {} {}", version.text(), size, sha256);
}

UpdateResult<void> check_signature(const Manifest& manifest, const SigningKey& key) {
  if (!manifest.signature) return std::unexpected(UpdateError::manifest("signature absente"));
  auto signature = util::base64_decode(*manifest.signature, util::Base64Alphabet::Standard);
  if (!signature || !util::ed25519_verify(
                        key.raw(), signed_text(manifest.version, manifest.size, manifest.sha256), *signature))
    return std::unexpected(UpdateError::manifest("signature invalide"));
  return {};
}

}  // namespace quelt::update
