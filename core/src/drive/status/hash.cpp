/*
 * Computes SipHash with the round counts as template parameters. Both entry points share sip(),
 * which takes the input in two pieces so that hash_of can append its end byte without copying the
 * path.
 */
#include "drive/status/hash.hpp"

#include <bit>
#include <cstring>

namespace quelt::drive::status {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  // Additions wrap modulo 2^64. SipHash fixes the order and the rotations; altering one changes
  // every hash.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Assembling the word byte by byte gives the same value on any byte order and needs no alignment:
// bytes 01 02 followed by zeros give 0x0201.
std::uint64_t read_le(const std::uint8_t* p) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  return word;
}

// SipHash over `head` followed by `tail` (at most one byte here), without copying `head`.
template <int c, int d>
std::uint64_t sip(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> head,
                  std::span<const std::uint8_t> tail) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  auto compress = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < c; ++i) s.round();
    s.v0 ^= m;
  };
  const std::size_t total = head.size() + tail.size();
  // Rounds down to full words: 21 bytes give 16, leaving 5 for the last word.
  const std::size_t whole = head.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) compress(read_le(head.data() + i));
  // The last partial word: what is left of head, then the tail, then the length byte.
  std::uint8_t last[16] = {};
  std::size_t n = head.size() - whole;
  // An empty span may have a null pointer, which memcpy must not be given.
  if (n != 0) std::memcpy(last, head.data() + whole, n);
  if (!tail.empty()) std::memcpy(last + n, tail.data(), tail.size());
  n += tail.size();
  // Reached when 7 bytes are left and the tail adds the eighth: that word is compressed and the
  // buffer cleared, so the final word carries only the length.
  if (n >= 8) {
    compress(read_le(last));
    std::memmove(last, last + 8, n - 8);
    std::memset(last + n - 8, 0, 8);
  }
  // Fewer than 8 bytes remain, so the top byte is free for the length modulo 256: a total of 300
  // puts 44 there.
  std::uint64_t m = read_le(last) | (static_cast<std::uint64_t>(total & 0xff) << 56);
  compress(m);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

template <int c, int d>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  return sip<c, d>(k0, k1, bytes, {});
}

// The template body is visible only here, so another pair of round counts needs its own
// instantiation or it fails to link.
template std::uint64_t siphash<1, 3>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);
template std::uint64_t siphash<2, 4>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);

std::uint64_t hash_of(std::string_view text) {
  static constexpr std::uint8_t kEnd[1] = {0xff};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return sip<1, 3>(0, 0, {bytes, text.size()}, kEnd);
}

}  // namespace quelt::drive::status
