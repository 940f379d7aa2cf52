// The replay of one lane: head action, preparation, stored send with its idempotency key, verdict,
// completion in one transaction, and the back-off between transient failures.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>

#include "api.hpp"
#include "queue/handler.hpp"
#include "queue/inner.hpp"
#include "queue/step.hpp"
#include "queue/store.hpp"
#include "rt/backoff.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "util/json.hpp"

namespace quelt::queue {

namespace {

Outcome transient(std::optional<std::uint16_t> status, std::string code) {
  return Outcome{Outcome::Transient{status, std::move(code)}};
}

Outcome refused(std::optional<std::uint16_t> status, std::optional<std::string> code) {
  return Outcome{Outcome::Refused{status, std::move(code)}};
}

// Being signed out is fatal: it ends the lane's replay instead of counting as a failed attempt.
// Any other error is transient and carries no status, since no answer came.
Outcome from_error(error::Error error) {
  if (error.is_signed_out()) return Outcome{Outcome::Fatal{std::move(error)}};
  return transient(std::nullopt, failure_code(error));
}

// The request as it was queued.
asio::awaitable<Outcome> stored_send(const api::Api& api, const Lane& lane, const Action& action) {
  api::Body body;
  if (const auto* json = action.body.as_json()) {
    if (json->is_object() && json->contains(kHandlerOnly))
      co_return transient(std::nullopt, "WAITING_FOR_HANDLER");
    // Refused rather than retried: this action is the lane's head, so no earlier row is left whose
    // completion could still fill the placeholder.
    if (has_result_ref(*json)) co_return refused(std::nullopt, "UNRESOLVED_RESULT");
    auto text = to_json_text(*json);
    if (!text) co_return refused(std::nullopt, "INVALID_REQUEST");
    body = api::Body::Json{std::make_shared<const std::string>(std::move(*text))};
  } else if (const auto* bytes = action.body.as_bytes()) {
    // The bytes are copied because the action is only borrowed and is needed again for the
    // completion or the next attempt.
    body = api::Body::Bytes{bytes->content_type, std::make_shared<const std::string>(bytes->bytes)};
  }
  // The key comes from the stored row, so every attempt at this action carries the same one.
  net::Headers headers{{"idempotency-key", action.key}};
  auto sent = co_await api.send(action.method.name(), action.path, std::move(body), std::move(headers));
  if (!sent) {
    // A request the client itself rejects would fail the same way each time, so it is refused
    // instead of holding the lane in retries.
    if (sent.error().is<error::InvalidInput>()) co_return refused(std::nullopt, "INVALID_REQUEST");
    co_return from_error(std::move(sent).error());
  }
  co_return classify(lane, std::move(*sent));
}

// 2000 ms gives "2s" and 1500 ms gives "1.500s".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{:.3f}s", double(d.count()) / 1000.0);
}

std::string status_text(std::optional<std::uint16_t> status) {
  return status ? std::to_string(*status) : std::string("-");
}

// Later JSON actions of the lane whose body names the finished action's key get its result.
Result<void> fill_dependents(sqlite::Connection& conn, const Row& row, const api::ApiResponse& response) {
  // The matches are collected first, and the inner block ends the SELECT before the loop below
  // updates the same table.
  std::vector<std::pair<std::int64_t, sqlite::Blob>> found;
  {
    // instr() only narrows the rows to bodies containing the key somewhere, even in plain text;
    // fill_results() decides whether a real placeholder is there. The id test leaves out the
    // finished row itself.
    auto stmt = TRY(conn.prepare(
        "SELECT id, body FROM queue_action WHERE lane = ?1 AND id > ?2 AND body_kind = 'json' AND "
        "instr(CAST(body AS TEXT), ?3) > 0"));
    TRY_VOID(stmt.bind_all(row.lane.key(), row.id, row.action.key));
    while (TRY(stmt.step())) {
      auto id = TRY(stmt.column<std::int64_t>(0));
      found.emplace_back(id, TRY(stmt.column<sqlite::Blob>(1)));
    }
  }
  if (found.empty()) return {};
  std::optional<nlohmann::json> result;
  // When the answer is not JSON, result stays none and no body changes; stored_send() refuses such
  // a dependent once it is the head.
  if (auto parsed = util::parse_strict(response.text())) result = std::move(*parsed);
  for (auto& [id, bytes] : found) {
    auto value =
        util::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // An unparsable body is skipped, so that a damaged later row cannot undo the completion of
    // this one.
    if (!value) continue;
    if (!fill_results(*value, row.action.key, result)) continue;
    auto text = TRY(to_json_text(*value));
    // Bound as a blob because RawRow::read() expects one in this column and fails on another type.
    TRY_VOID(conn.execute("UPDATE queue_action SET body = ?2 WHERE id = ?1", id,
                          sqlite::BlobView(std::string_view(text))));
  }
  return {};
}

}  // namespace

