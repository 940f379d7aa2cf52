#include "drive/status/known.hpp"

#include <algorithm>

#include "drive/status/hash.hpp"

namespace quelt::drive::status {

Known::Known(std::vector<std::uint64_t> hashes) : m_hashes(std::move(hashes)) {
  std::sort(m_hashes.begin(), m_hashes.end());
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

bool Known::contains(std::uint64_t hash) const {
  return std::binary_search(m_hashes.begin(), m_hashes.end(), hash);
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
