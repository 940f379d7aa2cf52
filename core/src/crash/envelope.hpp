// The collector's envelope: one header line, one item header line, then the event itself.
//
//   {"event_id":"…","sent_at":"2024-05-01T10:00:00.000Z","dsn":"https://key@host/3"}
//   {"type":"event","length":1234}
//   {…the event, 1234 bytes…}
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quelt::crash {

// UTC with milliseconds: "2024-05-01T10:00:00.123Z".
std::string rfc3339(std::chrono::system_clock::time_point time);

// The envelope of one event. `event_id` is the event's 32 hexadecimal digits.
std::string envelope(std::string_view event_id, const nlohmann::json& event, std::string_view dsn,
                     std::chrono::system_clock::time_point sent_at);

}  // namespace quelt::crash
