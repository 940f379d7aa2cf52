/*
 * Serves chat reads from the server when it answers and from the cache when it does not.
 * get_with() sorts a reply into an answer, a refusal or a fallback to the cache, and each read
 * acts on that: it stores answers worth keeping, wipes the cache of a refused channel or
 * organisation, or reads the cached rows. Archived channels, search and presence have no cache and
 * report being offline instead. Database work runs on the pool, and ids are checked before they
 * enter a request path.
 */
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <ranges>

#include "chat.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "url.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace quelt::chat {

using nlohmann::json;

namespace {

asio::awaitable<Result<Fetched>> get_with(session::Session session, std::string path);

// With `array` set, anything but a JSON array is an error; elements() relies on that check.
Result<json> answer_of(const api::ApiResponse& response, bool array) {
  auto value = TRY(util::parse_strict(response.text()));
  if (array && !value.is_array()) return std::unexpected(error::Error(error::JsonError("expected an array")));
  return value;
}

// Needs an array, as get_ref throws for another type. The elements are moved out, not copied.
std::vector<json> elements(json array) {
  auto& list = array.get_ref<json::array_t&>();
  return std::vector<json>(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}


// Oldest first; messages without a date before the others, dates compared as text.
void by_date(std::vector<Message>& messages) {
  std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) {
    // Two undated messages compare equal, and the stable sort then keeps them in the order they
    // came.
    if (!a.creation_date || !b.creation_date) return !a.creation_date && b.creation_date;
    return *a.creation_date < *b.creation_date;
  });
}

// Adds the messages whose id the page lacks; whether any was added.
bool add_missing(std::vector<Message>& page, std::vector<Message> extra) {
  bool added = false;
  for (auto& m : extra) {
    const bool known = std::any_of(page.begin(), page.end(), [&](const Message& p) { return p.id == m.id; });
    if (known) continue;
    page.push_back(std::move(m));
    added = true;
  }
  return added;
}

Result<std::vector<Message>> pending_of(const std::shared_ptr<Inner>& inner, const std::string& channel) {
  // The blocked keys come from the queue and are read first, before pending_messages() takes the
  // connection.
  auto blocked = TRY(inner->blocked_keys());
  return inner->pending_messages(channel, blocked);
}

// What a newest page adds to the server's, read once the page is stored: the sends that landed
// meanwhile, and the pending rows.
struct Landed {
  // May repeat messages the server's page already holds; add_missing() drops those.
  std::vector<Message> sent;
  std::vector<Message> pending;
};

// One trip to the pool rather than one a step: the steps run in the same order.
Result<Landed> store_newest_then_look(const std::shared_ptr<Inner>& inner, const std::string& channel,
                                      const std::vector<json>& page, const WrittenMark& mark) {
  TRY_VOID(inner->store_newest(channel, page));
  Landed landed;
  landed.sent = TRY(inner->sent_since(channel, mark));
  landed.pending = TRY(pending_of(inner, channel));
  return landed;
}

Result<Unread> cached_unread(const std::shared_ptr<Inner>& inner) {
  auto conn = inner->conn();
  // Adds up the channel counters. Channels with 2 and 3 unread in one organisation and 1 in
  // another give 5 and 1 by organisation and 6 in total.
  auto rows = TRY((conn->query_all<std::string, std::int64_t, std::int64_t>(
      "SELECT organisation_id, SUM(unread_count), SUM(mention_count) FROM chat_channel GROUP BY organisation_id")));
  Unread unread;
  unread.from_cache = true;
  for (const auto& [organisation, count, mentions] : rows) {
    unread.by_organisation[organisation] = count;
    unread.total += count;
    unread.mentions += mentions;
  }
  return unread;
}

Result<void> patch_level(const std::shared_ptr<Inner>& inner, const std::string& channel, std::string_view level) {
  auto conn = inner->conn();
  auto tx = TRY(immediate(*conn));
  // The level is bound as plain text, so json_set stores it as a JSON string. The rest of the
  // channel's JSON is kept, and a channel that is not cached matches no row.
  TRY_VOID(conn->execute("UPDATE chat_channel SET json = json_set(json, '$.notificationLevel', ?2) WHERE id = ?1",
                         channel, level));
  TRY_VOID(tx.commit());
  return {};
}

