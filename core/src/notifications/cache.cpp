// The local copy of the feed, the unread count and the view marks.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "datadir.hpp"
#include "notifications.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "util/json.hpp"

namespace quelt::notifications {
namespace {

// Asked before a row is written or marked: no row means the id is not held locally, a row gives
// its mark.
constexpr std::string_view kSelectViewed = "SELECT viewed FROM notification WHERE id = ?1";

error::Error inaccessible(std::uint16_t status) {
  return error::Error::invalid_response(fmt::format("notifications inaccessibles (HTTP {})", status));
}

// The record of a stored row: its JSON text read again, its mark OR-ed in.
Result<Notification> stored_record(std::string_view json, bool viewed, std::string_view user_id) {
  auto value = TRY(util::parse_strict(json));
  auto record = notification_of(value, user_id);
  // A local mark changes the viewed column and not the stored JSON, so the JSON alone would show a
  // marked notification as unread.
  record.viewed = record.viewed || viewed;
  return record;
}

// The count less the marks still queued, on the local connection.
Result<std::int64_t> less_queued(sqlite::Connection& conn, std::int64_t count) {
  // A server that has not received the queued marks still counts them as unread. A count of 5 with
  // 2 single marks queued gives 3; a count of 1 with 2 queued gives 0, never a negative number.
  auto queued = TRY(queued_reads(conn));
  if (queued.all) return 0;
  return std::max<std::int64_t>(count - queued.singles, 0);
}

Result<std::int64_t> local_count(sqlite::Connection& conn) {
  // The saved server count comes first because the local copy is bounded and may hold fewer unread
  // rows than the account has. Without one the rows are counted, and a failure of that count gives
  // 0.
  auto stored = TRY(conn.query_optional<std::int64_t>("SELECT unread FROM notification_meta WHERE id = 1"));
  if (stored) return *stored;
  return cached_unread(conn).value_or(0);
}

}  // namespace

// ---- Local tables ----

Result<void> drop_unlisted(sqlite::Connection& conn, const std::unordered_set<std::string>& listed,
                           const std::optional<std::string>& oldest) {
  // A null bound makes the condition true for every row. Dates are compared as text, and a row
  // stored without a date holds "", which is below any real bound, so such rows survive unless the
  // bound is null.
  auto ids = TRY(conn.query_all<std::string>("SELECT id FROM notification WHERE (?1 IS NULL OR date >= ?1)",
                                             oldest));
  for (const auto& id : ids) {
    if (!listed.contains(id)) TRY_VOID(conn.execute("DELETE FROM notification WHERE id = ?1", id));
  }
  return {};
}

Result<QueuedReads> queued_reads(sqlite::Connection& conn) {
  auto paths = TRY(conn.query_all<std::string>(
      "SELECT path FROM queue_action WHERE lane = 'notifications' AND state = 'pending'"));
  QueuedReads reads;
  for (const auto& path : paths) {
    // "/viewAll" does not end with "/view", so a mark of everything is not counted as a single one
    // too.
    if (path.ends_with("/view")) ++reads.singles;
    if (path.ends_with("/viewAll")) reads.all = true;
  }
  return reads;
}

Result<std::int64_t> cached_unread(sqlite::Connection& conn) {
  return conn.query_one<std::int64_t>("SELECT COUNT(*) FROM notification WHERE viewed = 0");
}

// ---- The lane ----

Result<std::optional<std::string>> NotificationLane::complete(sqlite::Connection&, const queue::Completion&) {
  return std::optional<std::string>{};
}

bool NotificationLane::drop_refused(const queue::Action& action, std::uint16_t status) const {
  return action.method == queue::Method::patch() && (status == 403 || status == 404);
}

// ---- Inner ----

Inner::Inner(std::string user_id, queue::Queue queue, api::Api api, sqlite::Connection conn)
    : m_user_id(std::move(user_id)), m_queue(std::move(queue)), m_api(std::move(api)), m_conn(std::move(conn)) {}

Result<std::string> Inner::base() const {
  auto user = TRY(segment(m_user_id));
  return fmt::format("/v1/users/{}/notifications", user);
}

// The lock is not examined: the parameter makes the caller show one, which must come from lock()
// of this same Inner and be held as long as the reference is used.
sqlite::Connection& Inner::conn(const std::unique_lock<std::mutex>&) const { return m_conn; }

void Inner::say(std::optional<Notification> notification) const {
  (void)m_changes.send(NotificationChange{std::move(notification)});
}

asio::awaitable<Result<std::optional<std::vector<nlohmann::json>>>> Inner::fetch_page(
    std::uint64_t offset) const {
  using Values = std::optional<std::vector<nlohmann::json>>;
  CO_TRY(std::string base, this->base());
  auto op = m_api.get(fmt::format("{}?offset={}&limit={}", base, offset, kPageSize));
  auto answer = co_await std::move(op);
  if (!answer) {
    // Of the request errors just Network lets the local copy serve; any other goes back to the
    // caller.
    if (answer.error().is<error::Network>()) co_return Values{};
    co_return std::unexpected(std::move(answer).error());
  }
  const auto status = answer->status;
  if (answer->is_success()) {
    CO_TRY(nlohmann::json body, util::parse_strict(answer->text()));
    if (!body.is_array()) co_return std::unexpected(error::Error(error::JsonError("expected an array")));
    // An empty array gives an empty vector, not none. The difference matters: on a first page it
    // makes store clear the local copy, while none leaves it alone and reads it.
    co_return Values(std::in_place, body.begin(), body.end());
  }
  if (status >= 400 && status <= 499) co_return std::unexpected(inaccessible(status));
  spdlog::debug("notifications: list answered {}, serving the cache", status);
  co_return Values{};
}

Result<Stored> Inner::store(const std::vector<nlohmann::json>& values, bool first) const {
  auto held = lock();
  auto& db = conn(held);
  // Immediate takes SQLite's write lock at the start, so no other connection can change a mark
  // between reading it and writing the row below.
  auto tx = TRY(db.begin(sqlite::Begin::Immediate));
  Stored stored;
  // Prepared once for the page: preparing is most of the cost of one row.
  auto read_mark = TRY(db.prepare(kSelectViewed));
  auto upsert = TRY(db.prepare(
      "INSERT INTO notification (id, date, json, viewed) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (id) DO "
      "UPDATE SET date = excluded.date, json = excluded.json, viewed = excluded.viewed"));
  for (const auto& value : values) {
    // A value without a string id is neither stored nor returned, but it still counts in
    // values.size() when the page is tested for being full.
    if (!value.is_object() || !value.contains("id") || !value["id"].is_string()) continue;
    auto record = notification_of(value, m_user_id);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    read_mark.reset();
    TRY_VOID(read_mark.bind_all(record.id));
    // The mark must be read before the upsert, which would otherwise overwrite it and make each id
    // look already held. Keeping it stops a page from undoing a mark whose PATCH is still queued.
    // An id that comes twice in a page finds its own row the second time and stays in fresh.
    if (TRY(read_mark.step()))
      record.viewed = record.viewed || TRY(read_mark.column<bool>(0));
    else
      stored.fresh.insert(record.id);
    auto json = TRY(queue::to_json_text(value));
    upsert.reset();
    // An absent date becomes "", which sorts last under date DESC, so undated rows are the first
    // to go when the copy is trimmed.
    TRY_VOID(upsert.bind_all(record.id, record.date.value_or(""), json, record.viewed));
    TRY_VOID(upsert.run());
    stored.records.push_back(std::move(record));
  }
  if (first) {
    std::unordered_set<std::string> listed;
    for (const auto& record : stored.records) listed.insert(record.id);
    // The values are counted, not the records: 50 values with one skipped leave 49 records, yet
    // the page was full and more may follow.
    if (values.size() < kPageSize) {
      // The whole feed arrived.
      TRY_VOID(drop_unlisted(db, listed, std::nullopt));
    } else {
      // Older rows may belong to the following pages: only what this page's dates cover goes.
      std::optional<std::string> oldest;
      for (const auto& record : stored.records) {
        if (record.date && (!oldest || *record.date < *oldest)) oldest = record.date;
      }
      // A full page without any date removes nothing. Passing the empty bound on would delete
      // every row that is not listed.
      if (oldest) TRY_VOID(drop_unlisted(db, listed, oldest));
    }
  }
  // The trim runs after every page, so rows of a far offset may be deleted at once when 200 newer
  // ones are held; they are still returned in stored.records.
  TRY_VOID(db.execute(
      "DELETE FROM notification WHERE id NOT IN (SELECT id FROM notification ORDER BY date DESC, id DESC "
      "LIMIT ?1)",
      kKeptRows));
  TRY_VOID(tx.commit());
  return stored;
}

Result<Page> Inner::cached(std::uint64_t offset) const {
  auto held = lock();
  auto& db = conn(held);
  // One row more than a page is asked for, to learn whether another follows: 51 rows set more and
  // the last is dropped, 50 or fewer do not. The order is the one the trim in store uses.
  auto rows = TRY((db.query_all<std::string, bool>(
      "SELECT json, viewed FROM notification ORDER BY date DESC, id DESC LIMIT ?1 OFFSET ?2", kPageSize + 1,
      offset)));
  Page page{.items = {}, .cached = true, .more = rows.size() > kPageSize};
  if (page.more) rows.pop_back();
  page.items.reserve(rows.size());
  // One row whose JSON cannot be read fails the whole page.
  for (const auto& [json, viewed] : rows) page.items.push_back(TRY(stored_record(json, viewed, m_user_id)));
  return page;
}

// ---- Notifications ----

Result<Notifications> Notifications::open(const session::Session& session, const queue::Queue& queue) {
  // Opened before the handler is registered, so a database that fails to open leaves the queue's
  // handler as it was.
  auto conn = TRY(datadir::open_state(session.dir()));
  queue.set_handler(queue::Lane::notifications(), std::make_shared<NotificationLane>());
  auto inner = std::make_shared<const Inner>(session.account().id, queue, api::Api(session), std::move(conn));
  return Notifications(std::move(inner));
}

namespace {

// The shared pointer is taken by value and lives in the coroutine's frame, so Inner outlasts each
// wait even if the Notifications is destroyed meanwhile.
asio::awaitable<Result<Page>> list_page(std::shared_ptr<const Inner> inner, std::uint64_t offset) {
  auto fetch = inner->fetch_page(offset);
  CO_TRY(auto values, co_await std::move(fetch));
  if (!values) {
    auto read = [inner, offset] { return inner->cached(offset); };
    co_return co_await rt::on_pool(std::move(read), rt::Unfinished::Io);
  }
  // Computed before the values are moved into the closure. A full page is taken as a sign of more,
  // so a feed of exactly 50 gives true and the next page comes back empty.
  const bool more = values->size() >= kPageSize;
  auto write = [inner, values = std::move(*values), offset] { return inner->store(values, offset == 0); };
  CO_TRY(Stored stored, co_await rt::on_pool(std::move(write), rt::Unfinished::Io));
  co_return Page{.items = std::move(stored.records), .cached = false, .more = more};
}

// A network error, or a failure status other than 401 and 403, leaves server empty and the local
// count answers. This is looser than fetch_page, where a 404 is an error.
asio::awaitable<Result<Unread>> unread_count(std::shared_ptr<const Inner> inner) {
  CO_TRY(std::string base, inner->base());
  auto op = inner->api().get(base + "/unreadCount");
  auto answer = co_await std::move(op);
  std::optional<std::int64_t> server;
  if (!answer) {
    if (!answer.error().is<error::Network>()) co_return std::unexpected(std::move(answer).error());
  } else if (answer->is_success()) {
    CO_TRY(nlohmann::json body, util::parse_strict(answer->text()));
    // An unsigned value above the signed maximum would turn negative in the conversion below. A
    // number with a fraction part, even 3.0, is refused too.
    if (!body.is_number_integer() ||
        (body.is_number_unsigned() && body.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())))
      co_return std::unexpected(error::Error(error::JsonError("expected a 64-bit integer")));
    server = body.get<std::int64_t>();
  } else if (answer->status == 401 || answer->status == 403) {
    co_return std::unexpected(inaccessible(answer->status));
  }
  auto count = [inner, server]() -> Result<Unread> {
    auto held = inner->lock();
    auto& db = inner->conn(held);
    std::int64_t count = 0;
    if (server) {
      // The server's number is saved before the queued marks are taken off. With 5 from the server
      // and 2 marks queued, 5 is saved and 3 returned; a later offline call again makes 3, where a
      // saved 3 would shrink to 1.
      TRY_VOID(db.execute("INSERT INTO notification_meta (id, unread) VALUES (1, ?1) ON CONFLICT (id) DO "
                          "UPDATE SET unread = excluded.unread",
                          *server));
      count = *server;
    } else {
      count = TRY(local_count(db));
    }
    return Unread{.count = TRY(less_queued(db, count)), .cached = !server};
  };
  co_return co_await rt::on_pool(std::move(count), rt::Unfinished::Io);
}

}  // namespace

