// The transfer under which a task runs, and the pacing hooks through which request bodies and
// received chunks pass. The running task's transfer is handed down explicitly: callers pass the
// `Current` they run under, or none outside a tracked transfer.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "net/bucket.hpp"

namespace quelt::drive::activity {

enum class Direction : std::uint8_t {
  Upload = 0,
  Download = 1,
};

// Bytes counted by every transfer, per direction.
struct Totals {
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
};

// The byte meter of one running transfer. Only what pacing needs so far: the transfer's direction,
// its done count and the totals it adds to; the rest of the transfer record comes with the activity
// board.
class Meter {
 public:
  Meter(Direction direction, std::shared_ptr<Totals> totals);

  Direction direction() const { return m_direction; }
  std::uint64_t done() const { return m_done.load(std::memory_order_relaxed); }
  // Adds to the transfer's count and to the totals of its direction, without any lock.
  void add(std::uint64_t n);

 private:
  Direction m_direction;
  std::shared_ptr<Totals> m_totals;
  std::atomic<std::uint64_t> m_done{0};
};

// A tracked transfer: the throttle whose buckets pace it and, when a transfer was started, its
// meter. Copies share their parts.
struct Current {
  net::Throttle throttle;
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

}  // namespace quelt::drive::activity
