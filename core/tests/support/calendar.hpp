// Instants written as UTC calendar dates, for tables of time-zone cases.
#pragma once

#include <chrono>
#include <cstdint>

namespace quelt::test {

// Seconds since the Unix epoch of y-m-d hh:mm:ss UTC.
inline std::int64_t utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return (sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss})
      .time_since_epoch()
      .count();
}

}  // namespace quelt::test
