/*
 * Replaces the index as a whole on each publication and logs what changed under a rising version
 * number. publish builds the new link indexes, compares them with the current ones, swaps the
 * index in, then logs the change set and announces its version; in that order, a reader woken by a
 * version finds that publication's index or a later one. Readers copy the shared pointer, which
 * keeps an index alive while they compute on it, even after it is replaced.
 */
#include "drive/status/board.hpp"

#include <unordered_map>
#include <unordered_set>

namespace quelt::drive::status {

namespace {

// Paths of `fresh` whose marks differ from `old`'s, joined under `root`.
void changed_marks(const LinkIndex& old, const LinkIndex& fresh, bool windows, ChangeSet& changes) {
  // Marks compare with their `below` part, so a folder is listed too when only the state beneath
  // it changed. A different spelling under the same key is no change.
  for (const auto& [key, entry] : fresh.marks) {
    auto it = old.marks.find(key);
    if (it == old.marks.end() || it->second.mark != entry.mark) {
      changes.paths.insert(PathRules::join(windows, fresh.root, entry.path));
    }
  }
  // Marks that went away exist only in the old index, which therefore supplies the path.
  for (const auto& [key, entry] : old.marks) {
    if (!fresh.marks.contains(key)) changes.paths.insert(PathRules::join(windows, fresh.root, entry.path));
  }
}

}  // namespace

// Compares mark by mark only while a link keeps its shape. A change of flags, known paths or
// left-out paths can alter the answer for paths that carry no mark, so the whole root is reported
// instead, and the former root as well if it moved.
ChangeSet diff(const Index& old, const std::vector<LinkIndex>& links, bool windows) {
  ChangeSet changes;
  std::unordered_map<std::string_view, const LinkIndex*> old_by_id;
  for (const auto& link : old.links) old_by_id[link.id] = &link;
  std::unordered_set<std::string_view> seen;
  for (const auto& link : links) {
    seen.insert(link.id);
    auto it = old_by_id.find(link.id);
    if (it == old_by_id.end()) {
      changes.roots.insert(link.root);
      continue;
    }
    const LinkIndex& before = *it->second;
    if (!link.same_shape(before)) {
      changes.roots.insert(link.root);
      if (before.root != link.root) changes.roots.insert(before.root);
      continue;
    }
    changed_marks(before, link, windows, changes);
  }
  std::vector<std::string> all_roots;
  all_roots.reserve(old.links.size() + links.size());
  for (const auto& link : old.links) {
    if (!seen.contains(link.id)) changes.roots.insert(link.root);
    all_roots.push_back(link.root);
  }
  for (const auto& link : links) all_roots.push_back(link.root);
  changes.bound(all_roots);
  return changes;
}

StatusBoard::StatusBoard(PathRules rules) : m_rules(rules), m_index(std::make_shared<const Index>()) {}

// The publishing lock spans the comparison and the swap, so the index compared against is the one
// replaced. After construction or forget() that index has no links, and each published link is
// reported by its root.
void StatusBoard::publish(std::vector<LinkFacts> facts) {
  std::lock_guard publishing(m_publishing);
  std::vector<LinkIndex> links;
  links.reserve(facts.size());
  for (auto& link : facts) links.push_back(LinkIndex::build(m_rules, std::move(link)));
  std::shared_ptr<const Index> old = index();
  ChangeSet changes = diff(*old, links, m_rules.windows);
  auto fresh = std::make_shared<const Index>(Index{std::move(links), true});
  {
    std::unique_lock lock(m_index_lock);
    m_index.swap(fresh);
  }  // the old index goes outside the lock
  // The new index stands, but no version is used up and subscribers hear nothing.
  if (changes.empty()) return;
  std::uint64_t version;
  {
    std::lock_guard lock(m_log_mutex);
    version = ++m_log.version;
    m_log.entries.emplace_back(version, std::move(changes));
    while (m_log.entries.size() > kLogEntries) m_log.entries.pop_front();
  }
  m_versions.send(version);
}

void StatusBoard::forget() {
  std::lock_guard publishing(m_publishing);
  auto empty = std::make_shared<const Index>();
  std::unique_lock lock(m_index_lock);
  // `empty` now holds the old index, which is released after the unlock.
  m_index.swap(empty);
  lock.unlock();
}

std::shared_ptr<const Index> StatusBoard::index() const {
  std::shared_lock lock(m_index_lock);
  return m_index;
}

PathAnswer StatusBoard::state(std::string_view path) const {
  return index()->state(m_rules, path);
}

std::vector<std::string> StatusBoard::roots() const {
  auto current = index();
  std::vector<std::string> roots;
  roots.reserve(current->links.size());
  for (const auto& link : current->links) roots.push_back(link.root);
  return roots;
}

std::uint64_t StatusBoard::version() const {
  std::lock_guard lock(m_log_mutex);
  return m_log.version;
}

std::pair<std::uint64_t, ChangeSet> StatusBoard::changes_since(std::uint64_t since) const {
  std::lock_guard lock(m_log_mutex);
  if (since >= m_log.version) return {m_log.version, {}};
  std::vector<std::string> current = roots();
  ChangeSet changes;
  // Versions are consecutive, one per entry. After 70 changes the log holds 7 to 70: `since` 6 can
  // still be merged, but `since` 5 would miss version 6 and gets the roots.
  if (m_log.entries.empty() || m_log.entries.front().first > since + 1) {
    changes.roots.insert(current.begin(), current.end());
    return {m_log.version, std::move(changes)};
  }
  for (const auto& [version, set] : m_log.entries) {
    if (version > since) changes.merge(set, current);
  }
  return {m_log.version, std::move(changes)};
}

}  // namespace quelt::drive::status
