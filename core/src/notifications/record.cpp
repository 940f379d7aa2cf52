// The notification record, its date and the path-segment check of ids.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "notifications.hpp"
#include "util/utf8.hpp"

namespace quelt::notifications {
namespace {

// Brings a missing member, a null, a wrong type and a non-object container down to one answer,
// none. viewed_by relies on this for viewer elements that are not objects.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool viewed_by(const nlohmann::json& object, std::string_view user_id) {
  if (!object.is_object()) return false;
  auto viewers = object.find("viewers");
  if (viewers == object.end() || !viewers->is_array()) return false;
  for (const auto& viewer : *viewers) {
    if (auto id = text_member(viewer, "userId"); id && *id == user_id) return true;
  }
  return false;
}

// A reader over a date text; every step consumes only what it accepts.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : m_text(text) {}

  bool done() const { return m_pos == m_text.size(); }
  std::optional<char> peek() const {
    if (done()) return std::nullopt;
    return m_text[m_pos];
  }
  bool take(char c) {
    // An empty optional differs from every character, so at the end of the text this returns false
    // without reading past it.
    if (peek() != c) return false;
    ++m_pos;
    return true;
  }
  bool take_any(std::string_view set) {
    auto c = peek();
    if (!c || set.find(*c) == std::string_view::npos) return false;
    ++m_pos;
    return true;
  }
  // Exactly `count` digits.
  std::optional<int> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      auto c = peek();
      if (!c || *c < '0' || *c > '9') return std::nullopt;
      value = value * 10 + (*c - '0');
      // Digits taken before a failure stay consumed: digits(2) on "7:" stops at the colon with the
      // 7 already gone. Callers therefore give up on none instead of trying another form with the
      // same cursor.
      ++m_pos;
    }
    return value;
  }
  // One or more digits (a fraction of a second: only whole seconds are kept).
  bool skip_digits() {
    const auto start = m_pos;
    while (auto c = peek()) {
      if (*c < '0' || *c > '9') break;
      ++m_pos;
    }
    return m_pos > start;
  }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

// The numbers as read, with only their digit count checked. A month 13 gets this far and is
// refused by seconds_of.
struct Fields {
  int year, month, day, hour, minute, second;
};

// "YYYY-MM-DD{sep}HH:MM:SS[.fraction]"; the separators allowed between date and time in `seps`.
std::optional<Fields> date_time(Cursor& in, std::string_view seps) {
  Fields f{};
  auto year = in.digits(4);
  if (!year || !in.take('-')) return std::nullopt;
  auto month = in.digits(2);
  if (!month || !in.take('-')) return std::nullopt;
  auto day = in.digits(2);
  if (!day || !in.take_any(seps)) return std::nullopt;
  auto hour = in.digits(2);
  if (!hour || !in.take(':')) return std::nullopt;
  auto minute = in.digits(2);
  if (!minute || !in.take(':')) return std::nullopt;
  auto second = in.digits(2);
  if (!second) return std::nullopt;
  // A point must be followed by at least one digit: "10:00:00." is refused, while "10:00:00.75"
  // gives the same second as "10:00:00".
  if (in.take('.') && !in.skip_digits()) return std::nullopt;
  f = {*year, *month, *day, *hour, *minute, *second};
  return f;
}

// Seconds since the epoch of a real calendar date and time (a leap second counts as :59).
std::optional<std::int64_t> seconds_of(const Fields& f) {
  using namespace std::chrono;
  const year_month_day date{year{f.year}, month{unsigned(f.month)}, day{unsigned(f.day)}};
  // ok() refuses days the calendar does not have, such as 30 February. Second 60 passes on any
  // date and is lowered to 59 below.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  // For 1970-01-02 01:00:05 this is 1 * 86400 + 3600 + 5 = 90005.
  return days * 86'400 + f.hour * 3'600 + f.minute * 60 + std::min(f.second, 59);
}

