#include "rt/clock.hpp"

#include "rt/time.hpp"

namespace quelt::rt {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(Duration duration) const override { return rt::sleep(duration); }
};

}  // namespace

const std::shared_ptr<const Clock>& Clock::system() {
  // Never destroyed: a runtime thread still working when the process exits may copy it after the
  // exit handlers ran.
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace quelt::rt
