// The remote side of one round, worked out in memory: the view of a link's remote tree (path ->
// entry), the changes of the feed brought into it, the moves found on the way, and the pull's
// result completed from its final view (what changed, what is gone).
//
//   View view = View::over(items, refused);         // the stored items read in place
//   CO_TRY_VOID(co_await view.apply(store, api, change, busy, pulled));   // one feed change
//   Pulled done = Pulled::with_view(std::move(pulled), std::move(view), items);
//
// Plain values owned by the task that runs the round; nothing here locks or touches the disk.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api.hpp"
#include "drive/activity.hpp"
#include "drive/engine/store.hpp"
#include "drive/remote/contract.hpp"
#include "drive/remote/records.hpp"
#include "result.hpp"

namespace quelt::drive::engine {

struct Pulled;

// Relative paths with queued remote operations of the link.
using BusyPaths = std::vector<std::string>;

// `a` lies at or under `b`, or `b` at or under `a` (the root is related to every path).
bool related(std::string_view a, std::string_view b);

// A link's remote tree by rel_path, in byte order; every entry's rel_path equals its key. Either
// whole (every entry held here: a listing), or the changes over the stored items, which are read in
// place rather than copied: the entries put over them, and the stored paths removed with what lies
// under them.
class View {
 public:
  using Map = std::map<std::string, remote::RemoteEntry, std::less<>>;
  // By folder, in byte order: the names the stored items keep there.
  using Names = std::map<std::string, std::vector<std::string>, std::less<>>;

  View() = default;
  static View from_items(const ItemMap& items);
  // The later of two entries with one path is kept.
  static View from_listing(std::vector<remote::RemoteEntry> listing);
  // The stored items as they are, with no change over them yet. `items` is read until
  // Pulled::with_view settles the view, and must stay as it is until then. `refused`: the paths
  // of the link's NAME_REFUSED issues, whose stored items are checked again (see name_refusals).
  static View over(const ItemMap& items, std::vector<std::string> refused = {});

  // The first path in byte order whose entry carries `id`; entries without id never match.
  std::optional<std::string> path_of_id(std::string_view id) const;
  // The entry at `from` and everything under it go to `to` plus the rest of their path, replacing
  // what is there. An empty `from` puts `to` in front of every key, without a "/".
  void move_prefix(std::string_view from, std::string_view to);
  // The entry at `path` and everything under it; the empty path removes nothing.
  void remove_prefix(std::string_view path);
  // Inserts or replaces the entry at its own rel_path.
  void put(remote::RemoteEntry entry);

  // Brings one feed change into the view (after the root check): adds, replaces, removes subtrees,
  // follows moves (also those inferred from a known id) into `pulled.moves`, lists a folder again
  // when the server asks, raises `pulled`'s walk request when the change cannot be placed, sets
  // `rewalk` when it touches a busy path. Waits only to list a folder again; its error is the
  // result, the changes made before it stay.
  asio::awaitable<Result<void>> apply(std::shared_ptr<remote::RemoteDrive> store, api::Api api,
                                      remote::RemoteChange change, const BusyPaths& busy, Pulled& pulled);

  // False for the changes over the stored items.
  bool whole() const { return m_whole; }
  // A whole view's every entry; else the entries put over the stored items.
  const Map& entries() const { return m_entries; }
  // The stored paths the changes removed, with what lies under them (none in a whole view).
  const std::set<std::string, std::less<>>& removed() const { return m_removed; }
  // Once settled, in each folder where an entry was put or a refused stored item lies, the names the
  // stored items keep there: what a new name may clash with.
  const Names& stored_names() const { return m_stored_names; }
  // Once settled, the stored items refused before that no change replaced or removed, in byte
  // order: a name stays refused while what refused it is there, so these are checked again.
  const std::vector<std::string>& refused_stored() const { return m_refused_stored; }
  // The whole view: a whole one as it is, the changes over `items` (the stored items they were
  // made over) applied to them.
  View on(const ItemMap& items) const;

  // Over the stored items, these see them only until the view is settled.
  std::size_t size() const { return m_entries.size(); }
  bool contains(std::string_view path) const;
  const remote::RemoteEntry* get(std::string_view path) const;

