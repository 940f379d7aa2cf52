// The drive's transfer activity: the one accounting object of planned, running and finished
// transfers and of remote listings in progress, and the transfer contexts through which request
// bodies and received chunks are paced by the bandwidth limits and counted into their transfer.
//
//   Activity activity;                                     // one per signed-in core; copies share it
//   PlanGuard plan = activity.plan(link, {{"a.txt", 12}}, 0, 0);
//   Transfer transfer = activity.start(link, "a.txt", Direction::Download, 12);
//   Current current{throttle, transfer.meter()};
//   co_await api.get_to(path, sink, current);             // chunks wait on the buckets, are counted
//   transfer.finished();                                   // or let it go: a failed transfer
//   activity.sample(); Snapshot seen = activity.snapshot();
//
// Contexts are handed down explicitly: a transfer's `Current` is the `api::Transfer` argument of the
// requests made for it (none outside a tracked transfer), and a remote listing reports what it lists
// through the `Reporter` that `exploring` makes of its exploration (an empty one outside).
//
// Threads. Every operation may be called from any thread. The board's state sits behind one mutex
// held only for bookkeeping (never across a wait); counting a chunk takes no lock. The change
// counter (`changes`) is bumped after that mutex is released.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/bucket.hpp"
#include "net/pacing.hpp"

namespace quelt::rt {
template <class T>
class Watch;
template <class T>
class WatchReceiver;
}  // namespace quelt::rt

namespace quelt::net {
class Body;
}

namespace quelt::drive::activity {

// The pacing the HTTP client works through, under the activity's names.
using net::pacing::chunk_length;
using net::pacing::ChunkSource;
using net::pacing::Current;
using net::pacing::Direction;
using net::pacing::Instant;
using net::pacing::kLongSpan;
using net::pacing::kLongWindow;
using net::pacing::kRecentSpan;
using net::pacing::kRecentWindow;
using net::pacing::kSliceSize;
using net::pacing::Meter;
using net::pacing::received;
using net::pacing::Samples;
using net::pacing::Totals;
using net::pacing::upload_body;
using net::pacing::UploadBody;

// An in-memory request body (include "net/http.hpp" to use it). Outside a tracked transfer: the
// whole buffer as one body. Under one: its 64 KiB slices through upload_body, each paced and
// counted; none for an empty buffer. Never fails.
net::Body memory_body(std::string bytes, std::optional<Current> current);

// What the engine already knows of one remote file.
struct Known {
  std::optional<std::string> version{};  // version id or entity tag
  std::optional<std::string> sha256{};
  std::uint64_t size = 0;

  bool operator==(const Known&) const = default;
};

using KnownFiles = std::map<std::string, Known, std::less<>>;

// One remote listing in progress: how much new or changed content it has found so far.
class Exploration {
 public:
  Exploration(KnownFiles known, std::shared_ptr<rt::Watch<std::uint64_t>> changed);

  // One listed file: counted unless known at that path with the same version, or with the same
  // SHA-256 and size. The first file counted bumps the activity's change counter.
  void listed(std::string_view path, std::uint64_t size, std::optional<std::string_view> version,
              std::optional<std::string_view> sha256);

  std::uint64_t found() const { return m_found.load(std::memory_order_relaxed); }
  std::uint64_t found_bytes() const { return m_found_bytes.load(std::memory_order_relaxed); }

 private:
  KnownFiles m_known;
  std::shared_ptr<rt::Watch<std::uint64_t>> m_changed;
  std::atomic<std::uint64_t> m_found{0};
  std::atomic<std::uint64_t> m_found_bytes{0};
};

// What a remote walk calls for every file it lists (never for folders); empty outside an exploration.
using Reporter = std::function<void(std::string_view path, std::uint64_t size,
                                    std::optional<std::string_view> version,
                                    std::optional<std::string_view> sha256)>;

// The reporter of a listing run for `exploration` (an empty one for none).
Reporter exploring(std::shared_ptr<Exploration> exploration);
// Reports one listed file through `reporter`; nothing when it is empty.
void listed(const Reporter& reporter, std::string_view path, std::uint64_t size,
            std::optional<std::string_view> version, std::optional<std::string_view> sha256);

// Records of a snapshot.
struct Running {
  std::string link{};
  std::string path{};
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  std::uint64_t done = 0;  // at most `size`
  std::uint64_t rate = 0;  // bytes per second, 0 while not measurable
  Direction direction = Direction::Upload;
  std::optional<std::string> action{};

  bool operator==(const Running&) const = default;
};

struct Finished {
  std::string link{};
  std::string path{};
  std::chrono::system_clock::time_point at{};
  std::uint64_t size = 0;
  Direction direction = Direction::Upload;

  bool operator==(const Finished&) const = default;
};

struct Planned {
  std::uint64_t download_bytes = 0;  // saturating
  std::uint32_t downloads = 0;       // saturating
  std::uint64_t upload_bytes = 0;
  std::uint32_t uploads = 0;

  bool operator==(const Planned&) const = default;
};

struct Left {
  std::uint64_t bytes = 0;
  std::uint32_t count = 0;  // saturating

