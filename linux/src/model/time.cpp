#include "model/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>

// The core's header: a quoted name would find model/notifications.hpp beside this file.
#include <notifications.hpp>

namespace quelt::model::time {
namespace {

constexpr std::int64_t kDay = 86'400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The wall-clock reading of `t` in the zone, as seconds since the epoch as if the zone were UTC.
std::int64_t local_seconds(std::int64_t t, const util::TimeZone& zone) {
  return t + zone.offset_at(t);
}

}  // namespace

std::string message_time_local(std::string_view stamp) {
  return message_time_local(stamp, std::chrono::system_clock::now(), util::TimeZone::local());
}

std::string message_time_local(std::string_view stamp, Instant now, const util::TimeZone& zone) {
  using namespace std::chrono;
  const std::optional<std::int64_t> at = notifications::parse_date(stamp);
  if (!at) return {};
  const std::int64_t local = local_seconds(*at, zone);
  const std::int64_t now_local = local_seconds(floor<seconds>(now).time_since_epoch().count(), zone);

  const std::int64_t day = floor_div(local, kDay);
  const std::int64_t today = floor_div(now_local, kDay);
  const std::int64_t in_day = local - day * kDay;
  const std::string hm = fmt::format("{:02}:{:02}", in_day / 3'600, in_day % 3'600 / 60);
  if (day == today) return hm;
  if (day == today - 1) return fmt::format("hier {}", hm);

  const year_month_day date{sys_days{days{day}}};
  const year_month_day current{sys_days{days{today}}};
  const auto d = unsigned(date.day());
  const auto m = unsigned(date.month());
  if (date.year() != current.year()) return fmt::format("{:02}/{:02}/{:04} {}", d, m, int(date.year()), hm);
  return fmt::format("{:02}/{:02} {}", d, m, hm);
}

std::string ago(Instant earlier, Instant now) {
  using namespace std::chrono;
  const auto a = earlier.time_since_epoch().count();
  const auto b = now.time_since_epoch().count();
  if (a >= b) return "à l'instant";
  // Far-apart instants do not fit the clock's count: such an age is many days anyway.
  Instant::rep span = 0;
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(b, a, &span)) {
    elapsed = INT64_MAX;
  } else {
    elapsed = duration_cast<seconds>(Instant::duration{span}).count();
  }
  if (elapsed < 60) return "à l'instant";
  if (elapsed < 3'600) return fmt::format("il y a {} min", elapsed / 60);
  if (elapsed < kDay) return fmt::format("il y a {} h", elapsed / 3'600);
  if (elapsed < 2 * kDay) return "hier";
  return fmt::format("il y a {} jours", elapsed / kDay);
}

}  // namespace quelt::model::time
