#include "drive/remote/presigned.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "drive/activity.hpp"
#include "drive/activity/shared_body.hpp"
#include "url.hpp"

namespace quelt::drive::remote {

namespace {

// What is left of a store's answer body is read to let the connection serve the next part; a
// store that sends more than this loses its connection instead.
constexpr std::size_t kDrainLimit = 65536;

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool is_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

Result<void> check_address(std::string_view text) {
  Result<url::Url> parsed = url::Url::parse(text);
  if (!parsed) return std::unexpected(error::Error::invalid_response("URL de dépôt invalide"));
  if (parsed->scheme() == "https") return {};
  // Plain http only to this machine: the tests' and a developer's local store.
  const std::string host = parsed->host_str();
  if (parsed->scheme() == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]"))
    return {};
  return std::unexpected(error::Error::invalid_response("URL de dépôt hors https"));
}

// The PUT of a body of `length` bytes, whatever holds its bytes.
asio::awaitable<Result<StoreAnswer>> put_body(net::HttpClient http, std::string url,
                                              std::map<std::string, std::string> headers, net::Body content,
                                              std::size_t length) {
  CO_TRY_VOID(check_address(url));
  net::Headers fields;
  for (auto& [name, value] : headers)
    if (is_token(name) && is_header_value(value)) fields.add(name, std::move(value));
  fields.set("Content-Length", std::to_string(length));
  net::Request request("PUT", std::move(url), std::move(fields), std::move(content));
  CO_TRY(net::Response response, co_await http.send(std::move(request)));

  StoreAnswer answer{response.status(), std::nullopt};
  if (std::optional<std::string> etag = response.headers().get("etag"); etag && is_visible_ascii(*etag))
    answer.etag = std::move(*etag);
  // The status and the ETag are the answer; a body that breaks or runs long only costs the connection.
  for (std::size_t drained = 0; drained <= kDrainLimit;) {
    Result<std::optional<std::string>> chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) break;
    drained += (*chunk)->size();
  }
  co_return answer;
}

}  // namespace

asio::awaitable<Result<StoreAnswer>> presigned_put(net::HttpClient http, std::string url,
                                                   std::map<std::string, std::string> headers,
                                                   std::string body, api::Transfer transfer) {
  const std::size_t length = body.size();
  net::Body content = activity::memory_body(std::move(body), std::move(transfer));
  co_return co_await put_body(std::move(http), std::move(url), std::move(headers), std::move(content), length);
}

asio::awaitable<Result<StoreAnswer>> presigned_put(net::HttpClient http, std::string url,
                                                   std::map<std::string, std::string> headers,
                                                   std::shared_ptr<const std::string> body,
                                                   api::Transfer transfer) {
  const std::size_t length = body->size();
  net::Body content = activity::shared_body(std::move(body), std::move(transfer));
  co_return co_await put_body(std::move(http), std::move(url), std::move(headers), std::move(content), length);
}

}  // namespace quelt::drive::remote
