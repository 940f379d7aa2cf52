#include "support/plain_stream_server.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace quelt::test {
namespace {

// The server as a small independent service would be written: nothing but http.server, its
// handler writing the head and each event itself. Arguments: the framing, the pause in ms, the
// events file (a JSON list of texts); the port is written to descriptor 3 once it listens.
constexpr const char* kScript = R"(import http.server, json, os, sys, time

framing, pause = sys.argv[1], int(sys.argv[2]) / 1000
events = [e.encode() for e in json.load(open(sys.argv[3], encoding="utf-8"))]
chunked = framing in ("chunked", "endless")

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif framing == "length":
            self.send_header("Content-Length", str(sum(len(e) for e in events)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        for i, event in enumerate(events):
            if i and pause:
                time.sleep(pause)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event) if chunked else event)
            self.wfile.flush()
        if framing == "chunked":
            self.wfile.write(b"0\r\n\r\n")
        elif framing == "endless":
            while self.rfile.read(1):
                pass
            self.close_connection = True

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
os.write(3, b"%d\n" % server.server_address[1])
os.close(3)
server.serve_forever()
)";

}  // namespace

std::string_view PlainStreamServer::name(Framing framing) {
  switch (framing) {
    case Framing::Chunked:
      return "chunked";
    case Framing::Length:
      return "length";
    case Framing::Close:
      return "close";
    case Framing::Endless:
      return "endless";
  }
  return "?";
}

PlainStreamServer::PlainStreamServer(Framing framing, std::chrono::milliseconds pause,
                                     std::vector<std::string> events) {
  const auto script = m_dir / "server.py";
  const auto listed = m_dir / "events.json";
  std::ofstream(script) << kScript;
  std::ofstream(listed) << nlohmann::json(std::move(events)).dump();
  int read_end = -1;
  // Debian's interpreter, isolated from the user's site packages and variables.
  m_server = Child::spawn({"/usr/bin/python3", "-I", script.string(), std::string(name(framing)),
                           std::to_string(pause.count()), listed.string()},
                          {{"PATH", "/usr/bin:/bin"}}, std::nullopt, 3, &read_end);
  // The port comes once the server listens; nothing at all when it could not start.
  std::string line;
  char c = 0;
  while (::read(read_end, &c, 1) == 1 && c != '\n') line += c;
  ::close(read_end);
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), m_port);
  if (line.empty() || ec != std::errc() || end != line.data() + line.size())
    throw std::runtime_error("the plain Python server did not start (python3 missing?)");
}

}  // namespace quelt::test
