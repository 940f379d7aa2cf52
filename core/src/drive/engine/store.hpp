// The sync state store: per link and per path, the state in which the path was last the same on
// both sides (drive_item, read into Item values), the link's pull position (drive_link), the
// queued remote operations (drive_op) and the remote entries seen but not yet applied
// (drive_pending); and two rules on items that reconciliation applies (is a local file unchanged,
// in which order stored items are deleted).
//
//   auto guard = engine.state();                       // or a queue transaction's connection
//   ItemMap items = TRY(read_items(*guard, link.id));
//   if (auto item = items.get("Docs/a.odt"); item && item->unchanged(entry, link.local_root)) ...
//
// Every function here uses the connection it is given on the calling thread and locks nothing;
// each statement commits on its own unless the caller runs it inside a transaction. Stored JSON or
// identities that do not read count as absent, never as errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/link.hpp"
#include "drive/local/file_id.hpp"
#include "drive/local/tree.hpp"
#include "drive/remote/contract.hpp"
#include "drive/remote/records.hpp"
#include "queue/action.hpp"
#include "result.hpp"
#include "sqlite.hpp"

namespace quelt::drive::engine {

// The last synchronised state of one path of a link (a drive_item row without its link id).
struct Item {
  std::string rel_path;  // relative to the link root, NFC, "/"-separated
  bool is_folder = false;
  std::optional<std::string> remote_id;
  std::optional<std::string> version;
  std::optional<std::string> sha256;  // 64 lowercase hexadecimal digits
  std::uint64_t size = 0;             // kept in the column's signed integer, bit for bit
  std::optional<std::int64_t> mtime_ms;
  std::optional<local::FileId> file_id;
  std::optional<std::int64_t> uploaded_at;  // the engine clock, when an upload was last recorded
  std::optional<std::int64_t> checked_at;   // when a scan last found the file holding sha256

  // The remote entry the item stands for.
  remote::RemoteEntry remote() const;
  // Whether the local file still holds what the item records: sizes and modification times first,
  // then, unless a scan confirmed the content 3 s or more after that time, the file's hash. A file
  // that cannot be hashed counts as unchanged only for an item without sha256. Never writes.
  bool unchanged(local::LocalEntry& entry, const std::filesystem::path& root) const;

  bool operator==(const Item&) const = default;
};

// A link's items by rel_path, in byte order of the path. Compact: the items are kept packed one
// after another in a few chunks (the path once, a canonical hash as 32 bytes), so reading a link's
// items touches little fresh memory and growing moves nothing; each is handed out as an Item value.
class ItemMap {
 public:
  class Iterator {
   public:
    // Items are made on reading: multi-pass, but no reference to hand out.
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using reference = Item;
    using pointer = void;

    Iterator() = default;
    Item operator*() const;
    std::string_view path() const;
    // The item's remote id read in place, with nothing made.
    std::optional<std::string_view> remote_id() const;
    Iterator& operator++() {
      ++m_at;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++m_at;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    friend class ItemMap;
    Iterator(const ItemMap* map, std::size_t at) : m_map(map), m_at(at) {}
    const ItemMap* m_map = nullptr;
    std::size_t m_at = 0;
  };

  ItemMap() = default;
  // A later item of the same path replaces an earlier one.
  ItemMap(std::initializer_list<Item> items);
  // A copy packs the live items into one chunk of their size.
  ItemMap(const ItemMap& other);
  ItemMap& operator=(const ItemMap& other);
  ItemMap(ItemMap&&) noexcept = default;
  ItemMap& operator=(ItemMap&&) noexcept = default;

  std::size_t size() const { return m_slots.size(); }
  bool empty() const { return m_slots.empty(); }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, m_slots.size()); }
  // The first item whose path is not below `rel_path` in byte order.
  Iterator from(std::string_view rel_path) const { return Iterator(this, lower_bound(rel_path)); }

  bool contains(std::string_view rel_path) const;
  std::optional<Item> get(std::string_view rel_path) const;
  // Inserts, or replaces the item of that path.
  void put(const Item& item);
  // False when there was none.
  bool erase(std::string_view rel_path);
  // The items at or under `prefix` (all of them for an empty prefix).
  ItemMap under(std::string_view prefix) const;

  // Same items in the same order.
  bool operator==(const ItemMap& other) const;

 private:
  friend Result<ItemMap> read_items(sqlite::Connection& db, std::string_view link_id);
  // Where a packed item lies; chunks never move, so neither does it.
  struct Slot {
    const char* at = nullptr;
    std::size_t size = 0;
  };

  std::string_view record(std::size_t index) const { return std::string_view(m_slots[index].at, m_slots[index].size); }
  // The first slot whose path is not below `rel_path`.
  std::size_t lower_bound(std::string_view rel_path) const;
  // Room for a packed item of `size` bytes at the end of the last chunk, a new chunk when it is
  // full; the item is there once written.
  char* room_for(std::size_t size);
  // Appends a packed item, for a slot to point at.
  Slot append(std::string_view record);
  // Packs the live items into one chunk of their size.
  void repack();
  // Repacks once the items replaced or erased make up most of the chunks.
  void compact_if_mostly_unused();

