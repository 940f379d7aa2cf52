// One PUT of encrypted bytes to a presigned object-storage address that the server handed out in
// an upload reservation. The address carries its own signature, so the request goes through the
// account's plain HTTP client: no bearer token, no idempotency key, the address sent exactly as
// given (a re-encoded query would no longer match its signature).
//
//   CO_TRY(StoreAnswer stored, co_await presigned_put(session.http(), url, plan.headers,
//                                                     std::move(record), transfer));
//   if (!stored.is_success()) ... "CELLAR_{status}" ...
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api.hpp"
#include "net/http.hpp"
#include "result.hpp"

namespace quelt::drive::remote {

// What the store answered: its status and its "etag" header when that is visible ASCII text.
struct StoreAnswer {
  std::uint16_t status = 0;
  std::optional<std::string> etag;

  bool is_success() const { return status >= 200 && status <= 299; }
  bool operator==(const StoreAnswer&) const = default;
};

// PUTs `body` to `url` with the reservation's `headers` (pairs that are no valid header are
// skipped) and a Content-Length of the body's length, the body paced and counted under the
// caller's `transfer`. Before any request: InvalidResponse "URL de dépôt invalide" when the address
// does not parse, "URL de dépôt hors https" unless it is https, or http to 127.0.0.1, localhost or
// [::1]. A transport failure is a Network error (without the address); any status is an answer.
asio::awaitable<Result<StoreAnswer>> presigned_put(net::HttpClient http, std::string url,
                                                   std::map<std::string, std::string> headers,
                                                   std::string body, api::Transfer transfer);
// The same for a buffer the caller keeps: the request holds a share of it until it is done.
asio::awaitable<Result<StoreAnswer>> presigned_put(net::HttpClient http, std::string url,
                                                   std::map<std::string, std::string> headers,
                                                   std::shared_ptr<const std::string> body,
                                                   api::Transfer transfer);

}  // namespace quelt::drive::remote