// Returns the cached rows even after a fresh answer: the answer is stored first and then read
// back, so online and offline results have the same form and order.
asio::awaitable<Result<std::vector<Channel>>> read_channels(std::shared_ptr<Inner> inner, std::string organisation) {
  CO_TRY_VOID(segment(organisation));
  auto fetch = inner->fetch(fmt::format("/v1/organisations/{}/chat/channels", organisation));
  CO_TRY(auto fetched, co_await std::move(fetch));
  if (fetched.kind == Fetched::Kind::Refused) {
    // The wipe is finished before the error is returned, so a later offline read cannot show
    // channels the server has refused.
    auto forget = [inner, organisation] { return inner->forget_organisation(organisation); };
    CO_TRY_VOID(co_await rt::on_pool(std::move(forget), rt::Unfinished::Io));
    co_return std::unexpected(refused("organisation", fetched.response.status));
  }
  if (fetched.kind == Fetched::Kind::Answer) {
    CO_TRY(auto list, answer_of(fetched.response, true));
    auto store = [inner, organisation, list = elements(std::move(list))] {
      return inner->store_channels(organisation, list);
    };
    CO_TRY_VOID(co_await rt::on_pool(std::move(store), rt::Unfinished::Io));
  }
  // Reached after storing an answer and also directly when the fetch fell back to the cache.
  auto read = [inner, organisation] { return inner->cached_channels(organisation); };
  co_return co_await rt::on_pool(std::move(read), rt::Unfinished::Io);
}

// This list is not stored, so without an answer there is only the offline error, and a refusal
// leaves the cache as it is.
asio::awaitable<Result<std::vector<Channel>>> read_archived(std::shared_ptr<Inner> inner, std::string organisation) {
  CO_TRY_VOID(segment(organisation));
  auto fetch = inner->fetch(fmt::format("/v1/organisations/{}/chat/archivedChannels", organisation));
  CO_TRY(auto fetched, co_await std::move(fetch));
  if (fetched.kind == Fetched::Kind::Refused) co_return std::unexpected(refused("organisation", fetched.response.status));
  if (fetched.kind == Fetched::Kind::Cache) co_return std::unexpected(error::Error(error::Offline{kOfflineRead}));
  CO_TRY(auto list, answer_of(fetched.response, true));
  co_return channels_of(list);
}

asio::awaitable<Result<std::vector<Found>>> read_search(std::shared_ptr<Inner> inner, std::string query) {
  const auto trimmed = util::trim_white_space(query);
  // Up to two characters give an empty result without a request. Unicode scalars are counted, not
  // bytes: "éé" takes four bytes in UTF-8 but counts as two and is not searched, while "abc" is.
  if (util::count_scalars(trimmed) <= 2) co_return std::vector<Found>{};
  auto fetch = inner->fetch(fmt::format("/v1/me/chat/messages/search?q={}&limit=20", url::form_urlencode(trimmed)));
  CO_TRY(auto fetched, co_await std::move(fetch));
  if (fetched.kind == Fetched::Kind::Refused) co_return std::unexpected(refused("recherche", fetched.response.status));
  if (fetched.kind == Fetched::Kind::Cache) co_return std::unexpected(error::Error(error::Offline{kOfflineRead}));
  CO_TRY(auto hits, answer_of(fetched.response, true));
  co_return found_of(hits);
}

