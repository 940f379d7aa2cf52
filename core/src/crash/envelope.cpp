/*
 * Serialises one event into the text posted to the collector, with its send time in UTC.
 */
#include "crash/envelope.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "util/json.hpp"

namespace quelt::crash {

std::string rfc3339(std::chrono::system_clock::time_point time) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(millis / 1000);
  if (millis % 1000 < 0) seconds -= 1;  // before the epoch: floor, not truncation
  // One millisecond before the epoch, millis is -1: seconds becomes -1 and rest (-1 + 1000) % 1000
  // = 999, giving 23:59:59.999.
  auto rest = ((millis % 1000) + 1000) % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(seconds), rest);
}

std::string envelope(std::string_view event_id, const nlohmann::json& event, std::string_view dsn,
                     std::chrono::system_clock::time_point sent_at) {
  nlohmann::ordered_json header;
  header["event_id"] = event_id;
  header["sent_at"] = rfc3339(sent_at);
  header["dsn"] = dsn;
  std::string payload = util::write_compact(nlohmann::ordered_json(event));
  nlohmann::ordered_json item;
  item["type"] = "event";
  // Counts bytes, not characters, so it must come from the same string that is appended below.
  item["length"] = payload.size();
  return util::write_compact(header) + "\n" + util::write_compact(item) + "\n" + payload + "\n";
}

}  // namespace quelt::crash
