/*
 * Keeps, per link, a table of items about to be recorded, and later turns each row into a stored
 * item or drops it by looking at the disk. A row goes in before the rename; storing the item
 * afterwards deletes it in the same commit. A row still there is read back, compared with the file
 * at its path and settled with the link's others in one transaction. File identity ties the steps
 * together: a rename keeps it, so a match shows that the rename took place.
 */
#include "drive/engine/placing.hpp"

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "drive/local/file_id.hpp"
#include "drive/local/tree.hpp"

namespace quelt::drive::engine {
namespace {

// A noted item and the path it was renamed to.
struct Noted {
  Placing placing;
  std::optional<local::FileId> id;  // none when the row's identity does not read
};

// Reads every row into memory before settle_placings starts writing to the same table. The
// selected columns, the type list and the names bound in the loop follow one order and must change
// together.
Result<std::vector<Noted>> noted(sqlite::Connection& db, std::string_view link_id) {
  auto read = TRY(db.cached(
      "SELECT rel_path, disk_path, remote_id, version, sha256, size, mtime_ms, file_dev, file_index, checked_at "
      "FROM drive_placing WHERE link_id = ?1"));
  const auto rows = TRY((read.query_all<std::string, std::string, std::optional<std::string>,
                                        std::optional<std::string>, std::optional<std::string>, std::int64_t,
                                        std::optional<std::int64_t>, std::int64_t, std::string,
                                        std::optional<std::int64_t>>(link_id)));
  std::vector<Noted> out;
  for (const auto& [rel_path, disk_path, remote_id, version, sha256, size, mtime_ms, device, index, checked_at] :
       rows) {
    // The device is stored as a signed 64-bit integer and cast back here, so large values survive:
    // 2^63 is written as -2^63 and reads as 2^63 again.
    const std::optional<local::FileId> id = id_from_db(static_cast<std::uint64_t>(device), index);
    Noted each{{Item{}, disk_path}, id};
    Item& item = each.placing.item;
    item.rel_path = rel_path;
    item.remote_id = remote_id;
    item.version = version;
    item.sha256 = sha256;
    item.size = static_cast<std::uint64_t>(size);
    item.mtime_ms = mtime_ms;
    item.file_id = id;
    item.checked_at = checked_at;
    out.push_back(std::move(each));
  }
  return out;
}

// Whether the rename of a note happened: none when the path cannot be read now.
std::optional<bool> placed(const link::Link& link, const Noted& note) {
  // Without an identity no file could ever match, so the answer is a plain no and the note goes
  // instead of staying for good.
  if (!note.id) return false;
  const Result<std::optional<local::LocalEntry>> there = local::LocalEntry::file_at(link.local_root, note.placing.disk_path);
  // A failed look is kept apart from an absent file: answering false here would drop a note whose
  // rename may have happened.
  if (!there) return std::nullopt;
  return *there && (*there)->file_id() == *note.id;
}

}  // namespace

Result<void> note_placing(sqlite::Connection& db, std::string_view link_id, const Placing& placing) {
  const Item& item = placing.item;
  // Refused at the door, since placed could never match such a note to a file.
  if (!item.file_id) return std::unexpected(error::Error::invalid_input("placement without a file identity"));
  // The setting belongs to the connection, not to the statement, and SQLite refuses to change it
  // inside a transaction: call this with none open.
  TRY_VOID(db.exec("PRAGMA synchronous = NORMAL"));
  // No TRY here: a failed prepare is carried in `write` so that the setting below is put back on
  // that path too. A second note for the same path replaces the first, so one path has one note,
  // the latest.
  auto write = db.cached(
      "INSERT INTO drive_placing (link_id, rel_path, disk_path, remote_id, version, sha256, size, mtime_ms, "
      "file_dev, file_index, checked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT (link_id, rel_path) DO UPDATE SET disk_path = excluded.disk_path, remote_id = "
      "excluded.remote_id, version = excluded.version, sha256 = excluded.sha256, size = excluded.size, "
      "mtime_ms = excluded.mtime_ms, file_dev = excluded.file_dev, file_index = excluded.file_index, "
      "checked_at = excluded.checked_at");
  Result<std::int64_t> written = write ? write->execute(link_id, item.rel_path, placing.disk_path, item.remote_id,
                                                        item.version, item.sha256, static_cast<std::int64_t>(item.size),
                                                        item.mtime_ms, static_cast<std::int64_t>(item.file_id->device),
                                                        local::index_to_text(item.file_id->index), item.checked_at)
                                       : Result<std::int64_t>(std::unexpected(std::move(write).error()));
  // Put back before the outcome of the write is looked at; returning earlier would leave later
  // commits on this connection at NORMAL.
  TRY_VOID(db.exec("PRAGMA synchronous = FULL"));
  if (!written) return std::unexpected(std::move(written).error());
  return {};
}

// Deleting a row that is not there succeeds, so store_placed also works for an item that has no
// note.
Result<void> drop_placing(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path) {
  auto drop = TRY(db.cached("DELETE FROM drive_placing WHERE link_id = ?1 AND rel_path = ?2"));
  TRY_VOID(drop.execute(link_id, rel_path));
  return {};
}

Result<void> store_placed(sqlite::Connection& db, std::string_view link_id, std::span<const Item> items) {
  if (items.empty()) return {};
  sqlite::Transaction tx = TRY(db.begin(sqlite::Begin::Immediate));
  for (const Item& item : items) {
    TRY_VOID(put_item(db, link_id, item));
    TRY_VOID(drop_placing(db, link_id, item.rel_path));
  }
  return tx.commit();
}

Result<bool> has_placings(sqlite::Connection& db, std::string_view link_id) {
  auto read = TRY(db.cached("SELECT 1 FROM drive_placing WHERE link_id = ?1 LIMIT 1"));
  const auto row = TRY(read.query_optional<std::int64_t>(link_id));
  return row.has_value();
}

Result<void> settle_placings(sqlite::Connection& db, const link::Link& link) {
  const std::vector<Noted> notes = TRY(noted(db, link.id));
  // The usual case ends here, without taking the write lock.
  if (notes.empty()) return {};
  sqlite::Transaction tx = TRY(db.begin(sqlite::Begin::Immediate));
  for (const Noted& note : notes) {
    const std::optional<bool> happened = placed(link, note);
    // Skips this note only; the others are still settled in the same transaction.
    if (!happened) continue;
    if (*happened) TRY_VOID(put_item(db, link.id, note.placing.item));
    TRY_VOID(drop_placing(db, link.id, note.placing.item.rel_path));
  }
  return tx.commit();
}

}  // namespace quelt::drive::engine
