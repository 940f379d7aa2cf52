// Token buckets that pace transfers to the user's upload and download limits.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace quelt::net {

struct BucketState {
  std::optional<std::uint64_t> rate;  // bytes per second; never 0 (none: unlimited)
  std::chrono::steady_clock::time_point last;
  double level = 0.0;  // bytes available; negative: debt

  // The arithmetic of one take of `n` bytes at `now`: refills for the time since `last` (the
  // credit capped at a quarter second's worth), subtracts `n` and answers how long the caller must
  // wait for the debt. Without a rate it touches nothing and answers zero.
  std::chrono::nanoseconds take(std::uint64_t n, std::chrono::steady_clock::time_point now);
};

class Bucket {
 public:
  // Exclusive access to the state; held only for arithmetic, never across a wait.
  class Guard {
   public:
    BucketState& operator*() const { return *m_state; }
    BucketState* operator->() const { return m_state; }

   private:
    friend class Bucket;
    Guard(std::mutex& mutex, BucketState& state) : m_lock(mutex), m_state(&state) {}
    std::unique_lock<std::mutex> m_lock;
    BucketState* m_state;
  };

  // Unlimited, empty, last refilled now.
  Bucket();
  explicit Bucket(std::optional<std::uint64_t> rate);
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // Stores the limit (0 as none) and empties the bucket, as of now. Sleeping takers finish their
  // sleep; their next take uses the new rate.
  void set_rate(std::optional<std::uint64_t> limit);
  std::optional<std::uint64_t> rate() const;

  // Accounts for `n` bytes about to be sent or just received and answers how long to wait before
  // going on; the caller sleeps without holding anything.
  std::chrono::nanoseconds reserve(std::uint64_t n);

  // Returns when `n` more bytes may pass: at once without a limit, otherwise after a timer sleep on
  // the caller's executor for whatever debt the bucket is in. A cancelled sleep ends the coroutine
  // with asio's operation_aborted and leaves the debt in the bucket.
  asio::awaitable<void> take(std::uint64_t n);

  Guard lock() { return Guard(m_mutex, m_state); }

 private:
  mutable std::mutex m_mutex;
  BucketState m_state;
};

// The upload and download buckets. Copies share the buckets, so every holder draws on the same
// limits and a change of a limit reaches running transfers at their next chunk.
struct Throttle {
  std::shared_ptr<Bucket> upload = std::make_shared<Bucket>();
  std::shared_ptr<Bucket> download = std::make_shared<Bucket>();
};

}  // namespace quelt::net
