// The facade's moments (UnixMillis) to and from the wall clock; whole milliseconds, rounded down.
#pragma once

#include <chrono>
#include <optional>

#include "ffi/records.hpp"

namespace quelt::ffi {

inline UnixMillis unix_millis(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

inline std::optional<UnixMillis> unix_millis(const std::optional<std::chrono::system_clock::time_point>& time) {
  if (!time) return std::nullopt;
  return unix_millis(*time);
}

inline std::chrono::system_clock::time_point wall_time(UnixMillis millis) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
}

}  // namespace quelt::ffi
