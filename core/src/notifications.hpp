// The account's notifications: a bounded local copy of the server's feed in the account's state
// database, the unread count, view marks made at once locally and sent later through the queue's lane
// "notifications", the live notifications of the event stream and the catch-up announcements, and the
// web addresses of the notifications.
//
//   auto notes = TRY(notifications::Notifications::open(session, queue));
//   auto changes = notes.changes();              // before follow, so nothing is missed
//   notes.follow(executor, events);              // catch-up, then live rows
//   CO_TRY(auto page, co_await notes.list(0));   // the server's page, or the local copy offline
//   TRY_VOID(notes.mark_viewed(id));             // blocking: local mark, then a queued PATCH
//
// Threading: `list` and `unread` are awaited in tasks of the core's runtime and run their SQL on the
// blocking pool; `cached`, `mark_viewed` and `mark_all_viewed` are blocking. The component's one
// connection is used under `Inner::conn_mutex`; `Inner::said_mutex` is only ever taken inside it,
// never the other way round. Dropping the Notifications aborts its follow task.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "api.hpp"
#include "events.hpp"
#include "queue.hpp"
#include "result.hpp"
#include "rt/broadcast.hpp"
#include "rt/task.hpp"
#include "session.hpp"
#include "sqlite.hpp"

namespace quelt::notifications {

// ---- Web addresses ----

// The service's public web application, used when the API base says nothing better.
inline constexpr std::string_view kPublicWebBase = "https://app.quelt.fr";
// The web application of a development server on this machine.
inline constexpr std::string_view kLocalWebBase = "http://localhost:5173";

// QUELT_DESKTOP_WEB (trimmed, trailing "/" removed) when it is set and not blank; otherwise derived
// from the API base's host: a local host gives kLocalWebBase, "api.x" gives "https://app.x", any
// other host (or an address that does not parse) gives kPublicWebBase.
std::string web_base(std::string_view api_base);

// "{base}/users/{user id}#notifications", the base without trailing "/", the id form-encoded.
std::string profile_url(std::string_view web_base, std::string_view user_id);

// ---- Constants ----

// The "limit" of every page request.
inline constexpr std::size_t kPageSize = 50;
// The local copy keeps the newest rows only.
inline constexpr std::int64_t kKeptRows = 200;
// Room in the change broadcast; a receiver further behind is told it lagged.
inline constexpr std::size_t kChangeCapacity = 256;
// Announced ids remembered, so that one live notification is announced once.
inline constexpr std::size_t kRemembered = 512;
// A catch-up announces only notifications dated at most this many seconds before now.
inline constexpr std::int64_t kRecentSeconds = 600;
// A catch-up announces at most this many notifications.
inline constexpr std::size_t kPerCatchUp = 3;
// The only live event type handled.
inline constexpr std::string_view kCreatedEvent = "notification-created";

// ---- Records ----

// One notification of the feed, read from its JSON object.
struct Notification {
  std::string id;
  std::string organisation_id;
  std::optional<std::string> organisation_label;
  std::optional<std::string> date;
  std::optional<std::string> kind;
  std::string title;
  std::string content;
  std::string level = "info";
  std::optional<std::string> document_id;
  std::optional<std::string> message_id;
  std::optional<std::string> link;
  bool viewed = false;

  bool operator==(const Notification&) const = default;
};

// Where a notification leads inside the application; none: its web link opens.
struct Target {
  struct Channel {
    std::string organisation_id;
    std::string channel_id;
    std::optional<std::string> message_id;
    bool operator==(const Channel&) const = default;
  };
  struct Drive {
    std::string organisation_id;
    bool operator==(const Drive&) const = default;
  };
  std::variant<Channel, Drive> value;
  bool operator==(const Target&) const = default;
};

// The path inside the web application, without leading "/": the collection its document id's prefix
// names under "organisations/{id}/", else its link under that path, else that path alone.
std::string web_path(const Notification& notification);
// "{base}/n?org={organisation id}&to={web path}", both parameters form-encoded: nothing of the
// record can change the address's scheme, host or path.
std::string web_url(std::string_view web_base, const Notification& notification);
// A channel for a "chan_" document id, the drive for a drive link or a folder-access notification.
std::optional<Target> target_of(const Notification& notification);

// The record of one JSON object: a member that is not a JSON string counts as missing; viewed when
// "viewers" is an array holding an object whose "userId" is `user_id`, byte for byte.
Notification notification_of(const nlohmann::json& object, std::string_view user_id);

// The record's date in whole seconds since the Unix epoch: an RFC 3339 date-time with offset, else
// "YYYY-MM-DDTHH:MM:SS[.fraction]" taken as UTC; none when absent or unreadable.
std::optional<std::int64_t> date_of(const Notification& notification);
std::optional<std::int64_t> parse_date(std::string_view text);

// The id unchanged when it can be one segment of an API path; InvalidInput "identifiant invalide"
// when it is empty, "." or "..", holds "/", "?", "#", "%", "\" or a control character, or is not UTF-8.
Result<std::string> segment(std::string_view id);

// A page read.
struct Page {
  std::vector<Notification> items;  // newest first
  bool cached = false;              // read from the local copy: the server was not usable
  bool more = false;                // more notifications follow
};

// The unread count.
struct Unread {
  std::int64_t count = 0;
  bool cached = false;  // read from the local tables
};

// One message of the change broadcast: a notification to announce, or none when the local copy
// changed otherwise (receivers re-read what they show).
struct NotificationChange {
  std::optional<Notification> notification;
};

// What storing a page gives.
struct Stored {
  std::vector<Notification> records;      // in page order
  std::unordered_set<std::string> fresh;  // ids the local copy did not hold before
};

// Queued marks still waiting to be sent.
struct QueuedReads {
  std::int64_t singles = 0;  // single view marks
  bool all = false;          // a mark of everything
};

// ---- Local tables (run with the component's connection, or any other) ----

// Deletes the rows dated on or after `oldest` (every row without it) whose id is not listed.
Result<void> drop_unlisted(sqlite::Connection& conn, const std::unordered_set<std::string>& listed,
                           const std::optional<std::string>& oldest);
// Pending actions of lane "notifications": paths ending "/view", and whether one ends "/viewAll".
Result<QueuedReads> queued_reads(sqlite::Connection& conn);
// Rows not viewed.
Result<std::int64_t> cached_unread(sqlite::Connection& conn);

// ---- The lane ----

// The handler of lane "notifications": marks go as stored, success writes nothing (the local copy
// was marked when the mark was made), and a PATCH refused with 403 or 404 is dropped.
class NotificationLane final : public queue::LaneHandler {
 public:
  Result<std::optional<std::string>> complete(sqlite::Connection& tx, const queue::Completion& done) override;
  bool drop_refused(const queue::Action& action, std::uint16_t status) const override;
};

// ---- The component ----

// What the component's calls and its follow task share.
class Inner {
 public:
  Inner(std::string user_id, queue::Queue queue, api::Api api, sqlite::Connection conn);

