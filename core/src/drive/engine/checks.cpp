/*
 * Compares the stored items with what the other side lists or refuses, stopping at the first item
 * that settles the answer.
 */
#include "drive/engine/checks.hpp"

#include <algorithm>

namespace quelt::drive::engine {

bool unseen(std::span<const remote::RemoteEntry> listed, const ItemMap& stored) {
  if (listed.empty()) return false;
  if (stored.empty()) return true;
  return std::ranges::any_of(listed, [&](const remote::RemoteEntry& entry) {
    const std::optional<Item> item = stored.get(entry.rel_path);
    if (!item || item->is_folder != entry.is_folder) return true;
    return !entry.is_folder && item->version != entry.version;
  });
}

bool stuck(const ItemMap& stored, std::span<const std::string> refused, std::string_view path) {
  if (refused.empty()) return false;
  if (stored.empty()) return true;
  const auto blocks = [&](std::string_view folder) {
    return std::ranges::any_of(refused, [&](const std::string& each) { return at_or_under(each, folder); });
  };
  for (auto at = stored.begin(); at != stored.end(); ++at) {
    if (!at_or_under(at.path(), path)) continue;
    const Item item = *at;
    if (!item.is_folder) return false;
    // With "a/b/x" refused, the folders "a/b" and "a" are blocked, but a stored folder "a/c" is
    // not and ends the wait.
    if (!item.rel_path.empty() && !blocks(item.rel_path)) return false;
  }
  // Also reached when no stored item lies at or under `path`, in line with the empty store above.
  return true;
}

}  // namespace quelt::drive::engine
