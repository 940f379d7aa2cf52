// The status board's stable hash of a path key: SipHash-1-3 with the all-zero key over the key's
// UTF-8 bytes and one 0xFF byte. The same value in every process and run, so known paths can be
// kept as 8-byte hashes instead of texts.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quelt::drive::status {

std::uint64_t hash_of(std::string_view text);

// SipHash with `c` compression and `d` finalization rounds over `bytes`, for hash_of and its tests.
template <int c, int d>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

extern template std::uint64_t siphash<1, 3>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);
extern template std::uint64_t siphash<2, 4>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);

}  // namespace quelt::drive::status
