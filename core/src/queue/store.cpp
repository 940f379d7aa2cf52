/*
 * Stores actions as rows of queue_action, lists them and carries out the user's decisions on
 * stopped ones. settle gives a row its new state, retry makes a blocked row pending again, and
 * discard and resolved delete blocked and conflicting rows. Copies of a Queue share one Inner,
 * whose connection is guarded by conn_mutex; the row methods take that lock themselves and must
 * not be called with it held. A change that can make a lane runnable wakes the runner after the
 * commit and outside the lock, so the next scan sees it.
 */
#include "queue/store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "datadir.hpp"
#include "queue/handler.hpp"
#include "queue/inner.hpp"

namespace quelt::queue {

namespace {

// The oldest row of each lane.
constexpr std::string_view kOldestOfLane =
    "id = (SELECT MIN(id) FROM queue_action AS older WHERE older.lane = queue_action.lane)";

error::Error refusal(std::string_view text) {
  return error::Error::invalid_input(std::string(text));
}

// A URL reference that starts with "//" names another host, so exactly one leading slash is
// accepted: "/a" passes, "//a" and "" do not.
bool valid_path(std::string_view path) {
  return path.starts_with('/') && !path.starts_with("//");
}

struct NewRow {
  std::string method;
  std::string path;
  StoredBody body;
  std::string key;
  std::int64_t created_at;
};

// The conditions are a handful of fixed texts, read on every cached chat page among others: their
// statements stay prepared on the connection.
Result<std::vector<RawRow>> query_rows(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = TRY(conn.cached(sql));
  TRY_VOID(stmt->bind_all());
  std::vector<RawRow> rows;
  while (TRY(stmt->step())) rows.push_back(TRY(RawRow::read(*stmt)));
  return rows;
}

template <class... Args>
Result<std::optional<RawRow>> query_row(sqlite::Connection& conn, const std::string& sql,
                                        const Args&... args) {
  auto stmt = TRY(conn.prepare(sql));
  TRY_VOID(stmt.bind_all(args...));
  if (!TRY(stmt.step())) return std::optional<RawRow>{};
  return std::optional<RawRow>(TRY(RawRow::read(stmt)));
}

}  // namespace

Result<Queue> Queue::open(const std::filesystem::path& dir) {
  auto conn = TRY(datadir::open_state(dir));
  return Queue(std::make_shared<Inner>(dir, std::move(conn)));
}

rt::BroadcastReceiver<Event> Queue::subscribe() const {
  return m_inner->events.subscribe();
}

void Queue::broadcast(Event event) const {
  m_inner->events.send(std::move(event));
}

const std::filesystem::path& Queue::dir() const {
  return m_inner->dir;
}

void Queue::wake_runner() const {
  m_inner->wake.notify_one();
}

void Queue::wake_lane(const std::string& key) const {
  std::lock_guard lock(m_inner->lanes_mutex);
  if (auto it = m_inner->lanes.find(key); it != m_inner->lanes.end()) it->second->wake();
}

void Queue::set_handler(const Lane& lane, std::shared_ptr<LaneHandler> handler) const {
  // Declared outside the locked block so that the replaced handler is destroyed with the mutex
  // free; a destructor that calls back into the queue would otherwise block on handlers_mutex.
  std::shared_ptr<LaneHandler> old;
  {
    std::lock_guard lock(m_inner->handlers_mutex);
    auto& slot = m_inner->handlers[lane.key()];
    old = std::exchange(slot, std::move(handler));
  }
  // A lane that runnable_lanes left out for want of a handler may run now.
  wake_runner();
}

void Queue::set_chat_handler(std::shared_ptr<LaneHandler> handler) const {
  std::shared_ptr<LaneHandler> old;
  {
    std::lock_guard lock(m_inner->handlers_mutex);
    auto& slot = m_inner->handlers[std::string(kChatHandlerKey)];
    old = std::exchange(slot, std::move(handler));
  }
  wake_runner();
}

void Queue::remove_handler(const Lane& lane) const {
  // Must stay above the lock: locals are destroyed in reverse order, so the mutex is released
  // before the handler goes.
  std::shared_ptr<LaneHandler> old;
  std::lock_guard lock(m_inner->handlers_mutex);
  if (auto it = m_inner->handlers.find(lane.key()); it != m_inner->handlers.end()) {
    old = std::move(it->second);
    m_inner->handlers.erase(it);
  }
}

std::shared_ptr<LaneHandler> Queue::handler(std::string_view lane_key) const {
  const bool chat = Lane::parse(lane_key).kind() == Lane::Kind::Chat;
  std::lock_guard lock(m_inner->handlers_mutex);
  // An exact entry wins over the shared chat one. The returned pointer shares ownership, so a
  // handler in use survives its removal from the map.
  if (auto it = m_inner->handlers.find(std::string(lane_key)); it != m_inner->handlers.end())
    return it->second;
  if (chat) {
    if (auto it = m_inner->handlers.find(std::string(kChatHandlerKey)); it != m_inner->handlers.end()) {
      return it->second;
    }
  }
  return nullptr;
}

// All or nothing: each action is checked before the transaction starts, and an error inside it
// leaves no row behind. Success gives one id per action in the given order and never an empty
// list, which is why the single-action wrappers can take ids.front().
Result<std::vector<ActionId>> Queue::store(const Lane& lane, std::vector<Action> actions,
                                           std::optional<Supersede> supersede, const Writes& writes) const {
  if (actions.empty()) return std::unexpected(refusal("file d'attente : aucune action"));
  const bool named =
      (lane.kind() == Lane::Kind::Chat || lane.kind() == Lane::Kind::Drive) && !lane.id().empty();
  const bool single = lane.kind() == Lane::Kind::Assistant || lane.kind() == Lane::Kind::Notifications;
  if (!named && !single) return std::unexpected(refusal("file d'attente : voie sans identifiant"));
  const std::string key = lane.key();

  // Checked and serialised before the lock, so the lock covers the transaction only.
  std::vector<NewRow> rows;
  rows.reserve(actions.size());
  for (auto& action : actions) {
    if (!valid_path(action.path)) return std::unexpected(refusal("un chemin de l'API commence par /"));
    auto body = TRY(to_stored(std::move(action.body)));
    rows.push_back(NewRow{action.method.name(), std::move(action.path), std::move(body),
                          std::move(action.key), millis(action.created)});
  }

  std::vector<ActionId> ids;
  ids.reserve(rows.size());
  {
    std::lock_guard lock(m_inner->conn_mutex);
    auto& conn = m_inner->conn;
    // Immediate takes SQLite's write lock at the start, so a competing writer shows up here and
    // not halfway through the writes.
    auto tx = TRY(conn.begin(sqlite::Begin::Immediate));
    if (supersede) {
      // The match ignores the state, so blocked and conflicting rows are replaced as well as
      // pending ones.
      TRY_VOID(conn.execute("DELETE FROM queue_action WHERE lane = ?1 AND method = ?2 AND path = ?3", key,
                            supersede->method.name(), supersede->path));
    }
    if (writes) TRY_VOID(writes(conn));
    auto insert = TRY(conn.prepare(
        "INSERT INTO queue_action (lane, method, path, body_kind, content_type, body, idempotency_key, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    for (const auto& row : rows) {
      // The view borrows bytes owned by `rows`, which is not changed before run(); an action
      // without a body leaves it empty.
      std::optional<sqlite::BlobView> body;
      if (row.body.body) body.emplace(std::string_view(*row.body.body));
      TRY_VOID(insert.bind_all(key, row.method, row.path, row.body.body_kind, row.body.content_type, body,
                               row.key, row.created_at));
      TRY_VOID(insert.run());
      insert.reset();
      // Read under the same lock and right after the insert, before another insert on this
      // connection can change it.
      ids.push_back(conn.last_insert_rowid());
    }
    TRY_VOID(tx.commit());
  }
  // The first call ends the wait of a lane task already running; the second has the runner start
  // one where there is none.
  wake_lane(key);
  wake_runner();
  return ids;
}

Result<ActionId> Queue::enqueue_with(const Lane& lane, Action action, const Writes& writes) const {
  std::vector<Action> actions;
  actions.push_back(std::move(action));
  auto ids = TRY(store(lane, std::move(actions), std::nullopt, writes));
  return ids.front();
}

Result<std::vector<ActionId>> Queue::enqueue_all_with(const Lane& lane, std::vector<Action> actions,
                                                      const Writes& writes) const {
  return store(lane, std::move(actions), std::nullopt, writes);
}

Result<ActionId> Queue::enqueue_superseding(const Lane& lane, Action action) const {
  Supersede supersede{action.method, action.path};
  std::vector<Action> actions;
  actions.push_back(std::move(action));
  auto ids = TRY(store(lane, std::move(actions), std::move(supersede), Writes{}));
  return ids.front();
}

// One blocked row is enough to let the other listed rows go with it: with keys a (blocked) and b
// (pending) both are deleted, with b alone the call is refused. When no key has a row, the
// feature's writes still run and commit, and the result is 0.
Result<std::size_t> Queue::discard_keys(const Lane& lane, const std::vector<std::string>& keys,
                                        const Writes& writes) const {
  const std::string lane_key = lane.key();
  std::size_t found = 0;
  {
    std::lock_guard lock(m_inner->conn_mutex);
    auto& conn = m_inner->conn;
    auto tx = TRY(conn.begin(sqlite::Begin::Immediate));
    bool any_blocked = false;
    auto find = TRY(conn.prepare("SELECT state FROM queue_action WHERE lane = ?1 AND idempotency_key = ?2"));
    for (const auto& key : keys) {
      find.reset();
      TRY_VOID(find.bind_all(lane_key, key));
      if (!TRY(find.step())) continue;
      ++found;
      if (action_state(TRY(find.column<std::string>(0))) == ActionState::Blocked) any_blocked = true;
    }
    if (found > 0 && !any_blocked) {
      return std::unexpected(refusal("envoi en cours : seul un envoi à régler peut être supprimé"));
    }
    for (const auto& key : keys) {
      TRY_VOID(
          conn.execute("DELETE FROM queue_action WHERE lane = ?1 AND idempotency_key = ?2", lane_key, key));
    }
    if (writes) TRY_VOID(writes(conn));
    TRY_VOID(tx.commit());
  }
  if (found > 0) {
    spdlog::info("queue: {} actions discarded by the user", found);
    wake_runner();
  }
  return found;
}

// The condition becomes part of the statement's text, and query_rows asks for a cached statement
// by that text, so values that vary, such as ids, do not belong in it.
Result<std::vector<RawRow>> Queue::raw_rows(std::string_view condition) const {
  const std::string sql =
      fmt::format("SELECT {} FROM queue_action WHERE {} ORDER BY id", kRowColumns, condition);
  std::lock_guard lock(m_inner->conn_mutex);
  return query_rows(m_inner->conn, sql);
}

// Unreadable rows come back too, with `unreadable` set, and nothing is written; pending_rows is
// the list that sets them aside.
Result<std::vector<Row>> Queue::rows(std::string_view condition) const {
  auto raws = TRY(raw_rows(condition));
  std::vector<Row> rows;
  rows.reserve(raws.size());
  for (const auto& raw : raws) rows.push_back(raw.parse());
  return rows;
}

Result<std::optional<Row>> Queue::readable(const RawRow& raw) const {
  Row row = raw.parse();
  if (!row.unreadable) return std::optional<Row>(std::move(row));
  spdlog::warn("queue: action {} unreadable ({}), set aside", raw.id, *row.unreadable);
  TRY_VOID(settle(raw.id, ActionState::Blocked, std::nullopt, "CORRUPT"));
  // Read again so that the event shows the row as stored; if it was deleted in between there is
  // nothing to announce.
  auto again = TRY(this->row(raw.id));
  if (again) broadcast(Event{Event::Blocked{again->blocked()}});
  return std::optional<Row>{};
}

// This listing can write. It works from rows read beforehand because readable locks the connection
// itself for each bad one: with one unreadable row among three, two are returned and the third
// becomes blocked.
Result<std::vector<Row>> Queue::pending_rows() const {
  auto raws = TRY(raw_rows("state = 'pending'"));
  std::vector<Row> rows;
  rows.reserve(raws.size());
  for (const auto& raw : raws) {
    auto row = TRY(readable(raw));
    if (row) rows.push_back(std::move(*row));
  }
  return rows;
}

Result<std::vector<QueuedAction>> Queue::pending() const {
  auto rows = TRY(pending_rows());
  std::vector<QueuedAction> out;
  out.reserve(rows.size());
  for (auto& row : rows)
    out.push_back(QueuedAction{std::move(row.lane), std::move(row.action), row.id, row.attempts});
  return out;
}

Result<std::vector<PendingStatus>> Queue::pending_status() const {
  auto rows = TRY(pending_rows());
  std::vector<PendingStatus> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    const bool needs_handler =
        row.lane.kind() == Lane::Kind::Assistant || row.lane.kind() == Lane::Kind::Drive;
    std::optional<std::string> reason = row.last_error;
    // The same kinds as in runnable_lanes; the two tests must agree, or a lane could be shown as
    // waiting while it runs. A missing handler hides the stored last_error.
    if (needs_handler && !handler(row.lane.key())) reason = "WAITING_FOR_HANDLER";
    std::optional<Clock::time_point> first;
    if (row.first_failed_at) first = from_millis(*row.first_failed_at);
    out.push_back(PendingStatus{std::move(row.lane), std::move(reason), first, row.id, row.attempts});
  }
  return out;
}

Result<std::vector<BlockedAction>> Queue::blocked() const {
  // Goes through rows, not readable, so that a row set aside as "CORRUPT" stays listed and its id
  // can be given to discard.
  auto rows = TRY(this->rows("state = 'blocked'"));
  std::vector<BlockedAction> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row.blocked());
  return out;
}

