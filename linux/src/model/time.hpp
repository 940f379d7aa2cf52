// Short French texts of instants: a wall-clock time in the user's zone and a relative age. Pure:
// the forms that take "now" and the zone are the ones tests use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/glib.hpp"

namespace quelt::model::time {

using Instant = std::chrono::system_clock::time_point;

// "HH:MM" today, "hier HH:MM", "dd/mm HH:MM" this year, else "dd/mm/YYYY HH:MM", in the local zone
// (TZ, else /etc/localtime) at the stamp's own instant. The stamp is RFC 3339 with its offset, else
// "YYYY-MM-DDTHH:MM:SS[.fraction]" read as UTC; anything else gives "".
std::string message_time_local(std::string_view stamp);
std::string message_time_local(std::string_view stamp, Instant now, const util::TimeZone& zone);

// "à l'instant", "il y a {} min", "il y a {} h", "hier", "il y a {} jours", in whole units rounded
// down; an earlier instant that lies after `now` (clock skew) is "à l'instant".
std::string ago(Instant earlier, Instant now);

}  // namespace quelt::model::time
