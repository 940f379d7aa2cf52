// What changed between two publications of the status board: full local paths whose state may
// have changed, and link roots under which anything may have changed. A set of more than 1,000
// paths collapses into the roots that hold them.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace quelt::drive::status {

inline constexpr std::size_t kMostPaths = 1'000;

struct ChangeSet {
  std::set<std::string> paths;
  std::set<std::string> roots;

  // With more than kMostPaths paths: each path is replaced by the longest of `roots` that is a byte
  // prefix of it (the later one on equal length), or dropped when none is.
  void bound(const std::vector<std::string>& roots);
  // Adds `other`'s roots and paths, then bounds.
  void merge(ChangeSet other, const std::vector<std::string>& roots);
  bool empty() const { return paths.empty() && roots.empty(); }

  bool operator==(const ChangeSet&) const = default;
};

}  // namespace quelt::drive::status
