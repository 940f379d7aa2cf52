/*
 * Builds channel, message and search-hit records from JSON, and turns date texts into epoch
 * numbers. Cached text is parsed by util::parse_strict and then goes through the same one-pass
 * readers, read_channel and read_message, as JSON that arrives already parsed, so both sources
 * fill fields by one set of rules. Each reader owns its JSON, copies the fields out while
 * iterating, and only then moves the whole object into the record. Pending messages take the sent
 * path first and are corrected afterwards by read_pending. Both date functions share
 * days_from_civil, and epoch_ms tries a fixed-position reading before its lenient one.
 */
#include "chat/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <chrono>
#include <limits>

#include "queue/handler.hpp"
#include "util/json.hpp"

namespace quelt::chat {

using nlohmann::json;

namespace {

// The pointer refers into `object`, so it must not outlive it. A non-object gives nullptr rather
// than an exception, which lets callers pass array elements unchecked. A member holding JSON null
// is still found, so callers test the type themselves.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An element that is not an object still gives an Attachment with default fields, so a message
// keeps one attachment per array element.
Attachment attachment_of(const json& element) {
  Attachment a;
  a.id = text_of(element, "id");
  a.filename = text_of(element, "filename").value_or("");
  a.content_type = text_of(element, "contentType").value_or("");
  if (const json* size = member(element, "size")) {
    // nlohmann's is_number_integer is also true for unsigned values, so the unsigned test comes
    // first: a size above the signed maximum is then read whole. A negative or fractional size
    // leaves 0.
    if (size->is_number_unsigned()) {
      a.size = size->get<std::uint64_t>();
    } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
      a.size = std::uint64_t(size->get<std::int64_t>());
    }
  }
  a.url = text_of(element, "url");
  return a;
}

// A decimal integer with an optional sign, the whole text; none otherwise or out of range.
std::optional<std::int64_t> integer(std::string_view text) {
  // std::from_chars accepts a leading '-' but not '+', so the plus is removed by hand. A second
  // sign must then be refused here, or "+-5" would read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first character it can't use, so "12a" would give 12
  // if the end were not compared too.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Up to three pieces of a date or a time, kept in place: pruning reads hundreds of dates per
// message.
struct Pieces {
  // Views into the text that was split, which must outlive them. Only the first `size` entries are
  // set by split_3.
  std::array<std::string_view, 3> at;
  std::size_t size = 0;
  std::string_view operator[](std::size_t i) const { return at[i]; }
};

// At most three pieces: the last one keeps the rest, separators included.
Pieces split_3(std::string_view text, char separator) {
  Pieces pieces;
  // Stops after two cuts, so surplus parts stay visible instead of being dropped: "2024-01-02-03"
  // gives "2024", "01" and "02-03", and integer() then refuses the last. A text without the
  // separator, even an empty one, gives one piece.
  while (pieces.size + 1 < pieces.at.size()) {
    auto at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.at[pieces.size++] = text.substr(0, at);
    text.remove_prefix(at + 1);
  }
  pieces.at[pieces.size++] = text;
  return pieces;
}

// The first `n` characters (UTF-8 sequences kept whole).
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  // Each count takes one byte and then its continuation bytes (10xxxxxx). "é12" is three
  // characters but four bytes, and epoch_ms relies on that excess to detect a character that is
  // not a digit.
  for (std::size_t count = 0; count < n && at < text.size(); ++count) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

using Wide = __int128;

// Days from 1970-01-01 of a proleptic Gregorian date; month and day are not range-checked. Wide
// for any parts read, 64 bits for the fixed form's four-digit years (its divisions are cheaper).
template <class Int>
Int days_from_civil(Int y, Int m, Int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2 ? 1 : 0;
  // Integer division truncates toward zero, so negative years are shifted to round down: -1
  // becomes -400 / 400 = -1, which keeps yoe within 0 to 399 (here 399).
  const Int era = (y >= 0 ? y : y - 399) / 400;
  const Int yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: April
  // gives 155 / 5 = 31. A day past the month's end simply runs on, so 2024-02-30 counts as
  // 2024-03-01.
  const Int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const Int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 the days from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 itself, era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The ASCII digits of text[at, at + n) as a number; -1 when one is not a digit.
int digits_at(std::string_view text, std::size_t at, std::size_t n) {
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The form the server writes, "YYYY-MM-DDTHH:MM:SS" then nothing or "." and three digits (and
// any rest the lenient reading ignores too), read in place: pruning reads hundreds of dates per
// message. None for any other form, left to the lenient reading.
std::optional<std::int64_t> fixed_epoch_ms(std::string_view text) {
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  int millis = 0;
  if (text.size() > 19) {
    // A fraction shorter than three digits is left to epoch_ms, which pads it. Whatever follows
    // the third digit is ignored.
    if (text[19] != '.' || text.size() < 23) return std::nullopt;
    // A continuation byte would belong to the third character of the fraction.
    if (text.size() > 23 && (static_cast<unsigned char>(text[23]) & 0xC0) == 0x80) return std::nullopt;
    millis = digits_at(text, 20, 3);
  }
  const int year = digits_at(text, 0, 4);
  const int month = digits_at(text, 5, 2);
  const int day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2);
  const int minute = digits_at(text, 14, 2);
  const int second = digits_at(text, 17, 2);
  // One test for all parts, since digits_at reports a non-digit as -1. It has to come before the
  // arithmetic, which would otherwise treat -1 as a real value.
  if (millis < 0 || year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  // Four-digit years keep the sum near 2.5e14 at most, far inside 64 bits, so no range check is
  // needed here, unlike in epoch_ms.
  return days_from_civil<std::int64_t>(year, month, day) * 86'400'000 + std::int64_t(hour) * 3'600'000 +
         std::int64_t(minute) * 60'000 + std::int64_t(second) * 1000 + millis;
}

}  // namespace

std::optional<std::string> text_of(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::int64_t count_of(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    // A value above the signed maximum would turn negative in the cast, so it becomes 0. Negative
    // counts are returned as they are.
    return v > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? 0 : std::int64_t(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

namespace {

using Members = json::object_t;

// Borrows the string inside `value` instead of copying it as text_of does; the pointer is good
// only while that JSON is alive and unchanged.
const std::string* text(const json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// A value of another type leaves the field as it was, so the record's default survives.
void take_text(std::optional<std::string>& field, const json& value) {
  if (const std::string* t = text(value)) field = *t;
}

void take_text(std::string& field, const json& value) {
  if (const std::string* t = text(value)) field = *t;
}

// A member name against a literal: equal sizes first, then a compare of known length the compiler
// unrolls (the cache reads hundreds of members per call).
template <std::size_t N>
bool is(std::string_view name, const char (&literal)[N]) {
  // N includes the literal's terminating zero, hence N - 1. The size test also keeps memcmp from
  // reading past the end of `name`.
  return name.size() == N - 1 && std::memcmp(name.data(), literal, N - 1) == 0;
}

bool true_value(const json& value) { return value.is_boolean() && value.get<bool>(); }

// An unknown text, like a value that is not text, falls back to All, so a level this code doesn't
// know never silences a channel.
NotificationLevel level_of(const json& value) {
  const std::string* level = text(value);
  if (level == nullptr) return NotificationLevel::All;
  if (*level == "MUTED") return NotificationLevel::Muted;
  if (*level == "MENTIONS") return NotificationLevel::Mentions;
  return NotificationLevel::All;
}

// One pass over the members, as for messages: the cache reads channels by the hundred.
Result<void> read_channel(Channel& c, json object, std::int64_t unread, std::int64_t mentions) {
  bool has_id = false;
  bool has_role = false;
  bool has_visibility = false;
  if (object.is_object()) {
    for (const auto& [key, value] : object.get_ref<const Members&>()) {
      const std::string_view name = key;
      if (is(name, "id")) {
        if (const std::string* id = text(value)) {
          c.id = *id;
          has_id = true;
        }
      } else if (is(name, "name")) {
        take_text(c.name, value);
      } else if (is(name, "organisationId")) {
        take_text(c.organisation_id, value);
      } else if (is(name, "visibility")) {
        // The presence of the key is what counts here, whatever its type, because the membership
        // rule below depends on it.
        has_visibility = true;
        const std::string* visibility = text(value);
        c.secret = visibility != nullptr && *visibility == "SECRET";
      } else if (is(name, "memberRole")) {
        // A null role counts as no role.
        has_role = text(value) != nullptr;
      } else if (is(name, "lastMessageDate")) {
        take_text(c.last_message_date, value);
      } else if (is(name, "lastMessagePreview")) {
        take_text(c.last_message_preview, value);
      } else if (is(name, "notificationLevel")) {
        c.notification_level = level_of(value);
      } else if (is(name, "organisationLabel")) {
        take_text(c.organisation_label, value);
      } else if (is(name, "organisationLogoUrl")) {
        take_text(c.organisation_logo_url, value);
      } else if (is(name, "topic")) {
        take_text(c.topic, value);
      } else if (is(name, "isArchived")) {
        c.archived = true_value(value);
      } else if (is(name, "isDefault")) {
        c.is_default = true_value(value);
      } else if (is(name, "allowExternal")) {
        c.allow_external = true_value(value);
      } else if (is(name, "firstUnreadMentionId")) {
        take_text(c.first_unread_mention_id, value);
      }
    }
  }
  if (!has_id) return std::unexpected(error::Error::invalid_response("canal sans id"));
  // Settled after the loop because members may come in any order. An object without "visibility"
  // is taken as a joined channel; with "visibility" present, a text "memberRole" is required. So
  // "SECRET" with a null role gives secret and not a member.
  c.member = has_role || !has_visibility;
  // The counts come from the arguments, so they may differ from those still held in the JSON kept
  // below.
  c.unread_count = unread;
  c.mention_count = mentions;
  // Moved last, since the loop reads keys and values by reference inside `object`.
  c.json = std::move(object);
  return {};
}

}  // namespace

Result<Channel> channel_of(json object, std::int64_t unread, std::int64_t mentions) {
  Channel c;
  TRY_VOID(read_channel(c, std::move(object), unread, mentions));
  return c;
}

namespace {

// One pass over the members instead of a lookup per field: a message has few members and the
// cache reads them by the hundred. The JSON is kept whole beside the fields.
void read_message(Message& m, json object) {
  if (object.is_object()) {
    for (const auto& [key, value] : object.get_ref<const Members&>()) {
      const std::string_view name = key;
      if (is(name, "id")) {
        take_text(m.id, value);
      } else if (is(name, "body")) {
        take_text(m.body, value);
      } else if (is(name, "channelId")) {
        take_text(m.channel_id, value);
      } else if (is(name, "creationDate")) {
        take_text(m.creation_date, value);
      } else if (is(name, "senderId")) {
        take_text(m.sender_id, value);
      } else if (is(name, "senderName")) {
        take_text(m.sender_name, value);
      } else if (is(name, "clientKey")) {
        take_text(m.client_key, value);
      } else if (is(name, "editedDate")) {
        take_text(m.edited_date, value);
      } else if (is(name, "deleted")) {
        m.deleted = true_value(value);
      } else if (is(name, "replyTo")) {
        // The reply is a nested object here, and only its id is kept; a null or any other type
        // clears the field.
        m.reply_to = text_of(value, "id");
      } else if (is(name, "attachments") && value.is_array()) {
        m.attachments.reserve(value.size());
        for (const auto& element : value) m.attachments.push_back(attachment_of(element));
      }
    }
  }
  m.json = std::move(object);
  m.state = MessageState::Sent;
}

void read_pending(Message& m, json object, bool blocked) {
  // Read before the call below, which moves `object` away.
  auto reply = text_of(object, "replyToMessageId");
  read_message(m, std::move(object));
  // Undoes what read_message may have filled from the JSON, so a pending message never shows an id
  // or a creation date. The kept JSON is not altered.
  m.id.reset();
  m.creation_date.reset();
  m.reply_to = std::move(reply);
  m.state = blocked ? MessageState::Blocked : MessageState::Pending;
}

}  // namespace

Message sent_message(json object) {
  Message m;
  read_message(m, std::move(object));
  return m;
}

Message pending_message(json object, bool blocked) {
  Message m;
  read_pending(m, std::move(object), blocked);
  return m;
}

std::vector<std::string> message_keys(const json& pending) {
  std::vector<std::string> keys;
  if (const json* uploads = member(pending, "uploadKeys"); uploads != nullptr && uploads->is_array()) {
    for (const auto& key : *uploads) {
      // Entries that are not text are skipped, and the other keys still count.
      if (key.is_string()) keys.push_back(key.get<std::string>());
    }
  }
  if (auto key = text_of(pending, "clientKey")) keys.push_back(std::move(*key));
  return keys;
}

MessageState pending_status(const json& pending, const std::vector<std::string>& blocked) {
  // Avoids copying every key of the message when nothing is blocked.
  if (blocked.empty()) return MessageState::Pending;
  for (const auto& key : message_keys(pending)) {
    for (const auto& b : blocked) {
      if (key == b) return MessageState::Blocked;
    }
  }
  return MessageState::Pending;
}

Result<std::vector<Channel>> channels_of(const json& list) {
  std::vector<Channel> channels;
  // An answer that is not an array gives an empty list, not an error.
  if (!list.is_array()) return channels;
  channels.reserve(list.size());
  for (const auto& element : list) {
    // The list is const, so each element is copied into its channel. A non-object element counts 0
    // for both and is then refused for lack of an id.
    auto channel = channel_of(element, count_of(element, "unreadCount"), count_of(element, "unreadMentionCount"));
    if (!channel) return std::unexpected(std::move(channel).error());
    channels.push_back(std::move(*channel));
  }
  return channels;
}

Result<Channel> cached_channel(std::string_view text, std::int64_t unread, std::int64_t mentions) {
  auto object = TRY(util::parse_strict(text));
  return channel_of(std::move(object), unread, mentions);
}

Result<void> append_cached_channel(std::vector<Channel>& out, std::string_view text, std::int64_t unread,
                                   std::int64_t mentions) {
  // Parsed before the element is added, so a parse failure has nothing to undo.
  auto object = TRY(util::parse_strict(text));
  auto read = read_channel(out.emplace_back(), std::move(object), unread, mentions);
  // Only the element just added is removed; earlier channels stay.
  if (!read) out.pop_back();
  return read;
}

Result<void> append_cached_messages(std::vector<Message>& out, const std::vector<std::string>& newest_first) {
  out.reserve(out.size() + newest_first.size());
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    // A text that does not parse ends the loop, but the messages already appended stay in `out`.
    // cached_messages_of avoids a partial list by filling its own vector.
    auto object = TRY(util::parse_strict(*it));
    read_message(out.emplace_back(), std::move(object));
  }
  return {};
}

Result<std::vector<Message>> cached_messages_of(const std::vector<std::string>& newest_first) {
  std::vector<Message> messages;
  TRY_VOID(append_cached_messages(messages, newest_first));
  return messages;
}

Result<void> append_pending_messages(std::vector<Message>& out, const std::vector<std::string>& texts,
                                     const std::vector<std::string>& blocked) {
  out.reserve(out.size() + texts.size());
  for (const auto& text : texts) {
    auto object = TRY(util::parse_strict(text));
    // Decided while `object` still holds its keys, since the next call moves it.
    const bool is_blocked = pending_status(object, blocked) == MessageState::Blocked;
    read_pending(out.emplace_back(), std::move(object), is_blocked);
  }
  return {};
}

Result<std::vector<Message>> pending_messages_of(const std::vector<std::string>& texts,
                                                 const std::vector<std::string>& blocked) {
  std::vector<Message> messages;
  TRY_VOID(append_pending_messages(messages, texts, blocked));
  return messages;
}

std::vector<Found> found_of(const json& hits) {
  std::vector<Found> found;
  if (!hits.is_array()) return found;
  for (const auto& hit : hits) {
    if (!text_of(hit, "id")) continue;
    // Taken from the hit itself because read_message does not read "organisationId".
    auto organisation = text_of(hit, "organisationId").value_or("");
    found.push_back(Found{sent_message(hit), std::move(organisation)});
  }
  return found;
}

std::map<std::string, std::int64_t> counts_by_organisation(const json& object) {
  std::map<std::string, std::int64_t> counts;
  if (!object.is_object()) return counts;
  // Each key of the input is kept, with 0 for an unusable count, so an organisation never
  // disappears from the result.
  for (auto it = object.begin(); it != object.end(); ++it) counts[it.key()] = count_of(object, it.key());
  return counts;
}

std::optional<std::int64_t> epoch_ms(std::string_view text) {
  // No result here is not a refusal: other forms, such as a one-digit month or a short fraction,
  // still get the lenient reading below.
  if (auto ms = fixed_epoch_ms(text)) return ms;
  const auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const auto date = split_3(text.substr(0, t), '-');
  const auto time = split_3(text.substr(t + 1), ':');
  // Seconds are required here, whereas seconds_of accepts "hour:minute".
  if (date.size != 3 || time.size != 3) return std::nullopt;
  auto year = integer(date[0]);
  auto month = integer(date[1]);
  auto day = integer(date[2]);
  auto hour = integer(time[0]);
  auto minute = integer(time[1]);
  if (!year || !month || !day || !hour || !minute) return std::nullopt;
  std::string_view rest = time[2];
  std::string_view fraction;
  if (auto dot = rest.find('.'); dot != std::string_view::npos) {
    fraction = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
  }
  auto seconds = integer(rest);
  if (!seconds) return std::nullopt;
  // Three characters padded with zeros; longer than three bytes, one is not a digit.
  const auto head = first_chars(fraction, 3);
  if (head.size() > 3) return std::nullopt;
  // Starting from zeros makes a short fraction scale properly: "5" becomes "500", or 500 ms, and
  // no fraction gives 0. Digits past the third are cut, not rounded.
  std::array<char, 3> digits{'0', '0', '0'};
  std::copy(head.begin(), head.end(), digits.begin());
  auto millis = integer(std::string_view(digits.data(), digits.size()));
  if (!millis) return std::nullopt;
  // Each part may be any 64-bit integer, so products such as hours times 3,600,000 could overflow
  // 64 bits. Summing in 128 bits means only the final instant has to fit.
  const Wide total = days_from_civil<Wide>(*year, *month, *day) * 86'400'000 + Wide(*hour) * 3'600'000 +
                     Wide(*minute) * 60'000 + Wide(*seconds) * 1000 + Wide(*millis);
  if (total < Wide(std::numeric_limits<std::int64_t>::min()) ||
      total > Wide(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return std::int64_t(total);
}

std::optional<std::int64_t> seconds_of(std::string_view text) {
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const auto date = split_3(text.substr(0, t), '-');
  auto time = split_3(text.substr(t + 1), ':');
  if (date.size != 3 || time.size < 2) return std::nullopt;
  // Fills in missing seconds, so "12:30" reads as 12:30:00. The view points to a string literal,
  // which lives for the whole program.
  if (time.size == 2) time.at[time.size++] = "0";
  std::string_view secs = time[2];
  // The fraction is dropped unread, so 59.999 gives 59.
  if (auto dot = secs.find('.'); dot != std::string_view::npos) secs = secs.substr(0, dot);
  auto year = integer(date[0]);
  auto month = integer(date[1]);
  auto day = integer(date[2]);
  auto hour = integer(time[0]);
  auto minute = integer(time[1]);
  auto seconds = integer(secs);
  if (!year || !month || !day || !hour || !minute || !seconds) return std::nullopt;
  // Wide for the same reason as in epoch_ms: the range is checked once, on the total.
  const Wide total = days_from_civil<Wide>(*year, *month, *day) * 86'400 + Wide(*hour) * 3'600 + Wide(*minute) * 60 +
                     Wide(*seconds);
  if (total < Wide(std::numeric_limits<std::int64_t>::min()) ||
      total > Wide(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return std::int64_t(total);
}

// Reads the wall clock, which can be set back, so two calls may not be in increasing order.
std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::string_view route(std::string_view path) { return queue::route(path); }

}  // namespace quelt::chat
