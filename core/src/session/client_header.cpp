/*
 * Formats the running build's version and commit as "desktop/version (commit)".
 */
#include "session/client_header.hpp"

#include <fmt/format.h>

#include "build.hpp"

namespace quelt::session {

std::string client_header() { return fmt::format("desktop/{} ({})", build::version(), build::commit()); }

}  // namespace quelt::session
