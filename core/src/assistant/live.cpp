// The live answer's changes, one stream event at a time.
#include "assistant/live.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace quelt::assistant {

namespace {

// The member's string trimmed, kept when not blank.
std::optional<std::string> trimmed_text(const nlohmann::json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  auto text = util::trim_white_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// 1 to 4,294,967,295 as a JSON integer; anything else counts as absent.
std::optional<std::uint32_t> step_number(const nlohmann::json& data, const char* key) {
  // A number with a decimal point, such as 5.0, parses as a float and so is absent too.
  auto it = data.find(key);
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned()) return std::nullopt;  // a negative integer
  const auto n = it->get<std::uint64_t>();
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

bool apply_status(Live& live, const nlohmann::json& data) {
  auto phase_member = data.find("phase");
  if (phase_member == data.end() || !phase_member->is_string()) return false;
  const std::string phase(util::trim_white_space(phase_member->get_ref<const std::string&>()));
  if (phase.empty()) return false;
  if (phase == "writing") {
    live.phase = LivePhase::Writing;
    live.line.reset();
    return true;
  }
  // Any other phase name, known or not, is shown as Working.
  live.phase = phase == "tool" ? LivePhase::Tool : LivePhase::Working;
  auto label = trimmed_text(data, "label");
  auto detail = trimmed_text(data, "detail");
  auto organisation = trimmed_text(data, "organisation");
  auto step = step_number(data, "step");
  auto of = step_number(data, "of");
  // With nothing to show, only the phase and the line change: the status is not counted, and step,
  // of and organisation keep their values.
  if (!label && !detail) {
    live.line.reset();
    return true;
  }
  // The detail is left out of the comparison, so a status whose detail alone changes is counted
  // once. Two tool events with the same label, step and organisation add 1 to statuses and 1 to
  // tools, yet the line shows the second detail.
  LiveStatus status{phase, label, step, organisation};
  if (live.last_status != status) {
    ++live.statuses;
    if (phase == "tool") ++live.tools;
    live.last_status = std::move(status);
    // The old total belongs to the old status. A repeated status has the same step, so a total
    // kept from before is still not below it.
    live.of.reset();
  }
  live.line = detail ? std::move(detail) : std::move(label);
  live.step = step;
  // Step 2 of 5 sets 5; step 3 of 2 sets nothing.
  if (step && of && *of >= *step) live.of = of;
  live.organisation = std::move(organisation);
  return true;
}

}  // namespace

Live Live::create(std::string key) {
  Live live;
  live.key = std::move(key);
  live.started = std::chrono::system_clock::now();
  return live;
}

bool Live::apply(std::string_view event, std::string_view data) {
  if (event != "delta" && event != "replace" && event != "status") return false;
  // The stream's data is outside input: a repeated key or bad UTF-8 is no event.
  auto parsed = util::parse_strict(data);
  if (!parsed || !parsed->is_object()) return false;
  const auto& value = *parsed;
  if (event == "delta") {
    auto it = value.find("text");
    // An empty delta is no change, so it does not move the phase to Writing.
    if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return false;
    phase = LivePhase::Writing;
    line.reset();
    text += it->get_ref<const std::string&>();
    return true;
  }
  if (event == "replace") {
    auto it = value.find("answer");
    if (it == value.end() || !it->is_string()) return false;
    phase = LivePhase::Writing;
    line.reset();
    // Drops the text the deltas built up; an empty answer is accepted here and leaves the text
    // empty.
    text = it->get_ref<const std::string&>();
    return true;
  }
  return apply_status(*this, value);
}

}  // namespace quelt::assistant
