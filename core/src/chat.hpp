// Discussions: the signed-in account's cache of its organisations' chat channels and messages in
// the state database, the writes that keep it (server pages, live events, the chat lane's answers),
// and the broadcast of the changes that live events and catch-ups bring.
//
//   auto chat = TRY(chat::Chat::open(session, queue));   // registers the chat lane; starts no task
//   auto changes = chat.changes();                         // what live events changed
//   TRY_VOID(chat.inner()->store_newest(channel, page));   // on the blocking pool
//
// Threading: the component's connection is used only under its lock (`Inner::conn`), for one
// statement or one transaction, never across an await or a queue call. Everything here is
// synchronous SQLite that may wait out the 10 s busy timeout: async callers go through
// rt::blocking. Lock order where two are held: the marker lock, then the connection.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "chat/records.hpp"  // IWYU pragma: export
#include "chat/store.hpp"    // IWYU pragma: export
#include "events.hpp"
#include "queue.hpp"
#include "result.hpp"
#include "rt/broadcast.hpp"
#include "rt/task.hpp"
#include "session.hpp"
#include "sqlite.hpp"

namespace quelt::chat {

// One change of the cache: an applied live event, or none after a catch-up run (anything cached
// may have changed).
struct ChatChange {
  std::optional<events::UserEvent> event;

  static ChatChange resync() { return ChatChange{}; }
};

inline constexpr std::size_t kChangeCapacity = 256;

// A file to send with a message, as the user picked it.
struct OutgoingAttachment {
  std::string filename;
  std::string content_type;
  std::string content;
};

// An id placed in an API path as one segment, unchanged; InvalidInput "identifiant invalide" when
// it is empty or holds "/", "?", "#", "%", a backslash or a control character.
Result<std::string_view> segment(std::string_view id);

// The multipart form of one attachment with its boundary; `content` is moved into it.
std::string multipart(std::string_view boundary, std::string_view filename, std::string_view content_type,
                      std::string content);

// A page of a channel's messages: sent ones oldest first, then (newest page only) the pending ones.
struct Page {
  std::vector<Message> messages;
  std::optional<std::string> older;         // the "before" cursor of the next older page
  std::optional<std::string> synced_until;  // cached pages: the watermark, when the page goes past it
  bool offline = false;
  bool incomplete = false;  // cached pages: no watermark yet, and sent messages shown
};

struct Unread {
  std::map<std::string, std::int64_t> by_organisation;
  std::int64_t total = 0;
  std::int64_t mentions = 0;
  bool from_cache = false;
};

// What a GET of Discussions gives: the answer (2xx), refused (403, 404), or the cache (the server
// is out of reach or gave an unusable status).
struct Fetched {
  enum class Kind { Answer, Refused, Cache };
  Kind kind = Kind::Cache;
  api::ApiResponse response;
};

inline constexpr std::size_t kPageSize = 50;
inline constexpr const char* kOfflineRead = "Hors ligne : disponible au retour du réseau.";
inline constexpr const char* kOfflineWrite = "Hors ligne : réessayez au retour du réseau.";

// InvalidResponse "{noun} inaccessible (HTTP {status})".
error::Error refused(std::string_view noun, std::uint16_t status);
// Others active or idle, visible, and seen within the stale limit of the server's time.
std::uint32_t presence_of(const nlohmann::json& answer, std::string_view user_id);
// The stored JSON of a message; none when it is not cached.
Result<std::optional<nlohmann::json>> cached_view(sqlite::Connection& conn, std::string_view message_id);
// The server's text of a level.
std::string_view level_text(NotificationLevel level);

// The live copy of a message completed from the cached copy: "journalNote", "thread" and the
// titles of "documentRefs" the live copy lacks.
nlohmann::json merge_broadcast(nlohmann::json live, const std::optional<nlohmann::json>& cached);
// The channel an event concerns: the payload's "id" for "chat-channel-updated", else its
// "channelId"; none when that member is not text.
std::optional<std::string> event_channel(const events::UserEvent& event);

// Channels whose cached messages are known to have no gap up to now.
using CaughtUp = std::set<std::string, std::less<>>;

// A cached channel's watermark.
struct Watermark {
  std::string channel_id;
  std::string organisation_id;
  std::string synced_until;
  std::optional<std::string> last_message_date;
};

// The connection, locked for the guard's life.
class ConnGuard {
 public:
  ConnGuard(std::unique_lock<std::mutex> lock, sqlite::Connection& conn) : m_lock(std::move(lock)), m_conn(&conn) {}
  sqlite::Connection& operator*() const { return *m_conn; }
  sqlite::Connection* operator->() const { return m_conn; }

