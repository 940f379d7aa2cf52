// The drive synchronisation engine of one signed-in account: its own connection to the account's
// state database, the folder of upload snapshots, and one runtime per linked folder (its remote
// store, stabilizer and last known rights), whose creation registers the link's drive lane with
// the offline queue. Shared by the drive facade, the follow tasks and sync-everything.
//
//   auto engine = TRY(Engine::create(session, queue, EngineConfig::create(session.device_name())));
//   for (const link::Link& link : TRY(engine->links())) follow(engine, link);   // lanes registered
//   auto run = [engine, id] { return engine->want_walk(id); };
//   CO_TRY_VOID(co_await rt::on_pool(std::move(run), rt::Unfinished::Io));   // database work
//
// Threads: every operation may be called from any thread. The database operations are synchronous:
// run them on the blocking pool. Each locks the state connection for its own statements only;
// the runtime map and the state connection are never locked together, and the runtime map is
// released before the queue's handler map is touched. The engine has no task of its own.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/engine/config.hpp"
#include "drive/engine/issues.hpp"
#include "drive/engine/lane.hpp"
#include "drive/engine/placing.hpp"
#include "drive/engine/plan.hpp"
#include "drive/engine/remote_view.hpp"
#include "drive/engine/report.hpp"
#include "drive/engine/store.hpp"
#include "drive/link.hpp"
#include "drive/local/stabilizer.hpp"
#include "drive/root.hpp"
#include "drive/remote/contract.hpp"
#include "drive/remote/upload_store.hpp"
#include "queue/store.hpp"
#include "result.hpp"
#include "session.hpp"

namespace quelt::drive::engine {

// A value behind its own plain mutex.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    T& operator*() const { return *m_value; }
    T* operator->() const { return m_value; }

   private:
    friend class Guarded;
    Guard(std::mutex& mutex, T& value) : m_lock(mutex), m_value(&value) {}
    std::unique_lock<std::mutex> m_lock;
    T* m_value;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : m_value(std::forward<Args>(args)...) {}

  Guard lock() { return Guard(m_mutex, m_value); }

 private:
  std::mutex m_mutex;
  T m_value;
};

// The engine's locks. A holder that failed leaves the value as it was; later lockers use it so.
template <class T>
typename Guarded<T>::Guard lock(Guarded<T>& guarded) {
  return guarded.lock();
}
inline remote::LockedConnection::Guard lock(remote::LockedConnection& state) {
  return state.lock();
}
inline std::unique_lock<std::mutex> lock(std::mutex& mutex) {
  return std::unique_lock(mutex);
}

// What a link keeps between two rounds. Never refers back to its link row.
// What one remote move did locally.
enum class MoveOutcome : std::uint8_t {
  Moved = 0,    // moved on disk, and the store follows
  Missing = 1,  // nothing at the source; its stored items were forgotten
  Skipped = 2,  // nothing done: an unusable path, or something already at the destination
};

struct Runtime {
  Runtime(std::shared_ptr<remote::RemoteDrive> remote_store, const link::Link& link,
          std::chrono::nanoseconds settle);

  const std::shared_ptr<remote::RemoteDrive> remote;  // the same object as the link's lane
  Guarded<local::Stabilizer> stabilizer;
  Guarded<std::optional<remote::Rights>> rights;  // none until something stores them
  std::atomic<bool> cleaned{false};               // swapped by the runtime's first round
};

// The link's rights for one round: the store's answer, which the round keeps, or else a fallback
// for this round only.
struct Granted {
  remote::Rights rights;
  std::optional<remote::Access> answer;  // none for a fallback
};

class Engine : public std::enable_shared_from_this<Engine> {
  struct Token {};

 public:
  // Opens the account's state database and creates its "drive-spool" folder (Io when it cannot:
  // the connection is then closed). No link is touched and no lane registered.
  static Result<std::shared_ptr<Engine>> create(session::Session session, queue::Queue queue,
                                                EngineConfig config);
  Engine(Token, session::Session session, queue::Queue queue, sqlite::Connection state,
         std::filesystem::path spool, EngineConfig config);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const session::Session& session() const { return m_session; }
  const queue::Queue& queue() const { return m_queue; }
  const EngineConfig& config() const { return m_config; }
  const std::filesystem::path& spool() const { return m_spool; }
  // The state connection, as shared with every drive lane and the upload store.
  const std::shared_ptr<remote::LockedConnection>& connection() const { return m_state; }
  // Snapshots written whose operations are not stored yet.
  SpoolSet& fresh_spool() const { return *m_fresh_spool; }
  // Snapshots the lanes are done with.
  const std::shared_ptr<SpoolSet>& released_spool() const { return m_released_spool; }

