// The queue lane of one linked folder ("drive:" and the link id): the handler that carries the
// link's queued remote operations out, and the sets of upload snapshots it shares with the engine.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "drive/activity.hpp"
#include "drive/engine/config.hpp"
#include "drive/remote/contract.hpp"
#include "drive/remote/upload_store.hpp"
#include "net/bucket.hpp"
#include "queue/handler.hpp"

namespace quelt::drive::engine {

// A set of snapshot paths behind its own mutex, held for one insertion, copy or swap.
class SpoolSet {
 public:
  void insert(std::filesystem::path path);
  void erase(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& path) const;
  bool empty() const;
  std::set<std::filesystem::path> copy() const;
  // Takes every path over and leaves the set empty.
  std::set<std::filesystem::path> take();

 private:
  mutable std::mutex m_mutex;
  std::set<std::filesystem::path> m_paths;
};

// Drop codes of the lane's own checks (answered as remote::dropped).
inline constexpr std::string_view kOpMissing = "OP_MISSING";
inline constexpr std::string_view kSpoolMissing = "SPOOL_MISSING";
inline constexpr std::string_view kFolderChanged = "FOLDER_CHANGED";
// The wait of a remote file locked by another transfer (HTTP 423).
inline constexpr std::string_view kTransferInProgress = "DRIVE_TRANSFER_IN_PROGRESS";
// Every this many "locked" answers in a row, one reaches the queue's judgement.
inline constexpr std::uint32_t kLockedRounds = 48;

inline constexpr std::string_view kStepUpRefusedText =
    "supprimé ici, mais le NAS y garde des fichiers cachés et demande une confirmation que l'application "
    "ne peut pas donner : à supprimer depuis Quelt web";
inline constexpr std::string_view kTooLargeRouteText =
    "ne peut pas être synchronisé : trop volumineux pour cette voie de dépôt";

// The member "size" of an answer's JSON object as a signed 64-bit integer; none when the body is
// not JSON, or the member is missing, fractional, not a number or above the signed range.
std::optional<std::int64_t> answer_size(std::string_view body);
// Whether the answer came through a server job: its JSON object has a "$viaJob" member.
bool via_job(std::string_view body);

// Deletes, with their drive_op and drive_upload rows, the JSON actions of `lane` whose body names
// `key`, then those naming theirs, until none is left.
Result<void> drop_dependents(sqlite::Connection& tx, const queue::Lane& lane, std::string_view key);

// Registered by the engine for each link it has a runtime for; every field is the engine's own
// object (the same store, connection and sets), never a copy of its state.
class DriveLane final : public queue::LaneHandler {
 public:
  DriveLane(std::string link_id, std::shared_ptr<remote::RemoteDrive> remote,
            std::shared_ptr<remote::LockedConnection> state, std::shared_ptr<ThumbnailHook> upload_hook,
            Clock clock, std::shared_ptr<SpoolSet> released_spool, activity::Activity activity,
            net::Throttle throttle);

  const std::string& link_id() const { return m_link_id; }
  const std::shared_ptr<remote::RemoteDrive>& remote() const { return m_remote; }
  const std::shared_ptr<remote::LockedConnection>& state() const { return m_state; }
  const std::shared_ptr<ThumbnailHook>& upload_hook() const { return m_upload_hook; }
  const Clock& clock() const { return m_clock; }
  const std::shared_ptr<SpoolSet>& released_spool() const { return m_released_spool; }
  const activity::Activity& activity() const { return m_activity; }
  const net::Throttle& throttle() const { return m_throttle; }

  // Reloads the action's stored operation, checks that it still makes sense (or ends it with a
  // drop answer, without a request) and carries it out through the link's remote store, an
  // upload under a transfer of the activity board. Takes the state lock only for its two reads,
  // on the blocking pool, never across a wait. Dropped at a wait, it ends the upload's transfer
  // as unfinished and writes nothing else: the action stays queued.
  asio::awaitable<Result<queue::Prepared>> prepare(api::Api api, queue::Action action) override;
  // Applies a finished or dropped operation to the sync state through `tx`, inside the queue's
  // completion transaction: items, holds, issues, dependent actions, then the operation's rows.
  // Never takes the state lock (the engine may hold it while SQLite makes it wait for this very
  // transaction); its one lock is the released snapshot set's, briefly, before any write.
  Result<std::optional<std::string>> complete(sqlite::Connection& tx, const queue::Completion& done) override;

 private:
  std::string m_link_id;
  std::shared_ptr<remote::RemoteDrive> m_remote;
  std::shared_ptr<remote::LockedConnection> m_state;
  std::shared_ptr<ThumbnailHook> m_upload_hook;
  Clock m_clock;
  std::shared_ptr<SpoolSet> m_released_spool;
  activity::Activity m_activity;
  net::Throttle m_throttle;
};

}  // namespace quelt::drive::engine
