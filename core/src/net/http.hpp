// The core's one HTTP client: libcurl's multi interface driven by the core's asio runtime.
//
//   net::Request request("PUT", url, {{"content-type", "text/plain"}}, net::Body::bytes("hello"));
//   CO_TRY(net::Response response, co_await client.send(std::move(request)));
//   response.status();                                  // any status, 3xx included: redirects are not
//   followed response.headers().get("Content-Type");             // looked up without regard to case
//   CO_TRY(std::string body, co_await response.collect());
//
// Streaming. A request body can be a stream of chunks (`Body::stream` over any chunk source, such as
// `net::paced_body` for a tracked transfer or `net::FileChunks` for a part of a file); a response
// body is read chunk by chunk with `next_chunk()`, collected whole with `collect()` or handed to a
// sink with `write_to()`. Unread data is held back in the network (at most about 2.5 MiB is
// buffered per response), so a slow reader slows the sender instead of filling memory.
//
// Time limits: connecting may take `Limits::connect`; once connected, the transfer fails with a
// time-out when nothing is received for `Limits::read` (every chunk restarts that wait; time spent
// waiting for a slow reader or for the next chunk of the request body does not count). There is no
// limit on the whole request.
//
// Executors. A client runs its transfers on a strand of the io_context of the first coroutine that
// sends through it; every coroutine awaiting a request or a body must run on a strand or a one-thread
// context (every rt task does). Copies of a client share its connections. Cancelling the awaiting
// coroutine (a task abort), or dropping the Response, ends the transfer and closes its connection.
//
// Errors. A failure to send the request or to receive its answer is a Network error whose transport
// error says Timeout, Connect, Body (while the response body was read) or Request; its text never
// holds the address, its query, or a header value.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/pacing.hpp"
#include "result.hpp"

namespace quelt::net {

// A shared, immutable byte buffer: bodies and body chunks are passed on without copies.
using Bytes = std::shared_ptr<const std::string>;
// One item of a request body stream: a buffer, or the error that ends the body.
using Chunk = Result<Bytes>;

// Header fields in order, looked up without regard to case. Response headers have lower-case names.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  void reserve(std::size_t count) { m_fields.reserve(count); }

  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;

  const std::vector<Field>& fields() const { return m_fields; }
  std::size_t size() const { return m_fields.size(); }
  bool empty() const { return m_fields.empty(); }
  bool operator==(const Headers&) const = default;

 private:
  std::vector<Field> m_fields;
};

// A request body stream, type-erased: `next()` yields each chunk in order, then none.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual asio::awaitable<std::optional<Chunk>> next() = 0;
};

// A chunk source whose items are (convertible to) Chunk: drive::activity's chunk sources qualify.
template <class S>
concept ChunkStream = pacing::ChunkSource<S> && std::convertible_to<typename S::Item, Chunk>;

namespace detail {
template <ChunkStream S>
class SourceOf final : public BodySource {
 public:
  explicit SourceOf(S source) : m_source(std::move(source)) {}
  asio::awaitable<std::optional<Chunk>> next() override {
    auto item = co_await m_source.next();
    if (!item) co_return std::nullopt;
    co_return Chunk(std::move(*item));
  }

 private:
  S m_source;
};
}  // namespace detail

// The body of a request. Move-only: a streamed body is consumed by the request that sends it.
class Body {
 public:
  struct Streamed {
    std::unique_ptr<BodySource> source;
    std::optional<std::uint64_t> length;  // sent as Content-Length; none: chunked
  };

  // No body.
  Body() = default;
  static Body bytes(Bytes bytes);
  static Body bytes(std::string bytes);
  static Body stream(std::unique_ptr<BodySource> source, std::optional<std::uint64_t> length = std::nullopt);
  template <ChunkStream S>
  static Body stream(S source, std::optional<std::uint64_t> length = std::nullopt) {
    return stream(std::make_unique<detail::SourceOf<S>>(std::move(source)), length);
  }

  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept = default;

  bool is_none() const { return std::holds_alternative<std::monostate>(m_kind); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&m_kind); }
  Streamed* as_stream() { return std::get_if<Streamed>(&m_kind); }

 private:
  std::variant<std::monostate, Bytes, Streamed> m_kind;
};

// The request body of a chunk stream sent under a tracked transfer (pacing::upload_body
// made into a Body; named apart from it, which argument lookup would find too): each chunk first waits on the
// transfer's upload bucket and is counted as sent; outside a tracked transfer the chunks pass as they are.
template <ChunkStream S>
Body paced_body(S source, std::optional<pacing::Current> transfer,
                std::optional<std::uint64_t> length = std::nullopt) {
  return Body::stream(pacing::upload_body(std::move(source), std::move(transfer)), length);
}

// A part of a local file as body chunks: `prefix` (when not empty), then `length` bytes from `offset`
// in chunks of at most 64 KiB (read on the blocking pool up to 1 MiB at a time), then `suffix` (when
// not empty). A file that ends early ends the body with an Io error (UnexpectedEof) after what it held.
class FileChunks {
 public:
  using Item = Chunk;
  static constexpr std::size_t kChunkSize = 65536;
  static constexpr std::size_t kReadAhead = 16 * kChunkSize;

