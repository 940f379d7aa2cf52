// Live notifications and catch-up announcements: the follow task, the rows of live events, the
// memory of announced ids and the catch-up after a start, a reconnection or missed signals.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "net/network.hpp"
#include "notifications.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "util/json.hpp"

namespace quelt::notifications {
namespace {

using Kinds = std::unordered_set<std::string>;

// A member that is present but null, a number or any other type counts as absent, so callers may
// call get<std::string>() right after this test without a type error.
bool has_text(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The kinds wanted in real time (enabled or locked); none at all when any element is malformed.
Kinds realtime_kinds_of(std::string_view body) {
  auto parsed = util::parse_strict(body);
  if (!parsed || !parsed->is_object()) return {};
  auto preferences = parsed->find("preferences");
  if (preferences == parsed->end() || !preferences->is_array()) return {};
  Kinds kinds;
  for (const auto& element : *preferences) {
    if (!element.is_object() || !has_text(element, "kind")) return {};
    auto realtime = element.find("realtime");
    if (realtime == element.end() || !realtime->is_object()) return {};
    auto enabled = realtime->find("enabled");
    auto locked = realtime->find("locked");
    if (enabled == realtime->end() || !enabled->is_boolean() || locked == realtime->end() ||
        !locked->is_boolean())
      return {};
    // Either flag is enough: enabled false with locked true still keeps the kind, and only false
    // on both leaves it out.
    if (enabled->get<bool>() || locked->get<bool>()) kinds.insert(element["kind"].get<std::string>());
  }
  return kinds;
}

// Every failure, from an unusable user id to an unexpected answer, ends in an empty set. catch_up
// takes an empty set as "announce nothing", so unread preferences silence the catch-up; the live
// path in follow_task does not ask for them.
asio::awaitable<Kinds> realtime_kinds(std::shared_ptr<const Inner> inner) {
  auto user = segment(inner->user_id());
  if (!user) co_return Kinds{};
  auto op = inner->api().get(fmt::format("/v1/users/{}/notification-preferences", *user));
  auto answer = co_await std::move(op);
  if (!answer) {
    spdlog::debug("notifications: preferences unread: {}", answer.error().display());
    co_return Kinds{};
  }
  if (!answer->is_success()) {
    spdlog::debug("notifications: preferences answered {}", answer->status);
    co_return Kinds{};
  }
  co_return realtime_kinds_of(answer->text());
}

Result<Notification> stored_record(sqlite::Connection& db, const std::string& id, std::string_view user_id) {
  auto [json, viewed] =
      TRY((db.query_one<std::string, bool>("SELECT json, viewed FROM notification WHERE id = ?1", id)));
  auto value = TRY(util::parse_strict(json));
  auto record = notification_of(value, user_id);
  // Either source is enough: the viewers listed in the stored JSON or the viewed column. A row
  // whose column is set stays viewed even if its JSON does not name the user.
  record.viewed = record.viewed || viewed;
  return record;
}

// The label another cached notification of the organisation carries; a label stored as anything
// but text is no label.
Result<std::optional<std::string>> borrowed_label(sqlite::Connection& db, const std::string& organisation_id) {
  // A missing member or a JSON null is extracted as SQL NULL, so rows without an organisation
  // match no argument, not even the empty string that created passes when it knows none. There is
  // no ORDER BY: which of several labels comes back is left open.
  auto stmt = TRY(db.prepare(
      "SELECT json_extract(json, '$.organisationLabel') FROM notification WHERE json_extract(json, "
      "'$.organisationId') = ?1 AND json_extract(json, '$.organisationLabel') IS NOT NULL LIMIT 1"));
  TRY_VOID(stmt.bind_all(organisation_id));
  if (!TRY(stmt.step())) return std::optional<std::string>{};
  auto label = stmt.column<std::string>(0);
  if (!label) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*label));
}

asio::awaitable<void> follow_task(std::shared_ptr<const Inner> inner, rt::BroadcastReceiver<events::Signal> signals) {
  auto first = Inner::catch_up(inner);
  co_await std::move(first);
  for (;;) {
    auto got = co_await signals.recv();
    // Only a closed channel ends the task. Any other receive error falls through to the next test,
    // where !got is checked before got is dereferenced, and leads to a catch-up.
    if (!got && got.error().is_closed()) co_return;
    if (!got || got->get<events::Signal::Opened>()) {
      // Opened again, or signals were missed: what the stream did not bring is read from the feed.
      auto again = Inner::catch_up(inner);
      co_await std::move(again);
      continue;
    }
    const auto* event = got->get<events::UserEvent>();
    if (!event || event->type != kCreatedEvent) continue;
    // The job owns copies of the event and of the shared pointer, so it depends on nothing in this
    // loop while it runs on the pool. Awaiting it before the next recv() stores and announces live
    // rows one at a time, in the order received. A row that cannot be stored is logged and the
    // loop goes on.
    auto job = [inner, event = *event] { return inner->created(event); };
    Result<std::optional<Notification>> row = co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
    if (!row)
      spdlog::warn("notifications: live row not stored: {}", row.error().display());
    else if (*row)
      inner->say(std::move(**row));
  }
}

}  // namespace