  // ---- The sync round (round.cpp) ----
  // One synchronisation round of the link (only its id is read: the row is reloaded): brings its
  // stored state, local folder and remote folder one step closer and queues what it decides.
  // The report of a stopped link carries its stop code; an error ends the round.
  asio::awaitable<Result<SyncReport>> round(link::Link link);
  // The link's rights for this round, read from its store (`folders`: the access mode as the round
  // read it), for the round to keep (keep_rights). When the read fails (but for Revoked and
  // NotSignedIn), the cached rights, else the stored ones, neither kept; the read's error without
  // either.
  asio::awaitable<Result<Granted>> rights(link::Link link, std::shared_ptr<Runtime> runtime, bool folders);
  // Keeps the store's answer: the access mode followed (`folders` as above), the rights cached in
  // the runtime, then stored in the link row. Blocks (a round's job on the blocking pool).
  Result<void> keep_rights(std::string_view id, Runtime& runtime, const remote::Access& access, bool folders);
  // The rights text this engine stored last for the link (set_rights), if any. Takes the state lock.
  std::optional<std::string> stored_rights(std::string_view id);
  // Settles the link lane's actions held in conflict, oldest first: an upload's local version kept
  // as a conflict copy beside the file, a move's source forgotten, so the server's side comes back;
  // each action then leaves the queue and the next pull walks. The conflicts kept; blocks (a
  // round's job on the blocking pool).
  Result<std::uint64_t> settle_conflicts(const link::Link& link);

  // ---- Links and their runtimes ----

  // A new link to the remote folder `wanted` names (create_link.cpp): the user's rights on it and
  // its current path read from a new store, then the row and root marker (Link::create), the access
  // mode and the rights stored, and the runtime attached around that same store with the rights
  // cached. InvalidInput "ce dossier du Drive n'est pas dans vos accès" without the view right, "ce
  // dossier du Drive est introuvable" when the folder is gone; both, a failed read and a refusal of
  // Link::create leave nothing behind. A later failure leaves the row and the marker.
  asio::awaitable<Result<link::Link>> create_link(api::Api api, link::NewLink wanted);

  // The link's runtime, created with its store (remote_for) and lane when it has none.
  std::shared_ptr<Runtime> runtime(const link::Link& link);
  // A new runtime around `remote` replaces the link's runtime and lane: stabilizer, runtime, map,
  // then the lane "drive:" + id.
  std::shared_ptr<Runtime> attach_with(const link::Link& link, std::shared_ptr<remote::RemoteDrive> remote);
  // Every link in creation order, each with its runtime and lane.
  Result<std::vector<link::Link>> links();
  // The locked state connection; the caller releases it by dropping the guard.
  remote::LockedConnection::Guard state();
  // Lane handler, runtime and receive-gate entries first, whatever happens next; then every row
  // and file of the link (Link::remove), whose result is returned.
  Result<void> remove_link(std::string_view id);
  // Clears the stop, asks for a full walk and deletes the link's ACCESS_LOST and ROOT_MOVED
  // issues: four statements, each committed, stopping at the first failure.
  Result<void> resume_link(std::string_view id);
  // The next pull lists the whole remote tree.
  Result<void> want_walk(std::string_view id);
  // drive_link.rights as {"view":…,"upload":…,"delete":…}; the runtime's copy is the caller's.
  // Rights equal to the ones this engine stored last for the link write nothing.
  Result<void> set_rights(std::string_view id, const remote::Rights& rights);

  // ---- The sync state store, under the state lock ----

  Result<ItemMap> items(std::string_view link_id);
  // What reconciliation reads of the link's records besides its items (issues.hpp).
  Result<Records> records(std::string_view link_id);
  Result<void> put_item(std::string_view link_id, const Item& item);
  // A download's item noted before its rename, then stored with the note dropped (placing.hpp).
  Result<void> note_placing(std::string_view link_id, const Placing& placing);
  Result<void> drop_placing(std::string_view link_id, std::string_view rel_path);
  Result<void> store_placed(std::string_view link_id, std::span<const Item> items);
  Result<void> touch_item(std::string_view link_id, std::string_view rel_path,
                          const local::LocalEntry& entry);
  Result<std::optional<remote::Op>> op_of(std::string_view key);
  Result<void> forget_op(std::string_view key);
  Result<std::map<std::string, QueuedOp>> queued_ops();
  Result<std::vector<PendingEntry>> pending(std::string_view link_id);
  // ---- Issues and holds (issues.cpp), under the state lock ----

