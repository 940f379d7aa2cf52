// Reading a change-feed answer of either store into the Feed outcome the pull works with: a page
// of changes (status 200 only), or what the status says (no access, not tracked, gone, busy with
// the server's Retry-After). Each store makes the changes' paths relative by its own rule.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"
#include "drive/remote/contract.hpp"
#include "result.hpp"

namespace quelt::drive::remote {

// An absolute remote path made relative to the link root; none when it lies outside.
using RelRule = std::function<std::optional<std::string>(std::string_view path)>;

// 200: the page (a body that is not JSON is Json; items of an unknown kind are left out); 403 and
// 404: NoAccess; 409 "CHANGES_NOT_TRACKED": NotTracked; 410: Gone; 429 and 5xx: Busy; anything
// else is InvalidResponse "flux de changements : HTTP {}".
Result<Feed> parse_feed(const api::ApiResponse& answer, const RelRule& rel_of);

// A Retry-After value in whole seconds: printable ASCII or tabs only, trimmed, one leading "+"
// allowed, then decimal digits that fit 64 bits; none for anything else (an HTTP date included).
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

}  // namespace quelt::drive::remote
