/*
 * Builds the activity view of the drive links: what is being transferred, what waits and why, how
 * much is left and how long it should take. Runtime::activity takes a snapshot of the activity
 * board, reads the queue's tables and the engine's stored operations, and turns the waiting rows
 * into queued records. progress_of then gathers running, queued, planned and newly found work into
 * one tally per link and derives an estimate for each link and one overall. Those steps need the
 * full queued list and an intact snapshot, so the list is cut and the snapshot's strings are moved
 * out afterwards. Sums stop at the type's maximum instead of wrapping.
 */
#include "drive/runtime/activity_view.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "drive/runtime/runtime.hpp"
#include "drive/runtime/views.hpp"
#include "ffi/drive_convert.hpp"
#include "ffi/unix_millis.hpp"

namespace quelt::drive::runtime {

namespace activity = quelt::drive::activity;
namespace remote = quelt::drive::remote;

namespace {

// Compares against the room left above b, because testing a + b itself would come after the wrap.
// With b = 10, an a above max - 10 gives max.
std::uint64_t add64(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// The sum is made in 64 bits and narrowed last, so a large b cannot wrap a 32-bit counter.
std::uint32_t add32(std::uint32_t a, std::uint64_t b) {
  return saturated_u32(add64(a, b));
}

// Whole seconds to move `left` bytes at `rate`, rounded up.
std::uint64_t seconds_for(std::uint64_t left, std::uint64_t rate) {
  // rate must not be zero; estimate_of checks that before calling. 10 bytes at 4 a second give 2 +
  // 1 = 3 seconds. Adding the remainder's second separately avoids the overflow that left + rate -
  // 1 could meet.
  return left / rate + (left % rate != 0 ? 1 : 0);
}

// min(speed, limit) of those known.
std::optional<std::uint64_t> own_rate(const Flow& flow) {
  // A limit below the measured speed wins, since the speed may date from before the limit was
  // lowered. With no measured speed the limit stands in for it, and with neither the answer is
  // none.
  if (flow.speed && flow.limit) return std::min(*flow.speed, *flow.limit);
  if (flow.speed) return flow.speed;
  return flow.limit;
}

std::optional<std::uint64_t> seconds_of(const ffi::drive::DriveEstimate& estimate) {
  // Unknown, Paused and Offline carry no number, so they give none rather than zero.
  if (const auto* seconds = std::get_if<ffi::drive::DriveEstimate::Seconds>(&estimate.value))
    return seconds->seconds;
  return std::nullopt;
}

bool is_offline(const LinkStatus& status) {
  return std::holds_alternative<ffi::drive::DriveLinkState::Offline>(status.state.value);
}

// The queued record of a stored operation: its kind, path and (uploads only) size.
ffi::drive::DriveQueuedInfo queued_of(std::int64_t action_id, const std::string& link_id,
                                      const remote::Op& op, ffi::drive::DriveWaitReason reason) {
  // The size stays empty for anything but an upload. progress_of relies on this to tell the queued
  // operations that count as files to send from those that move no bytes.
  ffi::drive::DriveQueuedInfo info{.action_id = action_id,
                                   .link_id = link_id,
                                   .kind = ffi::drive::DriveQueuedKind::Upload,
                                   .path = {},
                                   .size = std::nullopt,
                                   .reason = std::move(reason)};
  if (const auto* upload = op.get<remote::Op::Upload>()) {
    info.kind = ffi::drive::DriveQueuedKind::Upload;
    info.path = upload->rel_path;
    info.size = upload->size;
  } else if (const auto* mkdir = op.get<remote::Op::Mkdir>()) {
    info.kind = ffi::drive::DriveQueuedKind::Mkdir;
    info.path = mkdir->rel_path;
  } else if (const auto* move = op.get<remote::Op::Move>()) {
    info.kind = ffi::drive::DriveQueuedKind::Move;
    // A move is shown under its destination.
    info.path = move->to;
  } else if (const auto* removal = op.get<remote::Op::Delete>()) {
    info.kind = ffi::drive::DriveQueuedKind::Delete;
    info.path = removal->rel_path;
  }
  return info;
}

}  // namespace

// The tally of a link, created on first use. The bytes already done are put in at creation alone,
// so several sources adding to the same link count them once. A link that has finished bytes but
// no work from any source gets no tally, and so no progress entry.
Tally& Tally::of(Tallies& tallies, const std::map<std::string, std::uint64_t>& done_by_link,
                 std::string_view link_id) {
  auto it = tallies.find(link_id);
  if (it != tallies.end()) return it->second;
  Tally fresh;
  if (auto done = done_by_link.find(std::string(link_id)); done != done_by_link.end())
    fresh.bytes_done = done->second;
  return tallies.emplace(std::string(link_id), fresh).first->second;
}

// Goes from the most specific cause to the least. A recorded code that is neither the handler's
// nor a network one counts as a retry once an attempt has been made: with 2 attempts it gives
// Retry and the code, with 0 it falls through to the link's own state.
ffi::drive::DriveWaitReason wait_reason(const queue::PendingStatus* status, bool offline) {
  if (status == nullptr) return ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Queued{}};
  if (status->reason) {
    const std::string& code = *status->reason;
    if (code == "WAITING_FOR_HANDLER")
      return ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Handler{}};
    if (code.starts_with("NETWORK"))
      return ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Network{}};
    if (status->attempts > 0) return ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Retry{code}};
  }
  if (offline) return ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Network{}};
  return ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Queued{}};
}

