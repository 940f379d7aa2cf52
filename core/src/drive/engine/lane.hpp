// The queue lane of one linked folder ("drive:" and the link id): the handler that carries the
// link's queued remote operations out, and the sets of upload snapshots it shares with the engine.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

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
  std::set<std::filesystem::path> copy() const;
  // Takes every path over and leaves the set empty.
  std::set<std::filesystem::path> take();

 private:
  mutable std::mutex m_mutex;
  std::set<std::filesystem::path> m_paths;
};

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

  // Until the lane's preparation and completion are built, an operation waits in the queue with
  // "WAITING_FOR_HANDLER": nothing is sent and nothing is lost.
  asio::awaitable<Result<queue::Prepared>> prepare(api::Api api, queue::Action action) override;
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
