/*
 * Sends form posts to the token endpoint and sorts the answers into tokens or a kind of error that
 * callers act on. token_call serves both the code exchange and the refresh: it encodes the form,
 * sends it once, reads the body, then chooses by status which reader to apply. The error kind
 * matters to restore, which opens offline on Unavailable but not on an OAuth refusal.
 */
#include "session/token_endpoint.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "url.hpp"
#include "util/json.hpp"

namespace quelt::session {
namespace {

struct Phrase {
  std::uint16_t status;
  std::string_view text;
};

// The reason phrases of RFC 9110, section 15.
constexpr std::array kPhrases{
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non-Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Content Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Content"},
    Phrase{426, "Upgrade Required"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
};

// Replaces the parser's own error when a 2xx answer does not hold the expected tokens.
constexpr std::string_view kUnreadable = "réponse de /oauth/token illisible";

}  // namespace

// The three members are required, so an answer without a new refresh token is an error, not a
// partial result.
Result<TokenResponse> read_token_response(std::string_view body) {
  auto json = TRY(util::parse_strict(body));
  TokenResponse out;
  out.access_token = TRY(util::require_string(json, "access_token"));
  out.refresh_token = TRY(util::require_string(json, "refresh_token"));
  out.expires_in = TRY(util::require_u64(json, "expires_in"));
  return out;
}

// "error" is required, but "error_description" may be absent, which leaves the field at its
// default. A failure here tells token_call that the body is not an OAuth refusal.
Result<OAuthErrorBody> read_oauth_error(std::string_view body) {
  auto json = TRY(util::parse_strict(body));
  OAuthErrorBody out;
  out.error = TRY(util::require_string(json, "error"));
  auto description = TRY(util::get_string(json, "error_description"));
  if (description) out.error_description = std::move(*description);
  return out;
}

// A linear search is enough for this short table. A status it lacks, such as 418, gives the
// fallback text, so callers can always format the result.
std::string_view reason_phrase(std::uint16_t status) {
  for (const auto& phrase : kPhrases)
    if (phrase.status == status) return phrase.text;
  return "<unknown status code>";
}

asio::awaitable<Result<TokenResponse>> token_call(net::HttpClient client, std::string api,
                                                  net::Headers headers, Form form) {
  headers.set("content-type", "application/x-www-form-urlencoded");
  net::Request request;
  request.method = "POST";
  request.url = api + "/oauth/token";
  request.headers = std::move(headers);
  request.body = net::Body::bytes(url::form_urlencode(std::span<const url::QueryPair>(form)));
  // Codes and refresh tokens are spent by use: if the first request got through and only its
  // answer was lost, a repeat would present one already used.
  request.resend = net::Resend::Never;

  CO_TRY(net::Response sent, co_await client.send(std::move(request)));
  const std::uint16_t status = sent.status();
  // Token answers are small: read whole, then released with this frame.
  CO_TRY(std::string body, co_await sent.collect());

  if (status >= 200 && status <= 299) {
    auto tokens = read_token_response(body);
    if (!tokens) co_return std::unexpected(error::Error::invalid_response(std::string(kUnreadable)));
    co_return std::move(*tokens);
  }
  // These answers say nothing about the grant itself: 503, like 408 or 429, gives Unavailable with
  // its status, and a restore can then fall back on its stored access token. Tested before the
  // general 4xx case, which would otherwise take 408 and 429.
  if ((status >= 500 && status <= 599) || status == 408 || status == 429)
    co_return std::unexpected(error::Error(error::Unavailable{status}));
  // A 400 whose body has "error": "invalid_grant" becomes an OAuth error with that code. If the
  // body cannot be read as one, control falls through to the generic error.
  if (status >= 400 && status <= 499) {
    if (auto refused = read_oauth_error(body))
      co_return std::unexpected(
          error::Error(error::OAuth{std::move(refused->error), std::move(refused->error_description)}));
  }
  // Reached by statuses outside the ranges above, such as a 302, and by unreadable 4xx bodies: a
  // 404 with an HTML page gives "/oauth/token : HTTP 404 Not Found".
  co_return std::unexpected(error::Error::invalid_response(
      fmt::format("/oauth/token : HTTP {} {}", status, reason_phrase(status))));
}

}  // namespace quelt::session
