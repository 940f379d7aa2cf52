// The known paths of one link (its last synchronised state) as 8-byte hashes of their keys, in one
// flat sorted array: a link of many files costs 8 bytes per file. The count and the wrapping sum of
// the hashes are the set's fingerprint: two sets with the same fingerprint count as the same.
//
//   KnownBuilder builder(rules);
//   for (auto path : rows) builder.add(path);
//   std::shared_ptr<const Known> known = std::move(builder).build();
//   known->contains(hash_of(rules.piece_key("Docs/a.txt")));
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "drive/status/rules.hpp"

namespace quelt::drive::status {

class Known {
 public:
  Known() = default;
  // Takes hashes in any order, with repeats.
  explicit Known(std::vector<std::uint64_t> hashes);

  // The hashes of the keys of `paths` (names::key with fold_case, else NFC; nothing trimmed).
  static std::shared_ptr<const Known> build(const PathRules& rules, const std::vector<std::string>& paths);

  bool contains(std::uint64_t hash) const;
  // Starts loading the memory where `hash` would lie, for a contains() a little later.
  void prefetch(std::uint64_t hash) const;
  std::uint64_t count() const { return m_hashes.size(); }
  std::uint64_t sum() const { return m_sum; }
  // The same count and sum.
  bool same_as(const Known& other) const { return count() == other.count() && sum() == other.sum(); }
  // Bytes held, the object included.
  std::size_t memory() const { return sizeof(*this) + m_hashes.capacity() * sizeof(std::uint64_t); }

 private:
  std::vector<std::uint64_t> m_hashes;  // sorted, distinct
  std::uint64_t m_sum = 0;
};

// Collects known paths one at a time, so that a reader need not keep their texts.
class KnownBuilder {
 public:
  explicit KnownBuilder(PathRules rules) : m_rules(rules) {}
  void reserve(std::size_t n) { m_hashes.reserve(n); }
  void add(std::string_view path);
  std::shared_ptr<const Known> build() &&;

 private:
  PathRules m_rules;
  std::vector<std::uint64_t> m_hashes;
};

}  // namespace quelt::drive::status
