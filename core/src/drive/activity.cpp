#include "drive/activity.hpp"

namespace quelt::drive::activity {

Meter::Meter(Direction direction, std::shared_ptr<Totals> totals)
    : m_direction(direction), m_totals(std::move(totals)) {}

void Meter::add(std::uint64_t n) {
  m_done.fetch_add(n, std::memory_order_relaxed);
  if (!m_totals) return;
  auto& total = m_direction == Direction::Upload ? m_totals->up : m_totals->down;
  total.fetch_add(n, std::memory_order_relaxed);
}

void Current::count(Direction direction, std::uint64_t n) const {
  if (meter && meter->direction() == direction) meter->add(n);
}

namespace detail {

asio::awaitable<void> pace_upload(const Current& current, std::uint64_t n) {
  co_await current.throttle.upload->take(n);
  current.count(Direction::Upload, n);
}

}  // namespace detail

asio::awaitable<void> received(std::uint64_t n, std::optional<Current> current) {
  if (!current) co_return;
  co_await current->throttle.download->take(n);
  current->count(Direction::Download, n);
}

}  // namespace quelt::drive::activity
