// The authenticated client of the server's HTTP API: an API path under the session's base, the
// session's identification headers and bearer token, one body, and a single repetition after a
// refresh when the server answers 401. Every status comes back as a response; only failures that
// keep a status or a body from arriving are errors.
//
//   api::Api api(session);
//   CO_TRY(api::ApiResponse answer, co_await api.get("/v1/me"));
//   if (answer.is_success()) { CO_TRY(auto me, answer.json<nlohmann::json>()); ... }
//
//   auto sink = [&file](std::string_view chunk) -> Result<void> { return file.write(chunk); };
//   CO_TRY(auto head, co_await api.get_to("/v1/files/1/content", sink, transfer));
#pragma once

#include <asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "session/client_header.hpp"
#include "net/pacing.hpp"
#include "net/http.hpp"
#include "result.hpp"
#include "session.hpp"

namespace quelt::api {

// The body of one request. Borrowed by each attempt, so the repetition after a 401 sends it again;
// buffers are shared, never copied.
class Body {
 public:
  struct None {
    bool operator==(const None&) const = default;
  };
  // JSON text, sent as "application/json".
  struct Json {
    net::Bytes bytes;
  };
  struct Bytes {
    std::string content_type;
    net::Bytes bytes;
  };
  // `prefix`, then `length` bytes of the file from `offset`, then `suffix`, streamed with an
  // explicit content length; the file is opened anew for each attempt.
  struct File {
    std::filesystem::path path;
    std::string content_type;
    net::Bytes prefix;
    net::Bytes suffix;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  using Variant = std::variant<None, Json, Bytes, File>;

  Body() = default;
  Body(None v) : m_variant(v) {}              // NOLINT: implicit, like a tagged union
  Body(Json v) : m_variant(std::move(v)) {}   // NOLINT
  Body(Bytes v) : m_variant(std::move(v)) {}  // NOLINT
  Body(File v) : m_variant(std::move(v)) {}   // NOLINT

  const Variant& variant() const { return m_variant; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(m_variant);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&m_variant);
  }

 private:
  Variant m_variant;
};

// Compact JSON text of `value` as a Json body; Json when it cannot be written.
Result<Body> json_body(const nlohmann::json& value);

template <class T>
Result<Body> json(const T& value) {
  try {
    nlohmann::json converted = value;
    return json_body(converted);
  } catch (const std::exception& e) {
    return std::unexpected(error::Error(error::JsonError(e.what())));
  }
}

// One answer of the API.
struct ApiResponse {
  std::uint16_t status = 0;
  net::Headers headers;
  net::Bytes body = std::make_shared<const std::string>();  // empty when it went to a sink

  // 200 to 299.
  bool is_success() const { return status >= 200 && status <= 299; }
  // The same status and headers, sharing the body's bytes.
  ApiResponse clone() const { return *this; }
  std::string_view text() const { return body ? std::string_view(*body) : std::string_view(); }
  // InvalidResponse "<what> : HTTP <status>": an answer the caller has no use for.
  error::Error status_error(std::string_view what) const;

  // The body read as one JSON document into T, whatever the status; Json when it does not fit.
  template <class T>
  Result<T> json() const {
    auto document = parse_body();
    if (!document) return std::unexpected(std::move(document).error());
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return std::move(*document);  // the document itself, not a copy of it
    } else {
      try {
        return document->template get<T>();
      } catch (const std::exception& e) {
        return std::unexpected(error::Error(error::JsonError(e.what())));
      }
    }
  }

 private:
  Result<nlohmann::json> parse_body() const;
};

// A borrowed consumer of body chunks: `Result<void> sink(std::string_view chunk)`, called in order
// on the awaiting task and never again after it returned an error. The caller keeps it alive
// until the request ends.
class SinkRef {
 public:
  template <class S>
  requires(std::invocable<S&, std::string_view> && !std::same_as<std::remove_cvref_t<S>, SinkRef>)
      SinkRef(S& sink)  // NOLINT: implicit, a view of the caller's sink
      : m_object(std::addressof(sink)), m_call([](void* object, std::string_view chunk) -> Result<void> {
          return (*static_cast<S*>(object))(chunk);
        }) {}

  Result<void> operator()(std::string_view chunk) const { return m_call(m_object, chunk); }

 private:
  void* m_object;
  Result<void> (*m_call)(void*, std::string_view);
};

// The tracked transfer a request runs under (pacing and counting its bytes), none elsewhere.
using Transfer = std::optional<net::pacing::Current>;

class Api {
 public:
  explicit Api(session::Session session) : m_session(std::move(session)) {}

  const session::Session& session() const { return m_session; }

  // The API base followed by `path`, which must begin with one "/" (its query already encoded);
  // InvalidInput "un chemin de l'API commence par /" otherwise.
  Result<std::string> url(std::string_view path) const;

  // One request up to its response head, with the session's headers, the caller's (replacing
  // the session's of the same name), the bearer token and the body.
  asio::awaitable<Result<net::Response>> request(std::string method, std::string url, net::Headers extra,
                                                 const Body& body, std::string token,
                                                 Transfer transfer = {}) const;
  // request(), then the whole body.
  asio::awaitable<Result<ApiResponse>> once(std::string method, std::string url, net::Headers extra,
                                            const Body& body, std::string token,
                                            Transfer transfer = {}) const;

  // The authenticated request: on a 401 the token is refreshed once and the request repeated once.
  asio::awaitable<Result<ApiResponse>> send(std::string method, std::string path, Body body = {},
                                            net::Headers extra = {}, Transfer transfer = {}) const;
  asio::awaitable<Result<ApiResponse>> get(std::string path) const;
  template <class T>
  asio::awaitable<Result<ApiResponse>> post(std::string path, const T& value) const {
    return post_body(std::move(path), json(value));
  }

  // As send, but a successful body goes to `sink` chunk by chunk (paced under `transfer`) and the
  // response comes back without it; any other status comes back whole and the sink is not called.
  asio::awaitable<Result<ApiResponse>> send_to(std::string method, std::string path, Body body,
                                               net::Headers extra, SinkRef sink,
                                               Transfer transfer = {}) const;
  asio::awaitable<Result<ApiResponse>> get_to(std::string path, SinkRef sink, Transfer transfer = {}) const;

 private:
  asio::awaitable<Result<ApiResponse>> post_body(std::string path, Result<Body> body) const;

  session::Session m_session;
};

}  // namespace quelt::api
