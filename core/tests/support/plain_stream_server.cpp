/*
 * Writes a Python script and the events it will send into a temporary folder, then runs the script
 * as a child process. The constructor blocks until the child reports the port it was given, so a
 * constructed server can be connected to at once. After that the two sides share only the folder:
 * the child appends each request line to requests.txt, and `requests` reads that file back. The
 * words of `name(Framing)` are part of the script's command line, so C++ and Python must agree on
 * them.
 */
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
// events file (a JSON list of texts), how it serves, the file where it notes each request line, the
// held GET target, the access token it gives; the port is written to descriptor 3 once it listens.
constexpr const char* kScript = R"(import http.server, json, os, select, sys, threading, time

framing, pause, serving, seen, held, access = sys.argv[1], int(sys.argv[2]) / 1000, *sys.argv[4:8]
events = [e.encode() for e in json.load(open(sys.argv[3], encoding="utf-8"))]
chunked = framing in ("chunked", "endless")
posted = threading.Event()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def parse_request(self):
        parsed = super().parse_request()
        if parsed:
            with open(seen, "a", encoding="utf-8") as log:
                log.write("%s %s\n" % (self.command, self.path))
        return parsed

    def answer_json(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def another_waits(self):
        if serving == "threads":
            return posted.is_set()
        return bool(select.select([self.server.socket], [], [], 0)[0])

    def do_GET(self):
        if self.path == held:
            deadline = time.monotonic() + 30
            while not self.another_waits() and time.monotonic() < deadline:
                time.sleep(0.01)
        self.answer_json(200, {"messages": []})

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        posted.set()
        if self.path == "/oauth/token":
            self.answer_json(200, {"access_token": access, "refresh_token": "r1", "expires_in": 3600})
            return
        if self.headers.get("Authorization") == "Bearer stale":
            self.answer_json(401, {"error": "TOKEN_EXPIRED"})
            return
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

kind = http.server.ThreadingHTTPServer if serving == "threads" else http.server.HTTPServer
server = kind(("127.0.0.1", 0), Handler)
os.write(3, b"%d\n" % server.server_address[1])
os.close(3)
server.serve_forever()
)";

}  // namespace

// The script compares these words literally. One it doesn't know falls into its last branch, an
// unframed body ended by closing the connection, so a word renamed here alone would change the
// framing without an error.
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

// Text for people only: the constructor passes the script "threads" or "one" instead, and the
// script tests for "threads" alone.
std::string_view PlainStreamServer::name(Serving serving) {
  return serving == Serving::OneConnectionAtATime ? "one connection at a time" : "threads";
}

PlainStreamServer::PlainStreamServer(Framing framing, std::chrono::milliseconds pause,
                                     std::vector<std::string> events, Options options) {
  const auto script = m_dir / "server.py";
  const auto listed = m_dir / "events.json";
  // The stream is a temporary, closed at the end of the statement, so the whole script is on disk
  // before the child starts. The next line relies on the same for the events.
  std::ofstream(script) << kScript;
  std::ofstream(listed) << nlohmann::json(std::move(events)).dump();
  int read_end = -1;
  // Debian's interpreter, isolated from the user's site packages and variables.
  m_server = Child::spawn({"/usr/bin/python3", "-I", script.string(), std::string(name(framing)),
                           std::to_string(pause.count()), listed.string(),
                           options.serving == Serving::Threads ? "threads" : "one", (m_dir / "requests.txt").string(),
                           options.held, options.access_token},
                          {{"PATH", "/usr/bin:/bin"}}, std::nullopt, 3, &read_end);
  // The port comes once the server listens; nothing at all when it could not start.
  std::string line;
  // Reads byte by byte to stop right at the line feed. The script closes its end after writing the
  // port, and a child that dies early closes it too, so the loop ends either way.
  char c = 0;
  while (::read(read_end, &c, 1) == 1 && c != '\n') line += c;
  ::close(read_end);
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), m_port);
  // The whole line must be a number that fits 16 bits: "40123" gives port 40123, while "40123x"
  // stops before the end and "70000" is out of range. Both throw, as does an empty line.
  if (line.empty() || ec != std::errc() || end != line.data() + line.size())
    throw std::runtime_error("the plain Python server did not start (python3 missing?)");
}

std::vector<std::string> PlainStreamServer::requests() const {
  std::vector<std::string> lines;
  // The script closes this file after each line and does so before it answers, so a client holding
  // an answer finds its request here. Before the first request the file doesn't exist, the stream
  // fails to open and the list is empty.
  std::ifstream seen(m_dir / "requests.txt");
  for (std::string line; std::getline(seen, line);) lines.push_back(line);
  return lines;
}

}  // namespace quelt::test
