#include "util/glib.hpp"

#include <algorithm>
#include <limits>

namespace quelt::util {

namespace {

// Every offset a zone can have lies well inside this reach, so any instant showing a given
// wall-clock reading lies within it of that reading.
constexpr std::int64_t kOffsetReach = 2 * 86400;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

TimeZone TimeZone::local() {
  return TimeZone(GRef<GTimeZone>::adopt(g_time_zone_new_local()));
}

TimeZone TimeZone::utc() {
  return TimeZone(GRef<GTimeZone>::adopt(g_time_zone_new_utc()));
}

std::optional<TimeZone> TimeZone::named(const std::string& identifier) {
  // An empty identifier would mean UTC to GLib; it names no zone here.
  if (identifier.empty() || identifier.find('\0') != std::string::npos) return std::nullopt;
  GTimeZone* zone = g_time_zone_new_identifier(identifier.c_str());
  if (!zone) return std::nullopt;
  return TimeZone(GRef<GTimeZone>::adopt(zone));
}

std::int32_t TimeZone::offset_at(std::int64_t t) const {
  gint interval = g_time_zone_find_interval(m_zone.get(), G_TIME_TYPE_UNIVERSAL, t);
  return g_time_zone_get_offset(m_zone.get(), interval);
}

std::vector<std::int64_t> TimeZone::instants_of(std::int64_t local) const {
  // An instant t shows `local` when t + offset_at(t) == local. Its offset is one of those of the
  // intervals around `local`; each candidate offset gives one instant, kept when it checks out.
  gint first =
      g_time_zone_find_interval(m_zone.get(), G_TIME_TYPE_UNIVERSAL, saturating_add(local, -kOffsetReach));
  gint last =
      g_time_zone_find_interval(m_zone.get(), G_TIME_TYPE_UNIVERSAL, saturating_add(local, kOffsetReach));
  std::vector<std::int64_t> instants;
  for (gint interval = first; interval <= last; ++interval) {
    std::int32_t offset = g_time_zone_get_offset(m_zone.get(), interval);
    std::int64_t t = saturating_add(local, -static_cast<std::int64_t>(offset));
    if (offset_at(t) != offset) continue;
    if (std::find(instants.begin(), instants.end(), t) == instants.end()) instants.push_back(t);
  }
  std::sort(instants.begin(), instants.end());
  return instants;
}

}  // namespace quelt::util
