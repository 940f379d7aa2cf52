/*
 * Turns the core's notification records into list rows and desktop notices, and combines fetched
 * pages with the list already held. `row` and `notice` shorten texts through `chat::one_line`;
 * `row` also takes its icon from an ordered rule table and its time from `relative_local`. The
 * overloads without a time read the clock and the local zone, then call the full ones. Nothing is
 * kept between calls: the caller owns the held list, which `merge` rebuilds and `append_new`
 * extends in place.
 */
#include "model/notifications.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

#include "model/chat.hpp"
// The core's header: a quoted name would find model/notifications.hpp beside this file.
#include <notifications.hpp>
#include "util/utf8.hpp"

namespace quelt::model::notifications {
namespace {

constexpr std::int64_t kDay = 86'400;

// Rounds towards minus infinity where C++ division truncates towards zero, so that instants before
// 1970 fall on the right day: -1 over 86,400 gives day -1, not 0. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Written out rather than read from the locale: the interface is French whatever the locale.
constexpr std::array<std::string_view, 7> kWeekdays = {"lundi",    "mardi",  "mercredi", "jeudi",
                                                       "vendredi", "samedi", "dimanche"};
constexpr std::array<std::string_view, 12> kMonths = {"janv.", "févr.", "mars",  "avr.", "mai",  "juin",
                                                      "juil.", "août",  "sept.", "oct.", "nov.", "déc."};

// One rule of the icon table: whole kinds, prefixes and parts, any of which matches.
struct IconRule {
  // These lists refer to their elements without owning them. Rules belong in the constant table,
  // whose braces keep the elements alive; a braced list assigned to a rule later could dangle.
  std::initializer_list<std::string_view> equals;
  std::initializer_list<std::string_view> begins;
  std::initializer_list<std::string_view> contains;
  std::string_view icon;
};

// Order matters, as the first matching rule wins: "SHOP_ORDER" gets the package icon although it
// contains "ORDER". The last rule searches anywhere in the kind, so moving it up would take kinds
// from the prefix rules.
const IconRule kIconRules[] = {
    {{"CHAT_MENTION", "CHAT_MESSAGE", "ACCOUNTANT_MENTION"}, {}, {}, "chat-message-new-symbolic"},
    {{"DRIVE_BACKUP_FAILED", "DRIVE_FOLDER_ACCESS"}, {}, {}, "folder-remote-symbolic"},
    {{"JOURNAL_NOTE_PUBLISHED"}, {}, {}, "accessories-text-editor-symbolic"},
    {{"CAMPAIGN_EXECUTED"}, {"MAIL_", "EMAIL_"}, {}, "mail-unread-symbolic"},
    {{"TIMETRACKING_CLOCK_REMINDER"},
     {"AGENDA_", "LEAVE_REQUEST_", "BOOKING_"},
     {},
     "x-office-calendar-symbolic"},
    {{"WORKSITE_PROPOSED"}, {"MACHINE_"}, {}, "applications-engineering-symbolic"},
    {{"PHYTO_PRODUCT_WITHDRAWN", "BSV_PUBLISHED"}, {"CULTURES_"}, {}, "weather-showers-symbolic"},
    {{}, {"BANK_", "TREASURY_", "ACCOUNTING_", "PAYMENT_", "STRIPE_"}, {}, "x-office-spreadsheet-symbolic"},
    {{}, {"SHOP_"}, {}, "package-x-generic-symbolic"},
    {{"TRIAL_ENDED", "TRIAL_ENDING", "ORG_CONFIG_CHANGED"}, {}, {}, "preferences-system-symbolic"},
    {{"RIGHTS_CHANGED", "PARTNER_LINK_REQUESTED", "CLIENT_ACCESS_FROM_BOOKING_LINK"},
     {},
     {},
     "system-users-symbolic"},
    {{}, {"DOCUMENT_REQUEST_"}, {}, "document-send-symbolic"},
    {{"DIRECTORY_CHANGES_PENDING", "REMINDER_TAG_REMOVED"},
     {},
     {"INVOICE", "QUOTATION", "ORDER", "DELIVERY_FORM"},
     "x-office-document-symbolic"},
};

bool matches(const IconRule& rule, std::string_view kind) {
  for (auto whole : rule.equals) {
    if (kind == whole) return true;
  }
  for (auto prefix : rule.begins) {
    if (kind.starts_with(prefix)) return true;
  }
  for (auto part : rule.contains) {
    if (kind.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// The result may be a view into `level` and lives no longer than that text; `row` copies it into a
// string at once.
std::string_view tone(std::string_view level) {
  if (level == "success" || level == "warning" || level == "error") return level;
  return "accent";
}

bool blank(std::string_view text) {
  return util::trim_white_space(text).empty();
}

}  // namespace

NotificationRow row(const ffi::NotificationInfo& info, bool show_organisation) {
  return row(info, show_organisation, std::chrono::system_clock::now(), util::TimeZone::local());
}

NotificationRow row(const ffi::NotificationInfo& info, bool show_organisation, Instant now,
                    const util::TimeZone& zone) {
  NotificationRow r;
  r.id = info.id;
  r.title = chat::one_line(info.title, 160);
  r.body = chat::one_line(info.content, 240);
  if (info.date) r.time = relative_local(*info.date, now, zone);
  if (show_organisation && info.organisation_label && !blank(*info.organisation_label))
    r.organisation = *info.organisation_label;
  r.icon = icon_for(info.kind, info.level);
  r.class_ = tone(info.level);
  r.unread = !info.viewed;
  return r;
}

std::vector<ffi::NotificationInfo> visible(std::span<const ffi::NotificationInfo> items, bool unread_only) {
  std::vector<ffi::NotificationInfo> out;
  out.reserve(items.size());
  for (const auto& info : items) {
    if (!unread_only || !info.viewed) out.push_back(info);
  }
  return out;
}

std::string_view icon_for(const std::optional<std::string>& kind, std::string_view level) {
  if (kind) {
    for (const auto& rule : kIconRules) {
      if (matches(rule, *kind)) return rule.icon;
    }
  }
  return level_icon(level);
}

std::string_view level_icon(std::string_view level) {
  if (level == "error") return "dialog-error-symbolic";
  if (level == "warning") return "dialog-warning-symbolic";
  return "dialog-information-symbolic";
}

std::string relative_local(std::string_view date) {
  return relative_local(date, std::chrono::system_clock::now(), util::TimeZone::local());
}

std::string relative_local(std::string_view date, Instant now, const util::TimeZone& zone) {
  using namespace std::chrono;
  // Qualified from `quelt` because a plain `notifications::` would name the namespace of this
  // file. The value is used as seconds since 1970.
  const std::optional<std::int64_t> at = quelt::notifications::parse_date(date);
  if (!at) return {};
  const std::int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  const std::int64_t age = now_s - *at;
  // A date in the future has a negative age and ends here too, for instance when this computer's
  // clock runs late.
  if (age < 60) return "à l'instant";
  if (age < 3'600) return fmt::format("il y a {} min", age / 60);

  // Each instant takes its own offset, since a clock change may lie between them. Elapsed time
  // stays in real seconds; only the calendar day and the hour use local ones.
  const std::int64_t local = *at + zone.offset_at(*at);
  const std::int64_t day = floor_div(local, kDay);
  const std::int64_t today = floor_div(now_s + zone.offset_at(now_s), kDay);
  const std::int64_t in_day = local - day * kDay;
  const std::string hm = fmt::format("{:02}:{:02}", in_day / 3'600, in_day % 3'600 / 60);
  // Reached only from one hour of age on, so minutes win over the calendar: 23:30 read at 00:10 is
  // "il y a 40 min", and read at 01:00 it is "hier à 23:30".
  if (day >= today) return fmt::format("il y a {} h", age / 3'600);
  if (day == today - 1) return fmt::format("hier à {}", hm);
  // Stops six days back, because the seventh would bear today's weekday name. Day 0 gives (0 + 3)
  // % 7 = 3, "jeudi" in a table starting on Monday; adding 7 keeps earlier days in range.
  if (day >= today - 6) {
    // 1970-01-01 was a Thursday.
    const auto weekday = static_cast<std::size_t>(((day + 3) % 7 + 7) % 7);
    return fmt::format("{} à {}", kWeekdays[weekday], hm);
  }
  const year_month_day ymd{sys_days{days{day}}};
  const year_month_day current{sys_days{days{today}}};
  const auto month = kMonths[unsigned(ymd.month()) - 1];
  // Compares calendar years, not ages: 20 December read on 5 January already shows its year.
  if (ymd.year() == current.year()) return fmt::format("{} {}", unsigned(ymd.day()), month);
  return fmt::format("{} {} {}", unsigned(ymd.day()), month, int(ymd.year()));
}

std::optional<std::string> badge(std::int64_t count) {
  if (count < 1) return std::nullopt;
  if (count > 99) return "99+";
  return std::to_string(count);
}

std::optional<events::Notice> notice(const ffi::NotificationInfo& info, const events::Watching& watching) {
  if (info.viewed || watching.sees(events::Screen::Notifications)) return std::nullopt;
  std::string id;
  // Notifications of one channel share a single notice id, while others get one of their own. The
  // notice's target remains the notification in both cases.
  if (const auto* chat = std::get_if<ffi::NotificationTarget::Channel>(&info.target.value)) {
    if (watching.reads(chat->channel_id)) return std::nullopt;
    id = fmt::format("chat-{}", chat->channel_id);
  } else {
    id = fmt::format("notification-{}", info.id);
  }
  std::string body = chat::one_line(info.content, 140);
  // A label of white space only names nothing.
  if (info.organisation_label && !blank(*info.organisation_label)) {
    // The label is joined after the cut to 140, so the body may exceed that length. An empty body
    // takes the label alone, without a leading separator.
    body = body.empty() ? *info.organisation_label : fmt::format("{} · {}", body, *info.organisation_label);
  }
  return events::Notice{
      .id = std::move(id),
      .title = chat::one_line(info.title, 100),
      .body = std::move(body),
      .target = events::Target{events::Target::Notification{info.id}},
      .kind = events::NoticeKind::Account,
  };
}

Merged merge(std::span<const ffi::NotificationInfo> held, bool held_more, const ffi::NotificationPage& page) {
  Merged out;
  // The test avoids an unsigned subtraction below zero when fewer notifications are held than the
  // page brings.
  out.items.reserve(page.notifications.size() +
                    (held.size() > page.notifications.size() ? held.size() - page.notifications.size() : 0));
  std::unordered_set<std::string_view> listed;
  listed.reserve(page.notifications.size());
  for (const auto& info : page.notifications) {
    // The first of two entries with the same id is kept. The set holds views into the page's
    // strings, which outlive it.
    if (listed.insert(info.id).second) out.items.push_back(info);
  }
  bool extras = false;
  // A held entry among the first N survives only if the page lists it.
  for (std::size_t i = page.notifications.size(); i < held.size(); ++i) {
    // Held ids are not added to the set, so a repeat already inside `held` would stay.
    if (listed.contains(held[i].id)) continue;
    out.items.push_back(held[i]);
    extras = true;
  }
  // Without extras the list ends where the page ends, and the page's own flag decides. With one
  // kept, an earlier "more" still holds even if the page says false.
  out.has_more = page.more || (held_more && extras);
  return out;
}

void append_new(std::vector<ffi::NotificationInfo>& held, std::span<const ffi::NotificationInfo> page) {
  // Reserved first: the ids below point into the held strings, which must not move.
  held.reserve(held.size() + page.size());
  // Short ids may be stored inside the string objects themselves, so a reallocation would
  // invalidate these views even if the strings were moved.
  std::unordered_set<std::string_view> ids;
  ids.reserve(held.size() + page.size());
  for (const auto& info : held) ids.insert(info.id);
  // Recording each id as it is met also drops repeats within the page. `page` must not view `held`
  // itself, whose storage may have moved in the reserve above.
  for (const auto& info : page) {
    if (ids.insert(info.id).second) held.push_back(info);
  }
}

}  // namespace quelt::model::notifications