std::chrono::milliseconds Queue::delay(std::uint32_t failures) const {
  return rt::backoff(failures, m_backoff_min, m_backoff_max);
}

// The query takes the lane's lowest id whatever its state, and the state is tested afterwards. A
// blocked or conflicting head therefore holds back the actions behind it; filtering on pending in
// the SQL would let them overtake it. A state that is not recognised holds the lane too.
Result<std::optional<Row>> Queue::next_pending(std::string_view lane_key) const {
  const std::string sql =
      fmt::format("SELECT {} FROM queue_action WHERE lane = ?1 ORDER BY id LIMIT 1", kRowColumns);
  std::optional<RawRow> raw;
  {
    std::lock_guard lock(m_inner->conn_mutex);
    auto stmt = TRY(m_inner->conn.prepare(sql));
    TRY_VOID(stmt.bind_all(lane_key));
    if (TRY(stmt.step())) raw = TRY(RawRow::read(stmt));
  }
  if (!raw || raw->state != ActionState::Pending) return std::optional<Row>{};
  return readable(*raw);
}

// Stores a success in one transaction: the handler's writes, the dependents' bodies and the
// deletion of the row. None means the action is gone; a code means it is still queued. An error is
// not passed on but logged and turned into kCompletionFailed, which replay_lane() counts.
std::optional<std::string> Queue::complete(const Row& row, const api::ApiResponse& response,
                                           const std::shared_ptr<LaneHandler>& handler) const {
  auto run = [&]() -> Result<std::optional<std::string>> {
    std::lock_guard lock(m_inner->conn_mutex);
    auto& conn = m_inner->conn;
    // Immediate takes SQLite's write lock at the start, so the transaction cannot read first and
    // then fail to become a writer.
    auto tx = TRY(conn.begin(sqlite::Begin::Immediate));
    if (handler) {
      auto code = TRY(handler->complete(conn, Completion{row.lane, row.action, response, row.id}));
      if (code) {
        // Committing here keeps the handler's writes while the row stays, so the handler may be
        // called again for an action it has partly applied.
        TRY_VOID(tx.commit());
        return code;
      }
    }
    // Filled in the same transaction as the deletion: once the row is gone, nothing would bring
    // this response back for the dependents.
    TRY_VOID(fill_dependents(conn, row, response));
    TRY_VOID(conn.execute("DELETE FROM queue_action WHERE id = ?1", row.id));
    TRY_VOID(tx.commit());
    return std::optional<std::string>{};
  };
  auto done = run();
  if (done) return std::move(*done);
  spdlog::warn("queue: {} {} answered but not stored ({}), kept to send again", row.action.method.name(),
               route(row.action.path), failure_code(done.error()));
  return std::string(kCompletionFailed);
}