asio::awaitable<Result<Page>> read_messages(std::shared_ptr<Inner> inner, std::string channel,
                                            std::optional<std::string> before) {
  // Without `before` this reads the newest page, which also carries pending sends; with it, the
  // page of messages older than that date.
  CO_TRY_VOID(segment(channel));
  const bool newest = !before;
  // A send may complete while the page is on its way: the server's page can miss it when it is no
  // longer pending here either. The sends pending now or written meanwhile are looked up again once
  // the page is in, so a send written here never drops out of the newest page.
  WrittenMark mark;
  if (newest) {
    auto read = [inner, channel] { return inner->written_mark(channel); };
    CO_TRY(mark, co_await rt::on_pool(std::move(read), rt::Unfinished::Io));
  }
  std::string path = fmt::format("/v1/chat/channels/{}/messages?limit={}", channel, kPageSize);
  // Encoded because characters such as '+' have a meaning of their own in a query string.
  if (before) path += "&before=" + url::form_urlencode(*before);
  auto fetch = inner->fetch(std::move(path));
  CO_TRY(auto fetched, co_await std::move(fetch));
  if (fetched.kind == Fetched::Kind::Refused) {
    auto forget = [inner, channel] { return inner->forget_channel(channel); };
    CO_TRY_VOID(co_await rt::on_pool(std::move(forget), rt::Unfinished::Io));
    co_return std::unexpected(refused("discussion", fetched.response.status));
  }
  // The cached read gathers its own pending rows, so the mark taken above is not needed on this
  // path.
  if (fetched.kind == Fetched::Kind::Cache) {
    auto read = [inner, channel, before] { return inner->cached_messages(channel, before); };
    co_return co_await rt::on_pool(std::move(read), rt::Unfinished::Io);
  }
  CO_TRY(auto answer, answer_of(fetched.response, true));
  auto list = elements(std::move(answer));
  Landed landed;
  if (newest) {
    // `list` is copied into the job because the page is built from it further down.
    auto store = [inner, channel, list, mark] { return store_newest_then_look(inner, channel, list, mark); };
    CO_TRY(landed, co_await rt::on_pool(std::move(store), rt::Unfinished::Io));
  } else {
    // An older page brings no pending rows and leaves the sync mark alone, so plain storing is
    // enough.
    auto store = [inner, channel, list] { return inner->store_messages(channel, list); };
    CO_TRY_VOID(co_await rt::on_pool(std::move(store), rt::Unfinished::Io));
  }

  Page page;
  for (auto& element : list) {
    // The channel test matches the one used when storing, so a message naming another channel is
    // not shown either. An id is required as well, since add_missing() compares by it.
    if (text_of(element, "channelId") != channel || !text_of(element, "id")) continue;
    page.messages.push_back(sent_message(std::move(element)));
  }
  by_date(page.messages);
  // After the sort the front is the oldest message. A page still full after the filter may have
  // more before it and offers that date as cursor; with one message fewer, or an undated front,
  // `older` stays empty.
  if (page.messages.size() >= kPageSize && page.messages.front().creation_date)
    page.older = page.messages.front().creation_date;
  if (newest) {
    // Sorted again only when something was added. Pending messages are appended after the sort and
    // so stay at the end, whatever their dates.
    if (add_missing(page.messages, std::move(landed.sent))) by_date(page.messages);
    for (auto& m : landed.pending) page.messages.push_back(std::move(m));
  }
  co_return page;
}

// The server's totals are returned without being stored; offline, the totals are summed from the
// cached channel rows instead.
asio::awaitable<Result<Unread>> read_unread(std::shared_ptr<Inner> inner) {
  auto fetch = inner->fetch("/v1/me/chat/unreadSummary");
  CO_TRY(auto fetched, co_await std::move(fetch));
  if (fetched.kind == Fetched::Kind::Refused) co_return std::unexpected(refused("discussions", fetched.response.status));
  if (fetched.kind == Fetched::Kind::Cache) {
    auto read = [inner] { return cached_unread(inner); };
    co_return co_await rt::on_pool(std::move(read), rt::Unfinished::Io);
  }
  CO_TRY(auto answer, answer_of(fetched.response, false));
  Unread unread;
  if (answer.is_object()) {
    // Without this member the map stays empty; the two totals are read independently of it.
    if (auto it = answer.find("byOrganisation"); it != answer.end())
      unread.by_organisation = counts_by_organisation(*it);
  }
  unread.total = count_of(answer, "total");
  unread.mentions = count_of(answer, "mentionTotal");
  co_return unread;
}

