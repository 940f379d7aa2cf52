// Web addresses of the account's notifications: the web application's base address for an API
// base, and the user's notification settings page. Pure: they read only their arguments and
// QUELT_DESKTOP_WEB, and never fail.
#pragma once

#include <string>
#include <string_view>

namespace quelt::notifications {

// The service's public web application, used when the API base says nothing better.
inline constexpr std::string_view kPublicWebBase = "https://app.quelt.fr";
// The web application of a development server on this machine.
inline constexpr std::string_view kLocalWebBase = "http://localhost:5173";

// QUELT_DESKTOP_WEB (trimmed, trailing "/" removed) when it is set and not blank; otherwise derived
// from the API base's host: a local host gives kLocalWebBase, "api.x" gives "https://app.x", any
// other host (or an address that does not parse) gives kPublicWebBase.
std::string web_base(std::string_view api_base);

// "{base}/users/{user id}#notifications", the base without trailing "/", the id form-encoded.
std::string profile_url(std::string_view web_base, std::string_view user_id);

}  // namespace quelt::notifications
