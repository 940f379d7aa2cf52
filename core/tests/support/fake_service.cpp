/*
 * Plays an HTTP/1 server on a real socket, with answers scripted by route. One thread accepts, and
 * a connection it keeps gets a worker that reads a request, picks an answer, records the request
 * and responds, until the connection ends. One mutex guards routes, records and streams, and a
 * condition variable wakes tests that wait on them; handlers and socket writes run without that
 * lock. Stopping makes an eventfd readable for good, and the blocking socket waits poll it too, so
 * the threads return and can be joined. A BodyStream links a test thread to the worker sending its
 * chunks through a second eventfd.
 */
#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <list>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <variant>

namespace quelt::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds what is buffered while the end of a request head, or of a line in a chunked body, has not
// been found.
constexpr std::size_t kMaxHead = 64 * 1024;
// Bodies up to this size are written together with the head.
constexpr std::size_t kSmallBody = 64 * 1024;

// Reads errno, so it must be called right after the call that failed, before anything else can
// overwrite it.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Works on ASCII alone and does not depend on the locale, unlike std::tolower, which is also
// undefined for negative char values.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when a comma-separated header value holds `token` ("keep-alive, close").
bool has_token(std::string_view value, std::string_view token) {
  // Whole list items are compared, so "closed" does not count as "close". Without a comma, substr
  // takes the rest of the value and the loop ends after it.
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a+b%2Fc" into "a b/c". A percent sign without two hex digits after it is kept as it
// stands, so "100%" comes through unchanged.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// With a repeated name the first value wins.
std::optional<std::string> first_value(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// A status missing from the table still gets a word, so the status line keeps its three parts.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      return "Status";
  }
}

int poll_timeout(Clock::time_point deadline) {
  // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the caller spin
  // until the deadline. A deadline in the past gives 0, not a negative number, which poll would
  // take as wait for ever.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void signal_eventfd(int fd) {
  const std::uint64_t one = 1;
  if (::write(fd, &one, sizeof one) < 0) {
    // Only fails when the counter would overflow; the reader wakes up anyway.
  }
}

