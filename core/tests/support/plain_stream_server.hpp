// A plain HTTP/1.1 server of Python's standard library (http.server) on 127.0.0.1, as an independent
// service would run one: every POST gets status 200 and a server-sent event stream written and
// flushed event by event, its end framed as asked. It is not the fake service on purpose: its head
// ("Server" and "Date" first, flushed on its own before the first event) and its framing are
// Python's, not ours.
//
//   test::PlainStreamServer server(test::PlainStreamServer::Framing::Close, 500ms, {event1, event2});
//   session::Session::open(server.base_url(), ...);     // the API's base address
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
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

  // Starts the server and waits until it listens; throws when it cannot start. `pause` is waited
  // between two events.
  PlainStreamServer(Framing framing, std::chrono::milliseconds pause, std::vector<std::string> events);
  PlainStreamServer(const PlainStreamServer&) = delete;
  PlainStreamServer& operator=(const PlainStreamServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  static std::string_view name(Framing framing);

 private:
  TempDir m_dir;
  Child m_server;  // last: stopped before its folder goes
  std::uint16_t m_port = 0;
};

}  // namespace quelt::test