asio::awaitable<Result<std::uint32_t>> read_presence(std::shared_ptr<Inner> inner, std::string organisation) {
  CO_TRY_VOID(segment(organisation));
  auto fetch = inner->fetch(fmt::format("/v1/organisations/{}/presence", organisation));
  CO_TRY(auto fetched, co_await std::move(fetch));
  if (fetched.kind == Fetched::Kind::Refused) co_return std::unexpected(refused("organisation", fetched.response.status));
  if (fetched.kind == Fetched::Kind::Cache) co_return std::unexpected(error::Error(error::Offline{kOfflineRead}));
  CO_TRY(auto answer, answer_of(fetched.response, false));
  // The account's own id is passed along so that the user is not counted among those present.
  co_return presence_of(answer, inner->session().account().id);
}

// Posts straight to the server rather than through the queue, so the change fails when offline.
// The cache is patched only after a success and so never shows a level the server did not accept.
asio::awaitable<Result<void>> write_level(std::shared_ptr<Inner> inner, std::string channel, NotificationLevel level) {
  CO_TRY_VOID(segment(channel));
  const std::string text(level_text(level));
  api::Api api(inner->session());
  auto post = api.post(fmt::format("/v1/chat/channels/{}/notificationLevel", channel), json{{"level", text}});
  auto answer = co_await std::move(post);
  if (!answer) {
    // Only a network failure is reported as being offline; other errors reach the caller
    // unchanged.
    if (answer.error().is<error::Network>()) co_return std::unexpected(error::Error(error::Offline{kOfflineWrite}));
    co_return std::unexpected(std::move(answer).error());
  }
  const auto status = answer->status;
  if (answer->is_success()) {
    auto patch = [inner, channel, text] { return patch_level(inner, channel, text); };
    co_return co_await rt::on_pool(std::move(patch), rt::Unfinished::Io);
  }
  // Unlike the reads, a refusal here wipes nothing.
  if (status == 403 || status == 404) co_return std::unexpected(refused("discussion", status));
  // A server error is reported like a lost connection, while a status such as 400 becomes an
  // invalid response that names it.
  if (status >= 500) co_return std::unexpected(error::Error(error::Offline{kOfflineWrite}));
  co_return std::unexpected(error::Error::invalid_response(fmt::format("niveau de notification refusé (HTTP {})", status)));
}

// Decides what each read does next. A network failure gives Cache with an empty response, 403 and
// 404 give Refused, and other unsuccessful statuses such as 500 give Cache too, so a failing
// server does not wipe anything. Errors other than network ones are passed on.
asio::awaitable<Result<Fetched>> get_with(session::Session session, std::string path) {
  api::Api api(std::move(session));
  auto op = api.get(path);
  auto answer = co_await std::move(op);
  if (!answer) {
    if (answer.error().is<error::Network>()) co_return Fetched{Fetched::Kind::Cache, {}};
    co_return std::unexpected(std::move(answer).error());
  }
  if (answer->is_success()) co_return Fetched{Fetched::Kind::Answer, std::move(*answer)};
  if (answer->status == 403 || answer->status == 404) co_return Fetched{Fetched::Kind::Refused, std::move(*answer)};
  spdlog::debug("chat: GET {} answered {}, serving the cache", route(path), answer->status);
  co_return Fetched{Fetched::Kind::Cache, std::move(*answer)};
}

}  // namespace

error::Error refused(std::string_view noun, std::uint16_t status) {
  // The noun opens the message, as in "organisation inaccessible (HTTP 403)".
  return error::Error::invalid_response(fmt::format("{} inaccessible (HTTP {})", noun, status));
}

std::string_view level_text(NotificationLevel level) {
  switch (level) {
    case NotificationLevel::Mentions: return "MENTIONS";
    case NotificationLevel::Muted: return "MUTED";
    // Leaves the switch for the final return, which also covers a value outside the enum.
    case NotificationLevel::All: break;
  }
  return "ALL";
}

