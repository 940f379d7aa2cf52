// The authorization server's token endpoint: one POST of a form to "{api}/oauth/token", and its
// answer read as a token triple or as one error whose variant tells the caller what went wrong.
// No state, no retry, no log line: the callers decide what a failure means.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.hpp"
#include "result.hpp"

namespace quelt::session {

// The public client id the desktop sends with every grant; it has no client secret.
inline constexpr std::string_view kClientId = "quelt-desktop";

// A successful token answer.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;  // seconds

  bool operator==(const TokenResponse&) const = default;
};

// An OAuth error answer (RFC 6749, section 5.2).
struct OAuthErrorBody {
  std::string error;
  std::string error_description;  // empty when absent

  bool operator==(const OAuthErrorBody&) const = default;
};

// The form fields of a grant, sent in this order.
using Form = std::vector<std::pair<std::string, std::string>>;

// Strict readers of the two answers: a repeated, missing or mistyped member refuses the whole body.
Result<TokenResponse> read_token_response(std::string_view body);
Result<OAuthErrorBody> read_oauth_error(std::string_view body);

// The reason phrase of a status ("Found", "Unauthorized"), "<unknown status code>" for a number
// without one.
std::string_view reason_phrase(std::uint16_t status);

// Posts `form` to `api` + "/oauth/token" with `headers`. Network when no answer (or no whole body)
// arrives; InvalidResponse "réponse de /oauth/token illisible" for an unreadable 2xx answer;
// Unavailable for 408, 429 and 5xx; OAuth for another 4xx with a readable error body; InvalidResponse
// "/oauth/token : HTTP {status} {reason}" for everything else.
asio::awaitable<Result<TokenResponse>> token_call(net::HttpClient client, std::string api,
                                                  net::Headers headers, Form form);

}  // namespace quelt::session
