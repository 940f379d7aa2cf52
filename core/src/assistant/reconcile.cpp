// Keeping the question rows in step with their queued actions: the listen task over the queue's
// events, and the reconciliation that repairs the rows after a start or missed events.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "assistant/inner.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"

namespace quelt::assistant {

namespace {

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool is_assistant(const queue::Lane& lane) { return lane.kind() == queue::Lane::Kind::Assistant; }

// From one state to another, only while the row is still in the expected one.
Result<void> switch_state(Inner& inner, const std::string& key, std::string_view from, std::string_view to) {
  auto conn = inner.conn();
  TRY_VOID(conn->execute("UPDATE assistant_question SET state = ?3 WHERE client_key = ?1 AND state = ?2", key,
                         from, to));
  return {};
}

Result<void> mark_blocked(const std::shared_ptr<Inner>& inner, const queue::BlockedAction& blocked) {
  auto conn = inner->conn();
  TRY_VOID(conn->execute("UPDATE assistant_question SET state = 'blocked', error = ?2 WHERE client_key = ?1",
                         blocked.action.key, blocked.error));
  return {};
}

asio::awaitable<Result<void>> reconcile_off_workers(std::shared_ptr<Inner> inner) {
  auto job = [inner] { return inner->reconcile(); };
  co_return co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
}

}  // namespace

Result<void> Inner::reconcile() {
  std::vector<std::tuple<std::string, std::string>> rows;
  {
    auto c = conn();
    rows = TRY((c->query_all<std::string, std::string>(
        "SELECT client_key, state FROM assistant_question WHERE state IN ('pending', 'blocked')")));
  }
  const auto keys = TRY(queued_keys());
  for (const auto& [key, state] : rows) {
    if (contains(keys.pending, key)) {
      if (state == "blocked") TRY_VOID(switch_state(*this, key, "blocked", "pending"));
    } else if (contains(keys.blocked, key)) {
      if (state == "pending") TRY_VOID(switch_state(*this, key, "pending", "blocked"));
    } else if (state == "pending") {
      spdlog::warn("QueltAI: a question without action is kept as failed");
      auto c = conn();
      TRY_VOID(c->execute(
          "UPDATE assistant_question SET state = 'failed', error = ?2 WHERE client_key = ?1 AND state = 'pending'",
          key, kQuestionLost));
    } else {
      // The user dropped the blocked action from the queue's lists.
      auto c = conn();
      TRY_VOID(c->execute("DELETE FROM assistant_question WHERE client_key = ?1 AND state = 'blocked'", key));
    }
  }
  touch();
  return {};
}

asio::awaitable<Result<void>> Inner::on_event(queue::Event event) {
  if (const auto* done = event.get<queue::Event::Done>()) {
    if (!is_assistant(done->lane)) co_return Result<void>{};
    // The lane's completion already stored the answer; this reports it and fetches answers left behind.
    touch();
    co_await reread_answered();
  } else if (const auto* blocked = event.get<queue::Event::Blocked>()) {
    if (!is_assistant(blocked->action.lane)) co_return Result<void>{};
    auto job = [self = shared_from_this(), action = blocked->action] { return mark_blocked(self, action); };
    CO_TRY_VOID(co_await rt::on_pool(std::move(job), rt::Unfinished::Io));
    touch();
  } else if (event.get<queue::Event::NetworkBack>()) {
    co_await reread_answered();
  }
  co_return Result<void>{};
}

asio::awaitable<void> listen(rt::BroadcastReceiver<queue::Event> events, std::weak_ptr<Inner> owner) {
  {
    auto inner = owner.lock();
    if (!inner) co_return;
    co_await inner->reread_answered();
  }
  for (;;) {
    auto got = co_await events.recv();
    // Held for this step only: the assistant may go while the task waits.
    auto inner = owner.lock();
    if (!inner) co_return;
    if (got) {
      auto handled = co_await inner->on_event(std::move(*got));
      if (!handled) spdlog::warn("QueltAI: queue event not handled: {}", handled.error().display());
    } else if (got.error().is_lagged()) {
      spdlog::warn("QueltAI: {} queue events missed, reconciling", got.error().missed());
      auto reconciled = co_await reconcile_off_workers(inner);
      co_await inner->reread_answered();
      if (!reconciled) spdlog::warn("QueltAI: queue event not handled: {}", reconciled.error().display());
    } else {
      co_return;
    }
  }
}

}  // namespace quelt::assistant
