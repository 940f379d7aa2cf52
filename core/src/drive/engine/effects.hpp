// Everything reconciliation does outside its own values: the one narrow door through which its
// decisions reach the disk, the network and the state database. The engine passes its real
// effects for one link (EngineEffects); tests pass a recording double with scripted outcomes, so
// that the decisions are tested as a table.
//
//   EngineEffects effects(engine, link, runtime);
//   CO_TRY_VOID(co_await reconcile(effects, inputs, plan, report));
//
// The waiting operations take their arguments by reference: the caller awaits each at once, and
// keeps what it passed alive until then. Operations that change a stored item or an issue commit
// on their own, on the blocking pool: what reconciliation reads of the database comes in `Inputs`.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "drive/engine/issues.hpp"
#include "drive/engine/plan.hpp"
#include "drive/engine/remote_view.hpp"
#include "drive/engine/report.hpp"
#include "drive/engine/store.hpp"
#include "drive/gate.hpp"
#include "drive/local/tree.hpp"
#include "drive/remote/contract.hpp"
#include "error.hpp"
#include "queue/action.hpp"
#include "result.hpp"

namespace quelt::drive::engine {

// The scan's entries by their NFC relative path; the views point into the entries themselves.
using LocalIndex = std::unordered_map<std::string_view, const local::LocalEntry*>;

// What became of one new remote file: placed, not placed (it waits for the next round), or held
// by the receive gate.
enum class Fetched : std::uint8_t { Placed, NotPlaced, Held };

class Effects {
 public:
  virtual ~Effects() = default;

  // ---- Reads ----

  // The view's paths whose names cannot exist here, each recorded as NAME_REFUSED.
  virtual asio::awaitable<Result<std::set<std::string, std::less<>>>> remote_name_problems(
      const View& view) = 0;
  // The SHA-256 of a scanned file, as lowercase hexadecimal; an error when it cannot be read or
  // changed since the scan.
  virtual asio::awaitable<Result<std::string>> hash(const local::LocalEntry& entry) = 0;
  // The route the next upload would take; none when the store cannot tell.
  virtual asio::awaitable<std::optional<std::string>> upload_route() = 0;
  // Whether the remote file may be downloaded now (the receive gate).
  virtual gate::Admission admit(const remote::RemoteEntry& entry) = 0;
  // The SHA-256 of the remote file, read without keeping it; none when the store refused it.
  virtual asio::awaitable<Result<std::optional<std::string>>> remote_sha(const remote::RemoteEntry& entry) = 0;
  // The remote entries at and under the folder.
  virtual asio::awaitable<Result<std::vector<remote::RemoteEntry>>> walk(std::string_view path) = 0;
  // The one local path read again; none when nothing is there.
  virtual asio::awaitable<Result<std::optional<local::LocalEntry>>> scan_one(std::string_view path) = 0;
  // Whether the local folder (as spelled on disk) holds any entry; an error when it cannot be listed.
  virtual asio::awaitable<Result<bool>> folder_has_entries(std::string_view disk_path) = 0;

  // ---- Writes ----

  // A file found holding its stored content: its time, size and check time rewritten.
  virtual asio::awaitable<Result<void>> touch_item(std::string_view path, const local::LocalEntry& entry) = 0;
  virtual asio::awaitable<Result<void>> issue(std::string_view path, IssueKind kind,
                                              std::string_view detail) = 0;
  virtual asio::awaitable<Result<void>> put_item(const Item& item) = 0;
  // The stored items at or under the path are deleted.
  virtual asio::awaitable<Result<void>> forget(std::string_view path) = 0;
  // drive_link.deletions_held takes the JSON key list.
  virtual asio::awaitable<Result<void>> hold_deletions(std::string_view keys) = 0;
  // Both deletion columns back to NULL.
  virtual asio::awaitable<Result<void>> clear_deletions() = 0;
  // The path's hold of that code is dropped with the issue it stands behind.
  virtual asio::awaitable<Result<void>> drop_hold(std::string_view path, std::string_view code) = 0;
  // Registers the round's planned transfers with the activity board, into `plan.guard`.
  virtual void plan_transfers(Plan& plan, std::map<std::string, std::uint64_t> downloads,
                              std::uint64_t upload_bytes, std::uint32_t uploads) = 0;
  // Hands the local path (as spelled on disk), checked beneath the root, to the trash.
  virtual asio::awaitable<Result<void>> trash(std::string_view disk_path) = 0;
  // Creates the local folder with its missing parents beneath the root; its file identity.
  virtual asio::awaitable<Result<local::FileId>> create_folder(std::string_view path) = 0;
  // Renames the local file to the first free variant of its conflict name (the device name and the
  // engine clock's time); the copy's relative path. Never replaces a file.
  virtual asio::awaitable<Result<std::string>> rename_conflict(const local::LocalEntry& entry) = 0;
  // A per-file step's failure: an I/O one is recorded as UNSYNCED on the path (success), any other
  // is given back.
  virtual asio::awaitable<Result<void>> soft_failure(std::string_view path, error::Error failure) = 0;
  // Renames the file to a free " (non envoyé)" name, forgets its items, records NOT_SENT.
  virtual asio::awaitable<Result<void>> keep_aside(const local::LocalEntry& entry) = 0;
  // Brings the remote file to its path; false when nothing was placed.
  virtual asio::awaitable<Result<bool>> download(remote::RemoteEntry entry,
                                                 std::optional<local::LocalEntry> local,
                                                 std::optional<std::string> known_sha) = 0;
  // Brings remote files that have nothing at their path here, a few at once: each asks the gate
  // just before its download. What became of each, in the entries' order; the first failure in
  // that order once the downloads under way have ended (those not started are not tried).
  virtual asio::awaitable<Result<std::vector<Fetched>>> download_new(
      std::span<const remote::RemoteEntry> entries) = 0;
  // The queue action that will carry the operation out; no request.
  virtual Result<queue::Action> action(const remote::Op& op, const remote::Target& target) = 0;
  // Plans the upload of the scanned file (or the creation of the scanned folder) into
  // `plan.ops`, noting a planned folder in `planned` and counting `report.uploads`; or records
  // why it cannot.
  virtual asio::awaitable<Result<void>> send(const local::LocalEntry& entry,
                                             const std::optional<Item>& stored, const ItemMap& items,
                                             PlannedFolders& planned, Plan& plan, SyncReport& report) = 0;
};

}  // namespace quelt::drive::engine