// Tests and records the id under one lock, so two callers with the same id cannot both get true.
// The live path and the catch-up share this memory, which keeps a row brought by both from being
// announced twice.
bool Inner::first_said(const std::string& id) const {
  std::lock_guard lock(m_said_mutex);
  if (m_said_set.contains(id)) return false;
  if (m_said.size() >= kRemembered) {
    // The queue gives the order of arrival and the set the fast lookup, so both must hold the same
    // ids. The set is erased first because front() is gone after the pop. A repeated id does not
    // move back in the queue, and once dropped it counts as new again.
    m_said_set.erase(m_said.front());
    m_said.pop_front();
  }
  m_said.push_back(id);
  m_said_set.insert(id);
  return true;
}

Result<std::optional<Notification>> Inner::created(const events::UserEvent& event) const {
  using Row = std::optional<Notification>;
  nlohmann::json payload = event.payload;
  if (!payload.is_object() || !has_text(payload, "id")) return Row{};
  const std::string id = payload["id"].get<std::string>();
  // Filled in before the label lookup, the record and the JSON text are made, so all three see the
  // same organisation.
  if (!has_text(payload, "organisationId") && !event.organisation_id.empty())
    payload["organisationId"] = event.organisation_id;

  auto held = lock();
  auto& db = conn(held);
  // Immediate takes SQLite's write lock at once, so no other connection can insert the same id
  // between the EXISTS test and the INSERT below.
  auto tx = TRY(db.begin(sqlite::Begin::Immediate));
  const bool exists = TRY(db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM notification WHERE id = ?1)", id));
  if (exists) {
    // A page stored it first: announced once, from what is stored.
    TRY_VOID(tx.rollback());
    if (!first_said(id)) return Row{};
    return Row(TRY(stored_record(db, id, m_user_id)));
  }
  (void)first_said(id);
  if (!has_text(payload, "organisationLabel")) {
    const std::string organisation =
        has_text(payload, "organisationId") ? payload["organisationId"].get<std::string>() : std::string();
    // The borrowed label is written into the payload itself, so it reaches both the returned
    // record and the stored JSON, from which later rows can borrow it in turn.
    if (auto label = TRY(borrowed_label(db, organisation))) payload["organisationLabel"] = *label;
  }
  auto record = notification_of(payload, m_user_id);
  auto json = TRY(queue::to_json_text(payload));
  TRY_VOID(db.execute("INSERT INTO notification (id, date, json, viewed) VALUES (?1, ?2, ?3, ?4)", id,
                      record.date.value_or(""), json, record.viewed));
  // The counter changes in the same transaction as the insert, so a failure of either leaves both
  // as they were. The path for an existing row leaves the counter alone.
  if (!record.viewed) TRY_VOID(db.execute("UPDATE notification_meta SET unread = unread + 1 WHERE id = 1"));
  TRY_VOID(tx.commit());
  return Row(std::move(record));
}

asio::awaitable<void> Inner::catch_up(std::shared_ptr<const Inner> self) {
  auto fetch = self->fetch_page(0);
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    spdlog::info("notifications: catch-up failed: {}", fetched.error().display());
    co_return;
  }
  if (!*fetched) co_return;
  auto write = [self, values = std::move(**fetched)] { return self->store(values, true); };
  Result<Stored> stored = co_await rt::on_pool(std::move(write), rt::Unfinished::Io);
  if (!stored) {
    spdlog::warn("notifications: catch-up not stored: {}", stored.error().display());
    co_return;
  }
  // Sent as soon as the page is stored and before any filter, so it goes out even when no row ends
  // up being announced.
  self->say(std::nullopt);

  const std::int64_t now = now_seconds();
  std::vector<const Notification*> candidates;
  for (const auto& record : stored->records) {
    if (!stored->fresh.contains(record.id) || record.viewed || !record.kind) continue;
    auto date = date_of(record);
    // The limit is inclusive, and a row without a readable date is left out. The candidates point
    // into stored->records, which must not change until the rows are copied into kept.
    if (date && *date >= now - kRecentSeconds) candidates.push_back(&record);
  }
  // Leaving here saves the preferences request when there is nothing to announce.
  if (candidates.empty()) co_return;

  auto ask = realtime_kinds(self);
  const Kinds kinds = co_await std::move(ask);
  if (kinds.empty()) co_return;
  const auto& network = self->api().session().network();
  // The clock is read again because the preferences request may have taken time. Without a network
  // object the lower bound is the smallest integer, which lets every date through.
  const auto from = network ? network->notifications_said_from(now_seconds())
                            : std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::min());
  if (!from) co_return;  // paused, or a pause begins soon

  std::vector<Notification> kept;
  for (const auto* record : candidates) {
    if (kept.size() == kPerCatchUp) break;
    // first_said comes last because it also records the id: a row refused for its date or kind, or
    // cut off by the limit above, is not remembered as announced. Both dereferences hold because
    // candidates contains only rows with a kind and a readable date.
    if (*date_of(*record) >= *from && kinds.contains(*record->kind) && self->first_said(record->id))
      kept.push_back(*record);
  }
  if (kept.empty()) co_return;
  std::reverse(kept.begin(), kept.end());  // the oldest first
  spdlog::info("notifications: catch-up says {} row(s)", kept.size());
  for (auto& record : kept) self->say(std::move(record));
}

void Notifications::follow(const asio::any_io_executor& executor, const events::Events& events) const {
  // Subscribed before the task is spawned, so the subscription already exists while the first
  // catch-up runs.
  auto signals = events.subscribe();
  auto task = rt::spawn(executor, follow_task(m_inner, std::move(signals)));
  std::lock_guard lock(m_tasks->mutex);
  m_tasks->handles.push_back(std::move(task));
}

}  // namespace quelt::notifications
