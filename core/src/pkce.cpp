/*
 * Draws the sign-in's verifier and state as separate random tokens and derives the challenge from
 * a verifier; challenge hashes the verifier's encoded text, not the 32 bytes behind it.
 */
#include "pkce.hpp"

#include <array>
#include <cstdint>

#include "util/base64.hpp"
#include "util/random.hpp"
#include "util/sha256.hpp"

namespace quelt::pkce {
namespace {

// 32 bytes: 256 bits of secret, 43 characters once encoded.
std::string random_token() {
  std::array<std::uint8_t, 32> bytes{};
  util::fill_random(bytes);
  return util::base64url_encode(bytes);
}

}  // namespace

Pkce Pkce::generate() {
  return Pkce(random_token());
}

std::string Pkce::challenge(std::string_view verifier) {
  return util::base64url_encode(util::sha256(verifier));
}

std::string random_state() {
  return random_token();
}

}  // namespace quelt::pkce
