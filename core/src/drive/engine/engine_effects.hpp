// The engine's real effects for one link's reconciliation: the state database under the engine's
// lock (one statement or short group at a time), the link's remote store, and the disk beneath
// the link's root. Database writes and file work (hashing, setting aside, snapshots) run on the
// blocking pool and own what they touch, so a round dropped while it waits leaves nothing dangling.
//
//   EngineEffects effects(engine, link, runtime);
//   CO_TRY_VOID(co_await reconcile(effects, inputs, plan, report));
//
// Used by one round's task at a time, on its strand; the engine and runtime are shared.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "drive/engine/effects.hpp"
#include "drive/engine/engine.hpp"

namespace quelt::drive::engine {

class EngineEffects final : public Effects {
 public:
  EngineEffects(std::shared_ptr<Engine> engine, link::Link link, std::shared_ptr<Runtime> runtime);

  asio::awaitable<Result<std::set<std::string, std::less<>>>> remote_name_problems(const View& view) override;
  asio::awaitable<Result<std::string>> hash(const local::LocalEntry& entry) override;
  asio::awaitable<std::optional<std::string>> upload_route() override;
  gate::Admission admit(const remote::RemoteEntry& entry) override;
  asio::awaitable<Result<std::optional<std::string>>> remote_sha(const remote::RemoteEntry& entry) override;
  asio::awaitable<Result<std::vector<remote::RemoteEntry>>> walk(std::string_view path) override;
  asio::awaitable<Result<std::optional<local::LocalEntry>>> scan_one(std::string_view path) override;
  asio::awaitable<Result<bool>> folder_has_entries(std::string_view disk_path) override;

  asio::awaitable<Result<void>> touch_item(std::string_view path, const local::LocalEntry& entry) override;
  asio::awaitable<Result<void>> issue(std::string_view path, IssueKind kind,
                                      std::string_view detail) override;
  asio::awaitable<Result<void>> put_item(const Item& item) override;
  asio::awaitable<Result<void>> forget(std::string_view path) override;
  asio::awaitable<Result<void>> hold_deletions(std::string_view keys) override;
  asio::awaitable<Result<void>> clear_deletions() override;
  asio::awaitable<Result<void>> drop_hold(std::string_view path, std::string_view code) override;
  void plan_transfers(Plan& plan, std::map<std::string, std::uint64_t> downloads, std::uint64_t upload_bytes,
                      std::uint32_t uploads) override;
  asio::awaitable<Result<void>> trash(std::string_view disk_path) override;
  asio::awaitable<Result<local::FileId>> create_folder(std::string_view path) override;
  asio::awaitable<Result<std::string>> rename_conflict(const local::LocalEntry& entry) override;
  asio::awaitable<Result<void>> soft_failure(std::string_view path, error::Error failure) override;
  asio::awaitable<Result<void>> keep_aside(const local::LocalEntry& entry) override;
  asio::awaitable<Result<bool>> download(remote::RemoteEntry entry, std::optional<local::LocalEntry> local,
                                         std::optional<std::string> known_sha) override;
  asio::awaitable<Result<std::vector<Fetched>>> download_new(std::span<const remote::RemoteEntry> entries) override;
  Result<queue::Action> action(const remote::Op& op, const remote::Target& target) override;
  asio::awaitable<Result<void>> send(const local::LocalEntry& entry, const std::optional<Item>& stored,
                                     const ItemMap& items, PlannedFolders& planned, Plan& plan,
                                     SyncReport& report) override;

  // Records the items of the files downloaded and not recorded yet. Every other write of items
  // does it first, so the stored items change in the order the steps were taken.
  asio::awaitable<Result<void>> record_placed();

 private:
  // One call of download_new: each lane takes the next entry in turn.
  struct NewFiles {
    std::span<const remote::RemoteEntry> entries;
    std::vector<Fetched> fetched;
    std::size_t next = 0;
    std::optional<std::pair<std::size_t, error::Error>> failure;  // the first in the entries' order
  };
  asio::awaitable<void> download_lane(NewFiles& files);

  const std::shared_ptr<Engine> m_engine;
  const link::Link m_link;
  const std::shared_ptr<Runtime> m_runtime;
  PlacedFiles m_placed;
};

}  // namespace quelt::drive::engine
