// Ed25519 signature checks over OpenSSL: was this message signed by the holder of that key.
#pragma once

#include <cstddef>
#include <string_view>

namespace quelt::util {

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// True when `signature` (64 bytes) signs `message` under `public_key` (the 32 raw bytes); false for
// anything else, wrong lengths included.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace quelt::util
