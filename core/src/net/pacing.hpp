// Transfer pacing: the meters transfers count into, the tracked transfer's context, and the request
// bodies and received chunks paced by the bandwidth limits. The HTTP client works through these; the
// drive's transfer activity (drive/activity.hpp) builds its board on them.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "net/bucket.hpp"

namespace quelt::net::pacing {

enum class Direction : std::uint8_t {
  Upload = 0,
  Download = 1,
};

// Bytes counted by every transfer since the activity was created, per direction. Never reset.
struct Totals {
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
};

using Instant = std::chrono::steady_clock::time_point;

// Readings of a counter kept for `window` back from the newest one.
class Samples {
 public:
  explicit Samples(std::chrono::steady_clock::duration window) : m_window(window) {}

  // Appends a reading and drops those more than `window` older than it (one exactly that old stays).
  void push(Instant at, std::uint64_t value);
  // Bytes per second between the oldest and the newest reading; none when they span less than
  // `min_span` (or nothing). A counter that went down reads as 0.
  std::optional<std::uint64_t> average(std::chrono::steady_clock::duration min_span) const;

  std::size_t size() const { return m_points.size(); }

 private:
  std::deque<std::pair<Instant, std::uint64_t>> m_points;
  std::chrono::steady_clock::duration m_window;
};

// The current speeds are read over 4 s and need 0.5 s of readings; the long averages over 30 s
// need 5 s.
inline constexpr std::chrono::seconds kRecentWindow{4};
inline constexpr std::chrono::milliseconds kRecentSpan{500};
inline constexpr std::chrono::seconds kLongWindow{30};
inline constexpr std::chrono::seconds kLongSpan{5};

// The byte meter of one running transfer, shared by the board, the transfer's handle and the
// contexts that count into it.
class Meter {
 public:
  struct Subject {
    std::string link{};
    std::string path{};  // relative to the linked folder, as the caller gave it
    std::uint64_t id = 0;
    Direction direction = Direction::Upload;
    std::uint64_t size = 0;
    std::optional<std::string> action{};  // the queued action's key (uploads run by the drive lane)
  };

  Meter(Subject subject, std::shared_ptr<Totals> totals, std::shared_ptr<std::atomic<std::uint64_t>> link_bytes);
  // A meter on no board: no link, no size limit, counting into `totals` only.
  Meter(Direction direction, std::shared_ptr<Totals> totals);

  const std::string& link() const { return m_subject.link; }
  const std::string& path() const { return m_subject.path; }
  std::uint64_t id() const { return m_subject.id; }
  Direction direction() const { return m_subject.direction; }
  std::uint64_t size() const { return m_subject.size; }
  const std::optional<std::string>& action() const { return m_subject.action; }

  // Adds to the transfer's count, to the totals of its direction and to its link's counter: three
  // atomic additions, no lock.
  void add(std::uint64_t n);
  // The bytes counted so far, at most the announced size.
  std::uint64_t done() const;
  // Bytes per second over the last 4 s of readings; 0 until they span 0.5 s.
  std::uint64_t rate() const;
  // Takes one reading of the count.
  void sample(Instant now);

 private:
  Subject m_subject;
  std::shared_ptr<Totals> m_totals;
  std::shared_ptr<std::atomic<std::uint64_t>> m_link_bytes;
  std::atomic<std::uint64_t> m_done{0};
  mutable std::mutex m_samples_mutex;
  Samples m_samples{kRecentWindow};
};

// A tracked transfer: the throttle whose buckets pace it and, when a transfer was started, its
// meter. Copies share their parts.
struct Current {
  Throttle throttle;
  std::shared_ptr<Meter> meter;

  // Counts `n` bytes when the meter is of `direction`; otherwise nothing. Never fails or blocks.
  void count(Direction direction, std::uint64_t n) const;
};

// Called for each received chunk of `n` bytes. Under a tracked transfer: waits on the download
// bucket, then counts the bytes as received. Otherwise returns at once. Never fails.
asio::awaitable<void> received(std::uint64_t n, std::optional<Current> current);

namespace detail {
// Waits on the upload bucket for `n` bytes, then counts them as sent. `current` must outlive the wait.
asio::awaitable<void> pace_upload(const Current& current, std::uint64_t n);
}  // namespace detail

// The length of a body buffer: anything with size(), or a pointer to one (a shared buffer).
template <class Buffer>
std::uint64_t chunk_length(const Buffer& buffer) {
  if constexpr (requires { buffer->size(); })
    return buffer ? static_cast<std::uint64_t>(buffer->size()) : 0;
  else
    return static_cast<std::uint64_t>(buffer.size());
}

// A source of request body chunks: `next()` yields each item in order, then none. An item holds a
// buffer or the read error that ends the body (a std::expected, as Result<Buffer>).
template <class S>
concept ChunkSource = requires(S& source, const typename S::Item& item) {
  { source.next() } -> std::same_as<asio::awaitable<std::optional<typename S::Item>>>;
  { item.has_value() } -> std::convertible_to<bool>;
  { chunk_length(*item) } -> std::same_as<std::uint64_t>;
};

// A request body that yields the chunks of its source unchanged. Under a tracked transfer each
// buffer first waits on the upload bucket for its length and is counted as sent; a read error
// passes on at once, even while the bucket is in debt.
template <ChunkSource S>
class UploadBody {
 public:
  using Item = typename S::Item;

  UploadBody(S source, std::optional<Current> current)
      : m_source(std::move(source)), m_current(std::move(current)) {}

  asio::awaitable<std::optional<Item>> next() {
    std::optional<Item> item = co_await m_source.next();
    if (m_current && item && item->has_value())
      co_await detail::pace_upload(*m_current, chunk_length(**item));
    co_return item;
  }

 private:
  S m_source;
  std::optional<Current> m_current;
};

// The body of `source`, paced and counted under `current` (the caller's tracked transfer, a copy
// kept for the body's life); unchanged without one. Never fails.
template <ChunkSource S>
UploadBody<S> upload_body(S source, std::optional<Current> current) {
  return UploadBody<S>(std::move(source), std::move(current));
}

// Bodies held in memory are paced in slices of this size, so throttling and progress move in steps.
inline constexpr std::size_t kSliceSize = 65536;

}  // namespace quelt::net::pacing
