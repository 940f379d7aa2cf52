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

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
