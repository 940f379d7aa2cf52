/*
 * Rethrows the exception being handled to read its text.
 */
#include "rt/join_error.hpp"

#include <exception>

namespace quelt::rt {

JoinError JoinError::from_current_exception() {
  try {
    // Outside a handler this calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return panicked(e.what());
  } catch (...) {
    return panicked("unknown exception");
  }
}

}  // namespace quelt::rt
