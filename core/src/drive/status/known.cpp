#include "drive/status/known.hpp"

#include <algorithm>
#include <array>

#include "drive/status/hash.hpp"

namespace quelt::drive::status {

namespace {

// By the upper 32 bits, least significant byte first, through a second buffer; then each run that
// shares them (rare: hashes are spread evenly) is sorted by comparison. A fraction of a comparison
// sort of the whole.
void radix_sort(std::vector<std::uint64_t>& values) {
  std::vector<std::uint64_t> other(values.size());
  for (int shift = 32; shift < 64; shift += 8) {
    std::array<std::size_t, 257> start{};
    for (std::uint64_t v : values) ++start[((v >> shift) & 0xff) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    for (std::uint64_t v : values) other[start[(v >> shift) & 0xff]++] = v;
    values.swap(other);
  }
  for (std::size_t i = 0; i < values.size();) {
    std::size_t end = i + 1;
    while (end < values.size() && values[end] >> 32 == values[i] >> 32) ++end;
    if (end - i > 1) std::sort(values.begin() + std::ptrdiff_t(i), values.begin() + std::ptrdiff_t(end));
    i = end;
  }
}

}  // namespace

Known::Known(std::vector<std::uint64_t> hashes) : m_hashes(std::move(hashes)) {
  radix_sort(m_hashes);
  m_hashes.erase(std::unique(m_hashes.begin(), m_hashes.end()), m_hashes.end());
  m_hashes.shrink_to_fit();
  for (std::uint64_t hash : m_hashes) m_sum += hash;  // wraps
}

std::shared_ptr<const Known> Known::build(const PathRules& rules, const std::vector<std::string>& paths) {
  KnownBuilder builder(rules);
  builder.reserve(paths.size());
  for (const auto& path : paths) builder.add(path);
  return std::move(builder).build();
}

namespace {

// Hashes are spread evenly over 64 bits: the one looked for lies near its proportional place.
std::size_t place_of(std::uint64_t hash, std::size_t n) {
  return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * n) >> 64);
}

}  // namespace

void Known::prefetch(std::uint64_t hash) const {
  if (!m_hashes.empty()) __builtin_prefetch(m_hashes.data() + place_of(hash, m_hashes.size()));
}

bool Known::contains(std::uint64_t hash) const {
  const std::size_t n = m_hashes.size();
  if (n == 0) return false;
  const std::uint64_t* data = m_hashes.data();
  // Gallop from the proportional place to bracket the hash, then search the bracket.
  std::size_t at = place_of(hash, n);
  if (data[at] == hash) return true;
  std::size_t lo, hi;
  std::size_t step = 1;
  if (data[at] < hash) {
    while (at + step < n && data[at + step] < hash) {
      at += step;
      step <<= 1;
    }
    lo = at + 1;
    hi = std::min(at + step + 1, n);
  } else {
    while (at >= step && data[at - step] > hash) {
      at -= step;
      step <<= 1;
    }
    lo = at >= step ? at - step : 0;
    hi = at;
  }
  return std::binary_search(data + lo, data + hi, hash);
}

void KnownBuilder::add(std::string_view path) {
  // ASCII text is its own NFC form: no copy to make when case counts.
  const bool ascii =
      std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  m_hashes.push_back(!m_rules.fold_case && ascii ? hash_of(path) : hash_of(m_rules.piece_key(path)));
}

std::shared_ptr<const Known> KnownBuilder::build() && {
  return std::make_shared<const Known>(std::move(m_hashes));
}

}  // namespace quelt::drive::status