std::string chunk(std::string_view data) {
  // "hello" becomes 5, CRLF, hello, CRLF, and 26 bytes are announced as 1a. Empty data would come
  // out as the chunk that ends the body, so callers skip it.
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// Closed also covers socket errors and a line that grows too long; Stopped means the service is
// shutting down.
enum class Io { Ok, Closed, Timeout, Stopped };

// One accepted connection: non-blocking socket, every wait also watches the service's stop signal.
class Connection {
 public:
  // Takes over the accepted socket and closes it in the destructor, so returning from the worker
  // is what ends a connection. The stop descriptor is borrowed and shared with the other
  // connections.
  Connection(int fd, int stop_fd, std::atomic<std::uint64_t>& sent) : m_fd(fd), m_stop_fd(stop_fd), m_sent(sent) {}
  ~Connection() { ::close(m_fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return m_fd; }
  std::string& buffer() { return m_buffer; }

  // Reads what has arrived into the buffer, waiting for it until `deadline`.
  Io fill(Clock::time_point deadline) {
    for (;;) {
      // The stop signal is checked before the data, so a client that keeps sending cannot delay a
      // shutdown. A signal that interrupts the wait does not lengthen it, as the deadline is
      // fixed.
      pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, poll_timeout(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Io::Closed;
      }
      if (fds[1].revents != 0) return Io::Stopped;
      if (ready == 0) return Io::Timeout;
      // May report Ok without new bytes, when the socket turns out to have nothing to read.
      // Callers therefore check the buffer again in a loop.
      if (!receive()) return Io::Closed;
      return Io::Ok;
    }
  }

  // Reads until the buffer holds `size` bytes; each wait for more is limited to `idle`.
  Io need(std::size_t size, std::chrono::milliseconds idle) {
    // The limit starts anew with each wait, so a slow client that keeps sending is not cut off.
    // The buffer may end up holding more than `size`, such as the start of the next request.
    while (m_buffer.size() < size) {
      const Io io = fill(Clock::now() + idle);
      if (io != Io::Ok) return io;
    }
    return Io::Ok;
  }

  // One CRLF-terminated line, taken out of the buffer without its CRLF.
  Io line(std::string& out, std::chrono::milliseconds idle) {
    for (;;) {
      const auto end = m_buffer.find("\r\n");
      if (end != std::string::npos) {
        out = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 2);
        return Io::Ok;
      }
      // Checked when no line end has been found, so it bounds an unfinished line rather than the
      // bytes that follow a finished one.
      if (m_buffer.size() > kMaxHead) return Io::Closed;
      const Io io = fill(Clock::now() + idle);
      if (io != Io::Ok) return io;
    }
  }

  // Reads what is there without waiting; false once the client has closed its side.
  bool receive() {
    // One successful recv is enough; what is left in the socket is picked up by the next call.
    for (;;) {
      char data[16384];
      const ssize_t got = ::recv(m_fd, data, sizeof data, 0);
      if (got > 0) {
        m_buffer.append(data, static_cast<std::size_t>(got));
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      // recv gives 0 when the client has closed its side, and that makes this false. Having
      // nothing to read right now is no failure.
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // False when the client is gone or the service stops first.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a departed client into an error code; without it SIGPIPE
      // could end the test process.
      const ssize_t sent = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        // Counts what the kernel accepted, with heads and chunk framing included, even when the
        // whole write later fails.
        m_sent += static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_stop_fd, POLLIN, 0}};
        // There is no time limit here: a client that stops reading holds the worker until it
        // leaves or the service stops.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // False when the service stops before `duration` has passed.
  bool pause(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    for (;;) {
      pollfd stop = {m_stop_fd, POLLIN, 0};
      const int ready = ::poll(&stop, 1, poll_timeout(deadline));
      if (ready > 0) return false;
      // Looks at the clock again, so a wait that ends early is resumed. A poll error other than an
      // interruption cuts the pause short and counts as passed.
      if (ready == 0 && Clock::now() >= deadline) return true;
      if (ready < 0 && errno != EINTR) return true;
    }
  }

  // Sends nothing more: waits, reading and discarding, until the client leaves or the service stops.
  void wait_for_client_to_leave() {
    for (;;) {
      // The long limit stands in for no limit, and running into it just starts another wait. The
      // buffer is emptied each round so that a client that keeps sending does not fill memory.
      const Io io = fill(Clock::now() + 24h);
      if (io == Io::Closed || io == Io::Stopped) return;
      m_buffer.clear();
    }
  }

 private:
  int m_fd;
  int m_stop_fd;
  std::atomic<std::uint64_t>& m_sent;
  std::string m_buffer;
};

// Bad is answered with a 400 before the connection closes. Closed gets no answer and also covers
// an idle timeout and a service stop.
enum class ReadOutcome { Request, Closed, Bad };

void split_target(RecordedRequest& request) {
  std::string_view target = request.target;
  // The target of a CONNECT is a host and port, so it becomes the path unchanged, and query and
  // parameters stay empty.
  if (request.method == "CONNECT") {
    request.path = request.target;
    return;
  }
  const auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  // Absolute form, as sent to a proxy: route on the path part.
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos && !path.starts_with('/')) {
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  // The path keeps its percent escapes, while parameters are decoded. Routes must be written in
  // the escaped form.
  request.path = std::string(path);
  request.params = parse_form(request.query);
}

ReadOutcome read_chunked_body(Connection& c, std::chrono::milliseconds idle, std::string& body) {
  for (;;) {
    std::string size_line;
    if (c.line(size_line, idle) != Io::Ok) return ReadOutcome::Closed;
    // An extension after a semicolon is dropped: "1a;name=x" announces 26 bytes.
    const std::string_view digits = trim(std::string_view(size_line).substr(0, size_line.find(';')));
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    // Signs, stray characters, an empty size and a number too large for size_t are rejected here.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return ReadOutcome::Bad;
    if (size == 0) break;
    // The two extra bytes are the CRLF that closes a chunk. It is checked next, so a wrong size is
    // noticed instead of shifting the rest of the body.
    if (c.need(size + 2, idle) != Io::Ok) return ReadOutcome::Closed;
    if (c.buffer().compare(size, 2, "\r\n") != 0) return ReadOutcome::Bad;
    body.append(c.buffer(), 0, size);
    c.buffer().erase(0, size + 2);
  }
  for (;;) {  // trailer fields, up to the empty line
    std::string trailer;
    if (c.line(trailer, idle) != Io::Ok) return ReadOutcome::Closed;
    // Trailer fields are read off the connection and dropped; they do not reach the recorded
    // headers.
    if (trailer.empty()) return ReadOutcome::Request;
  }
}

// Takes one request out of the buffer and leaves later bytes there, so a client may send several
// in a row. The request is complete only when the outcome is Request.
ReadOutcome read_request(Connection& c, std::chrono::milliseconds idle, RecordedRequest& request) {
  std::size_t head_end = std::string::npos;
  for (;;) {
    // Empty lines before a request line are allowed (some clients send one after a body).
    while (c.buffer().starts_with("\r\n")) c.buffer().erase(0, 2);
    head_end = c.buffer().find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    // Reached while the blank line that ends the head is still missing.
    if (c.buffer().size() > kMaxHead) return ReadOutcome::Bad;
    if (c.fill(Clock::now() + idle) != Io::Ok) return ReadOutcome::Closed;
  }
  // Keeps the CRLF of the last line, so every line in `head` ends with one and the searches below
  // always find it. The blank line itself is erased from the buffer.
  const std::string head = c.buffer().substr(0, head_end + 2);
  c.buffer().erase(0, head_end + 4);

  std::string_view rest = head;
  const auto first_end = rest.find("\r\n");
  const std::string_view request_line = rest.substr(0, first_end);
  rest.remove_prefix(first_end + 2);
  const auto sp1 = request_line.find(' ');
  // The last space is used for the version, so a target that contains spaces stays in one piece.
  // Both searches finding the same space means a part is missing.
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2 || sp1 == 0) return ReadOutcome::Bad;
  request.method = std::string(request_line.substr(0, sp1));
  request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.version = std::string(request_line.substr(sp2 + 1));
  if (request.target.empty() || !request.version.starts_with("HTTP/1.")) return ReadOutcome::Bad;
  split_target(request);

  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    const auto colon = field.find(':');
    // A field needs a name before its colon. White space around the value is removed.
    if (colon == std::string_view::npos || colon == 0) return ReadOutcome::Bad;
    request.headers.add(std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
  }

  const auto transfer_encoding = request.headers.get("transfer-encoding");
  const auto content_length = request.headers.get("content-length");
  // Chunked framing takes precedence: Content-Length is then not even parsed.
  const bool chunked = transfer_encoding && has_token(*transfer_encoding, "chunked");
  std::size_t length = 0;
  if (!chunked && content_length) {
    const auto [end, ec] =
        std::from_chars(content_length->data(), content_length->data() + content_length->size(), length);
    // The whole value must be a number, so "12abc" is refused and not read as 12. Without either
    // header the length stays 0 and the request has no body.
    if (ec != std::errc() || end != content_length->data() + content_length->size()) return ReadOutcome::Bad;
  }
  // A client that asks first waits for this before sending its body (or gives up after a second).
  const auto expect = request.headers.get("expect");
  // Skipped when part of the body has already arrived, since that client did not wait, and when
  // there is no body to wait for.
  if (expect && iequals(*expect, "100-continue") && (chunked || length > 0) && c.buffer().empty()) {
    if (!c.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return ReadOutcome::Closed;
  }
  if (chunked) return read_chunked_body(c, idle, request.body);
  if (c.need(length, idle) != Io::Ok) return ReadOutcome::Closed;
  request.body = c.buffer().substr(0, length);
  c.buffer().erase(0, length);
  return ReadOutcome::Request;
}

bool client_wants_close(const RecordedRequest& request) {
  const auto connection = request.headers.get("connection");
  if (connection && has_token(*connection, "close")) return true;
  // HTTP/1.1 connections stay open unless the client says otherwise; HTTP/1.0 ones close unless it
  // asks for keep-alive.
  return request.version == "HTTP/1.0" && !(connection && has_token(*connection, "keep-alive"));
}

// Returns the address as text and sets `port` in host byte order. listen() also uses it, to learn
// the port it was bound to.
std::string peer_text(const sockaddr_storage& peer, std::uint16_t& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  } else {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    port = ntohs(in4.sin_port);
  }
  return text;
}

// "/v1/files" gives "", "v1" and "files", and a trailing slash adds one more empty segment, so
// "/v1/files/" does not fit the same pattern. The views point into `path`, which must outlive
// them.
std::vector<std::string_view> route_segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

using Responder = std::variant<Response, Handler>;

// Queued answers are used up first, one for each request; the standing answer follows. A route
// made by enqueue alone has no standing answer.
struct Route {
  std::string method;
  Match match;
  std::optional<Responder> answer;
  std::deque<Responder> queue;
};

// `done` is set as the thread's last step, so the acceptor can tell which threads it can join
// without holding up new connections.
struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

std::uint64_t thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

// Adds what the calling thread spends to a total shared by the service's threads: at each step
// and when it goes out of scope. A bench tells the service's share of its process's CPU with it.
class ThreadCpuShare {
 public:
  // Must be created and destroyed on the thread it measures, since the clock belongs to the
  // calling thread. The total lags behind by the work done since the last step.
  explicit ThreadCpuShare(std::atomic<std::uint64_t>& total) : m_total(total), m_last(thread_cpu_ns()) {}
  ~ThreadCpuShare() { step(); }
  ThreadCpuShare(const ThreadCpuShare&) = delete;
  ThreadCpuShare& operator=(const ThreadCpuShare&) = delete;

  void step() {
    const std::uint64_t now = thread_cpu_ns();
    m_total += now - m_last;
    m_last = now;
  }

 private:
  std::atomic<std::uint64_t>& m_total;
  std::uint64_t m_last;
};

}  // namespace

