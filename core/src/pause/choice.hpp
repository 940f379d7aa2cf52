// How long the user pauses desktop notifications; on its own for the facade's face.
#pragma once

namespace quelt::pause {

enum class PauseChoice {
  OneHour,
  UntilMorning,
  UntilResumed,
};

}  // namespace quelt::pause
