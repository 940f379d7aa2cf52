// A clock that long waits read and sleep on: the steady clock in the program, one the tests move
// by hand so that waits of minutes take none.
//
//   auto clock = rt::Clock::system();
//   const auto began = clock->now();
//   co_await clock->sleep(300s);          // cancellable, like every rt wait
//
// Threads. Any thread reads `now`; `sleep` is awaited on the runtime.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace quelt::rt {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Ends once `duration` has passed on this clock.
  virtual asio::awaitable<void> sleep(Duration duration) const = 0;

  // The steady clock, shared.
  static const std::shared_ptr<const Clock>& system();
};

}  // namespace quelt::rt
