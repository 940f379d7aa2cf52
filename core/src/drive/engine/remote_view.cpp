/*
 * Keeps a remote tree either whole or as a thin layer of put entries and removed paths over the
 * stored items, and works out from it what differs from them. A feed change enters through apply,
 * which looks up its id, re-keys or removes subtrees and puts the new entry, while moves and flags
 * collect in the shared Pulled. with_view then compares the outcome with the stored items and
 * settles a layer, which must come last because settling drops the view's pointer to them.
 * root_change and the two move finders alter no view; they work only from the values passed in.
 */
#include "drive/engine/remote_view.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "drive/remote/helpers.hpp"

namespace quelt::drive::engine {

namespace {

// The keys at or under `prefix`, in order.
template <class M>
std::vector<std::string> keys_under(const M& map, std::string_view prefix) {
  // Keys are copied out so that callers can erase or extract nodes while they go through the list.
  std::vector<std::string> keys;
  for (auto it = map.lower_bound(prefix); it != map.end(); ++it) {
    if (!at_or_under(it->first, prefix)) {
      // Keys under the prefix sort after it, but "a b" or "a-b" sorts between "a" and "a/x".
      if (!prefix.empty() && it->first.starts_with(prefix)) continue;
      break;
    }
    keys.push_back(it->first);
  }
  return keys;
}

// `from` must be a leading part of `key`, as a longer one makes substr throw. With "a/x", "a" and
// "b/c", the rest "/x" is kept and the result is "b/c/x".
std::string moved_key(std::string_view key, std::string_view from, std::string_view to) {
  std::string out(to);
  out += key.substr(from.size());
  return out;
}

std::size_t depth(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// The folder that holds `path` ("" at the top).
std::string_view folder_holding(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool related_to_any(std::string_view path, const BusyPaths& busy) {
  return std::ranges::any_of(busy, [&](const std::string& b) { return related(path, b); });
}

}  // namespace

bool related(std::string_view a, std::string_view b) {
  return at_or_under(a, b) || at_or_under(b, a);
}

View View::from_items(const ItemMap& items) {
  View view;
  for (auto it = items.begin(); it != items.end(); ++it) {
    const Item item = *it;
    view.m_entries.insert_or_assign(item.rel_path, item.remote());
  }
  return view;
}

View View::from_listing(std::vector<remote::RemoteEntry> listing) {
  View view;
  for (remote::RemoteEntry& entry : listing) view.put(std::move(entry));
  return view;
}

View View::over(const ItemMap& items, std::vector<std::string> refused) {
  View view;
  view.m_whole = false;
  view.m_base = &items;
  view.m_refused_stored = std::move(refused);
  return view;
}

// A stored item is taken only if no removed path covers it and no put entry has its path; the put
// entries then go in, so a path removed and later put again is present.
View View::on(const ItemMap& items) const {
  if (m_whole) return *this;
  View whole;
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (removed_at(it.path()) || m_entries.contains(it.path())) continue;
    const Item item = *it;
    whole.m_entries.insert_or_assign(item.rel_path, item.remote());
  }
  for (const auto& [path, entry] : m_entries) whole.m_entries.insert_or_assign(path, entry);
  return whole;
}

bool View::removed_at(std::string_view path) const {
  if (m_removed.empty()) return false;
  // The path itself or one of its folders, up to the root.
  if (m_removed.contains(std::string_view())) return true;
  // Looks up each folder instead of scanning the removed set: for "a/b/c" it tries "a", then
  // "a/b", and the full path after the loop.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (m_removed.contains(path.substr(0, slash))) return true;
  }
  return m_removed.contains(path);
}

bool View::keeps_stored(std::string_view path) const {
  return !m_entries.contains(path) && !removed_at(path);
}

// Joins two sources that are both in byte order. The first match among the put entries sets a
// bound, and the stored items are searched only below it, since a later one could not be the first
// path.
std::optional<std::string> View::path_of_id(std::string_view id) const {
  std::optional<std::string> found;
  for (const auto& [path, entry] : m_entries) {
    if (entry.id && *entry.id == id) {
      found = path;
      break;
    }
  }
  if (!m_base) return found;
  for (auto it = m_base->begin(); it != m_base->end(); ++it) {
    if (found && it.path() >= *found) break;
    if (it.remote_id() == id && keeps_stored(it.path())) return std::string(it.path());
  }
  return found;
}

bool View::contains(std::string_view path) const {
  if (m_entries.contains(path)) return true;
  // Put entries were tested first because a removed path hides only stored items, not an entry put
  // there afterwards.
  return m_base && m_base->contains(path) && !removed_at(path);
}

void View::move_prefix(std::string_view from, std::string_view to) {
  // The arguments may view strings inside the map, which the loops below take apart, so both are
  // copied first.
  const std::string from_copy(from);
  const std::string to_copy(to);
  // All out first, then all in: a target may be one of the keys still to move.
  std::vector<remote::RemoteEntry> taken;
  if (m_base) {
    for (auto it = m_base->from(from_copy); it != m_base->end() && it.path().starts_with(from_copy); ++it) {
      // The prefix range also holds siblings such as "a-b" for "a". Stored items already replaced
      // are skipped too, as their newer entry is taken from m_entries below, and removed ones must
      // not come back.
      if (!at_or_under(it.path(), from_copy) || !keeps_stored(it.path())) continue;
      remote::RemoteEntry entry = (*it).remote();
      entry.rel_path = moved_key(entry.rel_path, from_copy, to_copy);
      taken.push_back(std::move(entry));
    }
  }
  for (const std::string& key : keys_under(m_entries, from_copy)) {
    auto node = m_entries.extract(key);
    node.mapped().rel_path = moved_key(key, from_copy, to_copy);
    taken.push_back(std::move(node.mapped()));
  }
  // Hiding has to wait until the stored items are read: once `from` is hidden, keeps_stored is
  // false for all of them and nothing would be moved.
  if (m_base) hide(from_copy);
  for (remote::RemoteEntry& entry : taken) put(std::move(entry));
}

void View::remove_prefix(std::string_view path) {
  if (path.empty()) return;
  for (const std::string& key : keys_under(m_entries, path)) m_entries.erase(key);
  if (!m_whole) hide(path);
}

void View::hide(std::string_view path) {
  // Keeps the set free of nested paths. If a folder above is already removed there is nothing to
  // add; otherwise deeper paths are dropped first. Hiding "a" with "a/b" and "a-b" in the set
  // erases "a/b", steps over "a-b" and adds "a".
  if (removed_at(path)) return;
  for (auto it = m_removed.lower_bound(path); it != m_removed.end() && it->starts_with(path);) {
    if (at_or_under(*it, path)) {
      it = m_removed.erase(it);
    } else {
      ++it;
    }
  }
  m_removed.emplace(path);
}

void View::put(remote::RemoteEntry entry) {
  // The key is copied before the entry is moved from, since it comes from the entry itself.
  std::string key = entry.rel_path;
  m_entries.insert_or_assign(std::move(key), std::move(entry));
}

// Searches the held entries only, without the stored items. The pointer leads into the map and is
// good until that entry is erased or extracted.
const remote::RemoteEntry* View::get(std::string_view path) const {
  auto it = m_entries.find(path);
  return it == m_entries.end() ? nullptr : &it->second;
}

// The names are gathered while m_base is still set, since both keeping tests and the name scan
// need the stored items. A whole view has no base and gathers nothing.
void View::settle() {
  if (m_base) {
    for (const auto& [path, entry] : m_entries) note_stored_names(folder_holding(path));
    std::erase_if(m_refused_stored,
                  [&](const std::string& path) { return !m_base->contains(path) || !keeps_stored(path); });
    // unique drops only neighbouring duplicates, so the sort must come before it.
    std::ranges::sort(m_refused_stored);
    const auto [last, end] = std::ranges::unique(m_refused_stored);
    m_refused_stored.erase(last, end);
    for (const std::string& path : m_refused_stored) note_stored_names(folder_holding(path));
  }
  m_base = nullptr;
}

void View::note_stored_names(std::string_view folder) {
  if (m_stored_names.contains(folder)) return;
  // The list is created even if it stays empty, which marks the folder as done for the next call.
  std::vector<std::string>& names = m_stored_names[std::string(folder)];
  const std::string start = folder.empty() ? std::string() : std::string(folder) + "/";
  for (auto it = m_base->from(start); it != m_base->end() && it.path().starts_with(start); ++it) {
    const std::string_view name = it.path().substr(start.size());
    // Only direct children count: for folder "a", "a/x" gives "x", while "a/b/y" leaves "b/y" and
    // is passed over. An empty name is the folder's own key at the root.
    if (name.empty() || name.contains('/') || !keeps_stored(it.path())) continue;
    names.emplace_back(name);
  }
}

asio::awaitable<Result<void>> View::apply(std::shared_ptr<remote::RemoteDrive> store, api::Api api,
                                          remote::RemoteChange change, const BusyPaths& busy,
                                          Pulled& pulled) {
  using remote::ChangeKind;
  std::optional<std::string> id_path;
  if (change.id) id_path = path_of_id(*change.id);
  // The old path told by the change wins over the one found by id, which was looked up before the
  // view is altered.
  const std::optional<std::string> former = change.old_rel_path ? change.old_rel_path : id_path;

  if (!change.rel_path) {
    if (!change.old_rel_path && id_path) {
      pulled.walk_request = true;  // a known item went somewhere this change cannot tell
    } else if (change.kind == ChangeKind::Delete) {
      if (id_path) {
        if (related_to_any(*id_path, busy)) pulled.rewalk = true;
        remove_prefix(*id_path);
      }
    } else if (change.old_rel_path) {
      remove_prefix(*change.old_rel_path);  // it left the link
    }
    co_return Result<void>{};
  }

  const std::string p = *change.rel_path;
  if (change.kind == ChangeKind::Delete) {
    if (related_to_any(p, busy)) pulled.rewalk = true;
    remove_prefix(p);
    co_return Result<void>{};
  }
  // The change lands on the link root, which gets no entry of its own; only the place it came from
  // is cleared.
  if (p.empty()) {
    if (change.old_rel_path) remove_prefix(*change.old_rel_path);
    co_return Result<void>{};
  }
  if (related_to_any(p, busy)) pulled.rewalk = true;
  // A move is recorded only when the view knows the source; otherwise the entry is simply put as
  // new. The move must precede the put below, or the old entry carried along would overwrite the
  // fresh one.
  if (former && *former != p && contains(*former)) {
    move_prefix(*former, p);
    pulled.moves.emplace_back(*former, p);
  }
  if (auto entry = change.entry()) put(std::move(*entry));

  if (change.is_folder && change.walk) {
    remote::ListedReporter none;
    CO_TRY(std::vector<remote::RemoteEntry> listed, co_await store->walk(std::move(api), p, std::move(none)));
    // The listing adds and replaces; entries it does not mention stay in the view.
    for (remote::RemoteEntry& entry : listed) put(std::move(entry));
  }
  co_return Result<void>{};
}

namespace {

// Whether the stored item still stands for the remote entry at its path.
bool holds(const std::optional<Item>& item, const remote::RemoteEntry& entry) {
  return item && item->is_folder == entry.is_folder && (entry.is_folder || item->version == entry.version);
}

}  // namespace

Pulled Pulled::with_view(Pulled pulled, View view, const ItemMap& items) {
  // Moves re-key the stored items: those are compared with the whole view.
  if (!view.whole() && !pulled.moves.empty()) view = view.on(items);
  // Else only the changes: the stored items they leave alone still hold, and a round that found
  // nothing new reads none of them.
  if (!view.whole()) {
    for (const auto& [path, entry] : view.entries()) {
      if (!holds(items.get(path), entry)) pulled.changed.insert_or_assign(path, entry);
    }
    std::vector<std::string> gone;
    for (const std::string& removed : view.removed()) {
      for (auto it = items.from(removed); it != items.end() && it.path().starts_with(removed); ++it) {
        // A path under a removed one may have been put again, and then it is not gone.
        if (at_or_under(it.path(), removed) && !view.entries().contains(it.path()))
          gone.emplace_back(it.path());
      }
    }
    // Walking removed "a" and then "a-b" yields "a", "a/x", "a-b", whereas byte order puts "a-b"
    // before "a/x".
    std::ranges::sort(gone);  // in the stored order, as from a whole view
    std::ranges::move(gone, std::back_inserter(pulled.gone));
    view.settle();
    pulled.entries = std::move(view);
    return pulled;
  }
  // Without a move the stored items are compared where they are.
  if (pulled.moves.empty()) {
    for (const auto& [path, entry] : view.entries()) {
      if (!holds(items.get(path), entry)) pulled.changed.insert_or_assign(path, entry);
    }
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (!view.contains(it.path())) pulled.gone.emplace_back(it.path());
    }
    pulled.entries = std::move(view);
    return pulled;
  }
  std::map<std::string, Item, std::less<>> moved;
  for (auto it = items.begin(); it != items.end(); ++it) {
    Item item = *it;
    std::string key = item.rel_path;
    moved.insert_or_assign(std::move(key), std::move(item));
  }
  // Moves are replayed in the order found, because a later one may start where an earlier one
  // ended: "a" to "b", then "b" to "c" leaves the item at "c".
  for (const auto& [from, to] : pulled.moves) {
    std::vector<Item> taken;
    for (const std::string& key : keys_under(moved, from)) {
      auto node = moved.extract(key);
      node.mapped().rel_path = moved_key(key, from, to);
      taken.push_back(std::move(node.mapped()));
    }
    for (Item& item : taken) {
      std::string key = item.rel_path;
      moved.insert_or_assign(std::move(key), std::move(item));
    }
  }
  for (const auto& [path, entry] : view.entries()) {
    auto it = moved.find(path);
    if (!holds(it == moved.end() ? std::nullopt : std::optional<Item>(it->second), entry))
      pulled.changed.insert_or_assign(path, entry);
  }
  for (const auto& [path, item] : moved) {
    if (!view.contains(path)) pulled.gone.push_back(path);
  }
  pulled.entries = std::move(view);
  return pulled;
}

