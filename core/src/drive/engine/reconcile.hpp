// Reconciliation: the decision step of one synchronisation round of one link. From the stored
// synchronised state, the local scan and the pull's view of the remote side, it decides path by
// path what must happen on each side; it does the local part at once (files kept aside or
// brought back, items touched) and appends the remote part to the round's Plan as queue actions.
// Remote facts it cannot apply this round go to `plan.pending`. Steps are taken one at a time in
// path order, but for remote files with nothing here yet, which come down several at once
// (`Effects::download_new`).
//
//   Plan plan;
//   EngineEffects effects(engine, link, runtime);          // or a test's recording effects
//   CO_TRY_VOID(co_await reconcile(effects, Inputs{link, config, scan, items, ...}, plan, report));
//
// The phases are code over the plain values below; everything else goes through `Effects`. They
// run in one fixed order, each seeing the working sets as the earlier ones left them:
//   1. local index and remote name refusals     7. remote changes applied
//   2. local classification                     8. remote deletions applied locally, unless held
//   3. local move detection                     9. local moves queued, or undone
//   4. the pull split into changes and deletions 10. local deletions queued, unless held
//   5. deletion selection and the guard         11. uploads of new, then of changed entries
//   6. planned transfers
// So `plan.ops` holds, in order: conflict copies (7), moves (9), deletions (10), folder creations
// and new files by depth (11), changed files (11).
//
// Runs inside the round's task, one at a time per link; keeps nothing between calls. Dropped
// while it waits, the local steps already made stay and nothing of the plan is queued.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drive/engine/config.hpp"
#include "drive/engine/effects.hpp"
#include "drive/engine/issues.hpp"
#include "drive/engine/plan.hpp"
#include "drive/engine/remote_view.hpp"
#include "drive/engine/report.hpp"
#include "drive/engine/store.hpp"
#include "drive/link.hpp"
#include "drive/local/stabilizer.hpp"
#include "drive/local/tree.hpp"
#include "drive/remote/records.hpp"
#include "result.hpp"

namespace quelt::drive::engine {

// What one reconciliation reads. Everything is the caller's and outlives the call.
struct Inputs {
  const link::Link& link;
  const EngineConfig& config;  // naming mode, upload recency window, clock, guard limits
  const local::LocalTree& scan;
  ItemMap& items;                             // the stored items, kept up to date in memory
  const PathSet& unstable;                    // held back by the stabilizer this round
  Pulled& pulled;                             // changed, gone, left_alone, entries
  const std::vector<local::Absent>& missing;  // confirmed missing this round
  const BusyPaths& busy;                      // touched by the link's queued operations
  remote::Rights rights;                      // as cached for this round
  const Records& records;                     // holds, kept-aside paths, confirmed deletions
};

// Decides the round: see the top of this file. A database failure, a failed action or any failure
// of a step that is not one file's I/O ends it with the error.
asio::awaitable<Result<void>> reconcile(Effects& effects, Inputs in, Plan& plan, SyncReport& report);

// The stored items the scan does not have, in path order: outside what the scan skipped, and with
// no ignored name on the way.
std::vector<local::Absent> absences(const local::LocalTree& scan, const ItemMap& items);

// What the item's path held: another path holding its file identity holds the same file only when
// it holds this too. A content checked 3 s or more after the file's last write is taken for the
// content of any file of that size and time, as the local classification takes it.
inline local::Held held_by(const Item& item) {
  local::Held held{item.is_folder, item.size, item.sha256, std::nullopt};
  if (item.mtime_ms && item.checked_at && *item.mtime_ms >= 0 && *item.checked_at >= *item.mtime_ms &&
      *item.checked_at - *item.mtime_ms >= 3000)
    held.confirmed_mtime_ms = item.mtime_ms;
  return held;
}

// The root, then each "/" piece of `rel` in order; the root itself for none.
std::filesystem::path abs(const std::filesystem::path& root, const std::optional<std::string_view>& rel);

// The path as spelled on disk when the scan has it, else the path itself.
std::string on_disk(const LocalIndex& index, std::string_view path);

}  // namespace quelt::drive::engine
