/*
 * Turns verdicts into steps without touching stored state: after_completion grades a failed
 * completion as an Outcome, and decide maps an Outcome to the next step and the new failure count.
 */
#include "queue/step.hpp"

#include <limits>

namespace quelt::queue {

Outcome after_completion(std::optional<std::string> code, std::uint16_t status, std::uint32_t tries) {
  if (code && *code != kCompletionFailed) return Outcome{Outcome::Transient{status, std::move(*code)}};
  std::string failed(kCompletionFailed);
  // Up to 4 tries give a retry and the fifth a refusal; a completion with a code of its own is
  // retried whatever the count.
  if (tries <= kCompletionTries) return Outcome{Outcome::Transient{status, std::move(failed)}};
  return Outcome{Outcome::Refused{status, std::move(failed)}};
}

Next decide(const Outcome& outcome, bool moot, std::uint32_t failures,
            const std::function<std::chrono::milliseconds(std::uint32_t)>& delay) {
  if (outcome.get<Outcome::Done>()) return Next{Next::Finish{}, 0};
  if (outcome.get<Outcome::Conflict>())
    return Next{Next::Settle{ActionState::Conflict, 409, std::string("VERSION_CONFLICT")}, 0};
  if (const auto* refusal = outcome.get<Outcome::Refused>()) {
    // A moot refusal without a status is still settled as blocked.
    if (moot && refusal->status) return Next{Next::Drop{*refusal->status}, 0};
    return Next{Next::Settle{ActionState::Blocked, refusal->status, refusal->error}, 0};
  }
  if (const auto* failure = outcome.get<Outcome::Transient>()) {
    // Saturates, since wrapping to 0 would restart the back-off. The wait uses the old count: the
    // first failure waits delay(0) and leaves 1.
    const std::uint32_t after = failures < std::numeric_limits<std::uint32_t>::max() ? failures + 1 : failures;
    return Next{Next::Retry{failure->status, failure->error, delay(failures)}, after};
  }
  return Next{Next::Stop{outcome.get<Outcome::Fatal>()->error}, failures};
}

}  // namespace quelt::queue
