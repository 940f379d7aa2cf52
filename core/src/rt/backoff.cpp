/*
 * Doubles a wait per failure, saturating instead of overflowing, then caps it.
 */
#include "rt/backoff.hpp"

#include <algorithm>
#include <limits>

namespace quelt::rt {

std::chrono::milliseconds backoff(std::uint32_t failures, std::chrono::milliseconds minimum,
                                  std::chrono::milliseconds maximum) {
  using Rep = std::chrono::milliseconds::rep;
  const unsigned shift = std::min<std::uint32_t>(failures, 20);
  const Rep min = std::max<Rep>(minimum.count(), 0);
  const Rep largest = std::numeric_limits<Rep>::max();
  // Comparing with the shifted-down limit first keeps min << shift from overflowing; 500 ms after
  // 3 failures gives 4000.
  const Rep d = min > (largest >> shift) ? largest : min << shift;
  return std::min(std::chrono::milliseconds(d), maximum);
}

}  // namespace quelt::rt
