// Downloads place their file, then record it: two steps a killed process can separate. New content
// left under the old item reads as a local edit at the next round, which then undoes a remote
// deletion made since or keeps a needless conflict copy. So the item a download is about to record
// is noted first, beside the path it is renamed to; the item's own write drops the note, and a
// note left by a process that stopped in between is settled by the link's next round.
//
//   TRY_VOID(note_placing(db, link.id, {item, disk_path}));   // before the rename
//   TRY_VOID(store_placed(db, link.id, item));                 // after it: the item, the note gone
#pragma once

#include <string>
#include <string_view>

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
// The item and the end of its note, in one transaction.
Result<void> store_placed(sqlite::Connection& db, std::string_view link_id, const Item& item);
// Each note of the link: the file at its path is the noted one (same identity), so the rename
// happened: its item is stored; otherwise the rename never happened and the note goes. A path that
// cannot be read now keeps its note for a later round.
Result<void> settle_placings(sqlite::Connection& db, const link::Link& link);
// Whether the link has a note at all: without one, settle_placings has nothing to do.
Result<bool> has_placings(sqlite::Connection& db, std::string_view link_id);

}  // namespace quelt::drive::engine
