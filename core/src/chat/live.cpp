/*
 * Keeps the cached chat in step with the server by catching up on what was missed and then
 * applying live events one at a time. A catch-up refetches the channel lists, reads the sync marks
 * and pages back through each channel that has newer messages. It yields the set of channels
 * without a gap, and only for those may a live message move the mark; otherwise a channel would
 * count as synced past messages it never fetched. Listeners get a resync after each catch-up and
 * the event itself once it is applied.
 */
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "chat.hpp"
#include "chat_body.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "url.hpp"
#include "util/json.hpp"

namespace quelt::chat {

using nlohmann::json;

namespace {

// Together these bound the catch-up of one channel to 10 requests of 100 messages; past that,
// older cache is dropped instead of the gap being filled.
constexpr std::size_t kCatchUpPage = 100;
constexpr int kCatchUpPages = 10;

// Null for a non-object or a missing key; a member that is present but JSON null gives a real
// pointer. The pointer looks into `object` and must not outlive it.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool null_or_absent(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value == nullptr || value->is_null();
}

// Equal JSON values; two absent members are equal.
bool same_member(const json& a, const json& b, std::string_view key) {
  const json* x = member(a, key);
  const json* y = member(b, key);
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// Stores all pages of one channel's catch-up in a single transaction, so the mark never moves
// without the messages that justify it.
Result<void> store_caught_up(const std::shared_ptr<Inner>& inner, const std::string& channel,
                             const std::vector<json>& collected, bool complete, const std::optional<std::string>& cursor) {
  bool dropped = false;
  {
    auto conn = inner->conn();
    auto tx = TRY(immediate(*conn));
    std::optional<std::string> newest;
    for (const auto& m : collected) {
      if (text_of(m, "channelId") != channel) continue;
      TRY_VOID(upsert(*conn, m));
      if (auto date = text_of(m, "creationDate"); date && (!newest || *date > *newest)) newest = std::move(date);
    }
    // The pages ran out before reaching the mark. With the mark on day 1 and the oldest fetched
    // message on day 5, rows before day 5 go, so what stays cached has no hole when the mark moves
    // to the newest date.
    if (!complete && cursor) {
      TRY_VOID(drop_before(*conn, channel, *cursor));
      dropped = true;
    }
    if (newest) TRY_VOID(advance(*conn, channel, *newest));
    TRY_VOID(prune(*conn, channel));
    TRY_VOID(tx.commit());
  }
  // Logged after the commit, so it reports only a drop that took effect.
  if (dropped) spdlog::info("chat: channel {}: gap too long, older cache dropped", channel);
  return {};
}

asio::awaitable<void> follow_task(std::shared_ptr<Inner> inner, rt::BroadcastReceiver<events::Signal> signals) {
  // `signals` was subscribed before this task started, so signals arriving during the catch-up
  // wait in the receiver.
  CaughtUp caught_up = co_await Inner::catch_up(inner);
  inner->broadcast(ChatChange::resync());
  for (;;) {
    auto got = co_await signals.recv();
    if (!got) {
      // A closed stream ends the task. After another receive error signals may have been missed,
      // so the set is rebuilt from a fresh catch-up.
      if (got.error().is_closed()) co_return;
      caught_up = co_await Inner::catch_up(inner);
      inner->broadcast(ChatChange::resync());
      continue;
    }
    if (got->get<events::Signal::Opened>()) {
      caught_up = co_await Inner::catch_up(inner);
      inner->broadcast(ChatChange::resync());
    } else if (got->get<events::Signal::Closed>()) {
      // Events that still arrive are stored, but none moves a mark until the next catch-up fills
      // the set again.
      caught_up.clear();
    } else if (got->get<events::Signal::Revoked>()) {
      co_return;
    } else if (const auto* event = got->get<events::UserEvent>()) {
      // The job owns copies of the event and the set, since it runs on a pool thread.
      auto job = [inner, event = *event, set = caught_up] { return inner->apply(event, set); };
      auto applied = co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
      if (applied) {
        inner->broadcast(ChatChange{*event});
      } else {
        spdlog::warn("chat: live event {} not applied: {}", event->type, applied.error().display());
        // Freezes the channel's mark. If a message of 10:00 failed and one of 10:01 then advanced
        // the mark, the next catch-up would start after the lost one.
        if (auto channel = event_channel(*event)) caught_up.erase(*channel);
      }
    }
  }
}

}  // namespace

// Fills what a broadcast leaves null or absent from the cached copy; a value the broadcast does
// carry wins. Without a cached copy the broadcast is returned unchanged.
json merge_broadcast(json live, const std::optional<json>& cached) {
  if (!cached || !live.is_object()) return live;
  for (const char* key : {"journalNote", "thread"}) {
    if (null_or_absent(live, key) && !null_or_absent(*cached, key)) live[key] = (*cached)[key];
  }
  const json* cached_refs = member(*cached, "documentRefs");
  auto refs = live.find("documentRefs");
  if (refs == live.end() || !refs->is_array() || refs->empty() || cached_refs == nullptr || !cached_refs->is_array())
    return live;
  // The live list decides which references exist: one found only in the cache is not added back.
  // The first cached entry with the same type and id supplies the missing titles.
  for (auto& ref : *refs) {
    if (!ref.is_object()) continue;
    for (const auto& old : *cached_refs) {
      if (!same_member(ref, old, "entityType") || !same_member(ref, old, "entityId")) continue;
      for (const char* key : {"title", "titleSnapshot"}) {
        if (null_or_absent(ref, key) && !null_or_absent(old, key)) ref[key] = old[key];
      }
      break;
    }
  }
  return live;
}

std::optional<std::string> event_channel(const events::UserEvent& event) {
  // For a channel update the payload is the channel itself, so its id sits under another key.
  return text_of(event.payload, event.type == "chat-channel-updated" ? "id" : "channelId");
}

// Writes one live event to the cache. An unknown type changes nothing and succeeds, and an id
// missing from the payload becomes an empty string or an early return.
Result<void> Inner::apply(const events::UserEvent& event, const CaughtUp& caught_up) {
  const json& payload = event.payload;
  const std::string channel = text_of(payload, "channelId").value_or("");
  if (event.type == "chat-channel-read") {
    auto conn = this->conn();
    TRY_VOID(conn->execute("UPDATE chat_channel SET unread_count = 0, mention_count = 0 WHERE id = ?1", channel));
  } else if (event.type == "chat-reaction-changed") {
    const json* reactions = member(payload, "reactions");
    // Absent reactions are stored as JSON null. The json(?2) in the statement makes SQLite insert
    // the parsed value; bound plainly, the text would become a JSON string.
    auto text = TRY(queue::to_json_text(reactions != nullptr ? *reactions : json(nullptr)));
    auto conn = this->conn();
    TRY_VOID(conn->execute(
        "UPDATE chat_message SET json = json_set(json, '$.reactions', json(?2)) WHERE id = ?1 AND state = 'sent'",
        text_of(payload, "messageId").value_or(""), text));
  } else if (event.type == "chat-message-created") {
    auto id = text_of(payload, "id");
    if (!id) return {};
    auto conn = this->conn();
    auto tx = TRY(immediate(*conn));
    // Read before the upsert, after which the message would look known and the unread count would
    // never rise.
    auto cached = TRY(cached_view(*conn, *id));
    TRY_VOID(upsert(*conn, merge_broadcast(payload, cached)));
    const bool system = !null_or_absent(payload, "systemEvent");
    // Only a message that is new here, not a system event and not the account's own raises the
    // count. An event delivered twice therefore counts once.
    if (!cached && !system &&
        !chat_body::is_own(text_of(payload, "senderId").value_or(""), m_session.account().id)) {
      auto raise = TRY(conn->cached("UPDATE chat_channel SET unread_count = unread_count + 1 WHERE id = ?1"));
      TRY_VOID(raise.execute(channel));
    }
    // Outside the caught-up set the message is stored but the mark stays, so the next catch-up
    // still covers the gap before it.
    if (auto date = text_of(payload, "creationDate"); date && caught_up.contains(channel))
      TRY_VOID(advance(*conn, channel, *date));
    TRY_VOID(prune(*conn, channel));
    TRY_VOID(tx.commit());
  } else if (event.type == "chat-message-updated") {
    auto conn = this->conn();
    auto tx = TRY(immediate(*conn));
    auto cached = TRY(cached_view(*conn, text_of(payload, "id").value_or("")));
    // An update for a message the cache lacks is ignored rather than stored as a lone row.
    if (cached) TRY_VOID(upsert(*conn, merge_broadcast(payload, cached)));
    TRY_VOID(tx.commit());
  } else if (event.type == "chat-channel-updated") {
    auto id = text_of(payload, "id");
    if (!id) return {};
    auto text = TRY(queue::to_json_text(payload));
    auto conn = this->conn();
    // Replaces only the JSON; the count, position and mark columns keep their values. A channel
    // that is not cached matches no row and is not inserted.
    TRY_VOID(conn->execute("UPDATE chat_channel SET json = ?2 WHERE id = ?1", *id, text));
  }
  return {};
}

// An error on one organisation or channel is logged and skipped, while a false result means the
// server gave no usable answer and ends the round. What was caught up by then is still returned.
asio::awaitable<CaughtUp> Inner::catch_up(std::shared_ptr<Inner> self) {
  CaughtUp caught_up;
  auto read = [self] { return self->query_strings("SELECT DISTINCT organisation_id FROM chat_channel ORDER BY organisation_id"); };
  auto organisations = co_await rt::on_pool(std::move(read), rt::Unfinished::Io);
  if (!organisations) {
    spdlog::warn("chat: catch-up: {}", organisations.error().display());
    co_return caught_up;
  }
  std::set<std::string, std::less<>> failed;
  for (const auto& organisation : *organisations) {
    auto op = refetch_channels(self, organisation);
    auto done = co_await std::move(op);
    if (!done) {
      spdlog::warn("chat: catch-up of an organisation: {}", done.error().display());
      failed.insert(organisation);
    } else if (!*done) {
      co_return caught_up;
    }
  }
  // Read after the channel lists are stored, since those bring the current lastMessageDate and
  // remove channels that are gone.
  auto read_marks = [self] { return self->watermarks(); };
  auto marks = co_await rt::on_pool(std::move(read_marks), rt::Unfinished::Io);
  if (!marks) {
    spdlog::warn("chat: catch-up: {}", marks.error().display());
    co_return caught_up;
  }
  for (auto& mark : *marks) {
    // The list of this organisation was not refreshed, so its lastMessageDate may be old and
    // cannot prove a channel up to date.
    if (failed.contains(mark.organisation_id)) continue;
    // No request is needed when the last message is not newer than the mark. Without a
    // lastMessageDate the channel is fetched to find out.
    if (mark.last_message_date && *mark.last_message_date <= mark.synced_until) {
      caught_up.insert(mark.channel_id);
      continue;
    }
    // Copied because `mark` is moved into the call below.
    const std::string channel = mark.channel_id;
    auto op = catch_up_channel(self, std::move(mark));
    auto done = co_await std::move(op);
    if (!done) {
      spdlog::warn("chat: catch-up of channel {}: {}", channel, done.error().display());
    } else if (*done) {
      caught_up.insert(channel);
    } else {
      co_return caught_up;
    }
  }
  co_return caught_up;
}

// True when the list was stored or the refused organisation wiped, false when the fetch fell back
// to the cache.
asio::awaitable<Result<bool>> Inner::refetch_channels(std::shared_ptr<Inner> self, std::string organisation) {
  CO_TRY_VOID(segment(organisation));
  auto fetch = self->fetch(fmt::format("/v1/organisations/{}/chat/channels", organisation));
  CO_TRY(auto fetched, co_await std::move(fetch));
  if (fetched.kind == Fetched::Kind::Cache) co_return false;
  if (fetched.kind == Fetched::Kind::Refused) {
    auto forget = [self, organisation] { return self->forget_organisation(organisation); };
    CO_TRY_VOID(co_await rt::on_pool(std::move(forget), rt::Unfinished::Io));
    co_return true;
  }
  CO_TRY(auto list, util::parse_strict(fetched.response.text()));
  if (!list.is_array()) co_return std::unexpected(error::Error(error::JsonError("expected an array")));
  auto& array = list.get_ref<json::array_t&>();
  auto store = [self, organisation, channels = std::vector<json>(std::make_move_iterator(array.begin()),
                                                                  std::make_move_iterator(array.end()))] {
    return self->store_channels(organisation, channels);
  };
  CO_TRY_VOID(co_await rt::on_pool(std::move(store), rt::Unfinished::Io));
  co_return true;
}

asio::awaitable<Result<bool>> Inner::catch_up_channel(std::shared_ptr<Inner> self, Watermark mark) {
  const std::string channel = mark.channel_id;
  // Checked before the id is placed in a request path.
  CO_TRY_VOID(segment(channel));
  std::vector<json> collected;
  std::optional<std::string> cursor;
  bool complete = false;
  for (int pages = 1;; ++pages) {
    std::string path = fmt::format("/v1/chat/channels/{}/messages?limit={}", channel, kCatchUpPage);
    if (cursor) path += "&before=" + url::form_urlencode(*cursor);
    auto fetch = self->fetch(std::move(path));
    CO_TRY(auto fetched, co_await std::move(fetch));
    // Leaving here or on an error discards the pages collected so far. Nothing was written and the
    // mark stands, so the next catch-up begins again from it.
    if (fetched.kind == Fetched::Kind::Cache) co_return false;
    if (fetched.kind == Fetched::Kind::Refused) {
      auto forget = [self, channel] { return self->forget_channel(channel); };
      CO_TRY_VOID(co_await rt::on_pool(std::move(forget), rt::Unfinished::Io));
      co_return true;
    }
    CO_TRY(auto page, util::parse_strict(fetched.response.text()));
    if (!page.is_array()) co_return std::unexpected(error::Error(error::JsonError("expected an array")));
    std::optional<std::string> oldest;
    const std::size_t count = page.size();
    for (auto& element : page) {
      if (auto date = text_of(element, "creationDate"); date && (!oldest || *date < *oldest)) oldest = std::move(date);
      collected.push_back(std::move(element));
    }
    // Three ways to be done: a short page reached the start of the history, the oldest date met
    // the mark, or no date is left to page from. With 100 messages down to 09:00 and the mark at
    // 08:00, another page is needed.
    if (count < kCatchUpPage || !oldest || *oldest <= mark.synced_until) {
      complete = true;
      break;
    }
    // Set before the page limit is tested, so after the last allowed page it holds the oldest date
    // fetched, the limit below which older cache is dropped.
    cursor = std::move(oldest);
    if (pages >= kCatchUpPages) break;
  }
  auto store = [self, channel, collected = std::move(collected), complete, cursor] {
    return store_caught_up(self, channel, collected, complete, cursor);
  };
  CO_TRY_VOID(co_await rt::on_pool(std::move(store), rt::Unfinished::Io));
  co_return true;
}

void Chat::follow(const asio::any_io_executor& executor, const events::Events& events) const {
  // Subscribes here rather than inside the task, so signals sent before the task first runs are
  // not missed.
  auto task = rt::spawn(executor, follow_task(m_inner, events.subscribe()));
  std::lock_guard lock(m_follow->mutex);
  m_follow->tasks.push_back(std::move(task));
}

}  // namespace quelt::chat