 private:
  std::unique_lock<std::mutex> m_lock;
  sqlite::Connection* m_conn;
};

// The state every task and operation of Discussions shares.
// The channel's pending sends and its newest local row at one moment.
struct WrittenMark {
  std::string pending_keys;  // their client keys as a JSON array
  std::int64_t last_local_id = 0;
};

class Inner {
 public:
  Inner(sqlite::Connection conn, session::Session session, queue::Queue queue, rt::Broadcast<ChatChange> changes)
      : m_conn(std::move(conn)),
        m_session(std::move(session)),
        m_queue(std::move(queue)),
        m_changes(std::move(changes)) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  ConnGuard conn() { return ConnGuard(std::unique_lock(m_conn_mutex), m_conn); }
  // Guards no data: read markers take it so two of them never race on the same lane.
  std::mutex& marker_lock() { return m_marker_mutex; }
  const session::Session& session() const { return m_session; }
  const queue::Queue& queue() const { return m_queue; }
  // Never waits; nobody listening is no error.
  void broadcast(ChatChange change) const { m_changes.send(std::move(change)); }
  rt::BroadcastReceiver<ChatChange> subscribe() const { return m_changes.subscribe(); }

  // ---- Storing, forgetting, listing (each under the connection lock, one transaction) ----

  // An organisation's channel list: channels missing from it go with their sent messages.
  Result<void> store_channels(std::string_view organisation_id, const std::vector<nlohmann::json>& channels);
  // The newest page of a channel: drops what a full page may have left a gap behind, sets the
  // watermark to its newest date, prunes.
  Result<void> store_newest(std::string_view channel_id, const std::vector<nlohmann::json>& page);
  // An older page; the watermark stays.
  Result<void> store_messages(std::string_view channel_id, const std::vector<nlohmann::json>& page);
  // A refused channel or organisation loses its sent messages; pending rows stay.
  Result<void> forget_channel(std::string_view channel_id);
  Result<void> forget_organisation(std::string_view organisation_id);
  // The channel's pending messages in insertion order, after rows whose action is gone are dropped.
  Result<std::vector<Message>> pending_messages(std::string_view channel_id, const std::vector<std::string>& blocked);
  // Where the channel's own sends stand now, for sent_since.
  Result<WrittenMark> written_mark(std::string_view channel_id);
  // The channel's sent messages written here that were pending at the mark or written after it.
  Result<std::vector<Message>> sent_since(std::string_view channel_id, const WrittenMark& mark);
  // ---- Live events and catch-up (live.cpp) ----

  // Applies one live event to the cache (one transaction); the caught-up set decides whether a new
  // message moves its channel's watermark.
  Result<void> apply(const events::UserEvent& event, const CaughtUp& caught_up);
  // Refreshes every cached organisation's channels, then fetches each caught-up channel's new
  // messages; never fails (failures are logged); gives the new caught-up set.
  static asio::awaitable<CaughtUp> catch_up(std::shared_ptr<Inner> self);
  // True when stored or forgotten, false when the server is out of reach.
  static asio::awaitable<Result<bool>> refetch_channels(std::shared_ptr<Inner> self, std::string organisation_id);
  static asio::awaitable<Result<bool>> catch_up_channel(std::shared_ptr<Inner> self, Watermark mark);

  // Cache reads (the Chat methods of the same names).
  Result<std::vector<Channel>> cached_channels(std::string_view organisation_id);
  Result<Page> cached_messages(std::string_view channel_id, const std::optional<std::string>& before);