// ---- Headers, forms, requests -------------------------------------------------------------------

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : m_fields(fields) {}

// Keeps fields of the same name side by side, in the order they were added; get() then returns the
// first.
void Headers::add(std::string name, std::string value) {
  m_fields.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // `name` is still needed here, so it is moved only in the next line. The field goes to the end
  // of the list, whatever place it had before.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(m_fields, [&](const auto& field) { return iequals(field.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : m_fields) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : m_fields) {
    if (iequals(key, name)) out.push_back(value);
  }
  return out;
}

bool Headers::contains(std::string_view name) const {
  return get(name).has_value();
}

// Keeps order and repeated names. "a=1&&b" gives a with "1" and b with an empty value, and "a=b=c"
// gives a with "b=c", as only the first equals sign splits.
Params parse_form(std::string_view text) {
  Params out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      out.emplace_back(form_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  return first_value(params, name);
}

std::optional<std::string> RecordedRequest::form_param(std::string_view name) const {
  return first_value(form(), name);
}

// ---- BodyStream ---------------------------------------------------------------------------------

BodyStream::BodyStream() : m_wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The eventfd is non-blocking, so consuming a wake that is not there returns at once instead of
  // hanging the worker.
  if (m_wake_fd < 0) throw_errno("eventfd");
}

BodyStream::~BodyStream() {
  ::close(m_wake_fd);
}

void BodyStream::send(std::string data) {
  {
    std::lock_guard lock(m_mutex);
    // Data sent after finish() or drop(), or once the stream has ended, is silently discarded.
    if (m_requested_end != Step::Idle || m_end != End::None) return;
    m_pending.push_back(std::move(data));
  }
  // Woken after the lock is released, so the worker does not run straight into a held mutex.
  wake();
}

