/*
 * Tests a path for existence; one it cannot examine counts as absent.
 */
#include "platform/sandbox.hpp"

#include <system_error>

namespace quelt::platform {

bool sandboxed(const std::filesystem::path& marker) {
  std::error_code unreadable;
  return std::filesystem::exists(marker, unreadable);
}

}  // namespace quelt::platform
