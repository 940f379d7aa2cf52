// What a lane's replay does once an action has its verdict, decided from the verdict and the lane's
// counters alone: the replay loop reads, sends and asks, then carries the step out.
//
//   auto next = queue::decide(outcome, moot, failures, delay);
//   failures = next.failures;
//   if (auto* retry = next.get<queue::Next::Retry>()) ... record the attempt, wait retry->wait ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "error.hpp"
#include "queue/action.hpp"
#include "queue/handler.hpp"

namespace quelt::queue {

// The code a completion gives when it failed outright; after kCompletionTries of them the action
// is refused.
inline constexpr std::string_view kCompletionFailed = "COMPLETION_FAILED";
inline constexpr std::uint32_t kCompletionTries = 4;  // the fifth failure blocks the action

struct Next {
  // The action is finished: report it.
  struct Finish {};
  // The row stays, set aside in this state with its status and error (a conflict or a refusal).
  struct Settle {
    ActionState state;
    std::optional<std::uint16_t> status;
    std::optional<std::string> error;
  };
  // The refusal is moot: the row goes and the lane goes on.
  struct Drop {
    std::uint16_t status;
  };
  // The attempt is recorded, then the lane waits (a wake-up ends the wait early).
  struct Retry {
    std::optional<std::uint16_t> status;
    std::string error;
    std::chrono::milliseconds wait;
  };
  // The lane ends with this error (the account is signed out).
  struct Stop {
    error::Error error;
  };

  std::variant<Finish, Settle, Drop, Retry, Stop> step;
  std::uint32_t failures = 0;  // the lane's transient failures in a row after this step

  template <class T>
  const T* get() const {
    return std::get_if<T>(&step);
  }
};

// The verdict of a completion that left the action queued: `code` is the completion's code (none:
// it failed outright, counted in `tries`, this failure included).
Outcome after_completion(std::optional<std::string> code, std::uint16_t status, std::uint32_t tries);

// The step for a verdict. `moot`: the handler finds this refusal moot; `failures`: transient
// failures in a row so far; `delay`: the back-off of a number of failures.
Next decide(const Outcome& outcome, bool moot, std::uint32_t failures,
            const std::function<std::chrono::milliseconds(std::uint32_t)>& delay);

}  // namespace quelt::queue