  std::vector<std::unique_ptr<char[]>> m_chunks;
  char* m_free = nullptr;        // the end of the last chunk's items
  std::size_t m_room = 0;        // bytes left after m_free
  std::size_t m_last_chunk = 0;  // the size of the last chunk
  std::size_t m_stored = 0;      // bytes of every packed item, live or not
  std::vector<Slot> m_slots;     // sorted by path
  std::size_t m_unused = 0;      // bytes of items no slot points at
};

// Milliseconds since the Unix epoch (whole seconds × 1000 plus the nanoseconds ÷ 1,000,000); 0 for a
// time before the epoch.
inline std::int64_t millis(local::WallTime time) {
  return queue::millis(time);
}

// `path` is `prefix`, or lies below it ("docs" covers "docs/a", not "docs2"); "" covers all.
bool at_or_under(std::string_view path, std::string_view prefix);

// The identity of a file from the columns that keep it: none when the index is not one optional
// "+" and decimal digits within 128 bits.
std::optional<local::FileId> id_from_db(std::uint64_t device, std::string_view index);

// Every item of the link.
Result<ItemMap> read_items(sqlite::Connection& db, std::string_view link_id);
// The items of the link at or under `prefix`.
Result<ItemMap> items_under(sqlite::Connection& db, std::string_view link_id, std::string_view prefix);
// Inserts or replaces the whole row; absent fields become NULL.
Result<void> put_item(sqlite::Connection& db, std::string_view link_id, const Item& item);
// A file found unchanged by its content: its modification time, size and the time the scan read
// it, nothing else. No row: nothing changes.
Result<void> touch_item(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path,
                        const local::LocalEntry& entry);
// Deletes the rows at or under `prefix`, one statement per row; an empty prefix deletes nothing.
Result<void> delete_prefix(sqlite::Connection& db, std::string_view link_id, std::string_view prefix);
// Moves the rows at or under `from` to `to`, keeping the rest of each path; a row already at a new
// path is deleted first. An empty `from` (the root itself) moves nothing.
Result<void> rewrite_prefix(sqlite::Connection& db, std::string_view link_id, std::string_view from,
                            std::string_view to);

// One planned operation under the key of the queue action that carries it.
using KeyedOp = std::pair<std::string, remote::Op>;
// One drive_op row per operation, created now; run inside the queue's enqueue transaction.
Result<void> store_ops(sqlite::Connection& db, std::string_view link_id, std::span<const KeyedOp> ops);

struct QueuedOp {
  std::string link_id;
  remote::Op op;
  bool operator==(const QueuedOp&) const = default;
};
// The stored operation of the action `key`; none without a row or when it does not read.
Result<std::optional<remote::Op>> op_of(sqlite::Connection& db, std::string_view key);
// Deletes the key's drive_op row, then its drive_upload row; stops at the first failure.
Result<void> forget_op(sqlite::Connection& db, std::string_view key);
// Every stored operation of every link by key (lowercase); rows whose key is not a UUID or whose
// operation does not read are left out.
Result<std::map<std::string, QueuedOp>> queued_ops(sqlite::Connection& db);

// A remote path seen but not yet applied: its entry, or none when it is gone.
using PendingEntry = std::pair<std::string, std::optional<remote::RemoteEntry>>;
// In the order the rows come; a row with an empty path is left out.
Result<std::vector<PendingEntry>> pending(sqlite::Connection& db, std::string_view link_id);

// Where the pull of a link starts from.
struct PullState {
  std::optional<std::string> cursor;
  std::optional<std::string> scope;
  bool walk_wanted = true;
  bool not_tracked = false;
  std::optional<std::int64_t> walk_due_at;
  bool operator==(const PullState&) const = default;
};
// The link's row must exist (no row is the Sqlite no-row error).
Result<PullState> pull_state(sqlite::Connection& db, std::string_view link_id);

// What a pull starts from: its time, the link's feed state, when the feed goes on from its cursor
// the entries pending from earlier pages and, unless it walks, the paths of the NAME_REFUSED issues.
struct PullStart {
  std::int64_t start = 0;
  PullState at;
  std::vector<PendingEntry> pending;
  std::vector<std::string> refused;
};

// Folder creations planned in the current plan: rel_path -> key of the action that creates it.
using PlannedFolders = std::map<std::string, std::string, std::less<>>;
// The remote reference of the parent folder `path`: the root for ""; a folder created earlier in the
// same plan; by id on the organisation drive, as the root on a source (paths are enough) once the
// folder is stored. None: not known remotely yet.
std::optional<remote::ParentRef> parent_ref(const link::LinkKind& kind, std::string_view path,
                                            const ItemMap& items, const PlannedFolders& planned);

// Stable: files before folders, deeper paths first, so a folder goes after all it holds.
std::vector<Item> in_deletion_order(std::vector<Item> items);

}  // namespace quelt::drive::engine
