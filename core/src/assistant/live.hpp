// The answer being streamed: what QueltAI has written so far and what it is doing, changed event by
// event while the answer arrives, and watched by the interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/watch.hpp"

namespace quelt::assistant {

enum class LivePhase : std::uint8_t { Waiting = 0, Working = 1, Tool = 2, Writing = 3 };

// The last distinct status, to count status changes once while one repeats.
struct LiveStatus {
  std::string phase;
  std::optional<std::string> label;
  std::optional<std::uint32_t> step;
  std::optional<std::string> organisation;
  bool operator==(const LiveStatus&) const = default;
};

struct Live {
  std::string key;  // the question's client key
  std::string text;
  std::optional<std::string> line;  // the last status's detail, else its label
  std::optional<std::string> organisation;
  std::optional<LiveStatus> last_status;
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> of;  // never below step
  std::chrono::system_clock::time_point started;
  std::uint32_t statuses = 0;
  std::uint32_t tools = 0;
  LivePhase phase = LivePhase::Waiting;

  // A new live answer for that question, started now.
  static Live create(std::string key);

  // Applies one event of the answer stream in place; true when something changed. "delta",
  // "replace" and "status" are read; any other name, data that is not JSON or a member of the wrong
  // type changes nothing.
  bool apply(std::string_view event, std::string_view data);

  bool operator==(const Live&) const = default;
};

using LiveState = rt::Watch<std::optional<Live>>;

// Clears the live answer when dropped while armed (a failed, refused or abandoned stream).
class EndsLive {
 public:
  explicit EndsLive(std::shared_ptr<LiveState> state) : m_state(std::move(state)) {}
  EndsLive(const EndsLive&) = delete;
  EndsLive& operator=(const EndsLive&) = delete;
  ~EndsLive() {
    if (m_armed) m_state->send(std::nullopt);
  }
  void arm() { m_armed = true; }
  void disarm() { m_armed = false; }

 private:
  std::shared_ptr<LiveState> m_state;
  bool m_armed = false;
};

}  // namespace quelt::assistant
