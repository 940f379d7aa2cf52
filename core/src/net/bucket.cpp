#include "net/bucket.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quelt::net {

namespace {

// A debt of more than this would overflow the timer's arithmetic; no real transfer comes near it.
constexpr double kLongestWaitSeconds = 100.0 * 365 * 86400;

std::optional<std::uint64_t> stored_rate(std::optional<std::uint64_t> limit) {
  if (limit && *limit == 0) return std::nullopt;  // a limit of 0 means unlimited
  return limit;
}

// Sleeps without blocking the thread; the timer runs on the caller's executor.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::chrono::nanoseconds BucketState::take(std::uint64_t n, std::chrono::steady_clock::time_point now) {
  if (!rate) return std::chrono::nanoseconds::zero();
  double r = static_cast<double>(*rate);
  double elapsed = now > last ? std::chrono::duration<double>(now - last).count() : 0.0;
  last = now;
  level = std::min(level + elapsed * r, 0.25 * r) - static_cast<double>(n);
  if (level >= 0.0) return std::chrono::nanoseconds::zero();
  double seconds = std::min(-level / r, kLongestWaitSeconds);
  // Truncated: a wait shorter than a nanosecond is no wait.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

Bucket::Bucket() : Bucket(std::nullopt) {}

Bucket::Bucket(std::optional<std::uint64_t> rate)
    : m_state{.rate = stored_rate(rate), .last = std::chrono::steady_clock::now(), .level = 0.0} {}

void Bucket::set_rate(std::optional<std::uint64_t> limit) {
  std::lock_guard lock(m_mutex);
  m_state.rate = stored_rate(limit);
  m_state.level = 0.0;
  m_state.last = std::chrono::steady_clock::now();
}

std::optional<std::uint64_t> Bucket::rate() const {
  std::lock_guard lock(m_mutex);
  return m_state.rate;
}

std::chrono::nanoseconds Bucket::reserve(std::uint64_t n) {
  std::lock_guard lock(m_mutex);
  if (!m_state.rate) return std::chrono::nanoseconds::zero();  // no clock read without a limit
  return m_state.take(n, std::chrono::steady_clock::now());
}

asio::awaitable<void> Bucket::take(std::uint64_t n) {
  std::chrono::nanoseconds wait = reserve(n);
  if (wait > std::chrono::nanoseconds::zero()) co_await sleep_for(wait);
}

}  // namespace quelt::net
