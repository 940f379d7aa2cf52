/*
 * Reads the account's organisations from the server and turns them into records.
 * fetch_organisations builds the path, sends the request, checks the status and passes the text to
 * organisations_of, which accepts the whole list or none of it. A list that reads well is also
 * given to the drive before it is returned.
 */
#include "ffi/organisations.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "api.hpp"
#include "ffi/facade.hpp"
#include "url.hpp"
#include "util/json.hpp"

namespace quelt::ffi {
namespace {

// Tells three cases apart: a missing or null member is an empty optional, a string is its value,
// and any other type is an error.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return std::unexpected(error::Error(error::JsonError(std::string("\"") + name + "\" is not a string")));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string organisations_path(std::string_view account_id) {
  // Encoding keeps the id in one path segment: "a/b" becomes "a%2Fb".
  return "/v1/users/" + url::form_urlencode(account_id) + "/organisations";
}

Result<std::vector<OrganisationInfo>> organisations_of(std::string_view body) {
  auto document = TRY(util::parse_strict(body));
  if (!document.is_array()) return std::unexpected(error::Error(error::JsonError("not an array")));
  std::vector<OrganisationInfo> out;
  out.reserve(document.size());
  for (const auto& element : document) {
    if (!element.is_object())
      return std::unexpected(error::Error(error::JsonError("an element is not an object")));
    auto id = element.find("id");
    if (id == element.end() || !id->is_string())
      return std::unexpected(error::Error(error::JsonError("an element has no string \"id\"")));
    auto label = TRY(optional_text(element, "label"));
    auto name = TRY(optional_text(element, "name"));
    // The label wins as soon as it is present, even as an empty string; the name counts only when
    // the label is missing or null.
    out.push_back(OrganisationInfo{id->get<std::string>(), label ? std::move(*label) : name.value_or("")});
  }
  return out;
}

asio::awaitable<Result<std::vector<OrganisationInfo>>> fetch_organisations(std::shared_ptr<Signed> state) {
  api::Api api(state->session());
  CO_TRY(api::ApiResponse answer, co_await api.get(organisations_path(state->session().account().id)));
  // Tested before the body is read, so an error page is reported by its status and not as broken
  // JSON.
  if (!answer.is_success())
    co_return std::unexpected(
        error::Error::invalid_response("organisations : HTTP " + std::to_string(answer.status)));
  auto list = organisations_of(answer.text());
  // The drive labels links and spaces with these names.
  if (list) state->drive().heard_organisations(*list);
  co_return list;
}

}  // namespace quelt::ffi
