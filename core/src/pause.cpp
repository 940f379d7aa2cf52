#include "pause.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "util/json.hpp"

namespace quelt::pause {

namespace {

using std::chrono::sys_days;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kMorning = 8 * kHour;
// When 08:00 does not exist that day (a daylight-saving gap), the pause ends at 09:00.
constexpr std::int64_t kMorningInGap = 9 * kHour;

// Local dates are calendar dates within std::chrono::year's range; beyond it an instant has no date.
constexpr std::int64_t kFirstDay =
    sys_days{std::chrono::year{-32767} / std::chrono::January / 1}.time_since_epoch().count();
constexpr std::int64_t kLastDay =
    sys_days{std::chrono::year{32767} / std::chrono::December / 31}.time_since_epoch().count();
// Two days of margin hold every zone offset, so the bounds check keeps the addition in range.
constexpr std::int64_t kFirstInstant = (kFirstDay - 2) * kDay;
constexpr std::int64_t kLastInstant = (kLastDay + 3) * kDay;

constexpr const char* kUntilResumedLabel = "En pause jusqu'à ce que vous les réactiviez";

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// An instant as read on a wall clock of the zone: the local day (days since the epoch) and the
// second of that day.
struct LocalReading {
  std::int64_t day;
  std::int64_t second;
};

std::optional<LocalReading> read_local(std::int64_t t, const util::TimeZone& zone) {
  if (t < kFirstInstant || t > kLastInstant) return std::nullopt;
  std::int64_t local = t + zone.offset_at(t);
  std::int64_t day = floor_div(local, kDay);
  if (day < kFirstDay || day > kLastDay) return std::nullopt;
  return LocalReading{day, local - day * kDay};
}

std::int64_t seconds_of(std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

// The instant at which `second_of_day` is read on `day`, or none in a gap. In a fold the earlier
// reading is taken, unless it lies before `since` (a fold that also repeats the hour before the
// target): a pause must not end before it starts while a later reading of the same time exists.
std::optional<std::int64_t> resolve(std::int64_t day, std::int64_t second_of_day, std::int64_t since,
                                    const util::TimeZone& zone) {
  std::vector<std::int64_t> instants = zone.instants_of(day * kDay + second_of_day);
  if (instants.empty()) return std::nullopt;
  auto later = std::find_if(instants.begin(), instants.end(), [&](std::int64_t t) { return t > since; });
  return later != instants.end() ? *later : instants.front();
}

std::int64_t next_morning(std::int64_t since, const util::TimeZone& zone) {
  std::optional<LocalReading> now = read_local(since, zone);
  if (!now) return since + kDay;
  std::int64_t day = now->second >= kMorning ? now->day + 1 : now->day;
  if (auto t = resolve(day, kMorning, since, zone)) return *t;
  if (auto t = resolve(day, kMorningInGap, since, zone)) return *t;
  return since + kDay;
}

}  // namespace

Pause Pause::start(PauseChoice choice, std::chrono::system_clock::time_point now,
                   const util::TimeZone& zone) {
  Pause pause{.since = seconds_of(now), .until = std::nullopt};
  switch (choice) {
    case PauseChoice::OneHour:
      pause.until = pause.since + kHour;
      break;
    case PauseChoice::UntilMorning:
      pause.until = next_morning(pause.since, zone);
      break;
    case PauseChoice::UntilResumed:
      break;
  }
  return pause;
}

std::string Pause::label(std::chrono::system_clock::time_point now, const util::TimeZone& zone) const {
  if (!until) return kUntilResumedLabel;
  std::optional<LocalReading> end = read_local(*until, zone);
  if (!end) return kUntilResumedLabel;
  std::string time = fmt::format("{:02}:{:02}", end->second / kHour, end->second % kHour / 60);
  std::optional<LocalReading> today = read_local(seconds_of(now), zone);
  if (today && end->day == today->day) return fmt::format("En pause jusqu'à {}", time);
  if (today && end->day == today->day + 1) return fmt::format("En pause jusqu'à demain {}", time);
  std::chrono::year_month_day date{sys_days{std::chrono::days{end->day}}};
  return fmt::format("En pause jusqu'au {:02}/{:02} à {}", static_cast<unsigned>(date.day()),
                     static_cast<unsigned>(date.month()), time);
}

bool Pause::in_force(std::int64_t t) const {
  // since - kClockSlack, without overflow for a since near the bottom of the range.
  bool started = since < std::numeric_limits<std::int64_t>::min() + kClockSlack || t >= since - kClockSlack;
  return started && (!until || t < *until);
}

nlohmann::ordered_json Pause::to_json() const {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["since"] = since;
  value["until"] = until ? nlohmann::ordered_json(*until) : nlohmann::ordered_json(nullptr);
  return value;
}

Result<Pause> Pause::from_json(const nlohmann::json& value) {
  Pause pause;
  pause.since = TRY(util::require_i64(value, "since"));
  pause.until = TRY(util::get_i64_or_null(value, "until"));
  return pause;
}

}  // namespace quelt::pause