// Works through the lane head by head until nothing is pending, a required handler is missing, or
// an error ends it. Each round reads the head, obtains an outcome, completes it if it succeeded,
// and otherwise lets decide() choose between settling, dropping, retrying and stopping. The row is
// changed in the database before any event about it is broadcast.
asio::awaitable<Result<void>> Queue::replay_lane(api::Api api, std::string lane_key) const {
  const Queue self = *this;  // the frame owns its share of the queue
  std::shared_ptr<LaneWake> wake;
  {
    std::lock_guard lock(self.m_inner->lanes_mutex);
    auto& slot = self.m_inner->lanes[lane_key];
    if (!slot) slot = std::make_shared<LaneWake>();
    wake = slot;
  }
  auto woken = wake->subscribe();
  const Lane lane = Lane::parse(lane_key);
  // These lanes end quietly without a handler; the other kinds can send their stored requests
  // without one.
  const bool needs_handler = lane.kind() == Lane::Kind::Assistant || lane.kind() == Lane::Kind::Drive;
  // failures counts towards the back-off and is reset by a completion or a wake;
  // completion_failures belongs to the current head and restarts when the head changes.
  std::uint32_t failures = 0;
  std::optional<ActionId> current;
  std::uint32_t completion_failures = 0;

  for (;;) {
    auto read_head = [self, lane_key] { return self.next_pending(lane_key); };
    // Database work runs on the blocking pool: a commit waits for the disk.
    CO_TRY(std::optional<Row> head_read, co_await rt::on_pool(std::move(read_head), rt::Unfinished::Io));
    if (!head_read) co_return Result<void>{};
    const Row head = std::move(*head_read);

    // Looked up anew each round, so a handler registered during a wait takes part in the next
    // attempt.
    auto handler = self.handler(lane_key);
    if (needs_handler && !handler) co_return Result<void>{};
    std::optional<rt::Mutex> lock;
    if (handler) lock = handler->serial();
    if (current != head.id) {
      current = head.id;
      completion_failures = 0;
    }
    // Wakes up to this point are marked as seen, since the attempt below comes after them. One
    // that arrives during the attempt still shows in has_changed() and skips the wait.
    woken.borrow_and_update();

    std::optional<rt::MutexGuard> guard;
    std::optional<Outcome> outcome;
    if (handler) {
      guard = co_await hold(lock);
      auto prepared = co_await handler->prepare(api, head.action);
      if (!prepared) {
        outcome = from_error(std::move(prepared).error());
      } else if (std::holds_alternative<Prepared::Send>(prepared->value)) {
        // The lock is released before the network exchange, so a slow server does not keep the
        // handler's other work waiting.
        guard.reset();
        outcome = co_await stored_send(api, lane, head.action);
      } else if (auto* done = std::get_if<Prepared::Done>(&prepared->value)) {
        // The guard is kept here, so preparation and completion run under one uninterrupted hold
        // of the lock.
        outcome = Outcome{Outcome::Done{std::move(done->response)}};
      } else if (auto* sent = std::get_if<Prepared::Sent>(&prepared->value)) {
        guard.reset();
        outcome = classify(lane, std::move(sent->response));
      } else {
        outcome = transient(std::nullopt, std::get<Prepared::Wait>(prepared->value).code);
      }
    } else {
      outcome = co_await stored_send(api, lane, head.action);
    }

    if (auto* done = std::get_if<Outcome::Done>(&outcome->value)) {
      // Taken again for the paths that released it before sending or judging; without a handler
      // lock this yields none at once.
      if (!guard) guard = co_await hold(lock);
      auto response = std::make_shared<const api::ApiResponse>(std::move(done->response));
      auto finish = [self, row = std::make_shared<const Row>(head), response, handler] {
        return self.complete(*row, *response, handler);
      };
      auto code = co_await rt::blocking(std::move(finish));
      guard.reset();
      // There are two levels: the outer one tells whether the pool job returned, the inner one is
      // complete()'s code. Only a returned job without a code means the row is deleted.
      if (code && !*code) {
        failures = 0;
        self.broadcast(Event{Event::Done{head.lane, head.id, head.action.key, response->clone()}});
        continue;
      }
      std::optional<std::string> left = code ? std::move(*code) : std::nullopt;
      // A code from the handler itself is not counted. Over three rounds on one head giving
      // kCompletionFailed, a handler code, then kCompletionFailed, the count goes 1, 1, 2.
      if (!left || *left == kCompletionFailed) ++completion_failures;
      outcome = after_completion(std::move(left), response->status, completion_failures);
    }
    // Covers the paths that still hold the lock, such as a failed prepare or Wait, so that it is
    // not kept through the back-off.
    guard.reset();

    const auto* refusal = outcome->get<Outcome::Refused>();
    // Only a refusal with a server status can be moot; local ones such as UNRESOLVED_RESULT have
    // none and are never offered to drop_refused().
    const bool moot =
        refusal && refusal->status && handler && handler->drop_refused(head.action, *refusal->status);
    const auto delay = [&self](std::uint32_t n) { return self.delay(n); };
    const Next next = decide(*outcome, moot, failures, delay);
    failures = next.failures;

    if (const auto* settle = next.get<Next::Settle>(); settle && settle->state == ActionState::Conflict) {
      auto write = [self, id = head.id, step = *settle] { return self.settle(id, step.state, step.status, step.error); };
      CO_TRY_VOID(co_await rt::on_pool(std::move(write), rt::Unfinished::Io));
      // std::get throws on another alternative, so decide() must settle as Conflict only for an
      // Outcome::Conflict.
      auto& conflict = std::get<Outcome::Conflict>(outcome->value);
      self.broadcast(Event{Event::Conflict{head.lane, head.id, std::move(conflict.response)}});
    } else if (settle) {
      spdlog::warn("queue: {} {} refused ({}), kept in « À régler »", head.action.method.name(),
                   route(head.action.path), status_text(settle->status));
      auto block = [self, id = head.id, step = *settle]() -> Result<std::optional<Row>> {
        TRY_VOID(self.settle(id, step.state, step.status, step.error));
        // The row is read back so that the event shows what was stored; if it has vanished
        // meanwhile, no event is sent.
        return self.row(id);
      };
      CO_TRY(std::optional<Row> blocked, co_await rt::on_pool(std::move(block), rt::Unfinished::Io));
      if (blocked) self.broadcast(Event{Event::Blocked{blocked->blocked()}});
    } else if (const auto* drop = next.get<Next::Drop>()) {
      // The row is deleted without an event or dependents being filled, and the loop goes on to
      // the next head.
      auto remove = [self, id = head.id]() -> Result<void> {
        std::lock_guard lock(self.m_inner->conn_mutex);
        TRY_VOID(self.m_inner->conn.execute("DELETE FROM queue_action WHERE id = ?1", id));
        return {};
      };
      CO_TRY_VOID(co_await rt::on_pool(std::move(remove), rt::Unfinished::Io));
      spdlog::debug("queue: {} {} refused ({}), dropped as moot", head.action.method.name(),
                    route(head.action.path), drop->status);
    } else if (const auto* retry = next.get<Next::Retry>()) {
      // COALESCE keeps the time of the first failure: failures at 1000 and 5000 leave
      // first_failed_at at 1000, while attempts grows by one and the last status and error are
      // replaced.
      auto record = [self, id = head.id, status = retry->status, error = retry->error]() -> Result<void> {
        std::lock_guard lock(self.m_inner->conn_mutex);
        TRY_VOID(
            self.m_inner->conn.execute("UPDATE queue_action SET attempts = attempts + 1, first_failed_at = "
                                       "COALESCE(first_failed_at, ?2), "
                                       "last_status = ?3, last_error = ?4 WHERE id = ?1",
                                       id, now_ms(), status, error));
        return {};
      };
      CO_TRY_VOID(co_await rt::on_pool(std::move(record), rt::Unfinished::Io));
      spdlog::debug("queue: {} {} failed ({}), lane {} waits {}", head.action.method.name(),
                    route(head.action.path), retry->error, lane_key, seconds_text(retry->wait));
      if (woken.has_changed()) {
        woken.borrow_and_update();
        failures = 0;
      } else {
        // A wake ends the wait early and restarts the back-off; when the sleep finishes first,
        // failures is kept for the next delay.
        auto first = co_await rt::select(woken.changed(), rt::sleep(retry->wait));
        if (first.index() == 0) failures = 0;
      }
    } else if (const auto* stop = next.get<Next::Stop>()) {
      // Nothing is written to the row here, so it stays pending for a later replay of the lane.
      co_return std::unexpected(stop->error);
    }
  }
}

}  // namespace quelt::queue
