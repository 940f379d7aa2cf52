// Downloads place their file, then record it: two steps a killed process can separate. New content
// left under the old item reads as a local edit at the next round, which then undoes a remote
// deletion made since or keeps a needless conflict copy. So the item a download is about to record
// is noted first, beside the path it is renamed to; the item's own write drops the note, and a
// note left by a process that stopped in between is settled by the link's next round.
//
//   TRY_VOID(note_placing(db, link.id, {item, disk_path}));   // before the rename
//   TRY_VOID(store_placed(db, link.id, {&item, 1}));           // after it: the item, the note gone
//
// A round's downloads record their items together (`PlacedFiles`): a commit waits for the disk,
// and one per file cost more than the file's own flushes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/engine/store.hpp"
#include "drive/link.hpp"
#include "result.hpp"
#include "sqlite.hpp"

namespace quelt::drive::engine {

struct Placing {
  Item item;              // as it will be stored; its file identity is the temporary's
  std::string disk_path;  // where the temporary is renamed to, relative to the link's root
};

// Written without waiting for the disk: a killed process loses nothing the system has taken, and the
// item's write right after the rename flushes it with its own.
Result<void> note_placing(sqlite::Connection& db, std::string_view link_id, const Placing& placing);
// The note of a rename that did not happen.
Result<void> drop_placing(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path);
// The items and the end of their notes, in one transaction.
Result<void> store_placed(sqlite::Connection& db, std::string_view link_id, std::span<const Item> items);
// Each note of the link: the file at its path is the noted one (same identity), so the rename
// happened: its item is stored; otherwise the rename never happened and the note goes. A path that
// cannot be read now keeps its note for a later round.
Result<void> settle_placings(sqlite::Connection& db, const link::Link& link);
// Whether the link has a note at all: without one, settle_placings has nothing to do.
Result<bool> has_placings(sqlite::Connection& db, std::string_view link_id);

// The items of files placed and not recorded yet. Only a file that is whole on disk joins: written,
// flushed, renamed into place and its folder flushed, its note written; so a process killed before
// the batch is stored leaves notes that the next round settles, never an item of a missing file.
class PlacedFiles {
 public:
  // Enough to make one commit's wait small beside the files' own; few enough that the items show
  // soon in a long first sync.
  static constexpr std::size_t kBatch = 64;

  void add(Item item) { m_items.push_back(std::move(item)); }
  bool full() const { return m_items.size() >= kBatch; }
  bool empty() const { return m_items.empty(); }
  // The items, for store_placed; the batch starts again empty.
  std::vector<Item> take() { return std::exchange(m_items, {}); }

 private:
  std::vector<Item> m_items;
};

}  // namespace quelt::drive::engine
