// The parts of a sync round (round*.cpp) that stand on their own: what the round starts from and
// what the rights call for, the clean-up of stale download temporaries, the rule that a lane's
// refusal withdraws the link's rights, the removal of operation rows whose queue action is gone,
// the remote moves carried out locally, the scan's skipped entries, the stabilizer's verdict and
// the round's last transaction.
//
//   RoundStart start = TRY(read_start(engine, link_id));             // blocking pool
//   TRY_VOID(commit_round(*guard, link.id, commit));               // under the state lock
//
// Everything here blocks: the round runs it on the blocking pool, each job owning what it reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/engine/engine.hpp"
#include "drive/engine/plan.hpp"
#include "drive/engine/remote_view.hpp"
#include "drive/engine/report.hpp"
#include "drive/local/tree.hpp"
#include "queue/action.hpp"
#include "result.hpp"
#include "rt/join_error.hpp"
#include "sqlite.hpp"

namespace quelt::drive::engine {

// The longest list of skipped paths a report carries.
inline constexpr std::size_t kSkippedListMax = 1000;

inline constexpr std::string_view kNoAccessText =
    "ce dossier du Drive n'est plus dans vos accès : la synchronisation est arrêtée";
inline constexpr std::string_view kMovedNotHereText =
    "déplacé sur Quelt, pas encore ici (fichier occupé ou place prise) : nouvel essai au prochain passage";
inline constexpr std::string_view kOtherDeviceText = "un autre disque est monté ici : il n'est jamais synchronisé";
inline constexpr std::string_view kLockedText = "ouvert par un autre programme : envoyé dès qu'il sera fermé";

// Removes the download temporaries (".quelt-dl-" … ".tmp" regular files) under the root that were
// last written an hour or more before `now`, never following a link; whatever cannot be read or
// removed is passed over.
void clean_partial_downloads(const std::filesystem::path& root, local::WallTime now);
void clean_partial_downloads(const std::filesystem::path& root);

// A refusal that withdraws the link's rights: HTTP 403, without a code or with one that does not
// ask for a stronger sign-in.
bool withdraws_rights(const queue::BlockedAction& action);

// Deletes the link's drive_op rows, and the drive_upload rows of every link, whose queue action
// is gone.
Result<void> delete_orphan_rows(sqlite::Connection& db, std::string_view link_id);
// Whether delete_orphan_rows would delete anything: a DELETE that matches nothing still takes the
// write lock.
Result<bool> has_orphan_rows(sqlite::Connection& db, std::string_view link_id);

// The remote moves of the pull carried out beneath the link's root, in order: a move near a busy
// path, or one that cannot be made here, is left alone this round (and the next pull walks); a
// move whose source is not here makes its destination's entries count as changed.
Result<void> follow_remote_moves(Engine& engine, const link::Link& link, ItemMap& items, Pulled& pulled,
                                 const BusyPaths& busy, SyncReport& report);

// The scan's skipped entries into the report's lists (1000 paths each at most) and OTHER_DEVICE
// issues.
Result<void> note_skipped(Engine& engine, const link::Link& link, const local::LocalTree& scan,
                          SyncReport& report);

// A root check or scan whose job did not finish counts as a root failure with the job's text.
inline root::ScanError unfinished_root(const rt::JoinError& failure) {
  return root::ScanError(error::IoError::other(failure.message()));
}

// A root check or scan that throws counts as the root's failure, as one whose job did not finish.
template <class F>
auto or_root_failure(F step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    return std::unexpected(unfinished_root(rt::JoinError::from_current_exception()));
  }
}

// What the stabilizer holds back this round and the absences it confirms.
struct Steadied {
  PathSet unstable;
  std::vector<local::Absent> missing;
};
// Asks the link's stabilizer about the scan (under its lock only), then records LOCKED on each
// path another program keeps open.
Result<Steadied> steady(Engine& engine, const link::Link& link, Runtime& runtime, const local::LocalTree& scan,
                        const ItemMap& items);

