#include "pkce.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "util/base64.hpp"

namespace quelt::pkce {
namespace {

// 32 bytes: 256 bits of secret, 43 characters once encoded.
std::string random_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The kernel's generator stands in; without either there is no safe value to hand out.
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::abort();
      }
      filled += static_cast<std::size_t>(n);
    }
  }
  return util::base64url_encode(bytes);
}

}  // namespace

Pkce Pkce::generate() {
  return Pkce(random_token());
}

std::string Pkce::challenge(std::string_view verifier) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  // SHA-256 of a short text in memory cannot fail short of memory exhaustion.
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    std::abort();
  return util::base64url_encode(digest);
}

std::string random_state() {
  return random_token();
}

}  // namespace quelt::pkce
