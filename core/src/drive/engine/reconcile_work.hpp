// The working sets of one reconciliation and its phases, shared by reconcile.cpp (the frame),
// local_changes.cpp (phases 2, 3 and 9) and uploads.cpp (phase 11). Private to the engine.
#pragma once

#include <asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drive/engine/reconcile.hpp"
#include "drive/names.hpp"

namespace quelt::drive::engine::reconciliation {

// A local move or rename recognised in phase 3.
struct LocalMove {
  std::string from;
  std::string to;
  bool is_folder = false;
};

struct Work {
  Work(Effects& effects, Inputs inputs, Plan& into, SyncReport& counts)
      : fx(effects), in(inputs), plan(into), report(counts) {}

  Effects& fx;
  Inputs in;
  Plan& plan;
  SyncReport& report;

  // Phase 1.
  LocalIndex index;
  std::set<std::string, std::less<>> remote_refusals;
  // Phase 2.
  std::vector<std::string> changed_local;  // stored paths whose content or type changed here
  std::vector<std::string> new_local;      // local paths with no stored item
  // Phase 3.
  std::map<std::string, std::optional<local::FileId>, std::less<>> missing;  // deletion candidates
  std::vector<LocalMove> moves;
  // Phases 4 and 5.
  std::vector<std::string> refused_paths;  // under a refused stronger sign-in
  std::map<std::string, remote::RemoteEntry, std::less<>> remote_changed;
  std::vector<std::string> remote_gone;
  std::vector<std::string> local_deletions;
  bool held = false;  // the mass-deletion guard holds this round's deletions
  // Folder creations planned so far (phases 7 and 11): path -> the creating action's key.
  PlannedFolders planned;
  // Hashes read this round by path; none when the file could not be hashed.
  std::unordered_map<std::string, std::optional<std::string>> hashes;

  // The scanned entry of a path; the phases only ask for paths the scan gave.
  const local::LocalEntry& local(std::string_view path) const { return *index.at(path); }
  // The entry's hash, read once per round.
  asio::awaitable<std::optional<std::string>> hash(const local::LocalEntry& entry);
  // Whether the path is related to a path with queued operations.
  bool busy(std::string_view path) const;
  // Whether the path is related to a side of a remote move the round could not carry out here.
  bool left_alone(std::string_view path) const;
  // Whether the stabilizer holds the path back this round.
  bool unstable(std::string_view path) const;
  // A per-file step through the soft rule: true when done, false once its I/O failure is recorded.
  asio::awaitable<Result<bool>> soft(std::string_view path, Result<void> step);
};

// `absences` of the round's scan, through its index.
std::vector<local::Absent> absences(const Work& work);
// The stored items not among `seen` (a set or map of the scan's NFC paths), in path order:
// outside what the scan skipped, and with no ignored name on the way.
template <class Seen>
std::vector<local::Absent> absences_with(const local::LocalTree& scan, const ItemMap& items,
                                         const Seen& seen) {
  std::vector<local::Absent> absent;
  for (auto at = items.begin(); at != items.end(); ++at) {
    const std::string_view path = at.path();
    if (seen.contains(path)) continue;
    if (scan.is_under_skipped(local::rel_path_nfc(path))) continue;
    if (names::is_ignored_path(path)) continue;
    const Item item = *at;
    absent.push_back(local::Absent{item.file_id, std::string(path), held_by(item)});
  }
  return absent;
}

// Phase 2.
asio::awaitable<Result<void>> classify_local(Work& work);
// Phase 3.
asio::awaitable<Result<void>> detect_moves(Work& work);
// Phase 4, change side; phase 6; phase 7.
void split_changes(Work& work);
void plan_transfers(Work& work);
asio::awaitable<Result<void>> apply_remote_changes(Work& work);
// Phase 4, deletion side; phase 5.
void split_deletions(Work& work);
asio::awaitable<Result<void>> select_deletions(Work& work);
// Phase 8.
asio::awaitable<Result<void>> apply_remote_deletions(Work& work);
// Phase 10.
asio::awaitable<Result<void>> send_local_deletions(Work& work);

// The stored items at or under the path dropped from memory.
void drop_items(ItemMap& items, std::string_view path);
// Appends the path to the list when it is not there yet.
void add_once(std::vector<std::string>& paths, std::string_view path);
// The deletion keys stored as a JSON array of texts; empty for anything else.
std::set<std::string, std::less<>> parse_keys(const std::optional<std::string>& stored);

// Phase 9.
asio::awaitable<Result<void>> apply_moves(Work& work);
// Phase 11.
asio::awaitable<Result<void>> plan_uploads(Work& work);

// The number of "/" in the path.
std::size_t depth(std::string_view path);
// The text before the last "/"; empty without one.
std::string_view parent_of(std::string_view path);

}  // namespace quelt::drive::engine::reconciliation