  // A repeat keeps the first time, so the issue keeps its place in the list.
  Result<void> issue(std::string_view link_id, std::string_view rel_path, IssueKind kind, std::string_view detail);
  Result<void> clear_issue(std::string_view link_id, std::string_view rel_path, IssueKind kind);
  Result<bool> has_issue(std::string_view link_id, std::string_view rel_path, IssueKind kind);
  // The stored issues, then the link lane's blocked actions as REFUSED (read with no engine lock
  // held); the first error ends the list.
  Result<std::vector<Issue>> issues(std::string_view link_id);
  Result<std::int64_t> hold_attempts(std::string_view link_id, std::string_view rel_path, std::string_view code);
  Result<bool> held_too_large(std::string_view link_id, std::string_view rel_path, const local::LocalEntry& entry,
                              std::optional<std::string_view> route);
  // The user's retry of the moves held after three failures.
  Result<void> retry_held(std::string_view link_id);
  // The user's confirmation of a held mass deletion.
  Result<void> confirm_deletions(std::string_view link_id);
  // A file the user may not upload: renamed beneath the root to "… (non envoyé)…" (its first free
  // variant, never replacing a file), its items forgotten, NOT_SENT recorded at the new path. A
  // failed rename changes nothing. Touches the disk: blocking pool.
  Result<void> keep_aside(const link::Link& link, const local::LocalEntry& entry);
  // Stops the link until the user resumes it: the link-level issue, drive_link.stopped, the
  // report's stop code. Used with ACCESS_LOST and ROOT_MOVED.
  Result<SyncReport> stop_link(const link::Link& link, IssueKind kind, SyncReport report);
  // The root failed its check: ROOT_UNAVAILABLE with the failure's French text, the report's stop
  // code; drive_link.stopped is left alone, so the next round checks the root again.
  Result<SyncReport> stop_root(const link::Link& link, root::ScanError failure, SyncReport report);

  // ---- The remote side of a round (pull.cpp, moves.cpp) ----

  // The link's remote view for this round: from what is stored, the feed from the stored cursor,
  // or a full walk, as the link's feed state asks; its moves and a move or loss of its root.
  // Statements run on the blocking pool, each under the state lock; none is held across a wait.
  // `from` is read first (pull_start), on the blocking pool.
  asio::awaitable<Result<Pulled>> pull(link::Link link, std::shared_ptr<Runtime> runtime, api::Api api,
                                       const ItemMap& items, BusyPaths busy, SyncReport& report,
                                       PullStart from);
  // Where the link's pull starts: the time taken first, then read under the state lock. Blocks.
  Result<PullStart> pull_start(const link::Link& link);
  // Carries one remote move out beneath the link's root, then in the store and `items`. Touches
  // the disk: blocking pool.
  Result<MoveOutcome> apply_remote_move(const link::Link& link, ItemMap& items, std::string_view from,
                                        std::string_view to);
  // The view's paths that must not be created here (with their subtrees), each bad name or case
  // clash recorded as NAME_REFUSED.
  Result<std::set<std::string, std::less<>>> remote_name_problems(std::string_view link_id, const View& view);

  // ---- Upload snapshots and the spool (spool.cpp): file work, run on the blocking pool ----

  // Plans the upload of the scanned file (a snapshot in the spool, hashed while copied) or the
  // creation of the scanned folder; nothing when the parent is not known remotely yet, the file
  // cannot be opened or changed while it was copied. A file over 5 GB records TOO_LARGE instead.
  // Counts each planned operation in `report.uploads`.
  Result<void> send(const link::Link& link, const remote::RemoteDrive& remote, const local::LocalEntry& entry,
                    const std::optional<Item>& stored, const ItemMap& items, PlannedFolders& planned,
                    std::vector<std::pair<queue::Action, remote::Op>>& ops, SyncReport& report);
  // Deletes the snapshots no stored operation needs: released ones at once, forgotten ones after
  // 12 hours; never one in fresh_spool.
  Result<void> gc_spool();
  // True when a listing found the spool empty and no snapshot was made or released since: a
  // collection then has nothing to delete.
  bool spool_known_empty() const;
  // The relative paths the link's stored operations touch, in row order (a move gives both).
  Result<std::vector<std::string>> busy_paths(std::string_view link_id);
  // A per-file step's I/O failure recorded as UNSYNCED so the round goes on: the value, or none
  // once recorded; any other error is passed on.
  template <class T>
  Result<std::optional<T>> soft(const link::Link& link, std::string_view rel_path, Result<T> step) {
    if (step) return std::optional<T>(std::move(*step));
    TRY_VOID(soft_failure(link, rel_path, std::move(step.error())));
    return std::optional<T>();
  }
  // The same for a step without a value: true when it succeeded, false once its failure is recorded.
  Result<bool> soft(const link::Link& link, std::string_view rel_path, Result<void> step) {
    if (step) return true;
    TRY_VOID(soft_failure(link, rel_path, std::move(step.error())));
    return false;
  }
  // Records an I/O failure of the path as UNSYNCED; any other error is given back.
  Result<void> soft_failure(const link::Link& link, std::string_view rel_path, error::Error failure);

