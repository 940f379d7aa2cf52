/*
 * Joins change sets and keeps them small by trading too many paths for the link roots that hold
 * them.
 */
#include "drive/status/changes.hpp"

#include <string_view>

namespace quelt::drive::status {

void ChangeSet::bound(const std::vector<std::string>& all_roots) {
  if (paths.size() <= kMostPaths) return;
  for (const auto& path : paths) {
    const std::string* best = nullptr;
    for (const auto& root : all_roots) {
      if (std::string_view(path).starts_with(root) && (!best || root.size() >= best->size())) best = &root;
    }
    if (best) roots.insert(*best);
  }
  paths.clear();
}

void ChangeSet::merge(ChangeSet other, const std::vector<std::string>& all_roots) {
  // Set merge moves the nodes over without copying texts; duplicates stay behind in `other`.
  roots.merge(other.roots);
  paths.merge(other.paths);
  bound(all_roots);
}

}  // namespace quelt::drive::status
