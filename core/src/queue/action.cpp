/*
 * Converts the user's queued writes between their form in memory and the columns they are stored
 * in. An Action is made with a new UUID as its key and a creation time in whole milliseconds, and
 * to_stored flattens its payload into a kind, a content type and bytes. On the way back
 * RawRow::read takes the columns by position, then RawRow::parse rebuilds a Row and notes what it
 * cannot read instead of failing. Lane::key with Lane::parse, and to_sql with action_state, are
 * inverse pairs: a text changed on one side must change on the other, or stored rows are no longer
 * recognised.
 */
#include "queue/action.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "util/json.hpp"
#include "util/uuid.hpp"

namespace quelt::queue {

namespace {

// RFC 9110 token characters.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The key's text form: hyphenated (or simple) UUIDs of either case are accepted, written lowercase.
std::optional<std::string> parse_key(std::string_view text) {
  if (util::is_uuid(text)) return lower(text);
  if (text.size() == 32 && std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    std::string s = lower(text);
    // Cuts 32 digits into groups of 8, 4, 4, 4 and 12: "0123456789abcdef0123456789abcdef" becomes
    // "01234567-89ab-cdef-0123-456789abcdef".
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" +
           s.substr(20);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Method> Method::parse(std::string_view text) {
  // The empty text needs its own test because all_of is true on an empty range. Case is kept and
  // the name is not compared with known methods.
  if (text.empty() || !std::ranges::all_of(text, is_tchar)) return std::nullopt;
  return Method(std::string(text));
}

Payload Payload::json(nlohmann::json value) {
  Payload p;
  p.m_body = std::move(value);
  return p;
}

Payload Payload::bytes(std::string content_type, std::string bytes) {
  Payload p;
  p.m_body = BytesBody{std::move(content_type), std::move(bytes)};
  return p;
}

Result<std::string> to_json_text(const nlohmann::json& value) {
  try {
    // dump() throws on a string that is not valid UTF-8; the catch turns that into an ordinary
    // error result.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(error::Error(error::JsonError(e.what())));
  }
}

Result<StoredBody> to_stored(const Payload& payload) {
  if (const auto* json = payload.as_json()) {
    auto text = TRY(to_json_text(*json));
    return StoredBody{"json", std::nullopt, std::move(text)};
  }
  if (const auto* bytes = payload.as_bytes()) return StoredBody{"bytes", bytes->content_type, bytes->bytes};
  return StoredBody{};
}

// Moves a byte body out instead of copying it, which leaves the payload's strings unspecified.
// JSON has to be written out as text anyway, so it goes through the copying overload.
Result<StoredBody> to_stored(Payload&& payload) {
  if (auto* bytes = payload.as_bytes())
    return StoredBody{"bytes", std::move(bytes->content_type), std::move(bytes->bytes)};
  return to_stored(std::as_const(payload));
}

std::int64_t millis(Clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Times before the epoch become 0, and from_millis applies the same floor to negative numbers.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t now_ms() {
  return millis(Clock::now());
}

Clock::time_point from_millis(std::int64_t ms) {
  return Clock::time_point(std::chrono::milliseconds(std::max<std::int64_t>(ms, 0)));
}

Action Action::make(Method method, std::string path, Payload body) {
  // Going through milliseconds drops the finer part of the clock, so the time equals the one
  // parse() rebuilds from created_at.
  return Action{std::move(method), std::move(path), std::move(body), util::uuid_v4(), from_millis(now_ms())};
}

Result<Action> Action::json_keyed(Method method, std::string path, nlohmann::json body,
                                  std::string_view member) {
  if (!body.is_object()) {
    return std::unexpected(
        error::Error::invalid_input("file d'attente : le corps d'une action à clé est un objet JSON"));
  }
  Action action = make(std::move(method), std::move(path), Payload::none());
  // The key sent in the body is the action's own idempotency key, which is why the action is made
  // first with no body. A member already present under this name is overwritten.
  body[std::string(member)] = action.key;
  action.body = Payload::json(std::move(body));
  return action;
}

Action Action::handler_only(Action action) {
  nlohmann::json marked;
  if (const auto* json = action.body.as_json()) {
    if (json->is_object()) {
      marked = *json;
    } else {
      // Only an object can carry the marker, so other JSON is wrapped: [1,2] becomes an object
      // with "body": [1,2] plus the marker.
      marked = nlohmann::json::object();
      marked["body"] = *json;
    }
  } else {
    marked = nlohmann::json::object();
  }
  marked[std::string(kHandlerOnly)] = true;
  action.body = Payload::json(std::move(marked));
  return action;
}

nlohmann::json Action::unmarked() const {
  const auto* json = body.as_json();
  if (json == nullptr) return nlohmann::json::object();
  nlohmann::json copy = *json;
  // Removes the marker only. A value that handler_only wrapped stays under "body", so the reader
  // has to look for it there.
  if (copy.is_object()) copy.erase(std::string(kHandlerOnly));
  return copy;
}

// Only builds the reference: it does not check that an action with this key exists or that the
// pointer is well formed.
nlohmann::json result_of(std::string_view key, std::string_view pointer) {
  nlohmann::json placeholder = nlohmann::json::object();
  placeholder[std::string(kQueueResult)] = std::string(key);
  placeholder["pointer"] = std::string(pointer);
  return placeholder;
}

Lane Lane::parse(std::string_view text) {
  if (text == "notifications") return notifications();
  if (text == "assistant") return assistant();
  // A bare "chat:" has no id and falls through to Other. Only the first prefix is cut, so
  // "chat:a:b" has the id "a:b" and key() gives the same text back.
  if (text.starts_with("chat:") && text.size() > 5) return chat(std::string(text.substr(5)));
  if (text.starts_with("drive:") && text.size() > 6) return drive(std::string(text.substr(6)));
  return other(std::string(text));
}

std::string Lane::key() const {
  switch (m_kind) {
    case Kind::Chat:
      return "chat:" + m_id;
    case Kind::Assistant:
      return "assistant";
    case Kind::Drive:
      return "drive:" + m_id;
    case Kind::Notifications:
      return "notifications";
    case Kind::Other:
      break;
  }
  // Other keeps its whole text as the id, so an unrecognised lane is written back unchanged.
  return m_id;
}

BlockedAction Row::blocked() const {
  return BlockedAction{lane, action, last_error, from_millis(settled_at.value_or(0)), id, last_status};
}

std::string_view to_sql(ActionState state) {
  switch (state) {
    case ActionState::Pending:
      return "pending";
    case ActionState::Blocked:
      return "blocked";
    case ActionState::Conflict:
      return "conflict";
  }
  return "pending";
}

std::optional<ActionState> action_state(std::string_view text) {
  // A new state must be added to this list as well as to to_sql, or its stored text is read as
  // none.
  for (auto state : {ActionState::Pending, ActionState::Blocked, ActionState::Conflict})
    if (to_sql(state) == text) return state;
  return std::nullopt;
}

Result<RawRow> RawRow::read(const sqlite::Statement& stmt) {
  RawRow row;
  // The numbers are positions in the SELECT, so a query whose rows are read here must list its
  // columns in exactly this order.
  row.id = TRY(stmt.column<std::int64_t>(0));
  row.lane = TRY(stmt.column<std::string>(1));
  row.method = TRY(stmt.column<std::string>(2));
  row.path = TRY(stmt.column<std::string>(3));
  row.body_kind = TRY(stmt.column<std::optional<std::string>>(4));
  row.content_type = TRY(stmt.column<std::optional<std::string>>(5));
  row.body = TRY(stmt.column<std::optional<sqlite::Blob>>(6));
  row.idempotency_key = TRY(stmt.column<std::string>(7));
  row.created_at = TRY(stmt.column<std::int64_t>(8));
  row.attempts = TRY(stmt.column<std::int64_t>(9));
  row.last_status = TRY(stmt.column<std::optional<std::int64_t>>(10));
  row.last_error = TRY(stmt.column<std::optional<std::string>>(11));
  row.settled_at = TRY(stmt.column<std::optional<std::int64_t>>(12));
  row.first_failed_at = TRY(stmt.column<std::optional<std::int64_t>>(13));
  // An unknown state text gives none and the row is still read, whereas a column that cannot be
  // read ends the whole read with an error.
  row.state = action_state(TRY(stmt.column<std::string>(14)));
  return row;
}

Row RawRow::parse() const {
  Row row;
  auto fail = [&row](std::string_view reason) {
    // Keeps the first reason only, in the order body, lane, method, key.
    if (!row.unreadable) row.unreadable = reason;
  };
  const std::string bytes = body ? std::string(body->begin(), body->end()) : std::string();

  Payload payload;
  if (!body_kind) {
    payload = Payload::none();
  } else if (*body_kind == "json") {
    if (auto json = util::parse_strict(bytes)) {
      payload = Payload::json(std::move(*json));
    } else {
      // Text that does not parse is kept byte for byte as a byte payload, so nothing of the stored
      // body is lost.
      payload = Payload::bytes(content_type.value_or("application/json"), bytes);
      fail("corps");
    }
  } else {
    payload = Payload::bytes(content_type.value_or(""), bytes);
  }

  row.lane = Lane::parse(lane);
  if (row.lane.kind() == Lane::Kind::Other) fail("voie");

  auto parsed_method = Method::parse(method);
  if (!parsed_method) fail("méthode");

  auto key = parse_key(idempotency_key);
  if (!key) fail("clé");

  // The row gets an Action even when its method or key is unreadable; `unreadable` is what tells
  // such a row from a sound one.
  row.action = Action{parsed_method ? std::move(*parsed_method) : Method("CORRUPT"), path, std::move(payload),
                      key ? std::move(*key) : std::string(kNilKey), from_millis(created_at)};
  row.id = id;
  // A status that does not fit 16 bits is left unset instead of being cut to a different number.
  if (last_status && *last_status >= 0 && *last_status <= 65535)
    row.last_status = std::uint16_t(*last_status);
  // Clamped before narrowing: -1 becomes 0 instead of wrapping to the largest count.
  row.attempts =
      std::uint32_t(std::clamp<std::int64_t>(attempts, 0, std::numeric_limits<std::uint32_t>::max()));
  row.settled_at = settled_at;
  row.first_failed_at = first_failed_at;
  row.last_error = last_error;
  return row;
}

}  // namespace quelt::queue
