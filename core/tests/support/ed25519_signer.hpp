// A publisher's Ed25519 key pair made for one test, to sign update offers.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/base64.hpp"

namespace quelt::test {

// Makes one Ed25519 key pair on construction and keeps it for the object's life, so the public key
// and the signatures one object gives out belong together. A signature from another object does
// not verify against that key. OpenSSL failures surface as `std::runtime_error`.
class Ed25519Signer {
 public:
  Ed25519Signer() : m_key(generate(), &EVP_PKEY_free) {}

  std::string public_key_base64() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(m_key.get(), raw, &size) != 1) throw std::runtime_error("no public key");
    return util::base64_encode(std::string_view(reinterpret_cast<const char*>(raw), size));
  }

  std::string sign_base64(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // The digest argument stays null because Ed25519 does its own hashing, and the message goes in
    // whole in one call since the scheme has no update step.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      throw std::runtime_error("not signed");
    return util::base64_encode(std::string_view(reinterpret_cast<const char*>(signature), size));
  }

 private:
  // Returns an owning raw pointer, which `m_key` takes over and frees.
  static EVP_PKEY* generate() {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1)
      throw std::runtime_error("no key pair");
    return key;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

}  // namespace quelt::test
