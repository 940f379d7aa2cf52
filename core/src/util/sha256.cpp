/*
 * Hashes bytes with OpenSSL, either piece by piece through one context held behind a pointer or in
 * a single call. Construction leaves the context ready, update feeds it, and hex_digest finishes
 * it and starts it again. A failing digest call aborts the process, so callers have no error to
 * handle.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "util/hex.hpp"

namespace quelt::util {

struct Sha256::Context {
  Context() : ctx(EVP_MD_CTX_new()) { reset(); }
  ~Context() { EVP_MD_CTX_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Failing to set up SHA-256 means OpenSSL itself is unusable; no digest could be trusted.
  void reset() {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }

  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
// A moved-from hasher holds a null context; it must not be fed or finished until another hasher is
// assigned to it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(m_context->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(m_context->ctx, digest.data(), &size) != 1) std::abort();
  // Finalising leaves the context unusable for further updates until it is initialised again.
  m_context->reset();
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  // Over bytes in memory SHA-256 fails only when memory is exhausted.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) std::abort();
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.hex_digest();
}

}  // namespace quelt::util
