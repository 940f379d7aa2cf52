// The texts of the notifications page and of the desktop notice of a new notification: a list
// row's texts and icon, the relative time of a date, the sidebar badge, and how a re-read first page
// merges with the notifications already held. Plain functions: they never fail and may run on any
// thread; the forms that take "now" and the zone are the ones tests use.
//
//   for (const auto& info : model::notifications::visible(items, unread_only))
//     draw(model::notifications::row(info, show_organisations));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/records.hpp"
#include "model/events.hpp"
#include "util/glib.hpp"

namespace quelt::model::notifications {

using Instant = std::chrono::system_clock::time_point;

// The texts of one list row.
struct NotificationRow {
  std::string id;
  std::string title;                        // on one line, at most 160 characters
  std::string body;                         // on one line, at most 240 characters; may be empty
  std::string time;                         // relative local time, empty without a readable date
  std::optional<std::string> organisation;  // only when shown and not blank
  std::string icon;                         // icon name
  std::string class_;                       // tone: "success", "warning", "error" or "accent"
  bool unread = false;

  bool operator==(const NotificationRow&) const = default;
};

NotificationRow row(const ffi::NotificationInfo& info, bool show_organisation);
NotificationRow row(const ffi::NotificationInfo& info, bool show_organisation, Instant now,
                    const util::TimeZone& zone);

// All of them, or only the unread ones, in list order.
std::vector<ffi::NotificationInfo> visible(std::span<const ffi::NotificationInfo> items, bool unread_only);

// The icon of a notification kind (exact, case-sensitive rules, the first that matches), else the
// level's icon.
std::string_view icon_for(const std::optional<std::string>& kind, std::string_view level);
std::string_view level_icon(std::string_view level);

// "à l'instant", "il y a {} min", "il y a {} h", "hier à HH:MM", "lundi à HH:MM", "3 mars",
// "3 mars 2024", by local calendar dates; "" for a text that is no date.
std::string relative_local(std::string_view date);
std::string relative_local(std::string_view date, Instant now, const util::TimeZone& zone);

// The sidebar badge: none below 1, "99+" above 99.
std::optional<std::string> badge(std::int64_t count);

// The desktop notice of a newly arrived notification; none when it is read or already in sight.
std::optional<events::Notice> notice(const ffi::NotificationInfo& info, const events::Watching& watching);

// The held list after a re-read of the first page.
struct Merged {
  std::vector<ffi::NotificationInfo> items;
  bool has_more = false;
};

// The new page, then the held notifications after its first N (N the page's length) that it does
// not list, in held order; no id twice. `has_more` is the page's, or true when older ones were
// expected and some of them stay.
Merged merge(std::span<const ffi::NotificationInfo> held, bool held_more, const ffi::NotificationPage& page);

// The page's notifications whose id is not held yet, appended in their order.
void append_new(std::vector<ffi::NotificationInfo>& held, std::span<const ffi::NotificationInfo> page);

}  // namespace quelt::model::notifications