asio::awaitable<Result<Page>> Notifications::list(std::uint64_t offset) const {
  return list_page(m_inner, offset);
}

asio::awaitable<Result<Unread>> Notifications::unread() const { return unread_count(m_inner); }

Result<void> Notifications::mark_viewed(std::string_view id) const {
  auto base = TRY(m_inner->base());
  auto checked = TRY(segment(id));
  std::string path = fmt::format("{}/{}/view", base, checked);
  {
    auto held = m_inner->lock();
    auto& db = m_inner->conn(held);
    auto tx = TRY(db.begin(sqlite::Begin::Immediate));
    auto mark = TRY(db.query_optional<bool>(kSelectViewed, checked));
    // A row already viewed ends here, with nothing queued and no change sent. An id the local copy
    // does not hold goes on: the update touches no row, but the PATCH is still queued.
    if (mark && *mark) return tx.rollback();
    TRY_VOID(db.execute("UPDATE notification SET viewed = 1 WHERE id = ?1", checked));
    TRY_VOID(tx.commit());
  }
  // The queue uses its own connection: the component's is let go first.
  auto action = queue::Action::make(queue::Method::patch(), std::move(path), queue::Payload::none());
  TRY_VOID(m_inner->queue().enqueue_superseding(queue::Lane::notifications(), std::move(action)));
  // Sent last, so that a receiver which reads the count again finds the local mark stored and the
  // action queued.
  m_inner->say(std::nullopt);
  return {};
}

// There is no early return when no row was unread: the local copy is bounded, and the server may
// hold older unread notifications. The lock's block ends before queueing, as in mark_viewed.
Result<void> Notifications::mark_all_viewed() const {
  auto base = TRY(m_inner->base());
  {
    auto held = m_inner->lock();
    TRY_VOID(m_inner->conn(held).execute("UPDATE notification SET viewed = 1 WHERE viewed = 0"));
  }
  // The path must end in "/viewAll", since queued_reads recognises the mark by it and brings the
  // unread count to 0 while it is pending.
  auto action = queue::Action::make(queue::Method::patch(), base + "/viewAll", queue::Payload::none());
  TRY_VOID(m_inner->queue().enqueue_superseding(queue::Lane::notifications(), std::move(action)));
  m_inner->say(std::nullopt);
  return {};
}

}  // namespace quelt::notifications
