// A plain HTTP/1.1 server of Python's standard library (http.server) on 127.0.0.1, as an independent
// service would run one: every POST gets status 200 and a server-sent event stream written and
// flushed event by event, its end framed as asked. It is not the fake service on purpose: its head
// ("Server" and "Date" first, flushed on its own before the first event), its framing and its
// keeping of connections are Python's, not ours.
//
// Beside the stream: a POST with the access token "stale" is refused with 401, a POST of
// "/oauth/token" gives new tokens, and every GET answers an empty conversation page (JSON,
// content-length); the GET of the held target is answered only once another request waits (another
// connection, for a server of one connection at a time), or after 30 s.
//
//   test::PlainStreamServer server(test::PlainStreamServer::Framing::Close, 500ms, {event1, event2});
//   session::Session::open(server.base_url(), ...);     // the API's base address
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/dbus_session.hpp"
#include "support/temp_dir.hpp"

namespace quelt::test {

class PlainStreamServer {
 public:
  enum class Framing {
    Chunked,  // transfer-encoding: chunked, one chunk per event, then the last chunk
    Length,   // content-length of all the events
    Close,    // neither: the server closes the connection after the last event
    Endless,  // chunked, and after the last event the body stays open until the client leaves
  };
  enum class Serving {
    // Python's HTTPServer: one connection after the other, each kept until the client closes it.
    OneConnectionAtATime,
    Threads,  // ThreadingHTTPServer: a thread per connection
  };

  // Starts the server and waits until it listens; throws when it cannot start. `pause` is waited
  // between two events.
  struct Options {
    Serving serving = Serving::OneConnectionAtATime;
    std::string held = "/v1/me/assistant";  // the assistant's status
    std::string access_token = "fresh";    // given by "/oauth/token"
  };

  PlainStreamServer(Framing framing, std::chrono::milliseconds pause, std::vector<std::string> events,
                    Options options);
  PlainStreamServer(Framing framing, std::chrono::milliseconds pause, std::vector<std::string> events)
      : PlainStreamServer(framing, pause, std::move(events), Options{}) {}
  PlainStreamServer(const PlainStreamServer&) = delete;
  PlainStreamServer& operator=(const PlainStreamServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // "METHOD target" of each request received so far, in order.
  std::vector<std::string> requests() const;

  static std::string_view name(Framing framing);
  static std::string_view name(Serving serving);

 private:
  TempDir m_dir;
  Child m_server;  // last: stopped before its folder goes
  std::uint16_t m_port = 0;
};

}  // namespace quelt::test
