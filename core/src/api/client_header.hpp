// The client identification header of every request to the service, the session's token requests
// included: a header of its own so that the session, below the API, need not include it.
#pragma once

#include <string>

namespace quelt::api {

// The client identification: "desktop/{version} ({12 hex digits of the build's commit})".
std::string client_header();

}  // namespace quelt::api
