/*
 * Turns an HTTP answer or a local error into what the replay acts on, and rewrites placeholders in
 * queued JSON bodies. classify() sorts an answer by its status and the server's error code, while
 * failure_code() names an error that came without an answer. fill_results() puts a finished
 * action's result into a later body, and has_result_ref() finds the placeholders it left unfilled.
 * The functions share no state.
 */
#include "queue/handler.hpp"

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace quelt::queue {

namespace {

// The server's "error" code, cut to 120 characters; none when the body is not such an object.
std::optional<std::string> error_code(std::string_view body) {
  auto json = util::parse_strict(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("error");
  if (it == json->end() || !it->is_string()) return std::nullopt;
  return std::string(util::truncate_scalars(it->get_ref<const std::string&>(), 120));
}

// Statuses after which the same request may still succeed, so the action stays queued. Any other
// status outside 2xx, a 304 or a 404 for instance, ends as a refusal unless it is one of the 409
// cases in classify().
bool retried(std::uint16_t status) {
  return status == 401 || status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

asio::awaitable<Result<Prepared>> LaneHandler::prepare(api::Api, Action) {
  co_return Prepared{Prepared::Send{}};
}

bool LaneHandler::drop_refused(const Action&, std::uint16_t) const {
  return false;
}

Outcome classify(const Lane& lane, api::ApiResponse response) {
  const std::uint16_t status = response.status;
  if (status >= 200 && status <= 299) return Outcome{Outcome::Done{std::move(response)}};
  // Read before the response is moved into an outcome; error_code() returns a copy, so the code
  // outlives that move.
  auto code = error_code(response.text());
  if (retried(status)) return Outcome{Outcome::Transient{status, fmt::format("HTTP_{}", status)}};
  if (status == 409) {
    if (code == "VERSION_CONFLICT") return Outcome{Outcome::Conflict{std::move(response)}};
    // This 409 is waited out only in an assistant lane and only with a retry-after header, whose
    // value is not read here. Without either it is a refusal.
    if (lane.kind() == Lane::Kind::Assistant && code == "ASSISTANT_MESSAGE_IN_PROGRESS" &&
        response.headers.contains("retry-after")) {
      return Outcome{Outcome::Transient{status, "HTTP_409"}};
    }
  }
  return Outcome{Outcome::Refused{status, std::move(code)}};
}

std::string failure_code(const error::Error& error) {
  if (error.is<error::OAuth>()) return "AUTH";
  if (error.is<error::InvalidResponse>() || error.is<error::Json>()) return "INVALID_RESPONSE";
  if (error.is<error::Unavailable>()) return "SERVER_UNAVAILABLE";
  if (error.is<error::Keychain>() || error.is<error::KeychainUnavailable>()) return "KEYCHAIN";
  if (const auto* network = error.get<error::Network>()) {
    // Timeout is tested first, so an error that is both a timeout and a connect failure gives
    // NETWORK_TIMEOUT.
    if (network->error.is_timeout()) return "NETWORK_TIMEOUT";
    if (network->error.is_connect()) return "NETWORK_CONNECT";
    if (network->error.is_body()) return "NETWORK_BODY";
    return "NETWORK";
  }
  return "LOCAL";
}

bool fill_results(nlohmann::json& value, std::string_view key, const std::optional<nlohmann::json>& result) {
  if (value.is_object()) {
    auto marker = value.find(kQueueResult);
    if (marker != value.end() && marker->is_string() && marker->get_ref<const std::string&>() == key) {
      // With no result, or a pointer that finds nothing in it, the placeholder stays in the body
      // for has_result_ref() to catch.
      if (!result) return false;
      auto pointer = value.find("pointer");
      if (pointer == value.end() || !pointer->is_string()) return false;
      try {
        const nlohmann::json::json_pointer ptr(pointer->get<std::string>());
        if (!result->contains(ptr)) return false;
        // With the result {"id":7}, a placeholder whose pointer is "/id" becomes 7. The whole
        // object is overwritten, which ends the marker and pointer iterators, and the inserted
        // value is not searched again.
        value = result->at(ptr);
        return true;
      } catch (const nlohmann::json::exception&) {
        return false;  // not a valid pointer
      }
    }
    bool replaced = false;
    // The call stands left of the || so that it runs for every member; the other way round, the
    // first replacement would leave later placeholders unfilled.
    for (auto& member : value) replaced = fill_results(member, key, result) || replaced;
    return replaced;
  }
  if (value.is_array()) {
    bool replaced = false;
    for (auto& element : value) replaced = fill_results(element, key, result) || replaced;
    return replaced;
  }
  return false;
}

bool has_result_ref(const nlohmann::json& value) {
  if (value.is_object()) {
    if (value.contains(kQueueResult)) return true;
    for (const auto& member : value) {
      if (has_result_ref(member)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (has_result_ref(element)) return true;
    }
  }
  return false;
}

asio::awaitable<std::optional<rt::MutexGuard>> hold(std::optional<rt::Mutex> lock) {
  if (!lock) co_return std::nullopt;
  auto guard = co_await lock->lock();
  co_return std::optional<rt::MutexGuard>(std::move(guard));
}

std::string_view route(std::string_view path) {
  return path.substr(0, path.find('?'));
}

}  // namespace quelt::queue
