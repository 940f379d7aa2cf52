// The one back-off of the core's retry loops (the live stream's reconnection, the queue's retries).
#pragma once

#include <chrono>
#include <cstdint>

namespace quelt::rt {

// min(minimum × 2^min(failures, 20), maximum); a product too large counts as the maximum.
std::chrono::milliseconds backoff(std::uint32_t failures, std::chrono::milliseconds minimum,
                                  std::chrono::milliseconds maximum);

}  // namespace quelt::rt