// Writes one server-sent event. Each line of the data gets its own "data:" field, so "a\nb"
// becomes two fields that the client joins again; the blank line at the end makes the client
// deliver it.
void BodyStream::send_event(std::string_view data, std::string_view event, std::string_view id) {
  std::string text;
  if (!event.empty()) text += fmt::format("event: {}\n", event);
  if (!id.empty()) text += fmt::format("id: {}\n", id);
  for (;;) {
    const auto newline = data.find('\n');
    text += fmt::format("data: {}\n", data.substr(0, newline));
    if (newline == std::string_view::npos) break;
    data.remove_prefix(newline + 1);
  }
  text += '\n';
  send(std::move(text));
}

void BodyStream::finish() {
  {
    std::lock_guard lock(m_mutex);
    // The first request to end wins: drop() after finish() changes nothing, and the reverse.
    if (m_requested_end == Step::Idle) m_requested_end = Step::Finish;
  }
  wake();
}

void BodyStream::drop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_requested_end == Step::Idle) m_requested_end = Step::Drop;
  }
  wake();
}

bool BodyStream::is_open() const {
  std::lock_guard lock(m_mutex);
  return m_open && m_end == End::None;
}

BodyStream::End BodyStream::end() const {
  std::lock_guard lock(m_mutex);
  return m_end;
}

bool BodyStream::wait_until_open(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // The stream counts as opened from then on, so this also returns true at once for one that has
  // already ended.
  return m_changed.wait_for(lock, timeout, [&] { return m_open; });
}

bool BodyStream::wait_until_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_end != End::None; });
}

void BodyStream::consume_wake() const {
  std::uint64_t count = 0;
  if (::read(m_wake_fd, &count, sizeof count) < 0) {
    // EAGAIN: nothing to consume.
  }
}

BodyStream::Step BodyStream::next(std::string& data) {
  std::lock_guard lock(m_mutex);
  // Pending data goes out before the end that was asked for, so send("a") followed by drop() still
  // delivers "a" before the connection closes. Idle means there is nothing to do yet.
  if (!m_pending.empty()) {
    data = std::move(m_pending.front());
    m_pending.pop_front();
    return Step::Data;
  }
  return m_requested_end;
}

void BodyStream::mark_open() {
  std::lock_guard lock(m_mutex);
  m_open = true;
  m_changed.notify_all();
}

void BodyStream::mark_ended(End how) {
  std::lock_guard lock(m_mutex);
  // The first end is kept, so a stream used for a second response still reports how its first one
  // ended.
  if (m_end == End::None) m_end = how;
  m_changed.notify_all();
}

void BodyStream::wake() const {
  signal_eventfd(m_wake_fd);
}

// ---- Response -----------------------------------------------------------------------------------

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.add("Content-Type", std::move(content_type));
  return r;
}

Response Response::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::chunked(int status, std::vector<std::string> chunks, std::chrono::milliseconds gap) {
  Response r;
  r.status = status;
  r.chunks = std::move(chunks);
  r.chunk_gap = gap;
  // An empty list still goes out chunked (just the last chunk).
  r.headers.add("Transfer-Encoding", "chunked");
  return r;
}

Response Response::streaming(int status, std::string content_type, std::shared_ptr<BodyStream> stream) {
  Response r;
  r.status = status;
  // Marks the response as streamed even when `stream` is null; respond() then creates one for that
  // request.
  r.streamed = true;
  r.stream = std::move(stream);
  r.headers.add("Content-Type", std::move(content_type));
  return r;
}

Response Response::event_stream(std::shared_ptr<BodyStream> stream) {
  Response r = streaming(200, "text/event-stream", std::move(stream));
  r.headers.add("Cache-Control", "no-cache");
  return r;
}

// The request is read and recorded, then the connection closes without a byte in reply.
Response Response::drop() {
  Response r;
  r.drop_before_response = true;
  return r;
}

Response Response::stall(int status) {
  // A body is announced so that the client waits for it.
  Response r = text(status, std::string(1024, 'x'));
  r.interruption = Interruption::Stall;
  return r;
}

// Copies of the response share one body, so a large file can be served many times without being
// duplicated.
Response Response::shared(int status, std::shared_ptr<const std::string> body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", std::move(content_type));
  r.shared_body = std::move(body);
  return r;
}

// The bytes are written just as given, without a status line or headers of our own, and the
// connection closes after them.
Response Response::raw_bytes(std::string bytes) {
  Response r;
  r.raw = std::move(bytes);
  return r;
}

