// The publisher's signature of an offered AppImage.
//
// The feed's size and digest come from the same server as the file they describe: whoever can
// change that server can offer any file. With a publisher key configured (QUELT_DESKTOP_UPDATE_KEY,
// the standard Base64 of a 32-byte Ed25519 public key), a manifest must also carry
// "appimage"."signature": the standard Base64 of the Ed25519 signature, by the key's holder, of
// signed_text() of the offered version, size and digest. Binding the version keeps a genuine older
// file from being offered as a newer one. Without a key the feed's digest alone decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "update/manifest.hpp"
#include "update/update_error.hpp"

namespace quelt::update {

class SigningKey {
 public:
  // None unless `text` is the standard Base64 of exactly 32 bytes.
  static std::optional<SigningKey> parse(std::string_view text);
  const std::string& raw() const { return m_raw; }

 private:
  explicit SigningKey(std::string raw) : m_raw(std::move(raw)) {}
  std::string m_raw;
};

// "Quelt Desktop AppImage {version} {size} {sha256}".
std::string signed_text(const Version& version, std::uint64_t size, std::string_view sha256);

// Manifest "signature absente" without a signature, "signature invalide" when it is not the key's
// signature of the manifest's version, size and digest.
UpdateResult<void> check_signature(const Manifest& manifest, const SigningKey& key);

}  // namespace quelt::update
