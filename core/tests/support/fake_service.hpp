// The fake Quelt service: a real HTTP/1.1 server on a loopback address, scripted per test.
//
// Each test starts its own FakeService, tells it how to answer (routes, one-shot queues, faults on the
// wire) and reads back every request it received. Connections are served by a thread each; the
// destructor stops the service, closes every connection and joins every thread.
//
//   FakeService service;                                    // 127.0.0.1, a free port
//   service.route("GET", "/v1/me", Response::json(200, R"({"id":"u1"})"));
//   service.enqueue("GET", "/v1/me", Response::drop());     // the first call only
//   service.route("*", Match::prefix("/v1/drive/"), [](const RecordedRequest& r) {
//     return Response::text(200, r.path);
//   });
//   ... client calls service.url("/v1/me") ...
//   ASSERT_TRUE(service.wait_for_requests(2, 2s));
//   EXPECT_EQ(service.requests()[1].headers.get("authorization"), "Bearer t");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::test {

// Header fields in the order they came, looked up without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;
  std::size_t size() const { return m_fields.size(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return m_fields; }

 private:
  std::vector<std::pair<std::string, std::string>> m_fields;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=x%20y" into decoded pairs ('+' is a space), in order, repeats kept.
Params parse_form(std::string_view text);

struct RecordedRequest {
  std::string method;
  std::string target;   // the request target as sent
  std::string path;     // target without the query (and without scheme and host in absolute form)
  std::string query;    // raw text after '?', empty when there is none
  Params params;        // the query, decoded
  std::string version;  // "HTTP/1.1"
  Headers headers;
  std::string body;                                // decoded when it came chunked
  std::map<std::string, std::string> path_params;  // "{name}" segments of a pattern route
  std::chrono::steady_clock::time_point received_at;
  std::uint64_t connection_id = 0;        // 1 for the first connection accepted, then 2, ...
  std::size_t request_on_connection = 0;  // 1 for the first request on its connection
  std::string peer_address;
  std::uint16_t peer_port = 0;

  // First value of a query parameter.
  std::optional<std::string> param(std::string_view name) const;
  // The body read as an application/x-www-form-urlencoded form.
  Params form() const { return parse_form(body); }
  std::optional<std::string> form_param(std::string_view name) const;
};

// A response body the test feeds over time (server-sent events, long downloads). Each send() goes out
// as one chunk of a chunked response; the response stays open until the test finishes or drops it, the
// client goes away or the service stops. One stream serves one response.
class BodyStream {
 public:
  enum class End { None, Finished, Dropped, ClientGone, ServiceStopped };

  BodyStream();
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // The test's side. Calls after finish() or drop() are ignored.
  void send(std::string data);
  // One server-sent event: optional "event:" and "id:" lines, one "data:" line per line of `data`.
  void send_event(std::string_view data, std::string_view event = {}, std::string_view id = {});
  // Sends what is pending, then the last chunk: the response is complete.
  void finish();
  // Sends what is pending, then closes the connection without the last chunk.
  void drop();

  bool is_open() const;
  End end() const;
  // The headers have gone out.
  bool wait_until_open(std::chrono::milliseconds timeout) const;
  bool wait_until_ended(std::chrono::milliseconds timeout) const;

  // The serving side: called by the connection that writes this stream.
  enum class Step { Idle, Data, Finish, Drop };
  int wake_fd() const { return m_wake_fd; }
  void consume_wake() const;
  Step next(std::string& data);
  void mark_open();
  void mark_ended(End how);

 private:
  void wake() const;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::deque<std::string> m_pending;
  Step m_requested_end = Step::Idle;
  bool m_open = false;
  End m_end = End::None;
  int m_wake_fd = -1;
};

// What the connection does part-way through a body.
enum class Interruption { None, Drop, Stall };

// A scripted response. Plain data; the static makers and with_* cover the usual forms.
struct Response {
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  Headers headers;     // Content-Length / Transfer-Encoding are added unless set here
  std::string body;
  // When set, served instead of `body` and shared by every answer, never copied (large downloads).
  std::shared_ptr<const std::string> shared_body;
  // Non-empty (or a "Transfer-Encoding: chunked" header): sent chunked, one chunk each, `chunk_gap`
  // apart; `body` unused.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_gap{0};
  std::chrono::milliseconds delay{0};  // before the status line
  // A streamed body (chunked); null with `streamed` set: the service makes a fresh stream per answer.
  bool streamed = false;
  std::shared_ptr<BodyStream> stream;
  bool drop_before_response = false;
  // After `interrupt_after` body bytes: close the connection (Drop) or send nothing more (Stall).
  Interruption interruption = Interruption::None;
  std::size_t interrupt_after = 0;
  // Written byte for byte instead of a response, then the connection is closed.
  std::optional<std::string> raw;

  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response json(int status, std::string body);
  static Response empty(int status);
  static Response chunked(int status, std::vector<std::string> chunks, std::chrono::milliseconds gap = {});
  static Response streaming(int status, std::string content_type, std::shared_ptr<BodyStream> stream = {});
  static Response event_stream(std::shared_ptr<BodyStream> stream = {});
  // The connection is closed once the request is read; nothing is answered.
  static Response drop();
  // The headers (announcing a body) go out, then nothing until the client leaves.
  static Response stall(int status = 200);
  static Response raw_bytes(std::string bytes);
  // A plain answer whose body is shared, not copied, by each answer.
  static Response shared(int status, std::shared_ptr<const std::string> body,
                         std::string content_type = "application/octet-stream");

  Response& with_header(std::string name, std::string value) &;
  Response&& with_header(std::string name, std::string value) &&;
  Response& with_delay(std::chrono::milliseconds before_headers) &;
  Response&& with_delay(std::chrono::milliseconds before_headers) &&;
  Response& dropped_after(std::size_t body_bytes) &;
  Response&& dropped_after(std::size_t body_bytes) &&;
  Response& stalled_after(std::size_t body_bytes) &;
  Response&& stalled_after(std::size_t body_bytes) &&;
};

using Handler = std::function<Response(const RecordedRequest&)>;

// Which paths a route answers: the exact path (the default, from a string), every path beginning with
// a prefix, or a pattern whose "{name}" segments match one non-empty segment each.
class Match {
 public:
  enum class Kind { Exact, Pattern, Prefix };

  Match(const char* path) : Match(Kind::Exact, path) {}
  Match(std::string path) : Match(Kind::Exact, std::move(path)) {}
  static Match exact(std::string path) { return Match(Kind::Exact, std::move(path)); }
  static Match prefix(std::string prefix) { return Match(Kind::Prefix, std::move(prefix)); }
  static Match pattern(std::string pattern) { return Match(Kind::Pattern, std::move(pattern)); }

  Kind kind() const { return m_kind; }
  const std::string& text() const { return m_text; }
  bool matches(std::string_view path, std::map<std::string, std::string>* captures = nullptr) const;
  bool operator==(const Match&) const = default;

 private:
  Match(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

  Kind m_kind;
  std::string m_text;
};

struct FakeServiceOptions {
  // Any local address: 127.0.0.1, 127.0.0.2 (off a proxy exemption list), ::1.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port; a fixed one lets a test bring a stopped service back
  // Requests served on one connection; the last one is answered with "Connection: close".
  std::size_t keep_alive_max = 100;
  // An idle connection (or one sending a request too slowly) is closed after this.
  std::chrono::milliseconds idle_timeout{5000};
};

class FakeService {
 public:
  // Listens at once; throws std::system_error when the address cannot be bound.
  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Closes the listener and every connection and joins their threads. Idempotent. Never from a handler.
  void stop();
  // While set, the service behaves as a server out of reach that a test can bring back: connections
  // are closed as soon as they are accepted, a request read on an open connection is neither recorded
  // nor answered, and open streams are dropped.
  void set_unreachable(bool unreachable);

  const std::string& address() const;
  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT", "http://[::1]:PORT"
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // Scripting. A method of "*" answers any method. Among the routes that match, an exact path wins over
  // a pattern, a pattern over a prefix, a longer prefix over a shorter one, a named method over "*".
  // Setting a route again replaces its default answer and keeps its queue.
  void route(std::string method, Match match, Response response);
  void route(std::string method, Match match, Handler handler);
  // One-shot answers, first in first out, used before the route's default (or the fallback).
  void enqueue(std::string method, Match match, Response response);
  void enqueue(std::string method, Match match, Handler handler);
  // What requests no route answers get; 404 "not found" unless set.
  void set_fallback(Response response);
  void set_fallback(Handler handler);

  // Recorded requests, in the order they were read. Copies.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::size_t request_count() const;
  // True once at least `count` requests have been read; false after `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // True once every connection accepted so far has ended, its last request handled; false after
  // `timeout`. What a killed client had already sent is then stored or refused, not still on its way.
  bool wait_until_connections_ended(std::chrono::milliseconds timeout) const;
  std::size_t connection_count() const;
  // Bytes written to clients so far, over every connection (a client that stops reading holds the
  // service's writes back once the socket buffers are full).
  std::uint64_t bytes_sent() const;
  // CPU time the service's own threads (the listener's and each connection's) have spent so far,
  // counted as each connection is accepted, each request answered and each thread ends: a bench in
  // the same process tells its client's share from it.
  std::chrono::nanoseconds cpu_time() const;

  // Streams of streamed responses, in the order their headers went out.
  std::size_t stream_count() const;
  // The index-th stream (0 first) once its headers have gone out; null after `timeout`.
  std::shared_ptr<BodyStream> wait_for_stream(std::size_t index, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quelt::test