Response& Response::with_header(std::string name, std::string value) & {
  headers.add(std::move(name), std::move(value));
  return *this;
}
Response&& Response::with_header(std::string name, std::string value) && {
  // Inside this overload *this is an lvalue, so the call goes to the & version and not back to
  // itself. The pair lets a chain work on a temporary and on a named response alike.
  return std::move(with_header(std::move(name), std::move(value)));
}
Response& Response::with_delay(std::chrono::milliseconds before_headers) & {
  delay = before_headers;
  return *this;
}
Response&& Response::with_delay(std::chrono::milliseconds before_headers) && {
  return std::move(with_delay(before_headers));
}
// Counts bytes of the body alone: neither the head nor the chunk framing is included.
Response& Response::dropped_after(std::size_t body_bytes) & {
  interruption = Interruption::Drop;
  interrupt_after = body_bytes;
  return *this;
}
Response&& Response::dropped_after(std::size_t body_bytes) && {
  return std::move(dropped_after(body_bytes));
}
Response& Response::stalled_after(std::size_t body_bytes) & {
  interruption = Interruption::Stall;
  interrupt_after = body_bytes;
  return *this;
}
Response&& Response::stalled_after(std::size_t body_bytes) && {
  return std::move(stalled_after(body_bytes));
}

// ---- Match --------------------------------------------------------------------------------------

bool Match::matches(std::string_view path, std::map<std::string, std::string>* captures) const {
  switch (m_kind) {
    case Kind::Exact:
      return path == m_text;
    case Kind::Prefix:
      return path.starts_with(m_text);
    case Kind::Pattern:
      break;
  }
  const auto want = route_segments(m_text);
  const auto have = route_segments(path);
  if (want.size() != have.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // "/v1/orgs/{org}" against "/v1/orgs/O" captures org = "O". A placeholder needs a name, so
    // "{}" is compared as plain text, and it does not match an empty segment.
    if (want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}') {
      if (have[i].empty()) return false;
      found.emplace(std::string(want[i].substr(1, want[i].size() - 2)), std::string(have[i]));
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  if (captures != nullptr) *captures = std::move(found);
  return true;
}

// ---- FakeService --------------------------------------------------------------------------------

struct FakeService::Impl {
  FakeServiceOptions options;
  std::uint16_t port = 0;
  bool ipv6 = false;
  int listen_fd = -1;
  // Readable once the service stops. It is not read back, so one signal is seen by all threads
  // that poll it.
  int stop_fd = -1;
  std::atomic<bool> stopping = false;
  std::thread acceptor;

  // Guards `workers` alone. The acceptor takes `mutex` while holding this one, so code that needs
  // both must keep that order.
  std::mutex workers_mutex;
  std::list<Worker> workers;
  // Also the source of connection ids, which start at 1. Connections turned away while unreachable
  // are not counted.
  std::atomic<std::uint64_t> connections = 0;
  std::size_t open_connections = 0;  // under `mutex`
  std::atomic<std::uint64_t> bytes_sent = 0;
  std::atomic<std::uint64_t> cpu_ns = 0;
  std::atomic<bool> unreachable = false;

  // Guards the routes, the fallback, the records, the streams and the open connection count.
  // `changed` is notified when records, streams or that count change.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  Responder fallback = Response::text(404, "not found");
  std::vector<RecordedRequest> records;
  // Streams stay in this list after they end, so the index a test waits for keeps its meaning.
  std::vector<std::shared_ptr<BodyStream>> streams;

  // The threads must have been joined by now, as they use both descriptors. When listen() throws
  // halfway, this closes what was already opened.
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void listen();
  void accept_loop();
  void serve(int fd, std::uint64_t connection_id, std::string peer, std::uint16_t peer_port);
  Responder pick(RecordedRequest& request);
  Route& route_for(std::string method, Match match);
  bool respond(Connection& c, const RecordedRequest& request, Response r, bool closing);
  bool send_fixed(Connection& c, const Response& r, bool closing);
  bool send_chunks(Connection& c, const Response& r, bool closing);
  bool send_stream(Connection& c, const std::shared_ptr<BodyStream>& stream, bool closing);
};

// Runs in the constructor, before the acceptor thread exists, so the port is known and clients can
// connect as soon as the service is built.
void FakeService::Impl::listen() {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string host = options.address;
  // Brackets around an IPv6 address are accepted and removed, because inet_pton does not take
  // them; base_url() puts them back.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto& in4 = reinterpret_cast<sockaddr_in&>(address);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET, host.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = htons(options.port);
    length = sizeof in4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(options.port);
    length = sizeof in6;
    ipv6 = true;
  } else {
    throw std::invalid_argument("fake service: not an IP address: " + options.address);
  }
  options.address = host;

  stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) throw_errno("eventfd");
  listen_fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) throw_errno("socket");
  const int on = 1;
  // A test that stops and restarts the service on its port must not wait for TIME_WAIT.
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 service from also receiving IPv4 connections on its port.
  if (ipv6) ::setsockopt(listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), length) < 0) throw_errno("bind");
  if (::listen(listen_fd, 128) < 0) throw_errno("listen");
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  // With port 0 the system picks a free one, so the real number has to be asked for after binding.
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) < 0)
    throw_errno("getsockname");
  peer_text(bound, port);
}

