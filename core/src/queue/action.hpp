// The values the offline queue passes around: a queued action with its body and idempotency key,
// the lane it belongs to, and a queue_action row as read (RawRow) and as understood (Row).
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"
#include "sqlite.hpp"

namespace quelt::queue {

// The row id of a stored action; ids grow and are never reused within one database.
using ActionId = std::int64_t;
using Clock = std::chrono::system_clock;

// The idempotency key's text form everywhere: a lowercase hyphenated UUID.
inline constexpr std::string_view kNilKey = "00000000-0000-0000-0000-000000000000";

// The member names that mark a JSON body.
inline constexpr std::string_view kHandlerOnly = "$handlerOnly";
inline constexpr std::string_view kQueueResult = "$queueResult";

// An HTTP method: a standard name or any valid token as an extension method, kept as written.
class Method {
 public:
  static Method get() { return Method("GET"); }
  static Method post() { return Method("POST"); }
  static Method put() { return Method("PUT"); }
  static Method patch() { return Method("PATCH"); }
  static Method del() { return Method("DELETE"); }
  // None for a text that is not a token (empty, spaces, separators).
  static std::optional<Method> parse(std::string_view text);

  const std::string& name() const { return m_name; }
  bool operator==(const Method&) const = default;

 private:
  friend struct RawRow;
  explicit Method(std::string name) : m_name(std::move(name)) {}
  std::string m_name;
};

// A bytes body and its content type.
struct BytesBody {
  std::string content_type;
  std::string bytes;
  bool operator==(const BytesBody&) const = default;
};

// The body of an action: none, a JSON value, or bytes with a content type.
class Payload {
 public:
  Payload() = default;
  static Payload none() { return Payload(); }
  static Payload json(nlohmann::json value);
  static Payload bytes(std::string content_type, std::string bytes);

  bool is_none() const { return std::holds_alternative<std::monostate>(m_body); }
  const nlohmann::json* as_json() const { return std::get_if<nlohmann::json>(&m_body); }
  nlohmann::json* as_json() { return std::get_if<nlohmann::json>(&m_body); }
  const BytesBody* as_bytes() const { return std::get_if<BytesBody>(&m_body); }
  BytesBody* as_bytes() { return std::get_if<BytesBody>(&m_body); }
  bool operator==(const Payload&) const = default;

 private:
  std::variant<std::monostate, nlohmann::json, BytesBody> m_body;
};

// A payload as the columns body_kind, content_type and body hold it.
struct StoredBody {
  std::optional<std::string> body_kind;
  std::optional<std::string> content_type;
  std::optional<std::string> body;
};

// Compact JSON text; a Json error for a value that cannot be written (a string of bad UTF-8).
Result<std::string> to_json_text(const nlohmann::json& value);
// The stored columns of a payload; a JSON body is serialised now.
Result<StoredBody> to_stored(const Payload& payload);
// The same, a bytes body moved rather than copied (an attachment may weigh 25 MiB).
Result<StoredBody> to_stored(Payload&& payload);

// One request for the server API.
struct Action {
  Method method = Method::get();
  std::string path;  // relative to the API base, begins with "/" (checked when stored)
  Payload body;
  std::string key;  // the idempotency key, lowercase hyphenated
  Clock::time_point created;

  // A fresh version 4 key; created now, truncated to whole milliseconds.
  static Action make(Method method, std::string path, Payload body);
  // make() with a JSON object body whose member `member` is set to the key.
  static Result<Action> json_keyed(Method method, std::string path, nlohmann::json body,
                                   std::string_view member);
  // Marked as one only the lane's handler carries out: the body becomes an object with "$handlerOnly".
  static Action handler_only(Action action);
  // The body as the handler uses it: a JSON body without its "$handlerOnly" member; {} otherwise.
  nlohmann::json unmarked() const;

