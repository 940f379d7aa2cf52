/*
 * Checks time zone lookup and the conversions between instants and wall-clock readings, mostly
 * around daylight time changes. A lookup by name yields a zone that is tested before use;
 * offset_at then maps an instant to seconds ahead of UTC, and instants_of maps a local reading
 * back to none, one or two instants. The custom rule string puts its changes at other hours than
 * Europe/Paris.
 */
#include "util/glib.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/calendar.hpp"

namespace quelt::util {
namespace {

using test::utc;

// Daylight time starts at 08:00 (a gap from 08:00 to 09:00) and ends at 09:00 (08:00 to 09:00
// twice): one hour ahead of UTC in winter, two in summer.
constexpr const char* kMorningShift = "AAA-1BBB,M3.5.0/8,M10.5.0/9";

TEST(TimeZone, NamedRefusesWhatIsNoZone) {
  EXPECT_FALSE(TimeZone::named("Not/AZone"));
  EXPECT_FALSE(TimeZone::named(""));
  // The length 14 keeps the zero byte and the "x" after it; a lookup that stopped at the zero byte
  // would find Europe/Paris and wrongly succeed.
  EXPECT_FALSE(TimeZone::named(std::string("Europe/Paris\0x", 14)));
  EXPECT_TRUE(TimeZone::named("Europe/Paris"));
  EXPECT_TRUE(TimeZone::named(kMorningShift));
}

TEST(TimeZone, OffsetChangesAtTheTransitionInstant) {
  struct Case {
    const char* zone;
    std::int64_t t;
    std::int32_t offset;
  } cases[] = {
      {"Europe/Paris", utc(2025, 3, 30, 0, 59, 59), 3600},
      {"Europe/Paris", utc(2025, 3, 30, 1, 0, 0), 7200},
      {"Europe/Paris", utc(2025, 10, 26, 0, 59, 59), 7200},
      {"Europe/Paris", utc(2025, 10, 26, 1, 0, 0), 3600},
      {"Europe/Paris", utc(2160, 7, 1), 7200},  // past the zone file's transitions: its rule goes on
      {kMorningShift, utc(2025, 3, 30, 6, 59, 59), 3600},
      {kMorningShift, utc(2025, 3, 30, 7, 0, 0), 7200},
      {"UTC", utc(2025, 7, 1), 0},
  };
  // Rows come in pairs one second apart, so the new offset must hold from the transition second
  // itself. For the custom rule, 08:00 at one hour ahead is 07:00 UTC.
  for (const Case& c : cases) {
    auto zone = TimeZone::named(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    EXPECT_EQ(zone->offset_at(c.t), c.offset) << c.zone << " at " << c.t;
  }
}

TEST(TimeZone, InstantsOfALocalReading) {
  struct Case {
    const char* zone;
    std::int64_t local;  // the wall-clock reading, as if the zone were UTC
    std::vector<std::int64_t> instants;
  } cases[] = {
      {"Europe/Paris", utc(2025, 6, 10, 8), {utc(2025, 6, 10, 6)}},
      {"Europe/Paris", utc(2025, 3, 30, 2, 30), {}},  // gap
      {"Europe/Paris",
       utc(2025, 10, 26, 2, 30),
       {utc(2025, 10, 26, 0, 30), utc(2025, 10, 26, 1, 30)}},  // fold
      {kMorningShift, utc(2025, 3, 30, 8), {}},
      {kMorningShift, utc(2025, 3, 30, 8, 59, 59), {}},
      {kMorningShift, utc(2025, 3, 30, 9), {utc(2025, 3, 30, 7)}},
      {kMorningShift, utc(2025, 10, 26, 8), {utc(2025, 10, 26, 6), utc(2025, 10, 26, 7)}},
      {kMorningShift, utc(2025, 10, 26, 9), {utc(2025, 10, 26, 8)}},
      {"UTC", utc(1, 1, 1), {utc(1, 1, 1)}},
  };
  // Two instants are expected earliest first, since vector equality respects order. In the custom
  // zone, 08:00 on 26 October is 06:00 UTC before the change and 07:00 UTC after it.
  for (const Case& c : cases) {
    auto zone = TimeZone::named(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    EXPECT_EQ(zone->instants_of(c.local), c.instants) << c.zone << " at local " << c.local;
  }
}

TEST(TimeZone, CopiesShareTheZone) {
  auto zone = TimeZone::named("Europe/Paris");
  ASSERT_TRUE(zone);
  TimeZone copy = *zone;
  EXPECT_EQ(copy.get(), zone->get());
  TimeZone moved = std::move(copy);
  EXPECT_EQ(moved.offset_at(utc(2025, 7, 1)), 7200);
  EXPECT_NE(TimeZone::local().get(), nullptr);
  EXPECT_EQ(TimeZone::utc().offset_at(utc(2025, 7, 1)), 0);
}

}  // namespace
}  // namespace quelt::util