Result<std::vector<BlockedAction>> Queue::conflicts() const {
  auto rows = TRY(this->rows("state = 'conflict'"));
  std::vector<BlockedAction> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row.blocked());
  return out;
}

// Counterpart of runnable_lanes, with the same oldest-row test and the opposite state. A blocked
// row behind a pending one does not stall its lane yet and is left out.
Result<std::vector<StalledLane>> Queue::stalled_lanes() const {
  const std::string sql = fmt::format(
      "SELECT lane, id FROM queue_action WHERE state <> 'pending' AND {} ORDER BY id", kOldestOfLane);
  std::vector<StalledLane> out;
  std::lock_guard lock(m_inner->conn_mutex);
  auto stmt = TRY(m_inner->conn.prepare(sql));
  TRY_VOID(stmt.bind_all());
  while (TRY(stmt.step())) {
    auto lane = TRY(stmt.column<std::string>(0));
    auto id = TRY(stmt.column<std::int64_t>(1));
    out.push_back(StalledLane{Lane::parse(lane), id});
  }
  return out;
}

Result<std::optional<Row>> Queue::row(ActionId id) const {
  const std::string sql = fmt::format("SELECT {} FROM queue_action WHERE id = ?1", kRowColumns);
  std::optional<RawRow> raw;
  {
    std::lock_guard lock(m_inner->conn_mutex);
    raw = TRY(query_row(m_inner->conn, sql, id));
  }
  if (!raw) return std::optional<Row>{};
  return std::optional<Row>(raw->parse());
}

