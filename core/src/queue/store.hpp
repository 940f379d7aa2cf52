// The offline action queue of one signed-in account: its rows in the account's state database, the
// lane handlers, the per-lane and runner wake-ups and the broadcast of change notes. Storing,
// lists and the user's decisions live in store.cpp; the replay of a lane in replay.cpp; the runner
// in runner.cpp.
//
// Row operations are synchronous and take the connection lock for one statement or transaction:
// call them on the blocking pool. A feature's closure runs inside the queue's transaction, under
// that lock: it writes through the connection it is given and never calls the queue.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/action.hpp"
#include "queue/event.hpp"
#include "result.hpp"
#include "rt/broadcast.hpp"
#include "rt/watch.hpp"
#include "sqlite.hpp"

namespace quelt::api {
class Api;
}

namespace quelt::queue {

class LaneHandler;

// The wake-up of one lane: every wake raises the generation, so a task that read the generation
// before it started waiting learns of a wake-up it would otherwise have missed.
class LaneWake {
 public:
  void wake() const {
    m_generation.send_modify([](std::uint64_t& g) { ++g; });
  }
  std::uint64_t generation() const { return m_generation.borrow(); }
  rt::WatchReceiver<std::uint64_t> subscribe() const { return m_generation.subscribe(); }

 private:
  rt::Watch<std::uint64_t> m_generation{0};
};

struct QueuedAction {
  Lane lane;
  Action action;
  ActionId id = 0;
  std::uint32_t attempts = 0;
};

struct PendingStatus {
  Lane lane;
  std::optional<std::string> reason;  // "WAITING_FOR_HANDLER", else the row's last_error
  std::optional<Clock::time_point> first_failure;
  ActionId id = 0;
  std::uint32_t attempts = 0;
};

struct StalledLane {
  Lane lane;
  ActionId id = 0;  // the lane's oldest row, which is not pending
};

// A feature's own writes, run inside the queue's transaction.
using Writes = std::function<Result<void>(sqlite::Connection& tx)>;

// Rows of this lane, method and path are replaced by the new action.
struct Supersede {
  Method method;
  std::string path;
};

// The handler key that serves every chat lane.
inline constexpr std::string_view kChatHandlerKey = "chat:*";

class Queue {
 public:
  // Opens the account's state database.
  static Result<Queue> open(const std::filesystem::path& dir);

  rt::BroadcastReceiver<Event> subscribe() const;
  // Sends a note; never waits, never fails (also with nobody listening).
  void broadcast(Event event) const;

  std::chrono::milliseconds backoff_min() const { return m_backoff_min; }
  std::chrono::milliseconds backoff_max() const { return m_backoff_max; }
  void set_backoff(std::chrono::milliseconds min, std::chrono::milliseconds max) {
    m_backoff_min = min;
    m_backoff_max = max;
  }
  const std::filesystem::path& dir() const;

  // Lane handlers.
  void set_handler(const Lane& lane, std::shared_ptr<LaneHandler> handler) const;
  void set_chat_handler(std::shared_ptr<LaneHandler> handler) const;
  void remove_handler(const Lane& lane) const;
  // The exact key's handler; for a chat lane, else the "chat:*" one.
  std::shared_ptr<LaneHandler> handler(std::string_view lane_key) const;

  // Storing. The closure (may be empty) runs once, after superseded rows are deleted and before
  // the new rows go in; its error rolls everything back and is given unchanged.
  Result<std::vector<ActionId>> store(const Lane& lane, std::vector<Action> actions,
                                      std::optional<Supersede> supersede, const Writes& writes) const;
  Result<ActionId> enqueue_with(const Lane& lane, Action action, const Writes& writes) const;
  Result<std::vector<ActionId>> enqueue_all_with(const Lane& lane, std::vector<Action> actions,
                                                 const Writes& writes) const;
  Result<ActionId> enqueue_superseding(const Lane& lane, Action action) const;
  // Deletes these actions of the lane with the feature's rows, when at least one is blocked (or none
  // has a row); gives how many still had a row.
  Result<std::size_t> discard_keys(const Lane& lane, const std::vector<std::string>& keys,
                                   const Writes& writes) const;

  // Lists, in id order. `condition` is SQL without parameters, written by the caller.
  Result<std::vector<RawRow>> raw_rows(std::string_view condition) const;
  Result<std::vector<Row>> rows(std::string_view condition) const;
  // The parsed row, or none once an unreadable row has been set aside as blocked "CORRUPT".
  Result<std::optional<Row>> readable(const RawRow& raw) const;
  Result<std::vector<Row>> pending_rows() const;
  Result<std::vector<QueuedAction>> pending() const;
  Result<std::vector<PendingStatus>> pending_status() const;
  Result<std::vector<BlockedAction>> blocked() const;
  // The rows in conflict (409 "VERSION_CONFLICT"), as the blocked list shows them.
  Result<std::vector<BlockedAction>> conflicts() const;
  Result<std::vector<StalledLane>> stalled_lanes() const;

  // Row operations.
  Result<std::optional<Row>> row(ActionId id) const;
  Result<void> settle(ActionId id, ActionState state, std::optional<std::uint16_t> status,
                      std::optional<std::string_view> error) const;

  // The user's decisions on a stopped action.
  Result<void> retry(ActionId id) const;
  Result<void> discard(ActionId id) const;
  Result<void> resolved(ActionId id) const;

  // Replay (replay.cpp): one lane until it is empty, stalled, without its needed handler, or an
  // error ends it.
  asio::awaitable<Result<void>> replay_lane(api::Api api, std::string lane_key) const;
  Result<std::optional<Row>> next_pending(std::string_view lane_key) const;
  // None when finished and deleted; otherwise the code under which it stays queued. Never fails.
  std::optional<std::string> complete(const Row& row, const api::ApiResponse& response,
                                      const std::shared_ptr<LaneHandler>& handler) const;
  // min(backoff_min × 2^min(failures, 20), backoff_max).
  std::chrono::milliseconds delay(std::uint32_t failures) const;

  // Runner (runner.cpp).
  asio::awaitable<Result<void>> replay(api::Api api, bool forever) const;
  Result<std::vector<std::string>> runnable_lanes() const;
  // Ends every back-off wait, wakes the runner and broadcasts NetworkBack.
  void network_back() const;
  // Wakes the runner once (the wake-up is kept while it is busy).
  void wake_runner() const;

  struct Inner;

 private:
  explicit Queue(std::shared_ptr<Inner> inner) : m_inner(std::move(inner)) {}
  void wake_lane(const std::string& key) const;

  std::shared_ptr<Inner> m_inner;
  std::chrono::milliseconds m_backoff_min{1000};
  std::chrono::milliseconds m_backoff_max{300'000};
};

// Texts of the queue's refusals.
inline constexpr std::string_view kNotBlocked = "aucune action à régler de ce numéro";

}  // namespace quelt::queue
