// The signed-in user's organisations, read from the server for the interface's choices.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/records.hpp"
#include "result.hpp"

namespace quelt::ffi {

class Signed;

// "/v1/users/{id}/organisations" with the id form-encoded.
std::string organisations_path(std::string_view account_id);

// A JSON array of {"id": string, "label"?: string|null, "name"?: string|null}; the label, else the
// name, else empty. Json when the body or any element does not read.
Result<std::vector<OrganisationInfo>> organisations_of(std::string_view body);

// GET of the path through the session's API client; InvalidResponse "organisations : HTTP {}" for
// an answer outside 2xx.
asio::awaitable<Result<std::vector<OrganisationInfo>>> fetch_organisations(std::shared_ptr<Signed> state);

}  // namespace quelt::ffi