// Keeps attempts and first_failed_at. An id without a row changes nothing and still succeeds.
// Waking and broadcasting are left to the caller.
Result<void> Queue::settle(ActionId id, ActionState state, std::optional<std::uint16_t> status,
                           std::optional<std::string_view> error) const {
  std::lock_guard lock(m_inner->conn_mutex);
  TRY_VOID(m_inner->conn.execute(
      "UPDATE queue_action SET state = ?2, last_status = ?3, last_error = ?4, settled_at = ?5 WHERE id = ?1",
      id, to_sql(state), status, error, now_ms()));
  return {};
}

Result<void> Queue::retry(ActionId id) const {
  const std::string sql =
      fmt::format("SELECT {} FROM queue_action WHERE id = ?1 AND state = 'blocked'", kRowColumns);
  std::optional<RawRow> raw;
  {
    std::lock_guard lock(m_inner->conn_mutex);
    raw = TRY(query_row(m_inner->conn, sql, id));
  }
  if (!raw) return std::unexpected(refusal(kNotBlocked));
  // Made pending, such a row would only be set aside again when readable next meets it.
  if (raw->parse().unreadable)
    return std::unexpected(refusal("action illisible : elle ne peut qu'être supprimée"));
  std::int64_t changed = 0;
  {
    std::lock_guard lock(m_inner->conn_mutex);
    // The lock was free since the read above, so the state is tested again; a row that changed
    // meanwhile gives 0 and the refusal below. Clearing attempts and first_failed_at gives the
    // action a fresh start.
    changed = TRY(m_inner->conn.execute(
        "UPDATE queue_action SET state = 'pending', attempts = 0, last_status = NULL, last_error = NULL, "
        "settled_at = NULL, first_failed_at = NULL WHERE id = ?1 AND state = 'blocked'",
        id));
  }
  if (changed == 0) return std::unexpected(refusal(kNotBlocked));
  wake_runner();
  return {};
}

Result<void> Queue::discard(ActionId id) const {
  std::int64_t changed = 0;
  {
    std::lock_guard lock(m_inner->conn_mutex);
    changed = TRY(m_inner->conn.execute("DELETE FROM queue_action WHERE id = ?1 AND state = 'blocked'", id));
  }
  if (changed == 0) return std::unexpected(refusal(kNotBlocked));
  spdlog::info("queue: action {} discarded by the user", id);
  // With rows 7 (blocked) and 8 (pending) in one lane, deleting 7 makes 8 the oldest, so the lane
  // becomes runnable.
  wake_runner();
  return {};
}

// Accepts conflicting rows only, as discard accepts blocked ones only; an id in another state is
// refused and its row stays.
Result<void> Queue::resolved(ActionId id) const {
  std::int64_t changed = 0;
  {
    std::lock_guard lock(m_inner->conn_mutex);
    changed = TRY(m_inner->conn.execute("DELETE FROM queue_action WHERE id = ?1 AND state = 'conflict'", id));
  }
  if (changed == 0) return std::unexpected(refusal("aucun conflit de ce numéro"));
  wake_runner();
  return {};
}

}  // namespace quelt::queue