void FakeService::Impl::accept_loop() {
  ThreadCpuShare spent(cpu_ns);
  for (;;) {
    spent.step();
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    // An interrupted poll arrives here with nothing set and simply waits again.
    if (fds[0].revents == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd =
        ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Accepting and closing at once lets the client connect and then lose the connection, without
    // a worker or a count.
    if (unreachable) {
      ::close(fd);
      continue;
    }
    const int on = 1;
    // Small chunks (events) must leave at once, not wait for the next write.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::uint16_t peer_port = 0;
    std::string peer_address = peer_text(peer, peer_port);
    const std::uint64_t id = ++connections;

    std::lock_guard lock(workers_mutex);
    // Finished workers are joined whenever a new connection comes in, so a long test does not pile
    // up ended threads. Those left over are joined by stop().
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard open_lock(mutex);
      // Raised before the thread starts, so the worker's decrement cannot come first and wrap the
      // unsigned count.
      ++open_connections;
    }
    workers.push_back(Worker{std::thread([this, fd, id, peer_address, peer_port, done] {
                               serve(fd, id, peer_address, peer_port);
                               {
                                 std::lock_guard open_lock(mutex);
                                 --open_connections;
                               }
                               changed.notify_all();
                               done->store(true);
                             }),
                             done});
  }
}