  bool operator==(const View& other) const {
    return m_whole == other.m_whole && m_entries == other.m_entries && m_removed == other.m_removed &&
           m_stored_names == other.m_stored_names && m_refused_stored == other.m_refused_stored;
  }

 private:
  friend struct Pulled;
  // Whether a stored item at `path` is still in the view: not removed, not replaced.
  bool keeps_stored(std::string_view path) const;
  bool removed_at(std::string_view path) const;
  // Removes the stored paths at or under `path` ("" is every one).
  void hide(std::string_view path);
  // Notes the stored names beside each entry put and each refused stored item kept, then lets go of
  // the stored items.
  void settle();
  // Notes the names the stored items keep in `folder`, once.
  void note_stored_names(std::string_view folder);

  bool m_whole = true;
  const ItemMap* m_base = nullptr;  // the stored items, until settled
  Map m_entries;
  std::set<std::string, std::less<>> m_removed;  // no one under another
  Names m_stored_names;
  std::vector<std::string> m_refused_stored;  // until settled, every NAME_REFUSED path given
};

// The link's remote root moved (to `path` when the change tells it) or was deleted.
struct RootChange {
  struct Moved {
    std::optional<std::string> path;  // absolute, normalised
    bool operator==(const Moved&) const = default;
  };
  struct Gone {
    bool operator==(const Gone&) const = default;
  };
  std::variant<Moved, Gone> value;

  bool operator==(const RootChange&) const = default;
};

// A remote move or rename of a path and everything under it, relative to the link root.
using Move = std::pair<std::string, std::string>;

// The result of one pull. Owns everything; dropping it ends the walk's exploration.
struct Pulled {
  std::optional<std::int64_t> walk_due_at;  // after a walk of a source or of a link without feed
  std::vector<std::string> gone;            // stored paths the final view lacks
  std::vector<Move> moves;                  // in the order found
  std::vector<std::string> left_alone;      // the round's; the pull leaves it empty
  std::optional<std::pair<std::string, std::string>> next_cursor;  // (cursor, scope) to commit
  std::optional<activity::ExploreGuard> exploration;               // after a walk
  std::optional<RootChange> root;
  View entries;  // the final view: over the stored items, settled, their changes (`on` makes it whole)
  std::map<std::string, remote::RemoteEntry, std::less<>> changed;  // differs from the stored items
  bool settled = true;        // false: the remote state could not be read completely
  bool rewalk = false;        // a change or a found move touches a busy path
  bool root_gone = false;     // the root could not be resolved before a walk
  bool walk_request = false;  // raised by View::apply; cleared by the pull before it returns

  // Completes `pulled` from its final view: items re-keyed along `moves`, then `changed` (folder
  // flag, and a file's version) and `gone` added to. Never removes from them. A view over `items`
  // is settled; with moves, made whole first.
  static Pulled with_view(Pulled pulled, View view, const ItemMap& items);
};

// Whether `change` moves or deletes the link's root (or an ancestor); none when it leaves it alone.
std::optional<RootChange> root_change(const remote::RemoteChange& change,
                                      const std::optional<std::string>& root_id, std::string_view root_path);

// The view's names this computer refuses: each bad name or case clash with its NAME_REFUSED text,
// and every path that must not be created here (those with their subtrees). Over the stored items
// only the entries put and the stored items refused before are checked (a stored name was checked
// when it was stored), against the stored names beside them.
struct NameRefusals {
  std::vector<std::pair<std::string, std::string>> issues;  // (path, detail)
  std::set<std::string, std::less<>> paths;
};
NameRefusals name_refusals(const View& view, std::uint8_t naming);

// Items that sit at another path in a fresh listing, by remote id; a move that only follows its
// moved parent is left out.
std::vector<Move> moves_by_id(const ItemMap& items, const View& view);

// Vanished files paired with appeared files of the same version and size, when exactly one such
// file appeared. Folders never.
std::vector<Move> moves_by_version(const ItemMap& items, const View& view);

}  // namespace quelt::drive::engine