std::optional<RootChange> root_change(const remote::RemoteChange& change,
                                      const std::optional<std::string>& root_id, std::string_view root_path) {
  using remote::ChangeKind;
  using remote::rel_under;
  const std::string r = remote::normalize_path(root_path);
  const bool ids_match = root_id && change.id && *root_id == *change.id;
  const bool rel_absent_or_empty = !change.rel_path || change.rel_path->empty();
  const bool rel_empty = change.rel_path && change.rel_path->empty();

  if (change.kind == ChangeKind::Delete) {
    if (ids_match || rel_empty) return RootChange{RootChange::Gone{}};
    // Deleting the root's own path or a folder above it takes the root along: "/a" for the root
    // "/a/b". A non-empty relative path means something inside the link, so it is excluded.
    if (r != "/" && change.path && rel_under(*change.path, r) && rel_absent_or_empty) {
      return RootChange{RootChange::Gone{}};
    }
    return std::nullopt;
  }

  bool moved = change.old_rel_path && change.old_rel_path->empty();
  // Here the old path must lie strictly above the root, so that moving a parent folder counts as
  // moving the root.
  if (!moved && r != "/" && change.old_path && !rel_under(r, *change.old_path) &&
      rel_under(*change.old_path, r)) {
    moved = true;
  }
  if (!moved && ids_match && !rel_empty) moved = true;
  if (!moved) return std::nullopt;

  if (!change.path) return RootChange{RootChange::Moved{}};
  // The root is still at its place after the change, so there is nothing to follow.
  if (rel_under(*change.path, r) && rel_empty) return std::nullopt;
  // With a known id no path is worked out here; the round resolves the root's path remotely when
  // Moved carries none.
  if (root_id) return RootChange{RootChange::Moved{}};
  if (!change.old_path) return RootChange{RootChange::Moved{}};
  // Carries the root's place below the moved folder over to the new path: root "/a/b" with "/a"
  // moved to "/c" leaves the rest "b" and gives "/c/b". The "/" case avoids a doubled slash.
  const std::optional<std::string> rest = rel_under(*change.old_path, r);
  if (!rest) return RootChange{RootChange::Moved{}};
  const std::string n = remote::normalize_path(*change.path);
  std::string target;
  if (rest->empty()) {
    target = n;
  } else if (n == "/") {
    target = "/" + *rest;
  } else {
    target = n + "/" + *rest;
  }
  return RootChange{RootChange::Moved{std::move(target)}};
}

