/*
 * Checks a pause from its creation to its stored form. Starting one combines a choice, a clock
 * reading and a time zone into whole UTC seconds; the label turns those seconds back into local
 * wall-clock words, while the in-force test compares plain seconds and needs no zone. The tables
 * give instants in UTC and name their zone, so the results do not depend on the zone of the
 * machine. The JSON cases cover writing, reading back and refusal.
 */
#include "pause.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "support/calendar.hpp"
#include "util/json.hpp"

namespace quelt::pause {
namespace {

using namespace std::chrono;
using test::utc;

// The fraction is kept apart so that a case can show it being dropped: 05:59:59 plus 999 ms still
// gives a start of 05:59:59 and still lies before 08:00 in Paris.
system_clock::time_point at(std::int64_t t, milliseconds fraction = milliseconds{0}) {
  return system_clock::time_point{seconds{t}} + fraction;
}

// An ASSERT would not compile in a function that returns a value, so a zone that cannot be loaded
// marks the test as failed and the run goes on in UTC.
util::TimeZone zone(const char* identifier) {
  auto zone = util::TimeZone::named(identifier);
  EXPECT_TRUE(zone) << identifier;
  return zone ? *zone : util::TimeZone::utc();
}

// One hour ahead of UTC in winter, two in summer; summer time starts at 08:00 (08:00 to 09:00 does
// not exist) and ends at 09:00 (08:00 to 09:00 happens twice).
constexpr const char* kGapAndFoldAtEight = "AAA-1BBB,M3.5.0/8,M10.5.0/9";
// A three-hour jump at 07:30: neither 08:00 nor 09:00 exists on that day.
constexpr const char* kMorningSkipped = "AAA-1BBB-4,M3.5.0/7:30,M10.5.0/3";
// Summer time ends at 08:30, back to 07:00: 07:00 to 08:30 happens twice.
constexpr const char* kLongFold = "AAA-2BBB-3:30,M3.5.0/2,M10.5.0/8:30";

// Both since and until are UTC seconds, and the label is read at the same now in the same zone. An
// absent until means a pause with no planned end.
struct StartCase {
  const char* name;
  const char* zone;
  PauseChoice choice;
  system_clock::time_point now;
  std::int64_t since;
  std::optional<std::int64_t> until;
  const char* label;
};

// Morning is a local wall-clock time, not a fixed number of hours. In Paris, 08:00 is 06:00Z in
// summer and 07:00Z in winter, so from 22:00 local the wait is 9 hours in the night summer time
// starts and 11 in the night it ends. At exactly 08:00:00 the next day's morning is taken.
TEST(Pause, StartAndLabel) {
  // The local clock reading picks the day, then the first 08:00 of that day still ahead is used.
  // So 08:30 in the first pass of a fold goes to the next day although a second 08:00 is coming,
  // while 07:30 in a second pass finds the second 08:00. If 08:00 does not exist, 09:00 is tried;
  // if that is missing too, the pause lasts 24 hours: 19:00Z to 19:00Z, shown as 23:00 at UTC+4.
  const StartCase cases[] = {
      {"one hour at 10:15:30", "Europe/Paris", PauseChoice::OneHour, at(utc(2025, 6, 10, 8, 15, 30), 700ms),
       utc(2025, 6, 10, 8, 15, 30), utc(2025, 6, 10, 9, 15, 30), "En pause jusqu'à 11:15"},
      {"one hour crossing midnight", "Europe/Paris", PauseChoice::OneHour, at(utc(2025, 6, 10, 21, 30)),
       utc(2025, 6, 10, 21, 30), utc(2025, 6, 10, 22, 30), "En pause jusqu'à demain 00:30"},
      {"morning at 07:59:59", "Europe/Paris", PauseChoice::UntilMorning,
       at(utc(2025, 6, 10, 5, 59, 59), 999ms), utc(2025, 6, 10, 5, 59, 59), utc(2025, 6, 10, 6),
       "En pause jusqu'à 08:00"},
      {"morning at 08:00:00", "Europe/Paris", PauseChoice::UntilMorning, at(utc(2025, 6, 10, 6)),
       utc(2025, 6, 10, 6), utc(2025, 6, 11, 6), "En pause jusqu'à demain 08:00"},
      {"morning from New Year's Eve", "Europe/Paris", PauseChoice::UntilMorning, at(utc(2025, 12, 31, 8)),
       utc(2025, 12, 31, 8), utc(2026, 1, 1, 7), "En pause jusqu'à demain 08:00"},
      {"morning from the last day of February", "Europe/Paris", PauseChoice::UntilMorning,
       at(utc(2024, 2, 29, 20)), utc(2024, 2, 29, 20), utc(2024, 3, 1, 7), "En pause jusqu'à demain 08:00"},
      {"morning after the night summer time starts", "Europe/Paris", PauseChoice::UntilMorning,
       at(utc(2025, 3, 29, 21)), utc(2025, 3, 29, 21), utc(2025, 3, 30, 6), "En pause jusqu'à demain 08:00"},
      {"morning after the night summer time ends", "Europe/Paris", PauseChoice::UntilMorning,
       at(utc(2025, 10, 25, 20)), utc(2025, 10, 25, 20), utc(2025, 10, 26, 7),
       "En pause jusqu'à demain 08:00"},
      {"morning just after local midnight, still the previous UTC day", "Europe/Paris",
       PauseChoice::UntilMorning, at(utc(2025, 6, 9, 22, 30)), utc(2025, 6, 9, 22, 30), utc(2025, 6, 10, 6),
       "En pause jusqu'à 08:00"},
      {"08:00 in a gap: 09:00", kGapAndFoldAtEight, PauseChoice::UntilMorning, at(utc(2025, 3, 29, 19)),
       utc(2025, 3, 29, 19), utc(2025, 3, 30, 7), "En pause jusqu'à demain 09:00"},
      {"08:00 in a fold: the earlier", kGapAndFoldAtEight, PauseChoice::UntilMorning,
       at(utc(2025, 10, 25, 20)), utc(2025, 10, 25, 20), utc(2025, 10, 26, 6),
       "En pause jusqu'à demain 08:00"},
      {"08:30 of the fold's first pass: next day", kGapAndFoldAtEight, PauseChoice::UntilMorning,
       at(utc(2025, 10, 26, 6, 30)), utc(2025, 10, 26, 6, 30), utc(2025, 10, 27, 7),
       "En pause jusqu'à demain 08:00"},
      {"08:30 of the fold's second pass: next day", kGapAndFoldAtEight, PauseChoice::UntilMorning,
       at(utc(2025, 10, 26, 7, 30)), utc(2025, 10, 26, 7, 30), utc(2025, 10, 27, 7),
       "En pause jusqu'à demain 08:00"},
      {"neither 08:00 nor 09:00: a day later", kMorningSkipped, PauseChoice::UntilMorning,
       at(utc(2025, 3, 29, 19)), utc(2025, 3, 29, 19), utc(2025, 3, 30, 19), "En pause jusqu'à demain 23:00"},
      {"07:30 on the second pass of a fold: the 08:00 still ahead", kLongFold, PauseChoice::UntilMorning,
       at(utc(2025, 10, 26, 5, 30)), utc(2025, 10, 26, 5, 30), utc(2025, 10, 26, 6),
       "En pause jusqu'à 08:00"},
      {"07:30 on the first pass of a fold: the earlier 08:00", kLongFold, PauseChoice::UntilMorning,
       at(utc(2025, 10, 26, 4)), utc(2025, 10, 26, 4), utc(2025, 10, 26, 4, 30), "En pause jusqu'à 08:00"},
      {"until resumed", "Europe/Paris", PauseChoice::UntilResumed, at(utc(2025, 6, 10, 8), 500ms),
       utc(2025, 6, 10, 8), std::nullopt, "En pause jusqu'à ce que vous les réactiviez"},
  };
  for (const StartCase& c : cases) {
    util::TimeZone z = zone(c.zone);
    Pause pause = Pause::start(c.choice, c.now, z);
    EXPECT_EQ(pause.since, c.since) << c.name;
    EXPECT_EQ(pause.until, c.until) << c.name;
    EXPECT_EQ(pause.label(c.now, z), c.label) << c.name;
  }
}

// The wording depends on the local calendar days of until and now, not on which comes first: same
// day gives the time alone, even when it has passed, the next day gives "demain", and other days
// give day and month without a year.
TEST(Pause, LabelLooksOnlyAtTheDays) {
  struct Case {
    const char* name;
    // The two extreme values cannot be turned into a calendar date, so the label falls back to the
    // open-ended wording instead of failing.
    std::optional<std::int64_t> until;
    std::int64_t now;
    const char* label;
  } cases[] = {
      {"three days ahead", utc(2026, 3, 5, 7), utc(2026, 3, 2, 12), "En pause jusqu'au 05/03 à 08:00"},
      {"two days ahead across a year end", utc(2026, 1, 1, 16, 5), utc(2025, 12, 30, 12),
       "En pause jusqu'au 01/01 à 17:05"},
      {"ended yesterday", utc(2025, 6, 9, 10), utc(2025, 6, 10, 12), "En pause jusqu'au 09/06 à 12:00"},
      {"ended earlier today", utc(2025, 6, 10, 6), utc(2025, 6, 10, 12), "En pause jusqu'à 08:00"},
      {"too far for a calendar date", std::numeric_limits<std::int64_t>::max(), utc(2025, 6, 10),
       "En pause jusqu'à ce que vous les réactiviez"},
      {"too early for a calendar date", std::numeric_limits<std::int64_t>::min(), utc(2025, 6, 10),
       "En pause jusqu'à ce que vous les réactiviez"},
  };
  util::TimeZone paris = zone("Europe/Paris");
  for (const Case& c : cases) {
    Pause pause{.since = c.now, .until = c.until};
    EXPECT_EQ(pause.label(at(c.now), paris), c.label) << c.name;
  }
}

// The pause holds from 300 seconds before since up to, but not including, until. With since at
// 1000, 699 is outside and 700 inside; with until at 5000, 4999 is inside and 5000 outside. The
// early margin also applies to a pause without an end.
TEST(Pause, InForce) {
  // With since at the lowest value, subtracting the 300-second margin would overflow. The last
  // case requires the lower bound to hold there, so the pause is still in force at that instant.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Pause pause;
    std::int64_t t;
    bool in_force;
  } cases[] = {
      {{1000, 5000}, 699, false},  // a clock set back more than five minutes
      {{1000, 5000}, 700, true},
      {{1000, 5000}, 1000, true},
      {{1000, 5000}, 4999, true},
      {{1000, 5000}, 5000, false},
      {{1000, std::nullopt}, 4'000'000'000, true},
      {{1000, std::nullopt}, 699, false},
      {{kMin, std::nullopt}, kMin, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pause.in_force(c.t), c.in_force) << c.pause.since << " at " << c.t;
}

// Writing puts until in as null when there is none; reading takes null and a missing member as the
// same thing. Unknown members and member order do not matter, but since must be an integer that
// fits 64 signed bits.
TEST(Pause, JsonForm) {
  EXPECT_EQ(util::write_compact(Pause{1, 2}.to_json()), R"({"since":1,"until":2})");
  EXPECT_EQ(util::write_compact(Pause{-5, std::nullopt}.to_json()), R"({"since":-5,"until":null})");

  struct Case {
    const char* text;
    std::optional<Pause> pause;  // none: refused
  } cases[] = {
      {R"({"since": 10, "until": 20})", Pause{10, 20}},
      {R"({"until": 20, "since": 10})", Pause{10, 20}},
      {R"({"since": 10, "until": null})", Pause{10, std::nullopt}},
      {R"({"since": 10})", Pause{10, std::nullopt}},
      {R"({"since": 10, "note": "x"})", Pause{10, std::nullopt}},
      {R"({"since": -9223372036854775808})", Pause{std::numeric_limits<std::int64_t>::min(), std::nullopt}},
      {R"({"until": 20})", std::nullopt},
      {R"({"since": null})", std::nullopt},
      {R"({"since": 1.5})", std::nullopt},
      {R"({"since": "10"})", std::nullopt},
      {R"({"since": 9223372036854775808})", std::nullopt},
      {R"({"since": 10, "until": true})", std::nullopt},
      {R"([10, 20])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = util::parse_strict(c.text);
    // The text has to be sound JSON first, so that a later refusal comes from Pause::from_json and
    // not from the parser. Even 9223372036854775808, one above the signed maximum, gets through
    // this step.
    ASSERT_TRUE(value) << c.text;
    Result<Pause> pause = Pause::from_json(*value);
    if (c.pause) {
      ASSERT_TRUE(pause) << c.text;
      EXPECT_EQ(*pause, *c.pause) << c.text;
    } else {
      EXPECT_FALSE(pause) << c.text;
    }
  }
}

}  // namespace
}  // namespace quelt::pause