  // One GET of the API; holds no lock while it waits.
  asio::awaitable<Result<Fetched>> fetch(std::string path) const;

  // The idempotency keys of every blocked queue action (reads the queue; not under this lock).
  Result<std::vector<std::string>> blocked_keys() const;
  Result<std::vector<Watermark>> watermarks();
  // The first column of each row of `sql`, which may declare no parameter.
  Result<std::vector<std::string>> query_strings(std::string_view sql);

 private:
  std::mutex m_conn_mutex;
  sqlite::Connection m_conn;
  std::mutex m_marker_mutex;
  session::Session m_session;
  queue::Queue m_queue;
  rt::Broadcast<ChatChange> m_changes;
};

// The handler of every "chat:" lane: sends what was queued, stores the server's copy of a sent
// message on the queue's own connection, and drops a refused read marker.
class ChatLane final : public queue::LaneHandler {
 public:
  Result<std::optional<std::string>> complete(sqlite::Connection& tx, const queue::Completion& done) override;
  bool drop_refused(const queue::Action& action, std::uint16_t status) const override;
};

// The component, owned by the facade's signed-in state. Dropping it aborts its follow tasks
// without waiting; they keep the inner state alive until they end.
class Chat {
 public:
  // Opens the account's state database, registers the chat lane. Starts no task.
  static Result<Chat> open(session::Session session, queue::Queue queue);

  Chat(Chat&&) noexcept = default;
  Chat& operator=(Chat&&) = delete;
  ~Chat();

  // Queues one upload per attachment and then the message on the channel's lane, with its pending
  // row, in one transaction; gives the message as the cache then holds it (normally pending).
  Result<Message> send(std::string_view channel_id, std::string body, std::optional<std::string> reply_to,
                       std::vector<OutgoingAttachment> attachments) const;
  // Drops a refused send (its actions and its pending row); refused while it is still on its way.
  Result<void> discard(std::string_view client_key) const;
  // Queues a read marker up to that sent message (never behind one still waiting), then clears
  // the channel's local counts.
  Result<void> mark_read(std::string_view channel_id, std::string_view message_id) const;

  // Starts one more follow task on `executor`: live events applied in stream order, a catch-up at
  // start, after each reconnection and after a lag.
  void follow(const asio::any_io_executor& executor, const events::Events& events) const;

  // ---- Online reads with the cache as fallback (tasks on the runtime) ----

  asio::awaitable<Result<std::vector<Channel>>> channels(std::string organisation_id) const;
  asio::awaitable<Result<std::vector<Channel>>> archived_channels(std::string organisation_id) const;
  asio::awaitable<Result<std::vector<Found>>> search(std::string query) const;
  asio::awaitable<Result<Page>> messages(std::string channel_id, std::optional<std::string> before) const;
  asio::awaitable<Result<Unread>> unread() const;
  asio::awaitable<Result<std::uint32_t>> presence(std::string organisation_id) const;
  asio::awaitable<Result<void>> set_notification_level(std::string channel_id, NotificationLevel level) const;

  // ---- Cache reads (synchronous) ----

  Result<std::vector<Channel>> cached_channels(std::string_view organisation_id) const {
    return m_inner->cached_channels(organisation_id);
  }
  // Offline pages: the older cursor only when an older sent message is cached.
  Result<Page> cached_messages(std::string_view channel_id, const std::optional<std::string>& before) const {
    return m_inner->cached_messages(channel_id, before);
  }

  // A receiver of the changes sent after this call.
  rt::BroadcastReceiver<ChatChange> changes() const { return m_inner->subscribe(); }
  const std::shared_ptr<Inner>& inner() const { return m_inner; }

 private:
  struct Follow {
    std::mutex mutex;
    std::vector<rt::Task<void>> tasks;
  };
  explicit Chat(std::shared_ptr<Inner> inner) : m_inner(std::move(inner)), m_follow(std::make_unique<Follow>()) {}

  std::shared_ptr<Inner> m_inner;
  std::unique_ptr<Follow> m_follow;
};

}  // namespace quelt::chat
