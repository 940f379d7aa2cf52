// The steps of a round after its pull: remote moves carried out here, the scan's skipped entries,
// the stabilizer's verdict, and the round's last transaction.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drive/engine/reconcile.hpp"
#include "drive/engine/round.hpp"

namespace quelt::drive::engine {

namespace {

void leave_alone(Pulled& pulled, const Move& move) {
  pulled.left_alone.push_back(move.first);
  pulled.left_alone.push_back(move.second);
  pulled.rewalk = true;
}

bool near_busy(const Move& move, const BusyPaths& busy) {
  for (const std::string& path : busy) {
    if (related(move.first, path) || related(move.second, path)) return true;
  }
  return false;
}

// The absences without the identities that a file still here holds under its own stored item: the
// system gave the absent item's inode number to that file, so it tells nothing of where the
// absent one went, and would keep its deletion from ever being confirmed.
std::vector<local::Absent> without_reused_ids(std::vector<local::Absent> absent, const local::LocalTree& scan,
                                              const ItemMap& items) {
  std::unordered_set<local::FileId> wanted;
  for (const local::Absent& each : absent) {
    if (each.id) wanted.insert(*each.id);
  }
  if (wanted.empty()) return absent;
  std::unordered_set<local::FileId> taken;
  for (const local::LocalEntry& entry : scan.entries) {
    if (!wanted.contains(entry.file_id())) continue;
    const std::optional<Item> item = items.get(entry.rel_path());
    if (item && item->file_id == entry.file_id()) taken.insert(entry.file_id());
  }
  for (local::Absent& each : absent) {
    if (each.id && taken.contains(*each.id)) each.id.reset();
  }
  return absent;
}

// The view's entries at or under `to` count as changed, so they are fetched; not those the stored
// state already holds there. A feed read again from an older position replays moves this device
// made itself and has recorded since (a -> b, then b -> c, the file now at c): the source b is gone
// here, but c is no remote change, and fetching it would take a later local edit of c for a
// conflict.
void fetch_under(Pulled& pulled, const ItemMap& items, std::string_view to) {
  for (const auto& [path, entry] : pulled.entries.entries()) {
    if (!at_or_under(path, to)) continue;
    const std::optional<Item> item = items.get(path);
    const bool held =
        item && item->is_folder == entry.is_folder && (entry.is_folder || item->version == entry.version);
    if (!held) pulled.changed.insert_or_assign(path, entry);
  }
}

}  // namespace

Result<void> follow_remote_moves(Engine& engine, const link::Link& link, ItemMap& items, Pulled& pulled,
                                 const BusyPaths& busy, SyncReport& report) {
  const std::vector<Move> moves = std::exchange(pulled.moves, {});
  for (const Move& move : moves) {
    if (near_busy(move, busy)) {
      leave_alone(pulled, move);
      continue;
    }
    Result<MoveOutcome> outcome = engine.apply_remote_move(link, items, move.first, move.second);
    if (!outcome && !outcome.error().is<error::Io>()) return std::unexpected(std::move(outcome).error());
    if (outcome && *outcome == MoveOutcome::Moved) {
      ++report.moved_here;
    } else if (outcome && *outcome == MoveOutcome::Missing) {
      fetch_under(pulled, items, move.second);
    } else {  // the place is taken, a path is unusable, or the disk refused
      TRY_VOID(engine.issue(link.id, move.second, IssueKind::Unsynced, kMovedNotHereText));
      leave_alone(pulled, move);
    }
  }
  return {};
}

Result<void> note_skipped(Engine& engine, const link::Link& link, const local::LocalTree& scan,
                          SyncReport& report) {
  using Kind = local::SkipReason::Kind;
  for (const local::Skipped& skipped : scan.skipped) {
    switch (skipped.reason.kind) {
      case Kind::Unreadable:
        if (report.unreadable.size() < kSkippedListMax) report.unreadable.push_back(skipped.rel_path);
        break;
      case Kind::NotUtf8:
      case Kind::Symlink:
      case Kind::Reparse:
        if (report.left_out.size() < kSkippedListMax) report.left_out.push_back(skipped.rel_path);
        break;
      case Kind::OtherDevice:
        TRY_VOID(engine.issue(link.id, skipped.rel_path, IssueKind::OtherDevice, kOtherDeviceText));
        break;
      case Kind::Vanished:
        break;
    }
  }
  return {};
}

Result<Steadied> steady(Engine& engine, const link::Link& link, Runtime& runtime, const local::LocalTree& scan,
                        const ItemMap& items) {
  const local::WallTime wall_now = engine.config().clock();
  const local::Instant now = std::chrono::steady_clock::now();
  Steadied steadied;
  std::vector<std::string> locked;
  {
    auto stabilizer = lock(runtime.stabilizer);
    for (std::string& path : stabilizer->hold_unstable(scan, now, wall_now)) steadied.unstable.insert(std::move(path));
    for (const local::LocalEvent& event : stabilizer->poll(now)) {
      if (const auto* held = event.get<local::LocalEvent::Locked>()) locked.push_back(held->key);
    }
    const std::vector<local::Absent> absent = without_reused_ids(absences(scan, items), scan, items);
    for (const local::LocalEvent& event : stabilizer->confirm_missing(scan, absent, now)) {
      if (const auto* removed = event.get<local::LocalEvent::Removed>()) {
        steadied.missing.push_back(local::Absent{removed->id, removed->key});
      }
    }
  }
  // Recorded once the stabilizer is free again: it is never held with the state lock.
  for (const std::string& path : locked) TRY_VOID(engine.issue(link.id, path, IssueKind::Locked, kLockedText));
  return steadied;
}

namespace {

// What a commit changes in the link's pending rows: the plan's rows that are new or differ, and
// (when settled) the stored rows the plan no longer holds. Stored rows are named by their rowid,
// which stays put within the commit's transaction.
struct PendingChanges {
  using Planned = std::pair<const std::string, std::optional<remote::RemoteEntry>>;
  std::vector<const Planned*> added;  // their texts are made as they are inserted
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> changed;
  std::vector<std::int64_t> gone;
};

std::optional<std::string> entry_text(const std::optional<remote::RemoteEntry>& entry) {
  if (!entry) return std::nullopt;
  return entry->serialize();
}

// A round often leaves the same entries as the one before: the stored rows are walked in key
// order beside the plan (a map in the same byte order), so a row that stays is neither copied nor
// written. Nothing is written during the walk, which reads the same table.
Result<PendingChanges> pending_changes(sqlite::Connection& db, std::string_view link_id, const Commit& commit) {
  PendingChanges changes;
  sqlite::Cached kept =
      TRY(db.cached("SELECT rowid, rel_path, entry FROM drive_pending WHERE link_id = ?1 ORDER BY rel_path"));
  sqlite::Statement& stored = *kept;
  TRY_VOID(stored.bind_all(link_id));
  auto planned = commit.pending.begin();
  while (TRY(stored.step())) {
    const auto rowid = TRY(stored.column<std::int64_t>(0));
    const auto path = TRY(stored.column<std::string_view>(1));
    for (; planned != commit.pending.end() && planned->first < path; ++planned) changes.added.push_back(&*planned);
    if (planned == commit.pending.end() || planned->first != path) {
      if (commit.settled) changes.gone.push_back(rowid);
      continue;
    }
    std::optional<std::string> text = entry_text(planned->second);
    if (TRY(stored.column<std::optional<std::string_view>>(2)) != text) changes.changed.emplace_back(rowid, std::move(text));
    ++planned;
  }
  for (; planned != commit.pending.end(); ++planned) changes.added.push_back(&*planned);
  return changes;
}

// The pending rows made to hold the plan's, writing only what differs.
Result<void> write_pending(sqlite::Connection& db, std::string_view link_id, const Commit& commit) {
  if (!commit.settled && commit.pending.empty()) return {};
  const PendingChanges changes = TRY(pending_changes(db, link_id, commit));
  if (!changes.gone.empty()) {
    sqlite::Statement erase = TRY(db.prepare("DELETE FROM drive_pending WHERE rowid = ?1"));
    for (const std::int64_t rowid : changes.gone) {
      erase.reset();
      TRY_VOID(erase.bind_all(rowid));
      TRY_VOID(erase.run());
    }
  }
  if (!changes.changed.empty()) {
    sqlite::Statement update = TRY(db.prepare("UPDATE drive_pending SET entry = ?2 WHERE rowid = ?1"));
    for (const auto& [rowid, text] : changes.changed) {
      update.reset();
      TRY_VOID(update.bind_all(rowid, text));
      TRY_VOID(update.run());
    }
  }
  if (!changes.added.empty()) {
    sqlite::Statement insert =
        TRY(db.prepare("INSERT INTO drive_pending (link_id, rel_path, entry) VALUES (?1, ?2, ?3)"));
    for (const PendingChanges::Planned* row : changes.added) {
      insert.reset();
      TRY_VOID(insert.bind_all(link_id, row->first, entry_text(row->second)));
      TRY_VOID(insert.run());
    }
  }
  return {};
}

}  // namespace

Result<void> commit_round(sqlite::Connection& db, std::string_view link_id, const Commit& commit) {
  sqlite::Transaction tx = TRY(db.begin(sqlite::Begin::Immediate));
  TRY_VOID(write_round(db, link_id, commit));
  return tx.commit();
}

Result<void> write_round(sqlite::Connection& db, std::string_view link_id, const Commit& commit) {
  if (commit.settled) {
    if (commit.next_cursor) {
      // An unchanged position writes nothing, so an idle round's commit syncs nothing.
      auto update = TRY(db.cached(
          "UPDATE drive_link SET cursor = ?2, scope = ?3 WHERE id = ?1 AND (cursor IS NOT ?2 OR scope IS NOT ?3)"));
      TRY_VOID(update.execute(link_id, commit.next_cursor->first, commit.next_cursor->second));
    }
    if (commit.walked) {
      TRY_VOID(db.execute("UPDATE drive_link SET walk_wanted = 0, walk_due_at = ?2 WHERE id = ?1", link_id,
                          commit.walk_due_at));
    }
  }
  TRY_VOID(write_pending(db, link_id, commit));
  if (commit.rewalk) TRY_VOID(db.execute("UPDATE drive_link SET walk_wanted = 1 WHERE id = ?1", link_id));
  const std::vector<std::string> refused = TRY(refused_name_paths(db, link_id));
  for (const std::string& path : refused) {
    if (commit.refused_names.contains(path)) continue;
    TRY_VOID(db.execute("DELETE FROM drive_issue WHERE link_id = ?1 AND rel_path = ?2 AND kind = ?3", link_id,
                        path, "NAME_REFUSED"));
  }
  return {};
}

Result<StoredRound> stored_round(sqlite::Connection& db, std::string_view link_id, PullState at) {
  auto read =
      TRY(db.cached("SELECT EXISTS (SELECT 1 FROM drive_pending WHERE link_id = ?1), "
                    "EXISTS (SELECT 1 FROM drive_issue WHERE link_id = ?1 AND kind = 'NAME_REFUSED')"));
  const auto row = TRY((read.query_optional<bool, bool>(link_id)));
  StoredRound stored{std::move(at)};
  if (row) std::tie(stored.pending_rows, stored.refused_names) = *row;
  return stored;
}

bool writes_nothing(const Commit& commit, const StoredRound& stored) {
  if (commit.settled) {
    const auto& next = commit.next_cursor;
    if (next && (stored.at.cursor != next->first || stored.at.scope != next->second)) return false;
    // A settled pull clears the older pending rows.
    if (commit.walked || stored.pending_rows) return false;
  }
  return commit.pending.empty() && !commit.rewalk && !stored.refused_names;
}

}  // namespace quelt::drive::engine