// What the round's last transaction writes.
struct Commit {
  bool settled = true;  // the pull read the remote state completely
  std::optional<std::pair<std::string, std::string>> next_cursor;
  bool walked = false;
  std::optional<std::int64_t> walk_due_at;
  bool rewalk = false;
  std::map<std::string, std::optional<remote::RemoteEntry>, std::less<>> pending;
  PathSet refused_names;
};
// In one "BEGIN IMMEDIATE" transaction: the feed position and walk columns with the older pending
// rows cleared (only when settled), the plan's pending rows, the walk asked again, and the
// NAME_REFUSED issues whose path is no longer refused. Nothing stays of it on a failure.
Result<void> commit_round(sqlite::Connection& db, std::string_view link_id, const Commit& commit);
// The same writes inside a "BEGIN IMMEDIATE" transaction the caller holds open.
Result<void> write_round(sqlite::Connection& db, std::string_view link_id, const Commit& commit);

// Whether keeping the store's answer changes the link's access mode (`folders`: as the round read it).
bool access_mode_changes(const remote::Access& access, bool folders);
// True when keep_rights writes nothing for `access`: the access mode as it is, and the rights as
// this engine stored them last (`stored`, from Engine::stored_rights).
bool keeps_as_stored(const remote::Access& access, bool folders, const std::optional<std::string>& stored);

// Where the link's pull starts (Engine::pull_start), read at `start` on the caller's connection so
// that it joins the round's read transaction.
Result<PullStart> read_pull_start(sqlite::Connection& db, const link::Link& link, std::int64_t start);

// What the round's writes would meet, read with the stored state before the pull: only the round
// writes these.
struct StoredRound {
  PullState at;
  bool pending_rows = false;
  bool refused_names = false;  // NAME_REFUSED issues
};
Result<StoredRound> stored_round(sqlite::Connection& db, std::string_view link_id, PullState at);
// True when write_round would change nothing over `stored`: the position as stored, no walk, no
// pending row before or after, no walk asked, no refused name to clear.
bool writes_nothing(const Commit& commit, const StoredRound& stored);

// The stored state a round works from.
struct StoredState {
  ItemMap items;
  BusyPaths busy;
  Records records;
  PullStart from;
  StoredRound round;
};

// What the round starts from. For a link that goes on: its root's failure, or else its runtime,
// the queue's refusals, the link's access mode, the link issues a round clears (only the round records them,
// so a clear is written only where one was there), the rights this engine stored last, and the
// stored state, unless something waits to be settled first.
struct RoundStart {
  std::optional<link::Link> link;
  std::optional<std::string> stopped;
  std::optional<root::ScanError> root_failure;
  std::shared_ptr<Runtime> runtime;
  std::vector<queue::BlockedAction> blocked;
  bool folders = false;
  bool root_unavailable_issue = false;
  bool no_access_issue = false;
  std::optional<std::string> stored_rights;
  // A conflict of the lane, an orphan operation row or a placed download waits: the state is read
  // once they are settled, after the rights.
  bool unsettled = false;
  std::optional<StoredState> stored;
};

// The round's first job: load, then admission (a stopped link does nothing until it is resumed);
// the local root, before anything beneath it is touched (found, its issue goes); the link's
// runtime; the lane's refusals; the stored state.
Result<RoundStart> read_start(Engine& engine, std::string_view id);

// Whether the rights ask for a write, or something waits to be settled: else no job runs after
// them. The state read at the start stays good across the rights: keeping them writes only the
// link's rights and access mode, which the state does not hold.
bool writes_after_rights(const RoundStart& start, const Granted& granted, bool refused);

// What the start read that the job after the rights needs.
struct Waiting {
  bool folders = false;
  bool no_access_issue = false;
  bool unsettled = false;
};

// What the job after the rights leaves: the stop for want of access, or the conflicts kept and,
// when something was settled, the stored state read again.
struct AfterRights {
  bool no_access = false;
  std::uint64_t conflicts = 0;
  std::optional<StoredState> stored;
};

// The rights the store gave kept; without the view right, NoAccess recorded and nothing more. Else
// access back (`no_access_issue`: the start found the issue) and, unless refused, what waits
// settled: conflicts, orphan rows, placed downloads; then the stored state read.
Result<AfterRights> after_rights(Engine& engine, const link::Link& link, Runtime& runtime, const Granted& granted,
                                 const Waiting& waiting, bool refused);

}  // namespace quelt::drive::engine
