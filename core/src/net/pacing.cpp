// Pacing and counting of transfers: byte meters, their speed samples, paced bodies and chunks.
#include "net/pacing.hpp"

#include <algorithm>
#include <limits>

namespace quelt::net::pacing {

namespace {

// Serves as the ceiling of a computed rate and as the size of a meter without a limit.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Samples -------------------------------------------------------------------------------------------

void Samples::push(Instant at, std::uint64_t value) {
  // The new reading is added first and has age zero, so it survives the trimming. With a 4 s
  // window, readings at 0, 4 and 5 s end as 4 and 5.
  m_points.emplace_back(at, value);
  while (!m_points.empty() && at - m_points.front().first > m_window) m_points.pop_front();
}

// Uses only the two end readings: 1000 at 0 s and 5000 at 2 s give 2000.
std::optional<std::uint64_t> Samples::average(std::chrono::steady_clock::duration min_span) const {
  if (m_points.empty()) return std::nullopt;
  const auto& [first_at, first] = m_points.front();
  const auto& [last_at, last] = m_points.back();
  const auto span = last_at - first_at;
  // The zero test matters when `min_span` is zero, where the division below would have no span.
  if (span < min_span || span <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  // An unsigned subtraction would wrap to a huge number if the counter went down.
  const std::uint64_t grown = last >= first ? last - first : 0;
  const double rate = static_cast<double>(grown) / std::chrono::duration<double>(span).count();
  if (!(rate >= 0.0)) return 0;  // NaN
  // The bound is 2^64, since converting a double that large to 64 bits is undefined.
  if (rate >= 18446744073709551616.0) return kMaxU64;
  return static_cast<std::uint64_t>(rate);
}

// Meter ---------------------------------------------------------------------------------------------

Meter::Meter(Subject subject, std::shared_ptr<Totals> totals, std::shared_ptr<std::atomic<std::uint64_t>> link_bytes)
    : m_subject(std::move(subject)), m_totals(std::move(totals)), m_link_bytes(std::move(link_bytes)) {}

Meter::Meter(Direction direction, std::shared_ptr<Totals> totals)
    : Meter(Subject{.direction = direction, .size = kMaxU64}, std::move(totals), nullptr) {}

// Relaxed order is enough because the counters publish no other data.
void Meter::add(std::uint64_t n) {
  m_done.fetch_add(n, std::memory_order_relaxed);
  if (m_totals) {
    auto& total = m_subject.direction == Direction::Upload ? m_totals->up : m_totals->down;
    total.fetch_add(n, std::memory_order_relaxed);
  }
  if (m_link_bytes) m_link_bytes->fetch_add(n, std::memory_order_relaxed);
}

// The cap applies to this reading only: with size 100 and 130 counted, this gives 100 while
// sample() records 130.
std::uint64_t Meter::done() const { return std::min(m_done.load(std::memory_order_relaxed), m_subject.size); }

std::uint64_t Meter::rate() const {
  std::lock_guard lock(m_samples_mutex);
  return m_samples.average(kRecentSpan).value_or(0);
}

// add() takes no reading, so rate() stays at 0 unless this is called repeatedly.
void Meter::sample(Instant now) {
  const std::uint64_t done = m_done.load(std::memory_order_relaxed);
  std::lock_guard lock(m_samples_mutex);
  m_samples.push(now, done);
}

// Contexts ------------------------------------------------------------------------------------------

void Current::count(Direction direction, std::uint64_t n) const {
  // Bytes received during an upload wait on the download bucket but do not add to the upload's
  // progress.
  if (meter && meter->direction() == direction) meter->add(n);
}

namespace detail {

// Counted after the wait, so progress does not run ahead of what the bucket let through.
asio::awaitable<void> pace_upload(const Current& current, std::uint64_t n) {
  co_await current.throttle.upload->take(n);
  current.count(Direction::Upload, n);
}

}  // namespace detail

// `current` is taken by value, so the coroutine owns its copy across the wait.
asio::awaitable<void> received(std::uint64_t n, std::optional<Current> current) {
  if (!current) co_return;
  co_await current->throttle.download->take(n);
  current->count(Direction::Download, n);
}

}  // namespace quelt::net::pacing