  // ---- Downloads and local placement (download.cpp) ----

  // Brings the remote file into the link's folder: streamed into a hidden temporary beside the
  // destination while hashed, flushed, checked against the remote hash, then renamed into place
  // when the destination is still what the scan saw (or nothing, never replacing what appeared),
  // and recorded. Ok(false): nothing placed (refused, changed locally, content mismatch, or a local
  // failure recorded as UNSYNCED). File and database steps run on the blocking pool, beneath the
  // root only.
  // With `placed` (a round's batch, which must outlive the call), the placed file's item joins it
  // and is recorded with the batch once it is full, or by its owner.
  asio::awaitable<Result<bool>> download(link::Link link, std::shared_ptr<Runtime> runtime,
                                         remote::RemoteEntry entry, std::optional<local::LocalEntry> local,
                                         std::optional<std::string> known_sha, PlacedFiles* placed = nullptr);
  // The SHA-256 of a remote file, read without keeping it; none when the store refused it. With a
  // link id, the read is one of the link's transfers on the activity board, throttled as they are.
  asio::awaitable<Result<std::optional<std::string>>> remote_sha(std::shared_ptr<Runtime> runtime,
                                                                  remote::RemoteEntry entry,
                                                                  std::optional<std::string> link_id = {});
  // The one local path re-read: the root checked first (its failure as Io with the French text).
  static Result<std::optional<local::LocalEntry>> scan_one(const link::Link& link, std::string_view rel_path);
  // The item of a file whose local content, of hash `sha256`, matches the remote entry.
  static Item file_item(std::string_view rel_path, const remote::RemoteEntry& entry,
                        const local::LocalEntry& local, std::string_view sha256);

  // ---- Reconciliation (engine_effects.cpp) ----

  // Decides the link's round over its snapshots (reconcile.hpp) with the engine's real effects:
  // the local steps done, the remote ones appended to `plan`, counted in `report`. `pulled`, `plan`
  // and `report` are the caller's and outlive the call.
  asio::awaitable<Result<void>> reconcile(link::Link link, std::shared_ptr<Runtime> runtime,
                                          const local::LocalTree& scan, ItemMap items, PathSet unstable,
                                          Pulled& pulled, Plan& plan, SyncReport& report,
                                          std::vector<local::Absent> missing, BusyPaths busy,
                                          remote::Rights rights, Records records);
  // Whether the remote file may be downloaded now (the receive gate); a closed gate also takes the
  // path out of the link's planned transfers.
  gate::Admission admit(const link::Link& link, const remote::RemoteEntry& entry);
  // Records TOO_LARGE on the path.
  Result<void> too_large(const link::Link& link, std::string_view path);

  // No database access.
  static std::optional<remote::ParentRef> parent_ref(const link::LinkKind& kind, std::string_view path,
                                                     const ItemMap& items, const PlannedFolders& planned) {
    return engine::parent_ref(kind, path, items, planned);
  }

 private:
  const session::Session m_session;
  const queue::Queue m_queue;
  const std::shared_ptr<remote::LockedConnection> m_state;
  const std::filesystem::path m_spool;
  const EngineConfig m_config;
  std::mutex m_runtimes_mutex;
  std::map<std::string, std::shared_ptr<Runtime>, std::less<>> m_runtimes;  // under m_runtimes_mutex
  // The rights text each link's row got from set_rights, which alone writes that column: under the
  // state lock, as the writes it stands for.
  std::map<std::string, std::string, std::less<>> m_stored_rights;
  const std::unique_ptr<SpoolSet> m_fresh_spool = std::make_unique<SpoolSet>();
  const std::shared_ptr<SpoolSet> m_released_spool = std::make_shared<SpoolSet>();
  // Snapshots made so far, and that count when a listing last found the spool empty: the spool
  // may hold a file of an earlier process until this engine first lists it.
  std::atomic<std::uint64_t> m_spool_made{1};
  std::atomic<std::uint64_t> m_spool_empty_at{0};
};

}  // namespace quelt::drive::engine
