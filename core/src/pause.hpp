// A pause of the desktop announcement of account notifications: for an hour, until the next
// morning at 08:00 local time, or until the user resumes.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pause/choice.hpp"
#include "result.hpp"
#include "util/glib.hpp"

namespace quelt::pause {

// Some time before `since` still counts as paused, so that a clock set back a little after the
// pause began does not release notifications at once.
inline constexpr std::int64_t kClockSlack = 300;

struct Pause {
  std::int64_t since = 0;             // seconds since the epoch
  std::optional<std::int64_t> until;  // seconds since the epoch; none: until resumed

  // A pause starting at `now`, whose fraction of a second is dropped. Pure: stores nothing.
  static Pause start(PauseChoice choice, std::chrono::system_clock::time_point now,
                     const util::TimeZone& zone);

  // The French text that says when the pause ends, in `zone`, relative to the day of `now`. It does
  // not look at whether the pause has already ended.
  std::string label(std::chrono::system_clock::time_point now, const util::TimeZone& zone) const;

  // Whether the pause holds announcements back at `t` (seconds since the epoch).
  bool in_force(std::int64_t t) const;

  // {"since": …, "until": … or null}, both always written, in that order.
  nlohmann::ordered_json to_json() const;
  // "since" is required, "until" may be an integer, null or missing; other members are ignored.
  static Result<Pause> from_json(const nlohmann::json& value);

  bool operator==(const Pause&) const = default;
};

}  // namespace quelt::pause