// RFC 3339: a date-time and "Z" or "±HH:MM".
std::optional<std::int64_t> rfc3339(std::string_view text) {
  Cursor in(text);
  auto fields = date_time(in, "Tt ");
  if (!fields) return std::nullopt;
  std::int64_t offset = 0;
  if (!in.take_any("Zz")) {
    const bool east = in.take('+');
    if (!east && !in.take('-')) return std::nullopt;
    auto hours = in.digits(2);
    if (!hours || !in.take(':')) return std::nullopt;
    auto minutes = in.digits(2);
    if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    offset = (*hours * 60 + *minutes) * 60;
    if (!east) offset = -offset;
  }
  // Anything left after the zone refuses the whole text, so a valid beginning is not enough.
  if (!in.done()) return std::nullopt;
  auto local = seconds_of(*fields);
  if (!local) return std::nullopt;
  // The offset says how far local time is ahead of UTC, hence the subtraction: 12:00 at +02:00 is
  // 12:00 - 7200 s = 10:00 UTC, and 12:00 at -05:00 is 17:00 UTC.
  return *local - offset;
}

// The same without offset, as UTC.
std::optional<std::int64_t> naive_utc(std::string_view text) {
  Cursor in(text);
  // Stricter than rfc3339, which also takes "t" or a space here: with a space and no zone a text
  // is refused by both.
  auto fields = date_time(in, "T");
  if (!fields || !in.done()) return std::nullopt;
  return seconds_of(*fields);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Never refuses an object: a missing or mistyped member becomes an empty string, none or, for the
// level, "info". A caller that needs an id must check it beforehand, as created does.
Notification notification_of(const nlohmann::json& object, std::string_view user_id) {
  Notification n;
  n.id = text_member(object, "id").value_or("");
  n.organisation_id = text_member(object, "organisationId").value_or("");
  n.organisation_label = text_member(object, "organisationLabel");
  n.date = text_member(object, "date");
  n.kind = text_member(object, "kind");
  n.title = text_member(object, "title").value_or("");
  n.content = text_member(object, "content").value_or("");
  n.level = text_member(object, "level").value_or("info");
  n.document_id = text_member(object, "documentId");
  n.message_id = text_member(object, "messageId");
  n.link = text_member(object, "link");
  n.viewed = viewed_by(object, user_id);
  return n;
}

std::optional<std::int64_t> parse_date(std::string_view text) {
  // No text fits both forms, since naive_utc refuses anything after the seconds and their
  // fraction; the fallback cannot reread a zoned date as UTC.
  if (auto seconds = rfc3339(text)) return seconds;
  return naive_utc(text);
}

// None stands for a missing date as well as an unreadable one.
std::optional<std::int64_t> date_of(const Notification& notification) {
  if (!notification.date) return std::nullopt;
  return parse_date(*notification.date);
}

// Checks an id before it is put into a URL path. It refuses instead of escaping, and an accepted
// id comes back unchanged, accents and spaces included.
Result<std::string> segment(std::string_view id) {
  auto refused = [] { return std::unexpected(error::Error::invalid_input("identifiant invalide")); };
  // "." and ".." would be resolved away by the HTTP client and change the path.
  if (id.empty() || id == "." || id == ".." || !util::is_valid_utf8(id)) return refused();
  for (std::size_t i = 0; i < id.size();) {
    // Valid UTF-8: the lead byte gives the length; only the code point's value matters here.
    const auto lead = static_cast<unsigned char>(id[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload bits, and each following byte adds six. For C3 A9 the
    // length is 2 and the mask 0x1F, so 3 * 64 + 0x29 = 0xE9, which is accepted. C2 85 gives 0x85,
    // a control character that is only recognised once decoded.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(id[i + k]) & 0x3F);
    i += length;
    // The percent sign is refused too, so "a%2Fb" cannot carry a slash in escaped form.
    if (is_control(c) || c == '/' || c == '?' || c == '#' || c == '%' || c == '\\') return refused();
  }
  return std::string(id);
}

}  // namespace quelt::notifications
