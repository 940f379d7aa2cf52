/*
 * These statements keep the cached messages of a channel consistent as they pass from pending to
 * sent, age out or lose their queue action. A pending row has no server id and is recognised by
 * its client key; storing the sent message fills that same row in. Order within a channel follows
 * the creation date's text, then the local id, and pruning relies on it. Functions taking a
 * transaction leave the commit to the caller, while the newest-page read manages its own.
 */
#include "chat/store.hpp"

#include "chat/records.hpp"
#include "queue/action.hpp"

#include <vector>

namespace quelt::chat {

// SQLite takes the write lock at the start, so the caller's later writes do not have to upgrade a
// read lock.
Result<sqlite::Transaction> immediate(sqlite::Connection& conn) { return conn.begin(sqlite::Begin::Immediate); }

namespace {

// These texts run for every stored message: kept prepared by the connection.
template <class... Args>
Result<std::int64_t> run(sqlite::Connection& tx, std::string_view sql, const Args&... args) {
  auto stmt = TRY(tx.cached(sql));
  return stmt.execute(args...);
}

}  // namespace

// Tries to turn an existing row into the sent message, and inserts only when no row of that client
// key could take it.
Result<void> upsert(sqlite::Connection& tx, const nlohmann::json& message) {
  auto id = text_of(message, "id");
  auto channel = text_of(message, "channelId");
  if (!id || !channel) return {};
  auto created_at = text_of(message, "creationDate");
  // A date that cannot be parsed keeps its text but gets a null created_ms, which pruning treats
  // as old.
  std::optional<std::int64_t> created_ms = created_at ? epoch_ms(*created_at) : std::nullopt;
  auto text = TRY(queue::to_json_text(message));
  auto client_key = text_of(message, "clientKey");
  if (client_key) {
    // If the message is already stored under its id, the pending row is a duplicate, and giving it
    // the same id below would conflict.
    TRY_VOID(run(tx,
        "DELETE FROM chat_message WHERE channel_id = ?1 AND client_key = ?2 AND id IS NULL AND EXISTS "
        "(SELECT 1 FROM chat_message WHERE id = ?3)",
        *channel, *client_key, *id));
    // A row of this key that already has another id is left alone. With no row changed, the insert
    // below runs: where the message was first stored without a client key, its conflict branch
    // adds the key.
    auto changed = TRY(run(tx,
        "UPDATE chat_message SET id = ?1, state = 'sent', created_at = ?2, created_ms = ?3, json = ?4 "
        "WHERE channel_id = ?5 AND client_key = ?6 AND (id IS NULL OR id = ?1)",
        *id, created_at, created_ms, text, *channel, *client_key));
    if (changed > 0) return {};
  }
  TRY_VOID(run(tx,
      "INSERT INTO chat_message (id, channel_id, client_key, state, created_at, created_ms, json) VALUES "
      "(?1, ?2, ?3, 'sent', ?4, ?5, ?6) ON CONFLICT (id) DO UPDATE SET created_at = excluded.created_at, "
      "created_ms = excluded.created_ms, json = excluded.json, client_key = "
      "COALESCE(chat_message.client_key, excluded.client_key)",
      *id, *channel, client_key, created_at, created_ms, text));
  return {};
}

namespace {

// What pruning drops, told from the channel's index alone, without reading a message row: the rows
// ranked beyond kKeep, unless some row beyond kRecent is old or of unknown date. A sent row's
// created_ms is always `epoch_ms` of its created_at (upsert writes both), so the date text tells
// its age; anything the text cannot vouch for sends pruning to the ranking statement.
struct Overflow {
  bool aged = false;
  // Local ids to delete; complete only when aged is false, since the walk stops at the first old
  // or undated row.
  std::vector<std::int64_t> beyond_keep;
};

Result<Overflow> overflow_of(sqlite::Connection& tx, std::string_view channel_id, std::int64_t cutoff) {
  // SQLite accepts OFFSET only after LIMIT, and -1 means no limit. Skipping 200 rows makes the
  // first one read rank 201, and rank 1001 is the first to be collected.
  auto older = TRY(tx.cached(
      "SELECT local_id, created_at FROM chat_message WHERE channel_id = ?1 AND state = 'sent' ORDER BY "
      "created_at DESC, local_id DESC LIMIT -1 OFFSET ?2"));
  TRY_VOID(older->bind_all(channel_id, kRecent));
  Overflow found;
  for (std::int64_t rank = kRecent + 1; TRY(older->step()); ++rank) {
    auto date = older->column<std::string_view>(1);
    auto ms = date ? epoch_ms(*date) : std::nullopt;
    if (!ms || *ms < cutoff) {
      found.aged = true;
      return found;
    }
    if (rank > kKeep) found.beyond_keep.push_back(TRY(older->column<std::int64_t>(0)));
  }
  return found;
}

}  // namespace

// Ranking a whole channel read every one of its rows, for each live message; the index alone
// usually settles it, and the ranking statement runs only when ages have to be read.
Result<void> prune(sqlite::Connection& tx, std::string_view channel_id) {
  // Computed once, so both ways of pruning judge age by the same instant. The limit of
  // 2,592,000,000 ms is 30 days.
  const std::int64_t cutoff = now_ms() - kMaxAgeMs;
  auto overflow = TRY(overflow_of(tx, channel_id, cutoff));
  if (!overflow.aged) {
    for (const std::int64_t local_id : overflow.beyond_keep)
      TRY_VOID(run(tx, "DELETE FROM chat_message WHERE local_id = ?1", local_id));
    return {};
  }
  // Ranks 1 to 200 stay, 201 to 1000 go only when old, and 1001 onwards go regardless. A null
  // created_ms counts as 0 and so as older than the cutoff.
  TRY_VOID(run(tx,
      "DELETE FROM chat_message WHERE local_id IN ( SELECT local_id FROM ( SELECT local_id, created_ms, "
      "ROW_NUMBER() OVER (ORDER BY created_at DESC, local_id DESC) AS rank FROM chat_message WHERE "
      "channel_id = ?1 AND state = 'sent') WHERE rank > ?4 OR (rank > ?3 AND COALESCE(created_ms, 0) < ?2))",
      channel_id, cutoff, kRecent, kKeep));
  return {};
}

Result<void> advance(sqlite::Connection& tx, std::string_view channel_id, std::string_view date) {
  TRY_VOID(run(tx,
      "UPDATE chat_channel SET synced_until = ?2 WHERE id = ?1 AND (synced_until IS NULL OR synced_until < ?2)",
      channel_id, date));
  return {};
}

// A row without a creation date stays, because comparing NULL with the date is not true in SQL.
Result<void> drop_before(sqlite::Connection& tx, std::string_view channel_id, std::string_view date) {
  TRY_VOID(tx.execute("DELETE FROM chat_message WHERE channel_id = ?1 AND state = 'sent' AND created_at < ?2",
                      channel_id, date));
  return {};
}

// Only the message action's key is looked up, not those of its uploads. The queue's table must be
// reachable from this same connection.
Result<void> drop_orphans(sqlite::Connection& tx, std::string_view channel_id) {
  TRY_VOID(run(tx,
      "DELETE FROM chat_message WHERE channel_id = ?1 AND state = 'pending' AND NOT EXISTS (SELECT 1 FROM "
      "queue_action WHERE queue_action.idempotency_key = chat_message.client_key)",
      channel_id));
  return {};
}

namespace {

Result<bool> any_orphans(sqlite::Connection& conn, std::string_view channel_id) {
  auto any = TRY(conn.cached(
      "SELECT EXISTS (SELECT 1 FROM chat_message WHERE channel_id = ?1 AND state = 'pending' AND NOT EXISTS "
      "(SELECT 1 FROM queue_action WHERE queue_action.idempotency_key = chat_message.client_key))"));
  // EXISTS yields one row either way, so the fallback only satisfies the optional.
  auto found = TRY(any.query_optional<bool>(channel_id));
  return found.value_or(false);
}

}  // namespace

Result<sqlite::Transaction> begin_newest_read(sqlite::Connection& conn, std::string_view channel_id) {
  {
    auto read = TRY(conn.begin(sqlite::Begin::Deferred));
    if (!TRY(any_orphans(conn, channel_id))) return read;
    // The read ends before the delete because SQLite can refuse to turn a read transaction into a
    // write when another connection has written since. The delete then commits by itself, and the
    // new read sees its effect.
    TRY_VOID(read.commit());
  }
  TRY_VOID(drop_orphans(conn, channel_id));
  return conn.begin(sqlite::Begin::Deferred);
}

Result<std::vector<std::string>> pending_texts(sqlite::Connection& conn, std::string_view channel_id) {
  auto pending =
      TRY(conn.cached("SELECT json FROM chat_message WHERE channel_id = ?1 AND state = 'pending' ORDER BY local_id"));
  return pending.query_all<std::string>(channel_id);
}

Result<std::optional<std::string>> synced_until(sqlite::Connection& conn, std::string_view channel_id) {
  constexpr std::string_view kSql = "SELECT synced_until FROM chat_channel WHERE id = ?1";
  auto stmt = TRY(conn.cached(kSql));
  auto row = TRY(stmt.query_optional<std::optional<std::string>>(channel_id));
  // A missing channel row and a null watermark both come out as an empty optional.
  if (!row) return std::optional<std::string>{};
  return std::move(*row);
}

}  // namespace quelt::chat
