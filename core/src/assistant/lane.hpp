// The lane "assistant" of the offline queue: each question is sent by the lane itself, its answer
// read as a server-sent event stream into the live answer, and the finished answer stored in the
// conversation inside the queue's transaction. A question that waited 20 h or more is first looked
// up in the server's conversation, so an answer given meanwhile is not asked for twice.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"
#include "assistant/live.hpp"
#include "assistant/wire.hpp"
#include "queue.hpp"
#include "rt/mutex.hpp"

namespace quelt::assistant {

// A question at least this old is looked up before it is sent.
inline constexpr std::int64_t kOldQuestionMs = 72'000'000;
// A user message matches a question only when written no earlier than this before it was queued.
inline constexpr std::int64_t kClockToleranceMs = 300'000;
// Server codes kept in the question row, in characters.
inline constexpr std::size_t kCodeMax = 120;
// "ASSISTANT_UNAVAILABLE" answers retried per question before it fails.
inline constexpr std::int64_t kUnavailableRetries = 3;

class AssistantLane final : public queue::LaneHandler {
 public:
  AssistantLane(rt::Mutex serial, std::shared_ptr<LiveState> live_state)
      : m_serial(std::move(serial)), m_live_state(std::move(live_state)) {}

  std::optional<rt::Mutex> serial() const override { return m_serial; }
  asio::awaitable<Result<queue::Prepared>> prepare(api::Api api, queue::Action action) override;
  Result<std::optional<std::string>> complete(sqlite::Connection& tx, const queue::Completion& done) override;

 private:
  rt::Mutex m_serial;
  std::shared_ptr<LiveState> m_live_state;
};

// What the old-question check found.
struct CheckResult {
  struct NotAnswered {};
  struct Retry {
    std::string code;
  };
  struct Answered {
    PageMessage question;
    PageMessage answer;
  };
  std::variant<NotAnswered, Retry, Answered> value;
};

// Looks for the question `question` (trimmed), queued at `asked` (ms), answered in the newest page.
asio::awaitable<Result<CheckResult>> already_answered(api::Api api, std::string question, std::int64_t asked);
// The decision on a page, from the last message back.
CheckResult answered_in(const Page& page, std::string_view question, std::int64_t asked);

// Milliseconds since the Unix epoch of an RFC 3339 date-time such as 2025-03-04T09:15:22.123+01:00.
std::optional<std::int64_t> rfc3339_ms(std::string_view text);

// The last named event block of a server-sent event stream: its name and its data lines joined.
struct LastEvent {
  std::string name;
  std::string data;
  bool operator==(const LastEvent&) const = default;
};
std::optional<LastEvent> last_event(std::string_view body);

// Applies a finished answer to the assistant's tables through the queue's transaction `tx`: none when
// the action is finished, a code when it is to be sent again.
Result<std::optional<std::string>> store_answer(sqlite::Connection& tx, const std::string& key,
                                                const queue::Action& action, std::string_view body);

}  // namespace quelt::assistant