ffi::drive::DriveEstimate estimate_of(const Flow& download, const Flow& upload) {
  // A limit alone says nothing about the real pace, so at least one direction must have a measured
  // speed.
  if (!download.speed && !upload.speed)
    return ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Unknown{}};
  const std::optional<std::uint64_t> own_down = own_rate(download);
  const std::optional<std::uint64_t> own_up = own_rate(upload);
  std::uint64_t longest = 0;
  // A direction without a rate of its own borrows the other's. The longer time is kept, not the
  // sum, as both directions are taken to run side by side. Example: 1000 bytes down at speed 300
  // and limit 200 take 5 s; 1100 bytes up with nothing known borrow 200 and take 6 s, so the
  // answer is 6.
  for (const auto& [flow, rate] :
       {std::pair{&download, own_down ? own_down : own_up}, std::pair{&upload, own_up ? own_up : own_down}}) {
    if (flow->left == 0) continue;
    // One direction with bytes left and no usable rate makes the whole estimate unknown, even if
    // the other could be computed. With nothing left either way, the loop ends at 0 seconds.
    if (!rate || *rate == 0) return ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Unknown{}};
    longest = std::max(longest, seconds_for(flow->left, *rate));
  }
  return ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Seconds{longest}};
}

Progress progress_of(const activity::Snapshot& snapshot, std::span<const ffi::drive::DriveQueuedInfo> queued,
                     const LinkStatuses& states, const Rates& rates) {
  Tallies tallies;
  for (const activity::Running& running : snapshot.running) {
    Tally& tally = Tally::of(tallies, snapshot.done_by_link, running.link);
    // More bytes may have been counted than the size announced; the unsigned difference would then
    // wrap to a huge remainder.
    const std::uint64_t left = running.done > running.size ? 0 : running.size - running.done;
    if (running.direction == activity::Direction::Download) {
      tally.downloads = add32(tally.downloads, 1);
      tally.download_bytes = add64(tally.download_bytes, left);
    } else {
      tally.uploads = add32(tally.uploads, 1);
      tally.upload_bytes = add64(tally.upload_bytes, left);
    }
    tally.bytes_done = add64(tally.bytes_done, running.done);
  }
  for (const ffi::drive::DriveQueuedInfo& operation : queued) {
    // No size means a folder creation, move or deletion, which is not counted as a file left.
    if (!operation.size) continue;
    Tally& tally = Tally::of(tallies, snapshot.done_by_link, operation.link_id);
    tally.uploads = add32(tally.uploads, 1);
    tally.upload_bytes = add64(tally.upload_bytes, *operation.size);
  }
  for (const auto& [link, planned] : snapshot.planned) {
    Tally& tally = Tally::of(tallies, snapshot.done_by_link, link);
    tally.download_bytes = add64(tally.download_bytes, planned.download_bytes);
    tally.downloads = add32(tally.downloads, planned.downloads);
    tally.upload_bytes = add64(tally.upload_bytes, planned.upload_bytes);
    tally.uploads = add32(tally.uploads, planned.uploads);
  }
  for (const auto& [link, found] : snapshot.left) {
    Tally& tally = Tally::of(tallies, snapshot.done_by_link, link);
    tally.download_bytes = add64(tally.download_bytes, found.bytes);
    tally.downloads = add32(tally.downloads, found.count);
    // Set even when the count found so far is zero, so such a link appears as exploring with no
    // files and no estimate.
    tally.exploring = true;
  }

  Progress out;
  out.links.reserve(tallies.size());
  Tally overall;
  bool some_offline = false;
  bool some_paused = false;
  for (const auto& [link, tally] : tallies) {
    bool paused = false;
    bool offline = false;
    // A link without a known status is treated as neither paused nor offline.
    if (auto state = states.find(link); state != states.end()) {
      paused = state->second.paused;
      offline = is_offline(state->second);
    }
    const std::uint32_t files = add32(tally.downloads, tally.uploads);
    std::optional<ffi::drive::DriveEstimate> estimate;
    if (files > 0) {
      // Paused is tested before offline, so a link that is both shows as paused.
      if (paused) {
        estimate = ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Paused{}};
        some_paused = true;
      } else if (offline) {
        estimate = ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Offline{}};
        some_offline = true;
      } else {
        // Work of paused and offline links stays out of the overall sums, as it would stretch the
        // time of links that are moving. It still counts in their own entries below.
        overall.downloads = add32(overall.downloads, tally.downloads);
        overall.download_bytes = add64(overall.download_bytes, tally.download_bytes);
        overall.uploads = add32(overall.uploads, tally.uploads);
        overall.upload_bytes = add64(overall.upload_bytes, tally.upload_bytes);
        // The link's own rate for that direction when there is one, else the average over all
        // links.
        auto speed = [&](activity::Direction direction, const std::optional<std::uint64_t>& fallback) {
          auto own = snapshot.link_rates.find(activity::LinkDirection(link, direction));
          return own != snapshot.link_rates.end() ? std::optional<std::uint64_t>(own->second) : fallback;
        };
        estimate = estimate_of(
            Flow{tally.download_bytes, speed(activity::Direction::Download, snapshot.down_average),
                 rates.download},
            Flow{tally.upload_bytes, speed(activity::Direction::Upload, snapshot.up_average), rates.upload});
      }
    }
    out.links.push_back(ffi::drive::DriveLinkProgress{
        .link_id = link,
        .seconds_left = estimate ? seconds_of(*estimate) : std::nullopt,
        .estimate = estimate,
        .bytes_left = add64(tally.download_bytes, tally.upload_bytes),
        .bytes_done = tally.bytes_done,
        .download_bytes_left = tally.download_bytes,
        .upload_bytes_left = tally.upload_bytes,
        .files_left = files,
        .downloads_left = tally.downloads,
        .uploads_left = tally.uploads,
        .exploring = tally.exploring,
    });
  }

  // No link is active: offline is reported ahead of paused, the reverse of the order within one
  // link. If neither holds, the overall estimate stays unset.
  if (overall.downloads == 0 && overall.uploads == 0) {
    if (some_offline)
      out.estimate = ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Offline{}};
    else if (some_paused)
      out.estimate = ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Paused{}};
  } else {
    out.estimate = estimate_of(Flow{overall.download_bytes, snapshot.down_average, rates.download},
                               Flow{overall.upload_bytes, snapshot.up_average, rates.upload});
  }
  return out;
}

