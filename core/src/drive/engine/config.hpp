// The sync engine's configuration: its tunables and the services it shares with the drive facade
// (transfer activity, bandwidth throttle, receive gate), the local trash, the clock and the
// optional upload hook; and the choice of a link's remote store.
//
//   auto config = EngineConfig::create(session.device_name());
//   config.throttle = network->throttle();          // the facade's own services go in before
//   auto engine = TRY(Engine::create(session, queue, std::move(config)));
//
// Written once before the engine exists, then only read (from any thread); its shared objects
// carry their own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drive/activity.hpp"
#include "drive/gate.hpp"
#include "drive/link.hpp"
#include "drive/remote/contract.hpp"
#include "net/bucket.hpp"
#include "result.hpp"

namespace quelt::drive::engine {

using WallTime = std::chrono::system_clock::time_point;
// The wall clock the engine reads; tests put their own.
using Clock = std::function<WallTime()>;

// Where remote deletions applied locally go.
class LocalTrash {
 public:
  virtual ~LocalTrash() = default;
  // An Io error of kind Other with the trash facility's own text when it fails.
  virtual Result<void> trash(const std::filesystem::path& path) = 0;
};

// The desktop's trash, through GIO.
class OsTrash final : public LocalTrash {
 public:
  Result<void> trash(const std::filesystem::path& path) override;
};

// Told of each upload once the drive lane has recorded it. The system installs none.
class ThumbnailHook {
 public:
  virtual ~ThumbnailHook() = default;
  virtual void uploaded(std::string_view link_id, std::string_view rel_path,
                        const std::optional<std::string>& remote_id,
                        const std::optional<std::string>& version) = 0;
};

struct EngineConfig {
  std::string device_name;                   // shown in conflict-copy names, byte for byte
  std::chrono::seconds settle{3};            // each link stabilizer's quiet delay
  std::chrono::seconds upload_recency{120};  // a file uploaded this recently is not sent again
  std::chrono::seconds walk_interval{600};   // between full walks when the feed cannot be used
  std::shared_ptr<LocalTrash> trash;         // OsTrash
  Clock clock;                               // the system's wall clock
  activity::Activity activity;
  net::Throttle throttle;  // two unlimited buckets
  gate::ReceiveGate gate;
  std::uint64_t mass_max = 50;  // mass-deletion guard
  double mass_ratio = 0.1;
  std::uint64_t mass_min = 5;
  std::shared_ptr<ThumbnailHook> thumbnails;  // none
  std::uint8_t naming = 2;                    // the mode byte of the name rules

  // Every default above, with this device name (empty accepted).
  static EngineConfig create(std::string device_name);
};

// The remote store of a link: the organisation drive for a drive folder, the source rooted at
// its normalised source path for a source (whose organisation and remote path are not used). A
// new, independent store on every call.
std::shared_ptr<remote::RemoteDrive> remote_for(std::string_view org_id, std::string_view space_id,
                                                const link::LinkKind& kind, std::string_view remote_path);
std::shared_ptr<remote::RemoteDrive> remote_for(const link::Link& link);

}  // namespace quelt::drive::engine
