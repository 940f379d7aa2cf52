// PKCE values of the sign-in (RFC 7636, method S256) and its anti-forgery state.
#pragma once

#include <string>
#include <string_view>

namespace quelt::pkce {

class Pkce {
 public:
  // A new verifier: 32 bytes from the system-seeded secure generator, URL-safe Base64 without
  // padding (43 characters).
  static Pkce generate();

  // The S256 challenge of `verifier`: URL-safe Base64, unpadded, of SHA-256 over its characters.
  static std::string challenge(std::string_view verifier);

  // Sent as "code_verifier" when the code is exchanged.
  const std::string& verifier() const { return m_verifier; }

 private:
  explicit Pkce(std::string verifier) : m_verifier(std::move(verifier)) {}
  std::string m_verifier;
};

// A new state value, made like a verifier but drawn separately (43 characters).
std::string random_state();

}  // namespace quelt::pkce
