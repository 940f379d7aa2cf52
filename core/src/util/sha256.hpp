// SHA-256 over OpenSSL, fed in pieces (a download chunk by chunk) or at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quelt::util {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far as 64 lowercase hexadecimal characters; the hasher then
  // starts over.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> m_context;
};

// The digest of `bytes` as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// The digest of `bytes` as its 32 bytes.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

}  // namespace quelt::util