// Serves one connection until a read fails, a response ends it or the service stops. `n` counts
// its requests from 1.
void FakeService::Impl::serve(int fd, std::uint64_t connection_id, std::string peer,
                              std::uint16_t peer_port) {
  ThreadCpuShare spent(cpu_ns);
  Connection c(fd, stop_fd, bytes_sent);
  for (std::size_t n = 1;; ++n) {
    RecordedRequest request;
    const ReadOutcome outcome = read_request(c, options.idle_timeout, request);
    if (outcome == ReadOutcome::Closed) return;
    if (outcome == ReadOutcome::Bad) {
      c.write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // A connection kept open from before set_unreachable(true) ends at its next request, which is
    // not recorded.
    if (unreachable) return;
    request.received_at = Clock::now();
    request.connection_id = connection_id;
    request.request_on_connection = n;
    request.peer_address = peer;
    request.peer_port = peer_port;

    Responder responder;
    {
      std::lock_guard lock(mutex);
      // Picking also fills in path_params, so it has to come before the request is recorded.
      // Recording comes before the answer, so a client that has its response can rely on the
      // request being listed.
      responder = pick(request);
      records.push_back(request);
    }
    changed.notify_all();

    Response response;
    if (const auto* fixed = std::get_if<Response>(&responder)) {
      // Copied, since the standing answer serves later requests too. The copies share their
      // BodyStream if one was given.
      response = *fixed;
    } else {
      try {
        // Called without the lock, so a handler may use the service, for example to add a route.
        // stop() joins this worker, so a handler has to return for the service to shut down.
        response = std::get<Handler>(responder)(request);
      } catch (const std::exception& e) {
        response = Response::text(500, fmt::format("fake service: the handler threw: {}", e.what()));
      }
    }
    // Requests on a connection are numbered from 1, so a limit of 1 closes it after the first
    // answer.
    const bool closing = n >= options.keep_alive_max || client_wants_close(request);
    if (!respond(c, request, std::move(response), closing)) return;
    spent.step();
  }
}

// Chooses the most specific matching route; the caller holds `mutex`. Once a route is chosen there
// is no second try: with an empty queue and no standing answer the fallback is used, even if a
// wider route could have answered.
Responder FakeService::Impl::pick(RecordedRequest& request) {
  Route* best = nullptr;
  std::tuple<int, std::size_t, bool> best_rank{};
  std::map<std::string, std::string> best_captures;
  for (auto& route : routes) {
    if (route.method != "*" && route.method != request.method) continue;
    std::map<std::string, std::string> captures;
    if (!route.match.matches(request.path, &captures)) continue;
    const Match::Kind kind = route.match.kind();
    // Compared from left to right: exact before pattern before prefix, then the longer prefix,
    // then a named method before "*". "/v1/files" (9) thus beats "/v1/" (4). On a tie the route
    // added first stays.
    const std::tuple<int, std::size_t, bool> rank{kind == Match::Kind::Exact     ? 3
                                                  : kind == Match::Kind::Pattern ? 2
                                                                                 : 1,
                                                  kind == Match::Kind::Prefix ? route.match.text().size() : 0,
                                                  route.method != "*"};
    if (best == nullptr || rank > best_rank) {
      best = &route;
      best_rank = rank;
      best_captures = std::move(captures);
    }
  }
  if (best != nullptr) {
    request.path_params = std::move(best_captures);
    if (!best->queue.empty()) {
      Responder next = std::move(best->queue.front());
      best->queue.pop_front();
      return next;
    }
    if (best->answer) return *best->answer;
  }
  return fallback;
}

// Returns the existing route for the same method and match, so route() and enqueue() act on one
// entry. The reference holds only until the list grows; callers use it at once, under the lock.
Route& FakeService::Impl::route_for(std::string method, Match match) {
  for (auto& route : routes) {
    if (route.method == method && route.match == match) return route;
  }
  return routes.emplace_back(Route{std::move(method), std::move(match), std::nullopt, {}});
}

// Sends one response and tells whether the connection can take another request. False makes
// serve() return, which closes the socket.
bool FakeService::Impl::respond(Connection& c, const RecordedRequest& request, Response r, bool closing) {
  if (r.delay > 0ms && !c.pause(r.delay)) return false;
  if (r.drop_before_response) return false;
  if (r.raw) {
    c.write_all(*r.raw);
    // The connection cannot be reused, as nothing tells where the raw bytes end for the client.
    return false;
  }

  const auto transfer_encoding = r.headers.get("transfer-encoding");
  const bool chunked =
      r.streamed || !r.chunks.empty() || (transfer_encoding && has_token(*transfer_encoding, "chunked"));
  // By the HTTP rules these statuses have no body, so no length or encoding is added and what the
  // response holds as a body is left out.
  const bool bodyless = r.status < 200 || r.status == 204 || r.status == 304;
  if (closing) {
    r.headers.set("Connection", "close");
  } else if (const auto connection = r.headers.get("connection");
             connection && has_token(*connection, "close")) {
    // A test that sets "Connection: close" on its response gets a connection that really closes.
    closing = true;
  }
  // Framing headers set by the test are kept as they are, and fill-in happens only when both are
  // absent.
  if (!bodyless && !r.headers.contains("content-length") && !r.headers.contains("transfer-encoding")) {
    if (chunked) {
      r.headers.add("Transfer-Encoding", "chunked");
    } else {
      // A shared body takes the place of the plain one, here and in send_fixed.
      r.headers.add("Content-Length", std::to_string(r.shared_body ? r.shared_body->size() : r.body.size()));
    }
  }
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", r.status, r.reason.empty() ? reason_phrase(r.status) : r.reason);
  for (const auto& [name, value] : r.headers.fields()) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  // A small plain answer goes out in one write, as a real server's does: the client wakes once for
  // it, not once for the head and again for the body.
  if (request.method != "HEAD" && !bodyless && !r.streamed && !chunked &&
      r.interruption == Interruption::None && !r.shared_body && r.body.size() <= kSmallBody) {
    head += r.body;
    return c.write_all(head) && !closing;
  }
  if (!c.write_all(head)) return false;

  // A HEAD request gets the headers of the full answer, its length included, and no body.
  if (request.method == "HEAD" || bodyless) return !closing;
  if (r.streamed) {
    // `r` is this request's own copy, so each request gets a new stream. The test reaches it
    // through wait_for_stream().
    if (!r.stream) r.stream = std::make_shared<BodyStream>();
    return send_stream(c, r.stream, closing);
  }
  if (chunked) return send_chunks(c, r, closing);
  return send_fixed(c, r, closing);
}

bool FakeService::Impl::send_fixed(Connection& c, const Response& r, bool closing) {
  const std::string_view body = r.shared_body ? std::string_view(*r.shared_body) : std::string_view(r.body);
  if (r.interruption == Interruption::None) return c.write_all(body) && !closing;
  // A limit past the end sends the whole body. The head announced the full length, so a client cut
  // off earlier can tell that bytes are missing.
  c.write_all(body.substr(0, std::min(r.interrupt_after, body.size())));
  if (r.interruption == Interruption::Stall) c.wait_for_client_to_leave();
  return false;
}

bool FakeService::Impl::send_chunks(Connection& c, const Response& r, bool closing) {
  const auto interrupt = [&] {
    if (r.interruption == Interruption::Stall) c.wait_for_client_to_leave();
    return false;
  };
  std::size_t sent = 0;
  bool first = true;
  for (const std::string& piece : r.chunks) {
    if (piece.empty()) continue;  // an empty chunk would end the body
    // The gap lies between chunks; there is none before the first.
    if (!first && r.chunk_gap > 0ms && !c.pause(r.chunk_gap)) return false;
    first = false;
    // With "hello" and "world" and a limit of 7, the first chunk goes out whole (5 is within 7).
    // The second would reach 10, so its size 5 is announced but only "wo" follows.
    if (r.interruption != Interruption::None && sent + piece.size() > r.interrupt_after) {
      const std::size_t part = r.interrupt_after - sent;
      if (part > 0)
        c.write_all(fmt::format("{:x}\r\n{}", piece.size(), std::string_view(piece).substr(0, part)));
      return interrupt();
    }
    if (!c.write_all(chunk(piece))) return false;
    sent += piece.size();
  }
  // The limit was not passed, yet the closing chunk is withheld, so the client still sees an
  // unfinished body.
  if (r.interruption != Interruption::None) return interrupt();
  return c.write_all("0\r\n\r\n") && !closing;
}

bool FakeService::Impl::send_stream(Connection& c, const std::shared_ptr<BodyStream>& stream, bool closing) {
  // Opened after the head has been written, so a test that waits for it knows the response has
  // begun.
  stream->mark_open();
  {
    std::lock_guard lock(mutex);
    streams.push_back(stream);
  }
  changed.notify_all();
  const auto lost = [&] {
    // `stopping` is set before the stop signal is sent, which lets this tell a shutdown from a
    // client that left.
    stream->mark_ended(stopping ? BodyStream::End::ServiceStopped : BodyStream::End::ClientGone);
    return false;
  };
  for (;;) {
    std::string data;
    // Empties the queue before waiting. Empty data is skipped, since its chunk would end the body.
    for (;;) {
      const BodyStream::Step step = stream->next(data);
      if (step == BodyStream::Step::Idle) break;
      if (step == BodyStream::Step::Data) {
        if (!data.empty() && !c.write_all(chunk(data))) return lost();
      } else if (step == BodyStream::Step::Finish) {
        if (!c.write_all("0\r\n\r\n")) return lost();
        stream->mark_ended(BodyStream::End::Finished);
        return !closing;
      } else {
        stream->mark_ended(BodyStream::End::Dropped);
        return false;
      }
    }
    pollfd fds[3] = {{c.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}, {stream->wake_fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return lost();
    if (fds[1].revents != 0) return lost();
    // Input while streaming is kept for the next request; end of input means the client left.
    if (fds[0].revents != 0 && !c.receive()) return lost();
    // The wake is consumed before the queue is read again. The other way round, data sent between
    // the two steps would lose its wake and wait for the next one.
    if (fds[2].revents != 0) stream->consume_wake();
  }
}

FakeService::FakeService(FakeServiceOptions options) : m_impl(std::make_unique<Impl>()) {
  m_impl->options = std::move(options);
  // A limit of 0 is treated as 1: one request, then close.
  if (m_impl->options.keep_alive_max == 0) m_impl->options.keep_alive_max = 1;
  // If this throws, no thread has been started, and destroying the Impl closes the sockets.
  m_impl->listen();
  m_impl->acceptor = std::thread([impl = m_impl.get()] { impl->accept_loop(); });
}

FakeService::~FakeService() {
  stop();
}

void FakeService::stop() {
  Impl& impl = *m_impl;
  // Later calls do nothing, so a test may stop the service itself before the destructor does.
  if (impl.stopping.exchange(true)) return;
  signal_eventfd(impl.stop_fd);
  // The acceptor ends first, so no worker can be added after the list is taken below. The
  // listening socket closes after that, when nobody polls it.
  if (impl.acceptor.joinable()) impl.acceptor.join();
  ::close(impl.listen_fd);
  // Marked as closed, so that the Impl does not close the same number again. The stop descriptor
  // stays open, as the workers still watch it.
  impl.listen_fd = -1;
  std::list<Worker> workers;
  {
    std::lock_guard lock(impl.workers_mutex);
    workers.swap(impl.workers);
  }
  for (auto& worker : workers) worker.thread.join();
}

const std::string& FakeService::address() const {
  // Without brackets for IPv6, as listen() stored it.
  return m_impl->options.address;
}

std::uint16_t FakeService::port() const {
  return m_impl->port;
}

std::string FakeService::base_url() const {
  return m_impl->ipv6 ? fmt::format("http://[{}]:{}", address(), port())
                      : fmt::format("http://{}:{}", address(), port());
}

void FakeService::route(std::string method, Match match, Response response) {
  std::lock_guard lock(m_impl->mutex);
  // Replaces the standing answer of the same route and leaves its queued answers in place, so
  // those are still used first.
  m_impl->route_for(std::move(method), std::move(match)).answer = std::move(response);
}

void FakeService::route(std::string method, Match match, Handler handler) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->route_for(std::move(method), std::move(match)).answer = std::move(handler);
}

void FakeService::enqueue(std::string method, Match match, Response response) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->route_for(std::move(method), std::move(match)).queue.emplace_back(std::move(response));
}

void FakeService::enqueue(std::string method, Match match, Handler handler) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->route_for(std::move(method), std::move(match)).queue.emplace_back(std::move(handler));
}

