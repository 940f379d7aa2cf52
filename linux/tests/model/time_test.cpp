// test-label: unit
#include "model/time.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "notifications.hpp"

namespace quelt::model::time {
namespace {

Instant at(const char* stamp) {
  auto seconds = notifications::parse_date(stamp);
  EXPECT_TRUE(seconds) << stamp;
  return Instant{std::chrono::seconds{seconds.value_or(0)}};
}

util::TimeZone paris() {
  auto zone = util::TimeZone::named("Europe/Paris");
  EXPECT_TRUE(zone);
  return zone ? *zone : util::TimeZone::utc();
}

struct Case {
  const char* now;
  const char* stamp;
  const char* text;
};

TEST(TimeTextTest, WallClockTextsInParis) {
  const std::vector<Case> cases = {
      // Today, yesterday, this year, another year.
      {"2025-06-15T12:00:00Z", "2025-06-15T06:05:00Z", "08:05"},
      {"2025-06-15T12:00:00Z", "2025-06-15T08:05:00+02:00", "08:05"},
      {"2025-06-15T12:00:00Z", "2025-06-15T01:05:00-05:00", "08:05"},
      {"2025-06-15T12:00:00Z", "2025-06-15t06:05:00z", "08:05"},
      {"2025-06-15T12:00:00Z", "2025-06-15 06:05:00Z", "08:05"},
      {"2025-06-15T12:00:00Z", "2025-06-14T21:59:00Z", "hier 23:59"},
      {"2025-06-15T12:00:00Z", "2025-06-13T21:59:00Z", "13/06 23:59"},
      {"2025-06-15T12:00:00Z", "2025-01-02T09:00:00+01:00", "02/01 09:00"},
      {"2025-06-15T12:00:00Z", "2024-06-15T10:00:00Z", "15/06/2024 12:00"},
      // Yesterday at 23:59 less than an hour ago.
      {"2025-06-14T22:30:00Z", "2025-06-14T21:59:00Z", "hier 23:59"},
      // Local midnight is today in Paris though still yesterday in UTC.
      {"2025-06-15T12:00:00Z", "2025-06-14T22:00:00Z", "00:00"},
      {"2025-06-15T12:00:00Z", "2025-06-14T21:59:59Z", "hier 23:59"},
      // The future of the same year, not today.
      {"2025-06-15T12:00:00Z", "2025-08-01T10:00:00+02:00", "01/08 10:00"},
      {"2025-06-15T12:00:00Z", "2025-06-16T10:00:00+02:00", "16/06 10:00"},
      {"2025-06-15T12:00:00Z", "2026-01-01T10:00:00+01:00", "01/01/2026 10:00"},
      // New year: two days later the other year shows; one day later it is yesterday.
      {"2026-01-02T10:00:00Z", "2025-12-31T12:00:00+01:00", "31/12/2025 12:00"},
      {"2026-01-01T10:00:00Z", "2025-12-31T12:00:00+01:00", "hier 12:00"},
      // Without offset: UTC, with or without a fraction.
      {"2025-06-15T12:00:00Z", "2025-06-15T06:05:00", "08:05"},
      {"2025-06-15T12:00:00Z", "2025-06-15T06:05:59.999999", "08:05"},
      // Spring forward on 30 March 2025: 02:00 CET became 03:00 CEST.
      {"2025-03-30T12:00:00Z", "2025-03-30T00:30:00Z", "01:30"},
      {"2025-03-30T12:00:00Z", "2025-03-30T01:30:00Z", "03:30"},
      {"2025-03-30T12:00:00Z", "2025-03-29T23:00:00Z", "00:00"},
      {"2025-03-30T12:00:00Z", "2025-03-29T22:59:00Z", "hier 23:59"},
      {"2025-03-30T00:30:00Z", "2025-03-29T22:59:00Z", "hier 23:59"},
      // Fall back on 26 October 2025: 02:30 happens twice.
      {"2025-10-26T12:00:00Z", "2025-10-26T00:30:00Z", "02:30"},
      {"2025-10-26T12:00:00Z", "2025-10-26T01:30:00Z", "02:30"},
      {"2025-10-26T12:00:00Z", "2025-10-25T22:00:00Z", "00:00"},
      {"2025-10-26T12:00:00Z", "2025-10-25T21:59:00Z", "hier 23:59"},
      // The offset of the stamp's own instant, not today's: a summer stamp read in winter.
      {"2025-12-01T12:00:00Z", "2025-06-15T06:05:00Z", "15/06 08:05"},
      {"2025-06-15T12:00:00Z", "2025-01-15T06:05:00Z", "15/01 07:05"},
  };
  const util::TimeZone zone = paris();
  for (const Case& c : cases) {
    EXPECT_EQ(message_time_local(c.stamp, at(c.now), zone), c.text) << c.stamp << " at " << c.now;
  }
}

TEST(TimeTextTest, StampsThatAreNoDateGiveNothing) {
  const Instant now = at("2025-06-15T12:00:00Z");
  for (const char* stamp :
       {"", "hier", "2025-06-15", "2025-13-01T00:00:00Z", "2025-02-30T10:00:00Z", "2025-06-15T25:00:00Z",
        "2025-06-15T12:60:00Z", "2025-06-15T06:05:00+24:00", "2025-06-15 06:05:00", "2025-06-15T06:05:00.Z",
        "2025-06-15T06:05:00Z trailing", "25-06-15T06:05:00Z", "2025-6-15T06:05:00Z"}) {
    EXPECT_EQ(message_time_local(stamp, now, paris()), "") << stamp;
  }
}

TEST(TimeTextTest, TheLocalZoneComesFromTz) {
  using namespace std::chrono;
  const char* saved = std::getenv("TZ");
  const std::string old = saved ? saved : "";
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30 all year
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss utc{now - day};
  const std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), utc.hours().count(), utc.minutes().count(), utc.seconds().count());
  const auto local = now + minutes(330);
  const hh_mm_ss wall{local - floor<days>(local)};
  EXPECT_EQ(message_time_local(stamp),
            fmt::format("{:02}:{:02}", wall.hours().count(), wall.minutes().count()));
  // Paris's local midnight, read through TZ.
  ::setenv("TZ", "Europe/Paris", 1);
  const util::TimeZone zone = util::TimeZone::local();
  EXPECT_EQ(message_time_local("2025-06-14T22:00:00Z", at("2025-06-15T12:00:00Z"), zone), "00:00");
  EXPECT_EQ(message_time_local("2025-06-14T21:59:00Z", at("2025-06-15T12:00:00Z"), zone), "hier 23:59");
  if (saved) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

TEST(TimeTextTest, AgoByItsTable) {
  using std::chrono::seconds;
  const Instant now = at("2025-06-15T12:00:00Z");
  const std::vector<std::pair<Instant, const char*>> cases = {
      {now, "à l'instant"},
      {now - seconds(59), "à l'instant"},
      {now - seconds(60) + std::chrono::nanoseconds(1), "à l'instant"},
      {now - seconds(60), "il y a 1 min"},
      {now - seconds(3'599), "il y a 59 min"},
      {now - seconds(3'600), "il y a 1 h"},
      {now - seconds(86'399), "il y a 23 h"},
      {now - seconds(86'400), "hier"},
      {now - seconds(172'799), "hier"},
      {now - seconds(172'800), "il y a 2 jours"},
      {now - seconds(10 * 86'400 + 5), "il y a 10 jours"},
      // Clock skew: a few seconds in the future.
      {now + seconds(5), "à l'instant"},
      {now + seconds(86'400 * 3), "à l'instant"},
  };
  for (const auto& [earlier, text] : cases) {
    EXPECT_EQ(ago(earlier, now), text) << (now - earlier).count();
  }
  // Instants too far apart for the clock's count are still many days.
  EXPECT_EQ(ago(Instant::min(), Instant::max()), fmt::format("il y a {} jours", INT64_MAX / 86'400));
}

}  // namespace
}  // namespace quelt::model::time
