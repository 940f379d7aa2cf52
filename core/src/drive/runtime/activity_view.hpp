// What the drive is doing now, as the interface shows it: the transfers running and finished, the
// drive operations waiting in the offline queue with why each waits, and per link (and for the
// whole drive) what is left, how fast it goes and how long it should still take. Computed afresh
// on every call from the transfer accounting, the queue, the stored operations, the rate limits
// and the links' statuses; nothing is stored.
//
//   DriveActivity now = TRY(drive.activity());                    // blocking
//   DriveWaitReason why = wait_reason(&status, offline);          // pure
//   Progress left = progress_of(snapshot, queued, states, rates); // pure
//
// The decisions here are pure functions over plain values; Runtime::activity reads, then calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drive/activity.hpp"
#include "drive/runtime/link_status.hpp"
#include "ffi/drive_records.hpp"
#include "queue.hpp"

namespace quelt::drive::runtime {

// The queued operations shown at most; counts and estimates use them all.
inline constexpr std::size_t kQueuedShown = 200;

using LinkStatuses = std::map<std::string, LinkStatus, std::less<>>;

// The working counters of one link while the answer is built. Every sum saturates.
struct Tally {
  std::uint64_t download_bytes = 0;
  std::uint32_t downloads = 0;
  std::uint64_t upload_bytes = 0;
  std::uint32_t uploads = 0;
  std::uint64_t bytes_done = 0;
  bool exploring = false;

  bool operator==(const Tally&) const = default;

  // The link's tally, created when missing with the bytes the snapshot says the link has done.
  static Tally& of(std::map<std::string, Tally, std::less<>>& tallies,
                   const std::map<std::string, std::uint64_t>& done_by_link, std::string_view link_id);
};

using Tallies = std::map<std::string, Tally, std::less<>>;

// The upload and download limits (none: no limit).
struct Rates {
  std::optional<std::uint64_t> upload;
  std::optional<std::uint64_t> download;
};

// The work left on each link with work, by link id in byte order, and for all links together.
struct Progress {
  std::vector<ffi::drive::DriveLinkProgress> links;
  std::optional<ffi::drive::DriveEstimate> estimate;  // none: nothing left
};

// Why a queued action that is not behind a stopped lane waits: its queue status (none when the
// queue has none), and whether its link's last round failed for the network.
ffi::drive::DriveWaitReason wait_reason(const queue::PendingStatus* status, bool offline);

// One direction of the work left: its bytes, its measured speed and its limit.
struct Flow {
  std::uint64_t left = 0;
  std::optional<std::uint64_t> speed;
  std::optional<std::uint64_t> limit;
};

// How long both directions take at min(speed, limit): Unknown without any measured speed, or
// when a direction with bytes left has no usable rate; whole seconds rounded up otherwise.
ffi::drive::DriveEstimate estimate_of(const Flow& download, const Flow& upload);

// The per-link entries and the overall estimate, from the snapshot, every queued operation
// (before the cut), the links' statuses and the limits. A paused link's estimate is Paused, an
// offline one's Offline; neither enters the overall estimate.
Progress progress_of(const quelt::drive::activity::Snapshot& snapshot,
                     std::span<const ffi::drive::DriveQueuedInfo> queued, const LinkStatuses& states,
                     const Rates& rates);

}  // namespace quelt::drive::runtime
