// test-label: unit
#include "queue/step.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::queue {
namespace {

using namespace std::chrono_literals;

// Gives 1000 ms for 0 failures and 8000 ms for 3. It shifts an int, so it must only be called with
// small counts.
std::chrono::milliseconds doubling(std::uint32_t failures) { return std::chrono::milliseconds(1000) * (1 << failures); }

// A step as text, so that one table can say what each verdict leads to.
std::string describe(const Next& next) {
  // A step holds one kind, and get returns null for the others. Whatever passes all the tests is
  // taken for a Stop without a check, so a new kind needs its own branch before the last line.
  if (next.get<Next::Finish>()) return "finish";
  if (const auto* s = next.get<Next::Settle>())
    return std::string(to_sql(s->state)) + " " + (s->status ? std::to_string(*s->status) : "-") + " " +
           s->error.value_or("-");
  if (const auto* d = next.get<Next::Drop>()) return "drop " + std::to_string(d->status);
  if (const auto* r = next.get<Next::Retry>())
    return "retry " + (r->status ? std::to_string(*r->status) : std::string("-")) + " " + r->error + " " +
           std::to_string(r->wait.count()) + "ms";
  return "stop " + next.get<Next::Stop>()->error.display();
}

TEST(LaneStep, EachVerdictLeadsToOneStep) {
  struct Case {
    Outcome outcome;
    bool moot;
    // Failures before this outcome. Finishing, settling or dropping the action sets the count back
    // to 0, a retry adds one, and a stop leaves it as it was.
    std::uint32_t failures;
    std::string step;
    std::uint32_t failures_after;
  };
  const std::vector<Case> cases = {
      {Outcome{Outcome::Done{}}, false, 3, "finish", 0},
      {Outcome{Outcome::Conflict{}}, false, 3, "conflict 409 VERSION_CONFLICT", 0},
      {Outcome{Outcome::Refused{422, "BAD"}}, false, 2, "blocked 422 BAD", 0},
      {Outcome{Outcome::Refused{404, std::nullopt}}, true, 2, "drop 404", 0},
      // A refusal without a status is never moot: nothing says the server saw it.
      {Outcome{Outcome::Refused{std::nullopt, "UNRESOLVED_RESULT"}}, true, 0, "blocked - UNRESOLVED_RESULT", 0},
      {Outcome{Outcome::Transient{503, "SERVER_UNAVAILABLE"}}, false, 0, "retry 503 SERVER_UNAVAILABLE 1000ms", 1},
      {Outcome{Outcome::Transient{std::nullopt, "NETWORK"}}, false, 3, "retry - NETWORK 8000ms", 4},
      {Outcome{Outcome::Transient{std::nullopt, "NETWORK"}}, false, 0xffffffffu, "retry - NETWORK 1000ms", 0xffffffffu},
      {Outcome{Outcome::Fatal{error::Error(error::NotSignedIn{})}}, false, 2, "stop " + error::Error(error::NotSignedIn{}).display(), 2},
  };
  for (const auto& c : cases) {
    // Counts above 20 get a flat second, which keeps the shift in doubling within range. The row
    // with 0xffffffff needs this; it also shows that the count stays at its maximum instead of
    // wrapping to 0.
    const auto delay = [](std::uint32_t n) { return n > 20 ? std::chrono::milliseconds(1000) : doubling(n); };
    // The delay is asked for with the count before it is raised: after 3 failures the wait is 8000
    // ms, while the count becomes 4.
    const Next next = decide(c.outcome, c.moot, c.failures, delay);
    EXPECT_EQ(describe(next), c.step);
    EXPECT_EQ(next.failures, c.failures_after) << c.step;
  }
}

TEST(LaneStep, AFailedCompletionIsRetriedFourTimesThenRefused) {
  struct Case {
    std::optional<std::string> code;
    // The number of the current try: up to the fourth a failed completion is put off, and the
    // fifth blocks the action.
    std::uint32_t tries;
    std::string step;
  };
  const Case cases[] = {
      {std::nullopt, 1, "retry 200 COMPLETION_FAILED 1000ms"},
      {std::string(kCompletionFailed), 4, "retry 200 COMPLETION_FAILED 1000ms"},
      {std::nullopt, 5, "blocked 200 COMPLETION_FAILED"},
      // A code of the feature's own keeps the action queued however often it comes.
      {std::string("WAITING_FOR_UPLOAD"), 9, "retry 200 WAITING_FOR_UPLOAD 1000ms"},
  };
  for (const auto& c : cases) {
    // The 200 is the answer of the server and is kept in each step, since the request itself had
    // succeeded. With 0 failures the wait is 1000 ms in all retry cases.
    const Outcome outcome = after_completion(c.code, 200, c.tries);
    EXPECT_EQ(describe(decide(outcome, false, 0, doubling)), c.step) << c.code.value_or("(failed)");
  }
}

}  // namespace
}  // namespace quelt::queue