Result<ffi::drive::DriveActivity> Runtime::activity() const {
  const Shared& shared = *m_shared;
  const activity::Activity& board = shared.activity();
  board.sample();
  activity::Snapshot snapshot = board.snapshot();

  const queue::Queue& queue = shared.queue();
  auto rows = TRY(queue.pending_rows());
  auto statuses = TRY(queue.pending_status());
  // Points into statuses, which must stay unchanged until the rows have been read.
  std::unordered_map<queue::ActionId, const queue::PendingStatus*> status_of;
  status_of.reserve(statuses.size());
  for (const auto& status : statuses) status_of.emplace(status.id, &status);
  std::unordered_set<queue::ActionId> in_conflict;
  for (const auto& raw : TRY(queue.raw_rows("state = 'conflict'"))) in_conflict.insert(raw.id);
  std::unordered_map<queue::Lane, queue::ActionId> stalled;
  for (auto& lane : TRY(queue.stalled_lanes())) stalled.emplace(std::move(lane.lane), lane.id);
  const auto ops = TRY(shared.engine()->queued_ops());

  // These views borrow the action keys held by the snapshot, and the offline set below borrows the
  // keys of states; both owners must outlive the loop over the rows.
  std::unordered_set<std::string_view> transferring;
  for (const auto& running : snapshot.running)
    if (running.action) transferring.insert(*running.action);

  const LinkStatuses states = shared.statuses();
  std::unordered_set<std::string_view> offline;
  for (const auto& [id, status] : states)
    if (is_offline(status)) offline.insert(id);

  std::vector<ffi::drive::DriveQueuedInfo> queued;
  for (const auto& row : rows) {
    if (row.lane.kind() != queue::Lane::Kind::Drive) continue;
    const std::string& key = row.action.key;
    // Already counted among the running transfers; listing it here too would count its bytes twice
    // in progress_of.
    if (transferring.contains(key)) continue;
    auto op = ops.find(key);
    // Without its stored operation a row has no kind or path to show.
    if (op == ops.end()) continue;
    ffi::drive::DriveWaitReason reason;
    // A stalled lane overrides the row's own status: with three rows behind one action in
    // conflict, all three show Conflict.
    if (auto stop = stalled.find(row.lane); stop != stalled.end()) {
      reason = in_conflict.contains(stop->second)
                   ? ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Conflict{}}
                   : ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Blocked{}};
    } else {
      auto status = status_of.find(row.id);
      reason =
          wait_reason(status != status_of.end() ? status->second : nullptr, offline.contains(row.lane.id()));
    }
    queued.push_back(queued_of(row.id, row.lane.id(), op->second.op, std::move(reason)));
  }

  // Planned work and exploration do not hold this back; running and queued operations do.
  if (snapshot.running.empty() && queued.empty()) board.idle();

  const Rates rates{shared.throttle().upload->rate(), shared.throttle().download->rate()};
  // Must come before the queued list is cut and before links and paths are moved out of the
  // snapshot, since it reads both.
  Progress progress = progress_of(snapshot, queued, states, rates);

  ffi::drive::DriveActivity out;
  // The total is taken before the cut, so it still tells how many operations wait when fewer are
  // listed.
  out.queued_total = saturated_u32(queued.size());
  if (queued.size() > kQueuedShown) queued.resize(kQueuedShown);
  out.queued = std::move(queued);
  // These totals include paused and offline links, unlike the overall estimate.
  for (const auto& entry : progress.links) {
    out.bytes_left = add64(out.bytes_left, entry.bytes_left);
    out.bytes_done = add64(out.bytes_done, entry.bytes_done);
    out.download_bytes_left = add64(out.download_bytes_left, entry.download_bytes_left);
    out.upload_bytes_left = add64(out.upload_bytes_left, entry.upload_bytes_left);
    out.files_left = add32(out.files_left, entry.files_left);
    out.downloads_left = add32(out.downloads_left, entry.downloads_left);
    out.uploads_left = add32(out.uploads_left, entry.uploads_left);
    out.exploring = out.exploring || entry.exploring;
  }
  out.links = std::move(progress.links);
  out.transfers.reserve(snapshot.running.size());
  // Link and path are moved from here on; the snapshot's entries must not be read for them again.
  for (auto& running : snapshot.running) {
    out.transfers.push_back(
        ffi::drive::DriveTransferInfo{.id = running.id,
                                      .link_id = std::move(running.link),
                                      .path = std::move(running.path),
                                      .size = running.size,
                                      .done = running.done,
                                      .speed = running.rate,
                                      .direction = ffi::drive::direction_of(running.direction)});
  }
  out.finished.reserve(snapshot.finished.size());
  for (auto& finished : snapshot.finished) {
    out.finished.push_back(
        ffi::drive::DriveFinishedInfo{.link_id = std::move(finished.link),
                                      .path = std::move(finished.path),
                                      .finished_at = ffi::unix_millis(finished.at),
                                      .size = finished.size,
                                      .direction = ffi::drive::direction_of(finished.direction)});
  }
  out.upload_speed = snapshot.up_rate;
  out.download_speed = snapshot.down_rate;
  out.estimate = progress.estimate;
  if (out.estimate) out.seconds_left = seconds_of(*out.estimate);
  return out;
}

}  // namespace quelt::drive::runtime
