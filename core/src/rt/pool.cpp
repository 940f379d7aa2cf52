/*
 * Maps a failed join to the error kind chosen, keeping its message.
 */
#include "rt/pool.hpp"

namespace quelt::rt {

error::Error unfinished_error(const JoinError& error, Unfinished as) {
  if (as == Unfinished::Keychain) return error::Keychain{error.message()};
  return error::Error::io(error.message());
}

}  // namespace quelt::rt
