// How a feature takes part in the replay of its lanes (LaneHandler), and the pure decisions of the
// replay: the verdict on an answer (classify), the code of a failure, and the filling of
// "$queueResult" placeholders.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api.hpp"
#include "queue/action.hpp"
#include "result.hpp"
#include "rt/mutex.hpp"
#include "sqlite.hpp"

namespace quelt::queue {

// What a handler's prepare gives.
struct Prepared {
  struct Send {};  // send the stored request as it is
  struct Done {    // the handler finished the action; the answer counts as success, unjudged
    api::ApiResponse response;
  };
  struct Wait {  // cannot go now: a transient failure with this code
    std::string code;
  };
  struct Sent {  // the handler sent the request itself; its answer is judged
    api::ApiResponse response;
  };
  std::variant<Send, Done, Wait, Sent> value;
};

// What a handler's complete receives, borrowed from the head row.
struct Completion {
  const Lane& lane;
  const Action& action;
  const api::ApiResponse& response;
  ActionId id;
};

// The verdict on one attempt.
struct Outcome {
  struct Done {
    api::ApiResponse response;
  };
  struct Conflict {
    api::ApiResponse response;
  };
  struct Refused {
    std::optional<std::uint16_t> status;
    std::optional<std::string> error;
  };
  struct Transient {
    std::optional<std::uint16_t> status;
    std::string error;
  };
  struct Fatal {  // Revoked or NotSignedIn
    error::Error error;
  };
  std::variant<Done, Conflict, Refused, Transient, Fatal> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

// The per-lane behaviour a feature registers. Shared, and used from several tasks at once.
class LaneHandler {
 public:
  virtual ~LaneHandler() = default;

  // A lock held while the lane prepares and while it completes an action; none by default.
  virtual std::optional<rt::Mutex> serial() const { return std::nullopt; }

  // Runs before anything is sent and may do the whole exchange itself. Default: Send.
  virtual asio::awaitable<Result<Prepared>> prepare(api::Api api, Action action);

  // Applies a successful answer to the feature's tables through `tx`, a connection inside the
  // completion transaction (never call the queue from here). None: the action is finished. A code:
  // the writes stay but the action stays queued as a transient failure. An error: nothing is kept.
  virtual Result<std::optional<std::string>> complete(sqlite::Connection& tx, const Completion& done) = 0;

  // True when a refusal with this status is moot: the action is deleted and the lane goes on.
  virtual bool drop_refused(const Action& action, std::uint16_t status) const;
};

// The verdict on an answer (never Fatal).
Outcome classify(const Lane& lane, api::ApiResponse response);

// The code a failure without an answer leaves in last_error.
std::string failure_code(const error::Error& error);

// Replaces, at any depth, every placeholder naming `key` by the value its pointer finds in `result`;
// true when at least one was replaced.
bool fill_results(nlohmann::json& value, std::string_view key, const std::optional<nlohmann::json>& result);

// True when any object inside `value` has a "$queueResult" member.
bool has_result_ref(const nlohmann::json& value);

// The handler's lock, once free; none at once without a lock.
asio::awaitable<std::optional<rt::MutexGuard>> hold(std::optional<rt::Mutex> lock);

// The path up to its first "?", for log lines.
std::string_view route(std::string_view path);

}  // namespace quelt::queue