  const std::string& user_id() const { return m_user_id; }
  const queue::Queue& queue() const { return m_queue; }
  const api::Api& api() const { return m_api; }
  const rt::Broadcast<NotificationChange>& changes() const { return m_changes; }

  // "/v1/users/{user id}/notifications", after the user id's segment check.
  Result<std::string> base() const;
  // The connection, locked for one statement sequence.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(m_conn_mutex); }
  sqlite::Connection& conn(const std::unique_lock<std::mutex>& held) const;

  // One page's JSON values; none when the local copy must serve (server out of reach, or a status
  // neither 2xx nor 4xx). A 4xx is InvalidResponse, a 2xx body other than an array is Json.
  asio::awaitable<Result<std::optional<std::vector<nlohmann::json>>>> fetch_page(std::uint64_t offset) const;
  // Stores the values (a first page also removes what the server no longer lists) in one
  // transaction, keeping local marks; blocking.
  Result<Stored> store(const std::vector<nlohmann::json>& values, bool first) const;
  // The local copy from `offset`; blocking.
  Result<Page> cached(std::uint64_t offset) const;

  // A live event's row: the record to announce, or none. Blocking.
  Result<std::optional<Notification>> created(const events::UserEvent& event) const;
  // True the first time an id is asked among the last kRemembered asked.
  bool first_said(const std::string& id) const;
  // Stores the first page and announces what is new, recent and wanted in real time.
  static asio::awaitable<void> catch_up(std::shared_ptr<const Inner> self);

  // Sends a change; never waits, and nobody listening is fine.
  void say(std::optional<Notification> notification) const;

 private:
  const std::string m_user_id;
  const queue::Queue m_queue;
  const api::Api m_api;
  const rt::Broadcast<NotificationChange> m_changes{kChangeCapacity};

  mutable std::mutex m_conn_mutex;
  mutable sqlite::Connection m_conn;  // under m_conn_mutex

  mutable std::mutex m_said_mutex;  // taken after m_conn_mutex when both are held
  mutable std::deque<std::string> m_said;
  mutable std::unordered_set<std::string> m_said_set;
};

class Notifications {
 public:
  // Opens the component's own connection to the account's state database (its error is returned),
  // registers the lane "notifications" and creates the change broadcast.
  static Result<Notifications> open(const session::Session& session, const queue::Queue& queue);

  Notifications(Notifications&&) noexcept = default;
  Notifications& operator=(Notifications&&) noexcept = default;
  // Aborts the follow task.
  ~Notifications() = default;

  const std::shared_ptr<const Inner>& inner() const { return m_inner; }

  // A new receiver of the changes.
  rt::BroadcastReceiver<NotificationChange> changes() const { return m_inner->changes().subscribe(); }
  // Subscribes to the stream now, then starts the follow task on `executor`.
  void follow(const asio::any_io_executor& executor, const events::Events& events) const;

  // The page at `offset` from the server, stored; the local copy when the server is not usable.
  asio::awaitable<Result<Page>> list(std::uint64_t offset) const;
  // The page at `offset` from the local copy; blocking.
  Result<Page> cached(std::uint64_t offset) const { return m_inner->cached(offset); }
  // The server's count (saved), or the saved or counted one offline, less the marks still queued.
  asio::awaitable<Result<Unread>> unread() const;
  // Blocking: the local mark, then the queued PATCH, then a change. An already viewed row does
  // nothing. When queueing fails the local mark stays and the error is returned.
  Result<void> mark_viewed(std::string_view id) const;
  Result<void> mark_all_viewed() const;

 private:
  struct Tasks {
    std::mutex mutex;
    std::vector<rt::Task<void>> handles;  // aborted when dropped
  };
  explicit Notifications(std::shared_ptr<const Inner> inner)
      : m_inner(std::move(inner)), m_tasks(std::make_unique<Tasks>()) {}

  std::shared_ptr<const Inner> m_inner;
  std::unique_ptr<Tasks> m_tasks;
};

}  // namespace quelt::notifications
