// Reconciliation's effects as a test double: every effect that reads a file, changes one, reaches
// the remote store or plans an operation is recorded in order, issues are kept as recorded, and
// the outcomes are scripted per path (a hash, a hash that fails, a download that places nothing, a
// keep-aside that fails on the disk, holds and issues already stored). Actions get the keys "k1",
// "k2", … in the order they are built, and `describe` shows a planned operation with its target.
//
//   test::RecordingEffects fx;
//   fx.hashes["a.txt"] = "h-a";                    // unscripted: the hash fails
//   fx.move_attempts["b.txt"] = 3;
//   run reconcile(fx, inputs, plan, report) ...
//   EXPECT_EQ(fx.calls, (Calls{"hash a.txt", "touch a.txt"}));
//   EXPECT_EQ(fx.describe(plan.ops[0]), "move a.txt -> b.txt in root id=r-a");
//
// Awaitables complete at once; used by one test thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drive/engine/effects.hpp"
#include "drive/link.hpp"

namespace quelt::test {

class RecordingEffects final : public drive::engine::Effects {
 public:
  explicit RecordingEffects(drive::link::LinkKind kind = drive::link::Zadedo{"f1"})
      : m_kind(std::move(kind)) {}

  // ---- Script ----
  // The holds, kept-aside paths and confirmed deletions reach reconciliation as values: records().
  std::set<std::string> remote_refused;                // remote_name_problems' answer
  std::map<std::string, std::string> hashes;           // by path; an unscripted hash fails
  std::map<std::string, std::int64_t> move_attempts;   // MOVE_FAILED holds by destination
  std::map<std::string, std::int64_t> step_up_attempts;  // STEP_UP holds by path
  std::set<std::string> not_sent;                      // paths already carrying NOT_SENT
  std::set<std::string> too_large;                     // paths whose TOO_LARGE hold still applies
  std::optional<std::string> route = "PRESIGNED";      // upload_route's answer
  std::map<std::string, error::Error> aside_failures;  // keep_aside fails so for that path
  std::set<std::string> not_placed;                    // downloads of these paths place nothing
  std::optional<error::Error> action_failure;          // every action fails so
  std::vector<std::string> step_up;                    // STEP_UP_REFUSED holds by path
  std::optional<std::string> confirmed;                // drive_link.deletions_confirmed
  std::set<std::string> no_room;                       // the gate refuses these downloads
  std::map<std::string, std::optional<std::string>> remote_hashes;  // unscripted: refused
  std::map<std::string, std::vector<drive::remote::RemoteEntry>> listings;  // walk; unscripted: empty
  std::set<std::string> copies_gone;                   // scan_one finds nothing there
  std::set<std::string> full_folders;                  // folder_has_entries: true
  std::set<std::string> unlistable;                    // folder_has_entries fails
  std::map<std::string, error::Error> failures;        // trash, mkdir or rename_conflict fails so
  std::optional<error::Error> walk_failure;            // every walk fails so
  std::optional<error::Error> remote_sha_failure;      // every remote hash fails so

  // ---- Record ----
  // "hash p", "touch p", "keep_aside p", "download p", "send p", "upload_route", "remote_sha p",
  // "walk p", "scan_one p", "put p", "forget p", "trash p", "mkdir p", "conflict p -> copy".
  std::vector<std::string> calls;
  std::optional<std::string> held;  // the last key list written to deletions_held
  int cleared = 0;                  // how often both deletion columns were cleared
  std::string transfers;            // "a.txt=10 b=5; 2 uploads, 20 bytes"
  // "KIND path: detail", in order.
  std::vector<std::string> issues;
  // "CODE path" of each hold dropped, in order.
  std::vector<std::string> dropped;
  // The target of each action built, by key.
  std::map<std::string, drive::remote::Target> targets;

  // "upload p in root", "upload p in folder:ID over v1", "mkdir p in after:k1",
  // "move a -> b in root id=ID", "delete p id=ID".
  std::string describe(const std::pair<queue::Action, drive::remote::Op>& planned) const;
  // The scripted holds, kept-aside paths and confirmed deletions as the round's read gives them
  // (a TOO_LARGE hold fits the scanned file).
  drive::engine::Records records(const drive::local::LocalTree& scan) const;

  asio::awaitable<Result<std::set<std::string, std::less<>>>> remote_name_problems(
      const drive::engine::View& view) override;
  asio::awaitable<Result<std::string>> hash(const drive::local::LocalEntry& entry) override;
  asio::awaitable<std::optional<std::string>> upload_route() override;
  drive::gate::Admission admit(const drive::remote::RemoteEntry& entry) override;
  asio::awaitable<Result<std::optional<std::string>>> remote_sha(const drive::remote::RemoteEntry& entry) override;
  asio::awaitable<Result<std::vector<drive::remote::RemoteEntry>>> walk(std::string_view path) override;
  asio::awaitable<Result<std::optional<drive::local::LocalEntry>>> scan_one(std::string_view path) override;
  asio::awaitable<Result<bool>> folder_has_entries(std::string_view disk_path) override;

  asio::awaitable<Result<void>> touch_item(std::string_view path,
                                           const drive::local::LocalEntry& entry) override;
  asio::awaitable<Result<void>> issue(std::string_view path, drive::engine::IssueKind kind,
                                      std::string_view detail) override;
  asio::awaitable<Result<void>> soft_failure(std::string_view path, error::Error failure) override;
  asio::awaitable<Result<void>> put_item(const drive::engine::Item& item) override;
  asio::awaitable<Result<void>> forget(std::string_view path) override;
  asio::awaitable<Result<void>> hold_deletions(std::string_view keys) override;
  asio::awaitable<Result<void>> clear_deletions() override;
  asio::awaitable<Result<void>> drop_hold(std::string_view path, std::string_view code) override;
  void plan_transfers(drive::engine::Plan& plan, std::map<std::string, std::uint64_t> downloads,
                      std::uint64_t upload_bytes, std::uint32_t uploads) override;
  asio::awaitable<Result<void>> trash(std::string_view disk_path) override;
  asio::awaitable<Result<drive::local::FileId>> create_folder(std::string_view path) override;
  asio::awaitable<Result<std::string>> rename_conflict(const drive::local::LocalEntry& entry) override;
  asio::awaitable<Result<void>> keep_aside(const drive::local::LocalEntry& entry) override;
  asio::awaitable<Result<bool>> download(drive::remote::RemoteEntry entry,
                                         std::optional<drive::local::LocalEntry> local,
                                         std::optional<std::string> known_sha) override;
  // One after another, each through admit and download.
  asio::awaitable<Result<std::vector<drive::engine::Fetched>>> download_new(
      std::span<const drive::remote::RemoteEntry> entries) override;
  Result<queue::Action> action(const drive::remote::Op& op, const drive::remote::Target& target) override;
  asio::awaitable<Result<void>> send(const drive::local::LocalEntry& entry,
                                     const std::optional<drive::engine::Item>& stored,
                                     const drive::engine::ItemMap& items,
                                     drive::engine::PlannedFolders& planned, drive::engine::Plan& plan,
                                     drive::engine::SyncReport& report) override;

 private:
  drive::link::LinkKind m_kind;
  int m_keys = 0;
};

}  // namespace quelt::test