std::vector<Move> moves_by_id(const ItemMap& items, const View& view) {
  std::unordered_map<std::string, std::string> index;
  for (const auto& [path, entry] : view.entries()) {
    // If two entries share an id, the later path in byte order is kept.
    if (entry.id) index.insert_or_assign(*entry.id, path);
  }
  std::vector<Item> ordered;
  ordered.reserve(items.size());
  for (auto it = items.begin(); it != items.end(); ++it) ordered.push_back(*it);
  // Parents must come before their contents, because the check below compares an item only with
  // moves already found.
  std::ranges::stable_sort(
      ordered, [](const Item& a, const Item& b) { return depth(a.rel_path) < depth(b.rel_path); });

  std::vector<Move> moves;
  if (index.empty()) return moves;
  for (const Item& item : ordered) {
    if (!item.remote_id) continue;
    auto found = index.find(*item.remote_id);
    if (found == index.end() || found->second == item.rel_path) continue;
    const std::string& new_path = found->second;
    // With "a" moved to "b", an item "a/x" now at "b/x" is covered and dropped, but one now at
    // "c/x" is a move of its own.
    const bool follows_parent = std::ranges::any_of(moves, [&](const Move& move) {
      return at_or_under(item.rel_path, move.first) &&
             moved_key(item.rel_path, move.first, move.second) == new_path;
    });
    if (!follows_parent) moves.emplace_back(item.rel_path, new_path);
  }
  return moves;
}

std::vector<Move> moves_by_version(const ItemMap& items, const View& view) {
  std::map<std::pair<std::string, std::uint64_t>, std::vector<std::string>> candidates;
  for (const auto& [path, entry] : view.entries()) {
    // Only files at paths the stored items lack can be targets, and without a version there is
    // nothing to match on.
    if (entry.is_folder || items.contains(path) || !entry.version) continue;
    candidates[{*entry.version, entry.size}].push_back(path);
  }
  std::vector<Move> moves;
  for (auto it = items.begin(); it != items.end(); ++it) {
    const Item item = *it;
    if (item.is_folder || view.contains(item.rel_path) || !item.version) continue;
    auto found = candidates.find({*item.version, item.size});
    // Two appeared files with the same version and size leave the target ambiguous, so no move is
    // reported.
    if (found != candidates.end() && found->second.size() == 1)
      moves.emplace_back(item.rel_path, found->second.front());
  }
  return moves;
}

}  // namespace quelt::drive::engine