  bool operator==(const Action&) const = default;
};

// The placeholder for a value an earlier action of the lane learns only once it has succeeded.
nlohmann::json result_of(std::string_view key, std::string_view pointer);

// The lane of an action: the ordered stream of actions one feature object owns.
class Lane {
 public:
  enum class Kind { Chat, Assistant, Drive, Notifications, Other };

  static Lane chat(std::string channel_id) { return Lane(Kind::Chat, std::move(channel_id)); }
  static Lane assistant() { return Lane(Kind::Assistant, {}); }
  static Lane drive(std::string link_id) { return Lane(Kind::Drive, std::move(link_id)); }
  static Lane notifications() { return Lane(Kind::Notifications, {}); }
  static Lane other(std::string text) { return Lane(Kind::Other, std::move(text)); }

  // The inverse of key(); any text that is not a feature's lane gives an other lane.
  static Lane parse(std::string_view text);

  Kind kind() const { return m_kind; }
  // The channel id, the link id or the other lane's text; empty for assistant and notifications.
  const std::string& id() const { return m_id; }
  std::string key() const;

  bool operator==(const Lane&) const = default;

 private:
  Lane(Kind kind, std::string id) : m_kind(kind), m_id(std::move(id)) {}
  Kind m_kind;
  std::string m_id;
};

// Milliseconds since the Unix epoch, truncated; 0 before the epoch.
std::int64_t millis(Clock::time_point time);
std::int64_t now_ms();
// The Unix epoch plus max(ms, 0) milliseconds.
Clock::time_point from_millis(std::int64_t ms);

// A row as the blocked list, the blocked note and the drive's issue list show it.
struct BlockedAction {
  Lane lane;
  Action action;
  std::optional<std::string> error;
  Clock::time_point settled;
  ActionId id = 0;
  std::optional<std::uint16_t> status;
};

// One queue_action row as parsed. It carries no state: every list knows which state it asked for.
struct Row {
  std::optional<std::int64_t> settled_at;
  std::optional<std::int64_t> first_failed_at;
  Lane lane = Lane::other({});
  Action action;
  std::optional<std::string> last_error;
  ActionId id = 0;
  std::optional<std::uint16_t> last_status;
  std::uint32_t attempts = 0;
  // The first part that failed to parse: "corps", "voie", "méthode" or "clé"; none for a sound row.
  std::optional<std::string_view> unreadable;

  BlockedAction blocked() const;
};

// Where an action stands, stored in the row's state column as "pending", "blocked" or "conflict".
enum class ActionState : std::uint8_t { Pending, Blocked, Conflict };

// The state column's text.
std::string_view to_sql(ActionState state);
// None for a text this version does not know.
std::optional<ActionState> action_state(std::string_view text);

// The column list of every row query, read by position.
inline constexpr std::string_view kRowColumns =
    "id, lane, method, path, body_kind, content_type, body, idempotency_key, created_at, attempts, "
    "last_status, last_error, settled_at, first_failed_at, state";

// One row as read, before any interpretation.
struct RawRow {
  std::int64_t id = 0;
  std::string lane;
  std::string method;
  std::string path;
  std::optional<std::string> body_kind;
  std::optional<std::string> content_type;
  std::optional<sqlite::Blob> body;
  std::string idempotency_key;
  std::int64_t created_at = 0;
  std::int64_t attempts = 0;
  std::optional<std::int64_t> last_status;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> settled_at;
  std::optional<std::int64_t> first_failed_at;
  std::optional<ActionState> state;  // none: a state this version does not know

  // The 15 columns of kRowColumns by position; a value of another type fails the read.
  static Result<RawRow> read(const sqlite::Statement& stmt);
  // Never fails: an unreadable part is recorded in Row::unreadable.
  Row parse() const;
};

}  // namespace quelt::queue

template <>
struct std::hash<quelt::queue::Lane> {
  std::size_t operator()(const quelt::queue::Lane& lane) const noexcept {
    return std::hash<std::string>{}(lane.id()) ^
           (static_cast<std::size_t>(lane.kind()) * 0x9e3779b97f4a7c15ULL);
  }
};