  // Opens the file on the blocking pool and moves to `offset`; Io when either fails.
  static asio::awaitable<Result<FileChunks>> open(std::filesystem::path path, std::uint64_t offset,
                                                  std::uint64_t length, Bytes prefix = {}, Bytes suffix = {});

  // prefix + length + suffix.
  std::uint64_t total_length() const;
  asio::awaitable<std::optional<Item>> next();

 private:
  struct File;
  FileChunks(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length, Bytes prefix,
             Bytes suffix);

  std::shared_ptr<File> m_file;
  std::uint64_t m_position;
  std::uint64_t m_left;
  std::uint64_t m_length;
  Bytes m_prefix;
  Bytes m_suffix;
  std::deque<Bytes> m_read_ahead;  // read, not yet handed out
  enum class Stage { Prefix, File, Suffix, Done } m_stage = Stage::Prefix;
};

// Whether the transport may send a request again by itself. libcurl resends a request whose
// kept-alive connection closed before any answer came; a request that spends a one-time grant
// (a refresh token, an authorization code) must reach the server at most once.
enum class Resend {
  Allowed,
  // Sent on a fresh connection that is closed after it: a failure on the wire is reported as such.
  Never,
};

struct Request {
  Request() = default;
  explicit Request(std::string url) : url(std::move(url)) {}
  Request(std::string method, std::string url, Headers headers = {}, Body body = {})
      : method(std::move(method)), url(std::move(url)), headers(std::move(headers)), body(std::move(body)) {}

  std::string method = "GET";  // any method, passed through as it is
  std::string url;             // http or https
  Headers headers;             // replace the client's defaults (the user agent) of the same name
  Body body;
  Resend resend = Resend::Allowed;
};

class Transfer;

// The answer of a request: status and headers at once, the body to be read.
class Response {
 public:
  // No answer: status 0, no headers, an empty body.
  Response() = default;
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const { return m_status; }
  const Headers& headers() const { return m_headers; }
  // The headers moved out, for a caller that keeps them: the response is left with none.
  Headers take_headers() { return std::move(m_headers); }

  // The next piece of the body, in the sizes the network delivers it (at most 64 KiB); none once the
  // body has ended. A Network error (Body, or Timeout after the read limit) when it breaks.
  asio::awaitable<Result<std::optional<std::string>>> next_chunk();
  // The rest of the body in one buffer.
  asio::awaitable<Result<std::string>> collect();

  // Hands the rest of the body to `sink` chunk by chunk (`Result<void> sink(std::string_view)`);
  // under a tracked transfer each chunk first waits on its download bucket and is counted as
  // received. The sink's error ends the reading and is returned unchanged; it is not called again.
  template <class Sink>
  requires std::invocable<Sink&, std::string_view> asio::awaitable<Result<void>> write_to(
      Sink& sink, std::optional<pacing::Current> transfer = {}) {
    for (;;) {
      CO_TRY(std::optional<std::string> chunk, co_await next_chunk());
      if (!chunk) co_return Result<void>{};
      co_await pacing::received(chunk->size(), transfer);
      CO_TRY_VOID(sink(std::string_view(*chunk)));
      recycle(std::move(*chunk));
    }
  }

 private:
  friend class HttpClient;
  // Hands a read chunk's buffer back for a later chunk of this body.
  void recycle(std::string chunk);
  Response(std::shared_ptr<Transfer> transfer, std::uint16_t status, Headers headers);

  std::shared_ptr<Transfer> m_transfer;
  std::uint16_t m_status = 0;
  Headers m_headers;
};

// The client's time limits.
struct Limits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds read{60'000};  // between two receptions, once connected
};

// How the client reaches the network.
struct ProxyConfig {
  enum class Kind { System, None, Manual };
  Kind kind = Kind::System;
  std::string url;                      // Manual: the proxy's address with its scheme
  std::optional<std::string> username;  // Manual: basic authentication when present
  std::string password;                 // with the user name
  std::string exempt;                   // Manual: hosts reached directly, comma-separated
};

struct ClientOptions {
  Limits limits;
  ProxyConfig proxy;
  std::string user_agent = "QueltDesktop/" QUELT_VERSION;
};

namespace detail {
class Pool;
}

// A handle to a connection pool and its settings; copies share the pool.
class HttpClient {
 public:
  // A client without a pool, which fails every request with Network: what is left when libcurl
  // cannot start at all.
  HttpClient() = default;
  // Fails with Network when libcurl cannot start, InvalidInput when it refuses the proxy address.
  static Result<HttpClient> create(ClientOptions options);

  // Sends the request and returns once the status and the headers have arrived.
  asio::awaitable<Result<Response>> send(Request request) const;

  const Limits& limits() const;
  // True when both handles share one pool.
  bool same_pool(const HttpClient& other) const { return m_pool == other.m_pool; }

 private:
  explicit HttpClient(std::shared_ptr<detail::Pool> pool) : m_pool(std::move(pool)) {}
  std::shared_ptr<detail::Pool> m_pool;
};

}  // namespace quelt::net