  bool operator==(const Left&) const = default;
};

using LinkDirection = std::pair<std::string, Direction>;

struct Snapshot {
  std::vector<Running> running;                     // in start order
  std::vector<Finished> finished;                   // newest first, at most 20
  std::map<std::string, std::uint64_t> done_by_link;
  std::map<std::string, Planned> planned;           // links with a download or an upload left
  std::map<std::string, Left> left;                 // explorations that found something
  std::map<LinkDirection, std::uint64_t> link_rates;  // pairs whose readings span 5 s
  std::uint64_t up_rate = 0;
  std::uint64_t down_rate = 0;
  std::optional<std::uint64_t> up_average;
  std::optional<std::uint64_t> down_average;
};

inline constexpr std::size_t kFinishedKept = 20;

// Where the board reads the time: a monotonic clock for the speed samples, the wall clock for the
// end of a finished transfer.
struct Clocks {
  std::function<Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

namespace detail {
struct Shared;
}

// A running transfer; ending it (destroying or moving over it) ends the transfer, as a failure
// unless `finished` ended it first.
class Transfer {
 public:
  Transfer(Transfer&& other) noexcept;
  Transfer& operator=(Transfer&& other) noexcept;
  ~Transfer();

  const std::shared_ptr<Meter>& meter() const { return m_meter; }
  // Ends the transfer as a success.
  void finished();

 private:
  friend class Activity;
  Transfer(std::shared_ptr<detail::Shared> shared, std::shared_ptr<Meter> meter)
      : m_shared(std::move(shared)), m_meter(std::move(meter)) {}
  void end(bool success);

  std::shared_ptr<detail::Shared> m_shared;
  std::shared_ptr<Meter> m_meter;
};

// A link's plan, withdrawn when the guard ends unless a newer plan replaced it.
class PlanGuard {
 public:
  PlanGuard(PlanGuard&& other) noexcept;
  PlanGuard& operator=(PlanGuard&& other) noexcept;
  ~PlanGuard();

  std::uint64_t seq() const { return m_seq; }
  // The plan's uploads are stored in the offline queue, which accounts for them from now on.
  void uploads_queued() const;

 private:
  friend class Activity;
  PlanGuard(std::shared_ptr<detail::Shared> shared, std::string link, std::uint64_t seq)
      : m_shared(std::move(shared)), m_link(std::move(link)), m_seq(seq) {}
  void release();

  std::shared_ptr<detail::Shared> m_shared;
  std::string m_link;
  std::uint64_t m_seq;
};

// A link's remote listing, withdrawn when the guard ends unless another replaced it.
class ExploreGuard {
 public:
  ExploreGuard(ExploreGuard&& other) noexcept;
  ExploreGuard& operator=(ExploreGuard&& other) noexcept;
  ~ExploreGuard();

  const std::shared_ptr<Exploration>& exploration() const { return m_exploration; }

 private:
  friend class Activity;
  ExploreGuard(std::shared_ptr<detail::Shared> shared, std::string link, std::shared_ptr<Exploration> exploration)
      : m_shared(std::move(shared)), m_link(std::move(link)), m_exploration(std::move(exploration)) {}
  void release();

  std::shared_ptr<detail::Shared> m_shared;
  std::string m_link;
  std::shared_ptr<Exploration> m_exploration;
};

// The accounting board, a handle: copies share the same state. It has no task or thread of its own.
class Activity {
 public:
  // An empty board on the system's clocks; the totals and the change counter at 0.
  Activity();
  explicit Activity(Clocks clocks);

  // A new receiver of the change counter, bumped whenever something a viewer shows has changed
  // (include "rt/watch.hpp" to use it).
  rt::WatchReceiver<std::uint64_t> changes() const;
  const std::shared_ptr<Totals>& totals() const;

  // Registers a remote listing of `link`, replacing any earlier one of that link. Does not bump.
  ExploreGuard explore(std::string link, KnownFiles known) const;
  // Records what the link's round is about to transfer; ends the link's exploration.
  PlanGuard plan(std::string link, std::map<std::string, std::uint64_t> downloads, std::uint64_t upload_bytes,
                 std::uint32_t uploads) const;
  // Withdraws one planned download of the link. Does not bump.
  void unplan(std::string_view link, std::string_view path) const;
  // (link, path) of every planned download, in no particular order.
  std::vector<std::pair<std::string, std::string>> planned_downloads() const;
  // Starts a transfer with its meter; its id comes from the sequence the plans use too.
  Transfer start(std::string link, std::string path, Direction direction, std::uint64_t size,
                 std::optional<std::string> action = std::nullopt) const;

  // One reading of every counter. Does not bump.
  void sample() const;
  Snapshot snapshot() const;
  // A transfer runs, a plan has work left or an exploration has found something.
  bool is_moving() const;
  // With no transfer, plan or exploration at all: forgets the per-link figures and the long
  // averages. Otherwise nothing. Does not bump.
  void idle() const;

 private:
  std::shared_ptr<detail::Shared> m_shared;
};

}  // namespace quelt::drive::activity
