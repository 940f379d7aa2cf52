// The client identification every request carries. The session's headers need it below the API
// layer, so it lives on its own and includes nothing above the ground layer.
#pragma once

#include <string>

namespace quelt::api {

// The client identification: "desktop/{version} ({12 hex digits of the build's commit})".
std::string client_header();

}  // namespace quelt::api