void FakeService::set_unreachable(bool unreachable) {
  // Set before the open streams are dropped, so a client that reconnects at once is already turned
  // away.
  m_impl->unreachable = unreachable;
  if (!unreachable) return;
  std::vector<std::shared_ptr<BodyStream>> streams;
  {
    std::lock_guard lock(m_impl->mutex);
    // Copied so that the streams are dropped without the service's lock. Other responses already
    // under way are allowed to finish.
    streams = m_impl->streams;
  }
  for (const auto& stream : streams)
    if (stream->is_open()) stream->drop();
}

void FakeService::set_fallback(Response response) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->fallback = std::move(response);
}

void FakeService::set_fallback(Handler handler) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->fallback = std::move(handler);
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->records;
}

std::vector<RecordedRequest> FakeService::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(m_impl->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& request : m_impl->records) {
    // The path is compared without the query, which is stored apart, so "/v1/me?x=1" is found as
    // "/v1/me".
    if (request.method == method && request.path == path) out.push_back(request);
  }
  return out;
}

std::size_t FakeService::request_count() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->records.size();
}

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_impl->mutex);
  // Counts from the start of the service, not from this call; requests already recorded make it
  // return at once.
  return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->records.size() >= count; });
}

bool FakeService::wait_until_connections_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_impl->mutex);
  // The count drops after a worker has left serve(), so its socket is closed by the time this
  // returns true.
  return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->open_connections == 0; });
}

std::size_t FakeService::connection_count() const {
  return m_impl->connections.load();
}

std::uint64_t FakeService::bytes_sent() const {
  return m_impl->bytes_sent.load();
}

std::chrono::nanoseconds FakeService::cpu_time() const {
  // Grows in steps, after a request or a wake of the acceptor and at a thread's end, so work still
  // in progress is not included.
  return std::chrono::nanoseconds(m_impl->cpu_ns.load());
}

std::size_t FakeService::stream_count() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->streams.size();
}

std::shared_ptr<BodyStream> FakeService::wait_for_stream(std::size_t index,
                                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_impl->mutex);
  // Indexes start at 0, in the order the streams were opened.
  if (!m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->streams.size() > index; }))
    return nullptr;
  return m_impl->streams[index];
}

}  // namespace quelt::test