// Counts the entries of other users that are active or idle, not hidden and not stale. An answer
// without an entries array gives 0.
std::uint32_t presence_of(const json& answer, std::string_view user_id) {
  if (!answer.is_object()) return 0;
  // Used when the answer has no staleAfterSeconds or one that is not an integer.
  std::int64_t stale = 90;
  if (auto it = answer.find("staleAfterSeconds"); it != answer.end() && it->is_number_integer())
    stale = count_of(answer, "staleAfterSeconds");
  // Ages are measured against the server's own time, so a wrong local clock has no effect. Without
  // a readable serverTime no entry is treated as stale.
  std::optional<std::int64_t> server_time;
  if (auto text = text_of(answer, "serverTime")) server_time = seconds_of(*text);
  auto entries = answer.find("entries");
  if (entries == answer.end() || !entries->is_array()) return 0;
  std::uint32_t count = 0;
  for (const auto& entry : *entries) {
    if (text_of(entry, "userId") == user_id) continue;
    if (entry.is_object()) {
      auto visible = entry.find("visible");
      // Only an explicit false hides an entry; a missing or non-boolean value leaves it counted.
      if (visible != entry.end() && visible->is_boolean() && !visible->get<bool>()) continue;
    }
    auto state = text_of(entry, "state");
    if (state != "ACTIVE" && state != "IDLE") continue;
    // With a server time of 1000 and a limit of 90, an entry seen at 900 is 100 seconds old and
    // skipped, while one seen at 910 is exactly 90 and counts. An entry without a readable time
    // counts as well.
    std::optional<std::int64_t> seen;
    if (auto text = text_of(entry, "lastSeenAt")) seen = seconds_of(*text);
    // Wide arithmetic: hostile times cannot overflow the difference.
    if (server_time && seen && __int128(*server_time) - __int128(*seen) > __int128(stale)) continue;
    // Stops at the maximum instead of wrapping round to 0.
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  return count;
}

// An empty optional means the message is not cached, which the live events use to tell a new
// message from a known one. A cached text that does not parse is an error, not an absence.
Result<std::optional<json>> cached_view(sqlite::Connection& conn, std::string_view message_id) {
  auto stmt = TRY(conn.cached("SELECT json FROM chat_message WHERE id = ?1"));
  auto text = TRY(stmt.query_optional<std::string>(message_id));
  if (!text) return std::optional<json>{};
  auto value = TRY(util::parse_strict(*text));
  return std::optional<json>(std::move(value));
}

asio::awaitable<Result<Fetched>> Inner::fetch(std::string path) const {
  // The task keeps no reference to this object: the session is copied into the frame.
  return get_with(m_session, std::move(path));
}

// Channels come in the order of the server's list, through the position that store_channels()
// wrote.
Result<std::vector<Channel>> Inner::cached_channels(std::string_view organisation_id) {
  auto conn = this->conn();
  auto stmt = TRY(conn->cached(
      "SELECT json, unread_count, mention_count FROM chat_channel WHERE organisation_id = ?1 ORDER BY position"));
  TRY_VOID(stmt->bind_all(organisation_id));
  // Each row is read in place as it comes: no copy of the hundreds of texts lives beside their
  // records.
  std::vector<Channel> channels;
  while (TRY(stmt->step())) {
    // `text` points into the statement's current row and is valid only until the next step(), so
    // the record has to be built from it within this pass.
    auto [text, unread, mentions] = TRY((stmt->row<std::string_view, std::int64_t, std::int64_t>()));
    TRY_VOID(append_cached_channel(channels, text, unread, mentions));
  }
  return channels;
}

Result<Page> Inner::cached_messages(std::string_view channel_id, const std::optional<std::string>& before) {
  // Read before the connection is taken, as this goes through the queue.
  auto blocked = TRY(blocked_keys());
  Page page;
  page.offline = true;
  std::vector<std::string> pending;
  {
    auto conn = this->conn();
    // The page, its cursor, the watermark and the pending rows read at one moment, in one read
    // transaction rather than one each.
    auto read = TRY(before ? conn->begin(sqlite::Begin::Deferred) : begin_newest_read(*conn, channel_id));
    // One statement serves both cases: a null ?2 lifts the date limit. Descending order makes
    // LIMIT keep the latest rows, and local_id settles equal dates. The code below relies on
    // page.messages being oldest first.
    auto page_rows = TRY(conn->cached(
        "SELECT json FROM chat_message WHERE channel_id = ?1 AND state = 'sent' AND (?2 IS NULL OR created_at < ?2) "
        "ORDER BY created_at DESC, local_id DESC LIMIT ?3"));
    auto texts = TRY(page_rows.query_all<std::string>(channel_id, before, std::int64_t(kPageSize)));
    // Pending sends belong to the newest page only; an older page leaves this empty.
    if (!before) pending = TRY(pending_texts(*conn, channel_id));
    // Room for the pending ones too: a message is large to move.
    page.messages.reserve(texts.size() + pending.size());
    TRY_VOID(append_cached_messages(page.messages, texts));
    // The cursor is offered only if the cache really has an older sent row, so a full page at the
    // end of the cached history has none. The online page can judge only by its size.
    if (!page.messages.empty() && page.messages.front().creation_date) {
      const auto& first = *page.messages.front().creation_date;
      auto any_older = TRY(conn->cached(
          "SELECT EXISTS (SELECT 1 FROM chat_message WHERE channel_id = ?1 AND state = 'sent' AND created_at < ?2)"));
      auto older = TRY(any_older.query_optional<bool>(channel_id, first));
      if (older.value_or(false)) page.older = first;
    }
    auto mark = TRY(synced_until(*conn, channel_id));
    // Without a mark nothing shows that the cached rows reach the latest message, so a page with
    // content is flagged. An empty one is not.
    page.incomplete = !mark && !page.messages.empty();
    if (mark) {
      // Newest first: the one past the watermark, when there is one, is mostly the last.
      for (const auto& m : std::views::reverse(page.messages)) {
        // With the mark at 10:00, a message of 10:05 on the page sets synced_until, telling the
        // caller that the cache is only known complete up to 10:00. If none is newer the field
        // stays empty.
        if (m.creation_date && *m.creation_date > *mark) {
          page.synced_until = mark;
          break;
        }
      }
    }
    TRY_VOID(read.commit());
  }
  // Added last, so pending messages affect neither the cursor nor the checks against the mark. The
  // connection is already released while they are parsed.
  TRY_VOID(append_pending_messages(page.messages, pending, blocked));
  return page;
}

// ---- Chat's online reads ----

asio::awaitable<Result<std::vector<Channel>>> Chat::channels(std::string organisation_id) const {
  // This and the methods below hand the coroutine its own copy of m_inner, so a running read keeps
  // Inner alive even if the Chat is destroyed.
  return read_channels(m_inner, std::move(organisation_id));
}
asio::awaitable<Result<std::vector<Channel>>> Chat::archived_channels(std::string organisation_id) const {
  return read_archived(m_inner, std::move(organisation_id));
}
asio::awaitable<Result<std::vector<Found>>> Chat::search(std::string query) const {
  return read_search(m_inner, std::move(query));
}
asio::awaitable<Result<Page>> Chat::messages(std::string channel_id, std::optional<std::string> before) const {
  return read_messages(m_inner, std::move(channel_id), std::move(before));
}
asio::awaitable<Result<Unread>> Chat::unread() const { return read_unread(m_inner); }
asio::awaitable<Result<std::uint32_t>> Chat::presence(std::string organisation_id) const {
  return read_presence(m_inner, std::move(organisation_id));
}
asio::awaitable<Result<void>> Chat::set_notification_level(std::string channel_id, NotificationLevel level) const {
  return write_level(m_inner, std::move(channel_id), level);
}

}  // namespace quelt::chat
