/*
 * Sends API calls in layers: one coroutine builds an attempt and stops at the response head, a
 * second also reads the body, and two others turn a path into an address, fetch a token and repeat
 * the attempt once after a 401. The public methods only forward to these free coroutines and hand
 * them a copy of the session or of the whole Api, so a pending call does not depend on the object
 * it was started from. The request body travels by reference through single attempts and is owned
 * by the repeating coroutines, which lets both attempts read the same one.
 */
#include "api.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <set>

#include "build.hpp"
#include "util/json.hpp"

namespace quelt::api {
namespace {

using session::Session;

constexpr std::string_view kBadPath = "un chemin de l'API commence par /";

// The session's headers with the caller's merged in: each name the caller gives replaces all the
// session's values of that name.
net::Headers merged(net::Headers base, const net::Headers& extra) {
  // Names already cleared from the base, in lower case. If the caller gives "Accept" and then
  // "accept", only the first clears the session's values and both are added; without this set the
  // second would drop the first.
  std::set<std::string> replaced;
  for (const auto& [name, value] : extra.fields()) {
    std::string lower = name;
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (replaced.insert(lower).second) base.remove(name);
    base.add(name, value);
  }
  return base;
}

Result<void> check_content_type(std::string_view content_type) {
  if (!session::header_value_allowed(content_type))
    return std::unexpected(error::Error::invalid_input("Content-Type invalide"));
  return {};
}

asio::awaitable<Result<net::Response>> request_with(Session session, std::string method, std::string url,
                                                    net::Headers extra, const Body& body, std::string token,
                                                    Transfer transfer) {
  // Merging comes first; the authorization and body headers are set on the result afterwards,
  // later than anything the caller passed.
  net::Headers headers = merged(session.headers(), extra);
  std::string bearer = fmt::format("Bearer {}", token);
  // Checks the whole header value before it is set. An unusable token is reported as an invalid
  // response, not as invalid input, since the caller of send or get never supplied it.
  if (!session::header_value_allowed(bearer))
    co_return std::unexpected(error::Error::invalid_response("jeton d'accès inutilisable"));
  headers.set("authorization", std::move(bearer));

  // An empty Body matches none of the branches below: the payload stays default and no content
  // type is set here, so one given in the caller's headers is kept.
  net::Body payload;
  if (const auto* json = body.get<Body::Json>()) {
    headers.set("content-type", "application/json");
    payload = net::Body::bytes(json->bytes);
  } else if (const auto* bytes = body.get<Body::Bytes>()) {
    CO_TRY_VOID(check_content_type(bytes->content_type));
    headers.set("content-type", bytes->content_type);
    payload = net::Body::bytes(bytes->bytes);
  } else if (const auto* file = body.get<Body::File>()) {
    CO_TRY_VOID(check_content_type(file->content_type));
    headers.set("content-type", file->content_type);
    CO_TRY(auto opened, co_await net::FileChunks::open(file->path, file->offset, file->length, file->prefix,
                                                       file->suffix));
    // Read before `opened` is moved into the stream. The same number goes into the header and the
    // body, so the two cannot disagree.
    const std::uint64_t total = opened.total_length();
    headers.set("content-length", std::to_string(total));
    // The only use of `transfer` during sending: JSON and byte bodies go out without it.
    payload = net::Body::stream(net::pacing::upload_body(std::move(opened), std::move(transfer)), total);
  }

  net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(payload);
  net::HttpClient client = session.http();
  co_return co_await client.send(std::move(request));
}

// Turns a response head into a complete answer without judging the status: a 404 is a value here,
// and only a failed body read is an error.
asio::awaitable<Result<ApiResponse>> collected(net::Response response) {
  ApiResponse out;
  out.status = response.status();
  out.headers = response.take_headers();
  CO_TRY(std::string body, co_await response.collect());
  out.body = std::make_shared<const std::string>(std::move(body));
  co_return out;
}

// `transfer` reaches the upload only; the response body is collected without it.
asio::awaitable<Result<ApiResponse>> once_with(Session session, std::string method, std::string url,
                                               net::Headers extra, const Body& body, std::string token,
                                               Transfer transfer) {
  CO_TRY(net::Response response,
         co_await request_with(std::move(session), std::move(method), std::move(url), std::move(extra), body,
                               std::move(token), std::move(transfer)));
  co_return co_await collected(std::move(response));
}

asio::awaitable<Result<ApiResponse>> send_with(Api api, std::string method, std::string path, Body body,
                                               net::Headers extra, Transfer transfer) {
  // The path is checked before a token is asked for, so a malformed one fails without touching the
  // session.
  CO_TRY(std::string address, api.url(path));
  // A reference into the `api` parameter, which is taken by value and so lives in the coroutine
  // frame across every suspension.
  const Session& session = api.session();
  CO_TRY(std::string token, co_await session.access_token());

  // Arguments are copied here because a repetition needs them again; the last attempt below may
  // move them.
  auto first = co_await once_with(session, method, address, extra, body, token, transfer);
  if (!first) co_return first;
  if (first->status != 401) co_return first;

  // The log stops at the "?": "/v1/me?x=1" is written as "/v1/me". Without a query, find gives
  // npos and the whole path is kept.
  spdlog::debug("{} {}: 401, refreshing once", method, std::string_view(path).substr(0, path.find('?')));
  // If the refresh fails, the caller receives that error in place of the 401 answer.
  CO_TRY_VOID(co_await session.refresh_after(token));
  CO_TRY(std::string renewed, co_await session.access_token());
  // Returned whatever its status: a second 401 reaches the caller as an ordinary answer, so there
  // is no loop.
  co_return co_await once_with(session, std::move(method), std::move(address), std::move(extra), body,
                               std::move(renewed), std::move(transfer));
}

asio::awaitable<Result<ApiResponse>> send_to_with(Api api, std::string method, std::string path, Body body,
                                                  net::Headers extra, SinkRef sink, Transfer transfer) {
  CO_TRY(std::string address, api.url(path));
  const Session& session = api.session();
  CO_TRY(std::string token, co_await session.access_token());

  // Stops at the head, so the status is known before any byte could reach the sink.
  auto response = co_await request_with(session, method, address, extra, body, token, transfer);
  if (!response) co_return std::unexpected(std::move(response).error());
  if (response->status() == 401) {
    // The refused answer stays open, unread, until the second attempt has its own.
    std::optional<net::Response> refused(std::move(*response));
    CO_TRY_VOID(co_await session.refresh_after(token));
    CO_TRY(std::string renewed, co_await session.access_token());
    // `response` was moved from above and gets a new value here before it is read again.
    // `transfer` is copied, not moved, because the download below still needs it.
    response = co_await request_with(session, std::move(method), std::move(address), std::move(extra), body,
                                     std::move(renewed), transfer);
    refused.reset();
    if (!response) co_return std::unexpected(std::move(response).error());
  }

  // A 404 or a second 401 is collected in memory, so callers must check is_success() before
  // relying on what the sink received.
  if (response->status() < 200 || response->status() > 299)
    co_return co_await collected(std::move(*response));

  ApiResponse out;
  out.status = response->status();
  out.headers = response->take_headers();
  // A failure here discards the status and headers already taken, and chunks the sink has accepted
  // are not withdrawn.
  CO_TRY_VOID(co_await response->write_to(sink, std::move(transfer)));
  co_return out;
}

// Accepts a body that may have failed to serialise: that error comes out when the call is awaited,
// and nothing is sent.
asio::awaitable<Result<ApiResponse>> post_with(Api api, std::string path, Result<Body> body) {
  CO_TRY(Body ready, std::move(body));
  co_return co_await send_with(std::move(api), "POST", std::move(path), std::move(ready), {}, {});
}

}  // namespace

Result<Body> json_body(const nlohmann::json& value) {
  try {
    // Compact, with non-ASCII text left as UTF-8. The strict handler throws on invalid UTF-8
    // instead of replacing it, and the catch turns that into a Json error.
    auto text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return Body(Body::Json{std::make_shared<const std::string>(std::move(text))});
  } catch (const std::exception& e) {
    return std::unexpected(error::Error(error::JsonError(e.what())));
  }
}

error::Error ApiResponse::status_error(std::string_view what) const {
  return error::Error::invalid_response(fmt::format("{} : HTTP {}", what, status));
}

Result<nlohmann::json> ApiResponse::parse_body() const {
  return util::parse_strict(text());
}

Result<std::string> Api::url(std::string_view path) const {
  // The order guards the reads: front() needs a non-empty path and path[1] a second character. "/"
  // and "/v1/me" pass; "", "v1/me" and "//v1" are refused.
  if (path.empty() || path.front() != '/' || (path.size() > 1 && path[1] == '/'))
    return std::unexpected(error::Error::invalid_input(std::string(kBadPath)));
  return m_session.api_base() + std::string(path);
}

// Takes a full address, not a path, and returns a 401 as it is. `body` is only borrowed, so it
// must outlive the awaiting of the result.
asio::awaitable<Result<net::Response>> Api::request(std::string method, std::string url, net::Headers extra,
                                                    const Body& body, std::string token,
                                                    Transfer transfer) const {
  return request_with(m_session, std::move(method), std::move(url), std::move(extra), body, std::move(token),
                      std::move(transfer));
}

asio::awaitable<Result<ApiResponse>> Api::once(std::string method, std::string url, net::Headers extra,
                                               const Body& body, std::string token, Transfer transfer) const {
  return once_with(m_session, std::move(method), std::move(url), std::move(extra), body, std::move(token),
                   std::move(transfer));
}

asio::awaitable<Result<ApiResponse>> Api::send(std::string method, std::string path, Body body,
                                               net::Headers extra, Transfer transfer) const {
  return send_with(*this, std::move(method), std::move(path), std::move(body), std::move(extra),
                   std::move(transfer));
}

asio::awaitable<Result<ApiResponse>> Api::get(std::string path) const {
  return send_with(*this, "GET", std::move(path), Body{}, {}, {});
}

// The template post() serialises its value before calling this, so that value need not outlive the
// call.
asio::awaitable<Result<ApiResponse>> Api::post_body(std::string path, Result<Body> body) const {
  return post_with(*this, std::move(path), std::move(body));
}

asio::awaitable<Result<ApiResponse>> Api::send_to(std::string method, std::string path, Body body,
                                                  net::Headers extra, SinkRef sink, Transfer transfer) const {
  return send_to_with(*this, std::move(method), std::move(path), std::move(body), std::move(extra), sink,
                      std::move(transfer));
}

asio::awaitable<Result<ApiResponse>> Api::get_to(std::string path, SinkRef sink, Transfer transfer) const {
  return send_to_with(*this, "GET", std::move(path), Body{}, {}, sink, std::move(transfer));
}

}  // namespace quelt::api
