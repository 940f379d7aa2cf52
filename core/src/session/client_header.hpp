// The client identification every request carries, among the session's headers. It includes nothing
// above the ground layer.
#pragma once

#include <string>

namespace quelt::session {

// The client identification: "desktop/{version} ({12 hex digits of the build's commit})".
std::string client_header();

}  // namespace quelt::session
