// Where sessions live now; on its own so that the facade's face can name it without the stores.
#pragma once

#include <cstdint>

namespace quelt::keychain {

enum class Persistence : std::uint8_t {
  Keychain = 0,  // also while no keychain has been tried yet
  Memory = 1,    // for this run only
  File = 2,      // the session file
};

}  // namespace quelt::keychain
