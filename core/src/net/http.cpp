#include "net/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "util/ascii.hpp"
#include "util/sys.hpp"

namespace quelt::net {

namespace {

// Unread response data held per transfer before the network is paused, and the level at which
// reading resumes.
constexpr std::size_t kHighWater = 2 << 20;
constexpr std::size_t kLowWater = 512 << 10;
// Large reads from the socket keep the system calls per byte low; what they bring is handed to the
// reader in chunks of at most 64 KiB, the step in which transfers are paced and counted.
constexpr long kReceiveBuffer = 512 << 10;
constexpr std::size_t kChunkMax = 64 << 10;
// Request body fetched ahead of curl: one hop between threads per 64 KiB chunk would cost more
// than sending it. Fetching starts again when less than half is left.
constexpr std::size_t kSendAhead = 1 << 20;
// curl's buffer for the request body, filled from the chunks fetched ahead.
constexpr long kSendBuffer = 512 << 10;
// Chunk buffers the reader gave back, kept per transfer for the next receptions (as many as can be
// buffered): a fresh 64 KiB allocation per chunk costs page faults and heap trims that outweigh the
// copy into it.
constexpr std::size_t kSpareMax = (kHighWater + kReceiveBuffer) / kChunkMax;
// Easy handles of finished requests kept, reset, for the next ones: a new handle (allocated and
// cleared, with its receive buffer, then freed again) costs a small request more than all its own
// work here. Each holds its receive buffer (kReceiveBuffer).
constexpr std::size_t kSpareHandles = 4;
// How long a request on a new connection may go unanswered while an idle connection to the same
// server is kept, before that one is let go: a server that serves one connection at a time reads
// the new one only then, while one that serves many has answered long before.
constexpr std::chrono::milliseconds kUnansweredOnNew{1000};
// Response header fields a small answer usually has.
constexpr std::size_t kUsualFields = 8;

// RFC 9110 token characters (methods and header names). Letters and digits, nearly every byte of
// a name, are looked up in a table: every request checks its method and each header name.
constexpr std::array<bool, 256> kAlphanumeric = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  return table;
}();

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return kAlphanumeric[c] || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// A header value may hold tabs and visible bytes, never a line break or another control byte.
bool is_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

error::TransportError transport(error::TransportError::Kind kind, std::string_view text) {
  return error::TransportError::make(kind, text);
}

// Work handed on right before the caller suspends or returns goes out with asio::defer, not
// asio::post: post marks it a fork, which queues it for any worker and wakes the idle one, while a
// deferred continuation is run by this thread next (a wake-up costs more than the work).
// Completion handlers bound to next_on(strand) keep that mark when the strand re-schedules itself.
asio::any_io_executor next_on(const asio::any_io_executor& strand) {
  return asio::prefer(strand, asio::execution::relationship.continuation);
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- Headers ----

Headers::Headers(std::initializer_list<Field> fields) : m_fields(fields) {}

void Headers::add(std::string name, std::string value) {
  m_fields.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(m_fields, [&](const Field& f) { return util::ascii_iequal(f.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const Field& f : m_fields)
    if (util::ascii_iequal(f.first, name)) return f.second;
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : m_fields)
    if (util::ascii_iequal(f.first, name)) out.push_back(f.second);
  return out;
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(m_fields.begin(), m_fields.end(),
                     [&](const Field& f) { return util::ascii_iequal(f.first, name); });
}

// ---- Bodies ----

Body Body::bytes(Bytes bytes) {
  Body body;
  body.m_kind = bytes ? std::move(bytes) : std::make_shared<const std::string>();
  return body;
}

Body Body::bytes(std::string bytes) {
  return Body::bytes(std::make_shared<const std::string>(std::move(bytes)));
}

Body Body::stream(std::unique_ptr<BodySource> source, std::optional<std::uint64_t> length) {
  Body body;
  body.m_kind = Streamed{std::move(source), length};
  return body;
}

struct FileChunks::File {
  explicit File(int fd) : fd(fd) {}
  ~File() { ::close(fd); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd;
};

FileChunks::FileChunks(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length, Bytes prefix,
                       Bytes suffix)
    : m_file(std::move(file)),
      m_position(offset),
      m_left(length),
      m_length(length),
      m_prefix(std::move(prefix)),
      m_suffix(std::move(suffix)) {}

asio::awaitable<Result<FileChunks>> FileChunks::open(std::filesystem::path path, std::uint64_t offset,
                                                     std::uint64_t length, Bytes prefix, Bytes suffix) {
  // Named first: g++ 12 destroys a temporary closure in a co_await expression twice.
  auto job = [path, offset]() -> Result<std::shared_ptr<File>> {
    auto opened = util::sys::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!opened) return std::unexpected(std::move(opened).error());
    auto file = std::make_shared<File>(opened->release());
    if (auto moved = util::sys::lseek(file->fd, static_cast<off_t>(offset), SEEK_SET); !moved)
      return std::unexpected(std::move(moved).error());
    return file;
  };
  CO_TRY(std::shared_ptr<File> opened, co_await rt::on_pool(std::move(job), rt::Unfinished::Io));
  co_return FileChunks(std::move(opened), offset, length, std::move(prefix), std::move(suffix));
}

std::uint64_t FileChunks::total_length() const {
  return (m_prefix ? m_prefix->size() : 0) + m_length + (m_suffix ? m_suffix->size() : 0);
}

asio::awaitable<std::optional<FileChunks::Item>> FileChunks::next() {
  for (;;) {
    switch (m_stage) {
      case Stage::Prefix:
        m_stage = Stage::File;
        if (m_prefix && !m_prefix->empty()) co_return Item(m_prefix);
        continue;
      case Stage::File: {
        if (!m_read_ahead.empty()) {
          Bytes chunk = std::move(m_read_ahead.front());
          m_read_ahead.pop_front();
          co_return Item(std::move(chunk));
        }
        if (m_left == 0) {
          m_stage = Stage::Suffix;
          continue;
        }
        // Several chunks per trip to the blocking pool: a trip costs two thread wake-ups, far more
        // than reading 64 KiB from the page cache.
        const std::uint64_t want = std::min<std::uint64_t>(m_left, kReadAhead);
        auto job = [file = m_file, at = m_position, want]() -> Result<std::vector<std::string>> {
          std::vector<std::string> chunks;
          std::uint64_t done = 0;
          while (done < want) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(want - done, kChunkSize));
            std::string buffer(size, '\0');
            std::size_t got = 0;
            while (got < size) {
              Result<std::size_t> n = util::sys::pread(file->fd, buffer.data() + got, size - got,
                                                       static_cast<off_t>(at + done + got));
              if (!n) {
                if (chunks.empty()) return std::unexpected(std::move(n).error());
                return chunks;  // what was read goes first; the next read meets the error again
              }
              if (*n == 0) break;
              got += *n;
            }
            if (got == 0) break;
            buffer.resize(got);
            chunks.push_back(std::move(buffer));
            done += got;
            if (got < size) break;  // the file ends here
          }
          return chunks;
        };
        auto read = co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
        if (!read) {
          m_stage = Stage::Done;
          co_return Item(std::unexpected(std::move(read).error()));
        }
        if (read->empty()) {
          m_stage = Stage::Done;
          co_return Item(std::unexpected(
              error::IoError::of_kind(error::IoKind::UnexpectedEof, "le fichier est plus court que prévu")));
        }
        for (std::string& chunk : *read) {
          m_position += chunk.size();
          m_left -= chunk.size();
          m_read_ahead.push_back(std::make_shared<const std::string>(std::move(chunk)));
        }
        continue;
      }
      case Stage::Suffix:
        m_stage = Stage::Done;
        if (m_suffix && !m_suffix->empty()) co_return Item(m_suffix);
        continue;
      case Stage::Done:
        co_return std::nullopt;
    }
  }
}

// ---- The pool: one curl multi handle on one strand ----

struct Config {
  ClientOptions options;
};

namespace detail {

// The address a socket of curl's was opened to, as curl gave it.
struct Address {
  sockaddr_storage bytes{};
  socklen_t length = 0;

  static Address of(const curl_sockaddr& address) {
    Address out;
    out.length = std::min<socklen_t>(address.addrlen, sizeof out.bytes);
    std::memcpy(&out.bytes, &address.addr, out.length);
    return out;
  }
  // The same host and port (IPv4, IPv6), or the same bytes.
  bool operator==(const Address& other) const {
    if (bytes.ss_family != other.bytes.ss_family) return false;
    if (bytes.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(bytes);
      const auto& b = reinterpret_cast<const sockaddr_in&>(other.bytes);
      return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (bytes.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(bytes);
      const auto& b = reinterpret_cast<const sockaddr_in6&>(other.bytes);
      return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    return length == other.length && std::memcmp(&bytes, &other.bytes, length) == 0;
  }
  // Whether `fd` is connected to this address: a socket number may have been taken again since.
  bool reached_by(int fd) const {
    Address peer;
    peer.length = sizeof peer.bytes;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.bytes), &peer.length) != 0) return false;
    return peer == *this;
  }
};

// One socket curl asked us to watch. Curl owns the descriptor: it is released, never closed, here.
struct Socket {
  Socket(const asio::any_io_executor& ex, curl_socket_t fd) : descriptor(ex, fd), fd(fd) {}
  ~Socket() { release(); }
  void release() {
    if (descriptor.is_open()) descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN | CURL_POLL_OUT
  bool reading = false;
  bool writing = false;
  bool watched_writing = false;  // a write wait was made on this registration
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static Result<std::shared_ptr<Pool>> create(ClientOptions options);
  explicit Pool(ClientOptions options) : m_options(std::move(options)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const ClientOptions& options() const { return m_options; }
  CURLM* multi() const { return m_multi; }

  // The strand of this pool, on the io_context of `ex` the first time.
  asio::any_io_executor bind(const asio::any_io_executor& ex);
  const asio::any_io_executor& strand() const { return *m_strand; }

  // On the strand.
  void act(curl_socket_t fd, int events);
  void collect_done();
  void forget(curl_socket_t fd);
  // The read limit of the transfers whose clock runs: one watchdog timer for the whole pool, so a
  // request costs no timer operation of its own.
  void watch(Transfer* transfer);
  void unwatch(Transfer* transfer) { m_watched.erase(transfer); }
  // The transfers in the multi handle.
  void running(Transfer* transfer) { m_running.insert(transfer); }
  void stopped(Transfer* transfer) { m_running.erase(transfer); }
  // Keeping connections. A server may serve one connection at a time, reading the next request of
  // the one it served last before it accepts another: an idle connection kept to it would leave a
  // request sent on another connection unread until the read limit. So idle connections to a
  // server are let go when curl opens a new one to it instead of taking them (a request that must
  // not be sent twice), and when a request on a new connection to it goes unanswered for
  // kUnansweredOnNew.
  // A transfer's new connection, on `fd`, is established.
  void connected(curl_socket_t fd);
  // A transfer ended well and curl keeps its connection for a later request.
  void went_idle(curl_socket_t fd);

  static curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* clientp, curl_socket_t fd);

  // An easy handle with no option set: a spare one when there is, else a new one (null when out of
  // memory). From any thread.
  CURL* take_handle();
  // A handle out of the multi handle whose transfer ended well, kept for a later request.
  void give_back(CURL* easy);

 private:
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  void arm(const std::shared_ptr<Socket>& socket);
  void ready(const std::weak_ptr<Socket>& weak, bool read, const asio::error_code& ec);
  void arm_timer(std::chrono::steady_clock::time_point when);
  void timer_fired(std::uint64_t generation);
  void arm_watchdog(std::chrono::steady_clock::time_point when);
  void watchdog_fired();
  // Lets go the idle connections to the servers of requests unanswered on a new connection for
  // kUnansweredOnNew, and checks again when the next such request is due while idle ones remain.
  void check_unanswered();
  // Closes the idle connections to `peer` other than `except` that no running transfer took again;
  // curl finds them closed when it next looks at its cache.
  void let_go_idle_to(const Address& peer, curl_socket_t except);

  ClientOptions m_options;
  CURLM* m_multi = nullptr;
  std::mutex m_bind_mutex;
  std::shared_ptr<void> m_context_owner;  // declared before the I/O objects: destroyed after them
  std::optional<asio::any_io_executor> m_strand;
  std::optional<asio::steady_timer> m_timer;
  // curl's deadline, and the wait set for it. A later deadline leaves an earlier wait in place (it
  // re-arms when it fires); none leaves it to fire for nothing. Cancelling would post the aborted
  // wait and wake another worker on every request.
  std::optional<std::chrono::steady_clock::time_point> m_due;
  std::optional<std::chrono::steady_clock::time_point> m_timer_set;
  std::uint64_t m_timer_generation = 0;
  std::optional<asio::steady_timer> m_watchdog;
  bool m_watchdog_armed = false;
  std::optional<asio::steady_timer> m_unanswered_check;
  bool m_unanswered_check_armed = false;
  std::unordered_set<Transfer*> m_watched;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> m_sockets;
  // Sockets curl opened through open_socket and will close through close_socket, with the address
  // each leads to: kept watched while their connection waits in the cache.
  std::unordered_map<curl_socket_t, Address> m_opened;
  // Connections curl keeps for reuse, idle since their transfer ended.
  std::unordered_set<curl_socket_t> m_idle;
  std::unordered_set<Transfer*> m_running;
  std::mutex m_spare_mutex;
  std::vector<CURL*> m_spare_handles;
  bool m_closing = false;
};

}  // namespace detail

using detail::Pool;

// The request body's chunks fetched ahead of curl by a task on the requester's executor, shared
// with the strand under its own lock.
struct SendAhead {
  std::mutex mutex;
  std::deque<Bytes> chunks;
  std::size_t bytes = 0;
  bool fetching = false;  // the task runs
  bool waiting = false;   // curl is paused until a chunk, the end or a failure arrives
  bool ended = false;
  bool stopped = false;   // the transfer finished: the task quits
  std::optional<error::Error> failure;
};

// One request on its way: the curl easy handle, the body being sent and the response being read.
// Fields under "reader" are shared with the reading coroutine under m_mutex; the rest belongs to
// the pool's strand (and to the sending coroutine before start()).
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<Pool> pool, asio::any_io_executor requester, Request request)
      : m_pool(std::move(pool)), m_requester(std::move(requester)), m_request(std::move(request)) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Before start: builds the easy handle.
  Result<void> prepare();
  // On the strand.
  void start();
  void abort();
  void complete(CURLcode code);
  void resume_receiving();

  // The read limit: its clock runs while connected, not finished and not paused on our side.
  bool idle_clock_runs() const { return m_connected && !m_done && !m_recv_paused_strand && !m_send_paused; }
  std::chrono::steady_clock::time_point last_activity() const { return m_last_activity; }
  void unwatched() {
    m_watched = false;
    m_pool->unwatch(this);
  }
  void time_out();
  Pool& pool() const { return *m_pool; }
  // Curl opened `fd` for this transfer's connection.
  void opened(curl_socket_t fd) {
    m_opened_socket = fd;
    m_socket = fd;
  }
  // Curl watches `fd` for this transfer.
  void watched_on(curl_socket_t fd) { m_socket = fd; }
  // The socket it was last watched on or opened, as known after curl's last step.
  curl_socket_t socket() const { return m_socket; }
  // Since when its request waits for a first answer on the new connection curl opened for it.
  std::optional<std::chrono::steady_clock::time_point> unanswered_on_new_since() const {
    if (m_head_done || m_done) return std::nullopt;
    return m_asked_on_new;
  }

  // The reader's side.
  struct Head {
    std::uint16_t status;
    Headers headers;
  };
  // Head, failure, or none yet.
  std::optional<Result<Head>> take_head();
  // A chunk, the end (none), a failure, or nothing yet (empty optional outside).
  std::optional<Result<std::optional<std::string>>> take_chunk();
  // Returns once something changed for the reader since it last found nothing new: see ReaderWait.
  asio::awaitable<void> news();
  // A chunk the reader is done with: its buffer may take a later one.
  void recycle(std::string buffer);
  // The reader is gone: ends the transfer unless it already ended.
  void reader_gone();

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* self);
  static int on_prereq(void* self, char*, char*, int, int);

  void finish(std::optional<error::TransportError> failure);
  void start_fetching();
  void resume_sending();
  void set_pause(int bit, bool on);
  void touch();
  error::TransportError failure_of(CURLcode code) const;

  std::shared_ptr<Pool> m_pool;
  asio::any_io_executor m_requester;
  Request m_request;

  // Strand.
  CURL* m_easy = nullptr;
  curl_slist* m_header_list = nullptr;
  bool m_in_multi = false;
  bool m_done = false;
  bool m_connected = false;
  curl_socket_t m_socket = CURL_SOCKET_BAD;
  curl_socket_t m_opened_socket = CURL_SOCKET_BAD;  // until its connection is established
  std::optional<std::chrono::steady_clock::time_point> m_asked_on_new;
  int m_pause_bits = 0;
  bool m_recv_paused_strand = false;
  // Head parsing.
  int m_parse_status = 0;
  Headers m_parse_headers;
  bool m_head_done = false;
  // Request body stream.
  std::shared_ptr<BodySource> m_source;
  std::shared_ptr<SendAhead> m_ahead;  // a streamed body's only
  Bytes m_upload;  // the chunk curl is taking
  std::size_t m_upload_offset = 0;
  std::optional<error::Error> m_source_error;
  bool m_send_paused = false;
  std::shared_ptr<asio::cancellation_signal> m_fetch_signal;
  // Read limit.
  bool m_started = false;
  bool m_watched = false;
  std::chrono::steady_clock::time_point m_last_activity;

  // Reader.
  std::mutex m_mutex;
  bool m_head_ready = false;
  std::uint16_t m_status = 0;
  Headers m_headers;
  std::deque<std::string> m_chunks;
  std::vector<std::string> m_spare;
  std::size_t m_buffered = 0;
  bool m_recv_paused = false;
  bool m_resume_posted = false;
  bool m_finished = false;
  std::optional<error::TransportError> m_failure;
  // The reader parked in news(), and whether there is news it has not looked at.
  struct Parked {
    asio::any_io_executor executor;
    std::move_only_function<void(std::error_code)> resume;
  };
  std::optional<Parked> m_reader;
  bool m_news = false;

  friend struct ReaderWait;
  friend class ParkedReaders;
  void wake_reader();
};

// ---- Pool ----

namespace detail {

Result<std::shared_ptr<Pool>> Pool::create(ClientOptions options) {
  init_curl_once();
  auto pool = std::make_shared<Pool>(std::move(options));
  pool->m_multi = curl_multi_init();
  if (!pool->m_multi)
    return std::unexpected(
        transport(error::TransportError::Kind::Request, "the HTTP client could not start"));
  curl_multi_setopt(pool->m_multi, CURLMOPT_SOCKETFUNCTION, &Pool::on_socket);
  curl_multi_setopt(pool->m_multi, CURLMOPT_SOCKETDATA, pool.get());
  curl_multi_setopt(pool->m_multi, CURLMOPT_TIMERFUNCTION, &Pool::on_timer);
  curl_multi_setopt(pool->m_multi, CURLMOPT_TIMERDATA, pool.get());
  return pool;
}

Pool::~Pool() {
  m_closing = true;
  // Deregister every descriptor before curl closes the sockets of its cached connections.
  for (auto& entry : m_sockets) entry.second->release();
  m_sockets.clear();
  m_timer.reset();
  m_watchdog.reset();
  m_unanswered_check.reset();
  for (CURL* easy : m_spare_handles) curl_easy_cleanup(easy);
  if (m_multi) curl_multi_cleanup(m_multi);
}

CURL* Pool::take_handle() {
  {
    std::lock_guard lock(m_spare_mutex);
    if (!m_spare_handles.empty()) {
      CURL* easy = m_spare_handles.back();
      m_spare_handles.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void Pool::give_back(CURL* easy) {
  // Back to the state of a new handle; what it keeps is its receive buffer.
  curl_easy_reset(easy);
  {
    std::lock_guard lock(m_spare_mutex);
    if (m_spare_handles.size() < kSpareHandles) {
      m_spare_handles.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

asio::any_io_executor Pool::bind(const asio::any_io_executor& ex) {
  std::lock_guard lock(m_bind_mutex);
  if (!m_strand) {
    m_context_owner = rt::detail::context_owner(ex);
    // A strand of the context itself, not one wrapped in the caller's strand.
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* io = ex.target<IoExecutor>())
      m_strand.emplace(asio::make_strand(*io));
    else if (const auto* strand = ex.target<asio::strand<IoExecutor>>())
      m_strand.emplace(asio::make_strand(strand->get_inner_executor()));
    else
      m_strand.emplace(asio::make_strand(ex));
    m_timer.emplace(*m_strand);
    m_watchdog.emplace(*m_strand);
    m_unanswered_check.emplace(*m_strand);
  }
  return *m_strand;
}

void Pool::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(m_multi, fd, events, &running);
  collect_done();
}

void Pool::collect_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    const CURLcode code = message->data.result;
    // Keep it alive across its completion, which removes it from the multi handle.
    if (transfer) transfer->shared_from_this()->complete(code);
  }
}

void Pool::forget(curl_socket_t fd) {
  auto it = m_sockets.find(fd);
  if (it == m_sockets.end()) return;
  it->second->want = 0;
  it->second->release();  // its pending waits end with operation_aborted
  m_sockets.erase(it);
}

int Pool::on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<Pool*>(userp);
  if (self->m_closing) return 0;
  try {
    if (what == CURL_POLL_REMOVE) {
      if (self->m_opened.contains(fd)) {
        // An idle connection: its registration and any pending wait stay (a stray wake-up is
        // harmless), saving a deregistration and a registration per request.
        if (auto it = self->m_sockets.find(fd); it != self->m_sockets.end()) it->second->want = 0;
      } else {
        self->forget(fd);
      }
      return 0;
    }
    self->m_idle.erase(fd);  // in use again
    Transfer* transfer = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer) == CURLE_OK && transfer)
      transfer->watched_on(fd);
    auto& socket = self->m_sockets[fd];
    if (socket && socket->watched_writing && !socket->writing && !(what & CURL_POLL_OUT)) {
      // Once a write wait was made (the connect), the reactor watches writability for good and
      // reports it again on every read wait, waking an idle worker for nothing on each request.
      // A fresh registration watches reading only; the old one's pending wait ends aborted.
      socket->release();
      socket.reset();
    }
    if (!socket) socket = std::make_shared<Socket>(*self->m_strand, fd);
    socket->want = what;
    self->arm(socket);
    return 0;
  } catch (const std::exception& e) {
    spdlog::warn("http: a socket could not be watched ({})", e.what());
    self->m_sockets.erase(fd);
    return -1;
  }
}

void Pool::arm(const std::shared_ptr<Socket>& socket) {
  std::weak_ptr<Pool> pool = weak_from_this();
  std::weak_ptr<Socket> weak = socket;
  if ((socket->want & CURL_POLL_IN) && !socket->reading) {
    socket->reading = true;
    socket->descriptor.async_wait(
        asio::posix::descriptor_base::wait_read,
        asio::bind_executor(next_on(*m_strand), [pool, weak](const asio::error_code& ec) {
          if (auto self = pool.lock()) self->ready(weak, true, ec);
        }));
  }
  if ((socket->want & CURL_POLL_OUT) && !socket->writing) {
    socket->writing = true;
    socket->watched_writing = true;
    socket->descriptor.async_wait(
        asio::posix::descriptor_base::wait_write,
        asio::bind_executor(next_on(*m_strand), [pool, weak](const asio::error_code& ec) {
          if (auto self = pool.lock()) self->ready(weak, false, ec);
        }));
  }
}

void Pool::ready(const std::weak_ptr<Socket>& weak, bool read, const asio::error_code& ec) {
  auto socket = weak.lock();
  if (!socket) return;
  (read ? socket->reading : socket->writing) = false;
  if (ec) return;  // released: curl is done with this socket
  act(socket->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  auto it = m_sockets.find(socket->fd);
  if (it != m_sockets.end() && it->second == socket) arm(socket);
}

int Pool::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Pool*>(userp);
  if (self->m_closing || !self->m_timer) return 0;
  try {
    if (timeout_ms < 0) {
      self->m_due.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      // "At once": straight to the strand, without a round through the reactor's timer queue.
      self->m_due.reset();
      asio::defer(*self->m_strand, [pool = self->weak_from_this()] {
        if (auto me = pool.lock()) me->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self->m_due = due;
    if (!self->m_timer_set || *self->m_timer_set > due) self->arm_timer(due);
    return 0;
  } catch (const std::exception& e) {
    spdlog::warn("http: the transfer timer could not be set ({})", e.what());
    return -1;
  }
}

void Pool::arm_timer(std::chrono::steady_clock::time_point when) {
  const std::uint64_t generation = ++m_timer_generation;
  m_timer_set = when;
  m_timer->expires_at(when);
  m_timer->async_wait(asio::bind_executor(next_on(*m_strand),
                                          [pool = weak_from_this(), generation](const asio::error_code& ec) {
                                            if (ec) return;
                                            if (auto me = pool.lock()) me->timer_fired(generation);
                                          }));
}

void Pool::timer_fired(std::uint64_t generation) {
  if (generation != m_timer_generation) return;  // a later wait replaced this one
  m_timer_set.reset();
  if (!m_due) return;
  if (*m_due > std::chrono::steady_clock::now()) {
    arm_timer(*m_due);
    return;
  }
  m_due.reset();
  act(CURL_SOCKET_TIMEOUT, 0);
}

void Pool::watch(Transfer* transfer) {
  m_watched.insert(transfer);
  // Every transfer of the pool has the same limit, so a newcomer's deadline is never the earliest.
  if (!m_watchdog_armed) arm_watchdog(std::chrono::steady_clock::now() + m_options.limits.read);
}

void Pool::arm_watchdog(std::chrono::steady_clock::time_point when) {
  m_watchdog_armed = true;
  m_watchdog->expires_at(when);
  m_watchdog->async_wait([pool = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto me = pool.lock()) me->watchdog_fired();
  });
}

// A socket curl opens is a new one: whatever was watched under its number belonged to a socket
// already closed (curl closes some of its own without telling), so that watch is dropped.
curl_socket_t Pool::open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(clientp);
  Pool* self = &transfer->pool();
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (!self->m_closing) {
    self->forget(fd);
    self->m_idle.erase(fd);
    self->m_opened.insert_or_assign(fd, Address::of(*address));
    transfer->opened(fd);
  }
  return fd;
}

int Pool::close_socket(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<Pool*>(clientp);
  if (!self->m_closing) {
    self->m_opened.erase(fd);
    self->m_idle.erase(fd);
    self->forget(fd);
  }
  return ::close(fd);
}

void Pool::connected(curl_socket_t fd) {
  if (m_idle.empty()) return;
  auto it = m_opened.find(fd);
  if (it == m_opened.end()) return;
  // After curl's step: a transfer may have taken an idle connection in it, which shows only then.
  asio::defer(*m_strand, [pool = weak_from_this(), peer = it->second, fd] {
    if (auto me = pool.lock()) me->let_go_idle_to(peer, fd);
  });
}

void Pool::went_idle(curl_socket_t fd) {
  if (!m_opened.contains(fd)) return;
  m_idle.insert(fd);
  if (!m_unanswered_check_armed) check_unanswered();
}

void Pool::check_unanswered() {
  m_unanswered_check_armed = false;
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  for (Transfer* transfer : m_running) {
    if (m_idle.empty()) return;
    const auto since = transfer->unanswered_on_new_since();
    if (!since) continue;
    const auto due = *since + kUnansweredOnNew;
    if (due > now) {
      next = next ? std::min(*next, due) : due;
    } else if (auto it = m_opened.find(transfer->socket()); it != m_opened.end()) {
      let_go_idle_to(it->second, transfer->socket());
    }
  }
  if (!next || m_idle.empty()) return;
  m_unanswered_check_armed = true;
  m_unanswered_check->expires_at(*next);
  m_unanswered_check->async_wait([pool = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto me = pool.lock()) me->check_unanswered();
  });
}

void Pool::let_go_idle_to(const Address& peer, curl_socket_t except) {
  if (m_idle.empty()) return;
  std::unordered_set<curl_socket_t> taken;
  for (Transfer* transfer : m_running) taken.insert(transfer->socket());
  std::erase_if(m_idle, [&](curl_socket_t fd) {
    if (fd == except || taken.contains(fd)) return false;
    auto it = m_opened.find(fd);
    if (it == m_opened.end() || !(it->second == peer)) return false;
    if (it->second.reached_by(fd)) ::shutdown(fd, SHUT_RDWR);
    spdlog::debug("http: an idle connection let go for another one to its server");
    return true;
  });
}

}  // namespace detail

// ---- Transfer ----

namespace detail {

void Pool::watchdog_fired() {
  m_watchdog_armed = false;
  const auto now = std::chrono::steady_clock::now();
  const auto limit = m_options.limits.read;
  std::optional<std::chrono::steady_clock::time_point> next;
  const std::vector<Transfer*> watched(m_watched.begin(), m_watched.end());
  for (Transfer* transfer : watched) {
    if (!transfer->idle_clock_runs()) {
      transfer->unwatched();  // touch() watches it again
      continue;
    }
    const auto deadline = transfer->last_activity() + limit;
    if (deadline <= now) {
      spdlog::debug("http: nothing received for {} ms", limit.count());
      transfer->time_out();
    } else if (!next || deadline < *next) {
      next = deadline;
    }
  }
  if (next) arm_watchdog(*next);
}

}  // namespace detail

Transfer::~Transfer() {
  // Only reached with the easy handle in the multi handle when the runtime stopped before the
  // transfer could be ended on the strand: nothing else runs then.
  if (m_watched) m_pool->unwatch(this);
  if (m_in_multi) m_pool->stopped(this);
  if (m_easy) {
    if (m_in_multi) curl_multi_remove_handle(m_pool->multi(), m_easy);
    curl_easy_cleanup(m_easy);
  }
  if (m_header_list) curl_slist_free_all(m_header_list);
}

Result<void> Transfer::prepare() {
  const ClientOptions& options = m_pool->options();
  if (!is_token(m_request.method))
    return std::unexpected(transport(error::TransportError::Kind::Request, "invalid request method"));
  for (const auto& [name, value] : m_request.headers.fields())
    if (!is_token(name) || !is_header_value(value))
      return std::unexpected(transport(error::TransportError::Kind::Request, "invalid request header"));

  // A request that must not be sent twice takes a handle of its own, which no other request uses.
  m_easy = m_request.resend == Resend::Never ? curl_easy_init() : m_pool->take_handle();
  if (!m_easy) return std::unexpected(transport(error::TransportError::Kind::Request, "out of memory"));
  CURL* e = m_easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(e, CURLOPT_URL, m_request.url.c_str()) != CURLE_OK)
    return std::unexpected(transport(error::TransportError::Kind::Request, "invalid request address"));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Paths go out as built: an id "." or ".." in a segment is data, not a step up the path.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Pool::open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Pool::close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, m_pool.get());
  if (m_request.resend == Resend::Never) {
    // curl only resends on a connection it reused.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }

  const ProxyConfig& proxy = options.proxy;
  switch (proxy.kind) {
    case ProxyConfig::Kind::System:
      break;  // curl reads the proxy variables of the environment
    case ProxyConfig::Kind::None:
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
      break;
    case ProxyConfig::Kind::Manual:
      curl_easy_setopt(e, CURLOPT_PROXY, proxy.url.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.exempt.c_str());
      if (proxy.username) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.username->c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
      }
      break;
  }

  // The body, and the headers curl would otherwise add on its own.
  Headers& headers = m_request.headers;
  const std::string& method = m_request.method;
  std::optional<std::uint64_t> announced;
  if (auto length = headers.get("content-length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec != std::errc() || end != length->data() + length->size() || length->empty())
      return std::unexpected(transport(error::TransportError::Kind::Request, "invalid request header"));
    announced = n;
    headers.remove("content-length");  // curl writes it from the body's length
  }
  if (!headers.contains("expect")) headers.add("Expect", "");  // no 100-continue round trip
  bool uses_post_fields = false;
  if (const Bytes* bytes = m_request.body.as_bytes()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>((*bytes)->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, (*bytes)->data());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    uses_post_fields = true;
  } else if (Body::Streamed* stream = m_request.body.as_stream()) {
    m_source = std::move(stream->source);
    m_ahead = std::make_shared<SendAhead>();
    const std::optional<std::uint64_t> length = stream->length ? stream->length : announced;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, length ? static_cast<curl_off_t>(*length) : curl_off_t{-1});
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // An empty body announced as such: some servers refuse these methods without a length.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    uses_post_fields = true;
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (uses_post_fields && !headers.contains("content-type")) headers.add("Content-Type", "");

  std::string line;  // one buffer for every line: curl copies each
  for (const auto& [name, value] : headers.fields()) {
    // "Name;" sends an empty value; "Name:" removes a header curl would add.
    line.assign(name);
    if (!value.empty()) {
      line.append(": ").append(value);
    } else {
      line.push_back(util::ascii_iequal(name, "expect") || util::ascii_iequal(name, "content-type") ? ':' : ';');
    }
    curl_slist* grown = curl_slist_append(m_header_list, line.c_str());
    if (!grown) return std::unexpected(transport(error::TransportError::Kind::Request, "out of memory"));
    m_header_list = grown;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_header_list);
  return {};
}

void Transfer::start() {
  if (m_done) return;
  m_started = true;
  if (curl_multi_add_handle(m_pool->multi(), m_easy) != CURLM_OK) {
    finish(transport(error::TransportError::Kind::Request, "the request could not be started"));
    return;
  }
  m_in_multi = true;
  m_pool->running(this);
}

void Transfer::abort() {
  if (m_done) return;
  finish(transport(error::TransportError::Kind::Request, "request abandoned"));
}

void Transfer::complete(CURLcode code) {
  if (m_done) return;
  if (code == CURLE_OK) {
    finish(std::nullopt);
    return;
  }
  error::TransportError failure = failure_of(code);
  spdlog::debug("http: transfer failed: {}", failure.message());
  finish(std::move(failure));
}

error::TransportError Transfer::failure_of(CURLcode code) const {
  using Kind = error::TransportError::Kind;
  if (code == CURLE_ABORTED_BY_CALLBACK && m_source_error)
    return transport(Kind::Request, m_source_error->display());
  std::string_view text = curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return transport(Kind::Timeout, text);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PROXY:
      return transport(Kind::Connect, text);
    default:
      break;
  }
  if (!m_connected && (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR))
    return transport(Kind::Connect, text);
  if (m_head_done) return transport(Kind::Body, text);
  return transport(Kind::Request, text);
}

void Transfer::finish(std::optional<error::TransportError> failure) {
  if (m_done) return;
  m_done = true;
  // The connection curl keeps for a later request, if it does (known once the transfer is over).
  curl_socket_t kept = CURL_SOCKET_BAD;
  if (!failure && m_easy) curl_easy_getinfo(m_easy, CURLINFO_ACTIVESOCKET, &kept);
  if (m_easy) {
    if (m_in_multi) {
      curl_multi_remove_handle(m_pool->multi(), m_easy);
      m_pool->stopped(this);
    }
    m_in_multi = false;
    // Only a handle whose transfer ran to its end is kept: one cut short (a failure, an abort) may
    // still hold paused or partial state, and an upload's holds on to its send buffer.
    const bool keep = !failure && m_pause_bits == 0 && !m_source && m_request.resend == Resend::Allowed;
    if (keep)
      m_pool->give_back(m_easy);
    else
      curl_easy_cleanup(m_easy);
    m_easy = nullptr;
  }
  if (m_watched) unwatched();
  if (kept != CURL_SOCKET_BAD) m_pool->went_idle(kept);
  if (m_ahead) {
    std::lock_guard lock(m_ahead->mutex);
    m_ahead->stopped = true;
    m_ahead->chunks.clear();
  }
  if (m_fetch_signal) {
    asio::post(m_requester,
               [signal = std::move(m_fetch_signal)] { signal->emit(asio::cancellation_type::terminal); });
  }
  {
    std::lock_guard lock(m_mutex);
    m_finished = true;
    m_failure = std::move(failure);
    m_spare.clear();
  }
  wake_reader();
}

void Transfer::set_pause(int bit, bool on) {
  m_pause_bits = on ? (m_pause_bits | bit) : (m_pause_bits & ~bit);
}

void Transfer::touch() {
  if (!m_started) return;
  m_last_activity = std::chrono::steady_clock::now();
  if (!m_watched && idle_clock_runs()) {
    m_watched = true;
    m_pool->watch(this);
  }
}

void Transfer::time_out() {
  finish(transport(error::TransportError::Kind::Timeout, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
}

int Transfer::on_prereq(void* userp, char*, char*, int, int) {
  auto* self = static_cast<Transfer*>(userp);
  self->m_connected = true;
  // Prereq comes once per request; on a connection curl opened for it, that is the connection's first.
  if (self->m_opened_socket != CURL_SOCKET_BAD) {
    self->m_asked_on_new = std::chrono::steady_clock::now();
    self->m_pool->connected(std::exchange(self->m_opened_socket, CURL_SOCKET_BAD));
  }
  self->touch();
  return CURL_PREREQFUNC_OK;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  const std::size_t total = size * count;
  self->touch();
  if (self->m_head_done) return total;  // trailers
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's headers are dropped. Room for a usual answer's
    // fields at once instead of growing field by field.
    self->m_parse_headers = Headers();
    self->m_parse_headers.reserve(kUsualFields);
    self->m_parse_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), self->m_parse_status);
    }
    return total;
  }
  const std::string_view trimmed = trim_ows(line);
  if (trimmed.empty()) {
    if (self->m_parse_status >= 200) {
      self->m_head_done = true;
      {
        std::lock_guard lock(self->m_mutex);
        self->m_head_ready = true;
        self->m_status = static_cast<std::uint16_t>(self->m_parse_status);
        self->m_headers = std::move(self->m_parse_headers);
      }
      self->wake_reader();
    }
    return total;
  }
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos || colon == 0) return total;  // not a field: ignored
  self->m_parse_headers.add(util::ascii_lowered(trimmed.substr(0, colon)),
                            std::string(trim_ows(trimmed.substr(colon + 1))));
  return total;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  const std::size_t total = size * count;
  if (total == 0) return 0;
  bool full = false;
  {
    std::lock_guard lock(self->m_mutex);
    if (self->m_recv_paused) {
      // Paused already and curl still delivers: it keeps this data and gives it again on resuming.
      self->m_recv_paused_strand = true;
      self->set_pause(CURLPAUSE_RECV, true);
      return CURL_WRITEFUNC_PAUSE;
    }
    for (std::size_t at = 0; at < total; at += kChunkMax) {
      const std::size_t n = std::min(kChunkMax, total - at);
      if (self->m_spare.empty()) {
        self->m_chunks.emplace_back(data + at, n);
      } else {
        self->m_chunks.push_back(std::move(self->m_spare.back()));
        self->m_spare.pop_back();
        self->m_chunks.back().assign(data + at, n);
      }
    }
    self->m_buffered += total;
    full = self->m_buffered >= kHighWater;
    if (full) self->m_recv_paused = true;
  }
  if (full) {
    // Taken, then paused: refusing the data instead makes curl copy it into a buffer of its own,
    // allocated afresh each time, which cost more than the whole reception.
    self->m_recv_paused_strand = true;
    self->set_pause(CURLPAUSE_RECV, true);
    curl_easy_pause(self->m_easy, self->m_pause_bits);
  }
  self->wake_reader();
  self->touch();
  return total;
}

// Fills curl's buffer from the chunks fetched ahead. Fetching goes on while curl sends, so curl
// only pauses when the source falls behind (a file read on the blocking pool, a wait on the upload
// bucket).
std::size_t Transfer::on_read(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  SendAhead& ahead = *self->m_ahead;
  const std::size_t room = size * count;
  std::size_t copied = 0;
  bool start = false;
  std::size_t result = 0;
  {
    std::lock_guard lock(ahead.mutex);
    while (copied < room) {
      if (self->m_upload && self->m_upload_offset < self->m_upload->size()) {
        const std::size_t n = std::min(room - copied, self->m_upload->size() - self->m_upload_offset);
        std::memcpy(data + copied, self->m_upload->data() + self->m_upload_offset, n);
        self->m_upload_offset += n;
        copied += n;
        continue;
      }
      if (ahead.chunks.empty()) break;
      self->m_upload = std::move(ahead.chunks.front());
      ahead.chunks.pop_front();
      ahead.bytes -= self->m_upload->size();
      self->m_upload_offset = 0;
    }
    if (!ahead.fetching && !ahead.ended && !ahead.failure && ahead.bytes < kSendAhead / 2) {
      ahead.fetching = true;
      start = true;
    }
    if (copied > 0) {
      result = copied;
    } else if (ahead.failure) {
      self->m_source_error = ahead.failure;
      result = CURL_READFUNC_ABORT;
    } else if (ahead.ended) {
      result = 0;
    } else {
      ahead.waiting = true;
      result = CURL_READFUNC_PAUSE;
    }
  }
  if (start) self->start_fetching();
  if (result == CURL_READFUNC_PAUSE) {
    self->m_send_paused = true;
    self->set_pause(CURLPAUSE_SEND, true);
  } else if (copied > 0) {
    self->touch();
  }
  return result;
}

namespace {

// Takes chunks from the body's source until kSendAhead bytes wait, the source ends or fails, or
// the transfer stops; `wake` resumes curl when it waits on them.
asio::awaitable<void> fetch_ahead(std::shared_ptr<BodySource> source, std::shared_ptr<SendAhead> ahead,
                                  std::function<void()> wake) {
  for (;;) {
    std::optional<Chunk> item = co_await source->next();
    bool stop = false;
    bool wake_curl = false;
    {
      std::lock_guard lock(ahead->mutex);
      if (!item) {
        ahead->ended = true;
      } else if (!item->has_value()) {
        ahead->failure = std::move(*item).error();
      } else if (Bytes chunk = std::move(*item).value(); chunk && !chunk->empty() && !ahead->stopped) {
        ahead->bytes += chunk->size();
        ahead->chunks.push_back(std::move(chunk));
      }
      stop = ahead->ended || ahead->failure || ahead->stopped || ahead->bytes >= kSendAhead;
      if (stop) ahead->fetching = false;
      wake_curl = std::exchange(ahead->waiting, false);
    }
    if (wake_curl) wake();
    if (stop) co_return;
  }
}

}  // namespace

// The fetching task runs on the requester's executor (the source may wait on a bucket or the
// blocking pool); curl is resumed on the strand.
void Transfer::start_fetching() {
  auto signal = std::make_shared<asio::cancellation_signal>();
  m_fetch_signal = signal;
  auto wake = [weak = weak_from_this(), strand = m_pool->strand()] {
    asio::defer(strand, [weak] {
      if (auto self = weak.lock()) self->resume_sending();
    });
  };
  asio::co_spawn(m_requester, fetch_ahead(m_source, m_ahead, wake),
                 asio::bind_cancellation_slot(signal->slot(), [ahead = m_ahead, wake, signal](std::exception_ptr failure) {
                   if (!failure) return;
                   bool wake_curl = false;
                   {
                     std::lock_guard lock(ahead->mutex);
                     ahead->fetching = false;
                     if (!ahead->failure) ahead->failure = error::Error::io("le corps de la requête a été interrompu");
                     wake_curl = std::exchange(ahead->waiting, false);
                   }
                   if (wake_curl) wake();
                 }));
}

void Transfer::resume_sending() {
  if (m_done || !m_send_paused) return;
  m_send_paused = false;
  set_pause(CURLPAUSE_SEND, false);
  curl_easy_pause(m_easy, m_pause_bits);
  touch();
  m_pool->collect_done();
}

void Transfer::resume_receiving() {
  {
    std::lock_guard lock(m_mutex);
    m_resume_posted = false;
    m_recv_paused = false;
  }
  if (m_done) return;
  m_recv_paused_strand = false;
  set_pause(CURLPAUSE_RECV, false);
  curl_easy_pause(m_easy, m_pause_bits);
  touch();
  m_pool->collect_done();
}

std::optional<Result<Transfer::Head>> Transfer::take_head() {
  std::lock_guard lock(m_mutex);
  if (m_head_ready) return Head{m_status, std::move(m_headers)};
  if (m_finished) {
    if (m_failure) return std::unexpected(error::Error(*m_failure));
    return std::unexpected(error::Error(transport(error::TransportError::Kind::Request, "no answer")));
  }
  m_news = false;
  return std::nullopt;
}

std::optional<Result<std::optional<std::string>>> Transfer::take_chunk() {
  std::unique_lock lock(m_mutex);
  if (!m_chunks.empty()) {
    std::string chunk = std::move(m_chunks.front());
    m_chunks.pop_front();
    m_buffered -= chunk.size();
    if (m_recv_paused && !m_resume_posted && m_buffered <= kLowWater) {
      m_resume_posted = true;
      lock.unlock();
      // A fork on purpose: another worker restarts the network while this reader works through
      // what is still buffered.
      asio::post(m_pool->strand(), [self = shared_from_this()] { self->resume_receiving(); });
    }
    return Result<std::optional<std::string>>(std::move(chunk));
  }
  if (m_finished) {
    if (m_failure) return Result<std::optional<std::string>>(std::unexpected(error::Error(*m_failure)));
    return Result<std::optional<std::string>>(std::nullopt);
  }
  m_news = false;
  return std::nullopt;
}

void Transfer::recycle(std::string buffer) {
  if (buffer.capacity() < kChunkMax) return;
  std::lock_guard lock(m_mutex);
  if (!m_finished && m_spare.size() < kSpareMax) m_spare.push_back(std::move(buffer));
}

void Transfer::reader_gone() {
  {
    std::lock_guard lock(m_mutex);
    if (m_finished) return;
  }
  asio::post(m_pool->strand(), [self = shared_from_this()] { self->abort(); });
}

// ---- The reader's wait ----
//
// The reader (one coroutine at a time) parks its completion handler in the transfer; the strand
// resumes it with a continuation post, so the thread that produced the news runs the reader next
// instead of waking another worker. Cancelling the reader (a task abort) resumes it at once with
// operation_aborted. Readers still parked when their context shuts down are dropped with it.

class ParkedReaders : public asio::execution_context::service {
 public:
  using key_type = ParkedReaders;
  static inline asio::execution_context::id id;
  explicit ParkedReaders(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    std::erase_if(m_transfers, [](const std::weak_ptr<Transfer>& t) { return t.expired(); });
    m_transfers.push_back(transfer);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Transfer>> transfers;
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
      transfers.swap(m_transfers);
    }
    for (auto& weak : transfers) {
      auto transfer = weak.lock();
      if (!transfer) continue;
      std::optional<Transfer::Parked> parked;
      {
        std::lock_guard lock(transfer->m_mutex);
        parked.swap(transfer->m_reader);
      }
      // Destroys the parked coroutine, and with it its hold on the transfer.
    }
  }

  std::mutex m_mutex;
  bool m_closed = false;
  std::vector<std::weak_ptr<Transfer>> m_transfers;
};

struct ReaderWait {
  std::shared_ptr<Transfer> transfer;

  struct Cancel {
    std::weak_ptr<Transfer> transfer;
    void operator()(asio::cancellation_type_t) const {
      auto self = transfer.lock();
      if (!self) return;
      std::optional<Transfer::Parked> parked;
      {
        std::lock_guard lock(self->m_mutex);
        parked.swap(self->m_reader);
      }
      if (parked)
        asio::post(parked->executor, [resume = std::move(parked->resume)]() mutable {
          resume(asio::error::operation_aborted);
        });
    }
  };

  template <class Handler>
  void operator()(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Runs on the handler's executor, like the cancellation: the slot is cleared there.
    auto resume = [handler = std::move(handler), slot](std::error_code ec) mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    };
    // A copy: once the reader is parked and the lock released, it may be resumed on another thread
    // and this initiation, which its frame holds, freed with it.
    const std::shared_ptr<Transfer> parked = transfer;
    std::unique_lock lock(parked->m_mutex);
    if (parked->m_news) {
      parked->m_news = false;
      lock.unlock();
      asio::defer(executor, [resume = std::move(resume)]() mutable { resume({}); });
      return;
    }
    parked->m_reader.emplace(Transfer::Parked{executor, std::move(resume)});
    if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{parked});
    lock.unlock();
    asio::use_service<ParkedReaders>(asio::query(executor, asio::execution::context)).add(parked);
  }
};

asio::awaitable<void> Transfer::news() {
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      ReaderWait{shared_from_this()}, asio::use_awaitable);
  co_await std::move(wait);
}

void Transfer::wake_reader() {
  std::optional<Parked> parked;
  {
    std::lock_guard lock(m_mutex);
    m_news = true;
    parked.swap(m_reader);
    if (parked) m_news = false;
  }
  if (parked) asio::defer(parked->executor, [resume = std::move(parked->resume)]() mutable { resume({}); });
}

// ---- Response ----

Response::Response(std::shared_ptr<Transfer> transfer, std::uint16_t status, Headers headers)
    : m_transfer(std::move(transfer)), m_status(status), m_headers(std::move(headers)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (m_transfer) m_transfer->reader_gone();
    m_transfer = std::move(other.m_transfer);
    m_status = other.m_status;
    m_headers = std::move(other.m_headers);
  }
  return *this;
}

Response::~Response() {
  if (m_transfer) m_transfer->reader_gone();
}

asio::awaitable<Result<std::optional<std::string>>> Response::next_chunk() {
  if (!m_transfer) co_return std::nullopt;
  for (;;) {
    if (auto taken = m_transfer->take_chunk()) co_return std::move(*taken);
    co_await m_transfer->news();
  }
}

asio::awaitable<Result<std::string>> Response::collect() {
  std::string body;
  for (;;) {
    CO_TRY(std::optional<std::string> chunk, co_await next_chunk());
    if (!chunk) co_return body;
    if (body.empty()) {
      body = std::move(*chunk);
    } else {
      body.append(*chunk);
      recycle(std::move(*chunk));
    }
  }
}

void Response::recycle(std::string chunk) {
  if (m_transfer) m_transfer->recycle(std::move(chunk));
}

// ---- Client ----

namespace {

// Ends the transfer when the sending coroutine leaves before handing it to a Response.
struct Abandon {
  std::shared_ptr<Transfer> transfer;
  ~Abandon() {
    if (transfer) transfer->reader_gone();
  }
};

bool proxy_accepted(const std::string& url) {
  if (!is_header_value(url) || url.find_first_of(" \t") != std::string::npos) return false;
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  bool ok = rc == CURLUE_OK && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  if (ok) {
    const std::string_view s(scheme);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (s == "https")
      ok = (info->features & CURL_VERSION_HTTPS_PROXY) != 0;
    else
      ok = s == "http" || s == "socks5" || s == "socks5h";
  }
  curl_free(scheme);
  curl_url_cleanup(parsed);
  return ok;
}

}  // namespace

Result<HttpClient> HttpClient::create(ClientOptions options) {
  init_curl_once();
  if (options.proxy.kind == ProxyConfig::Kind::Manual && !proxy_accepted(options.proxy.url))
    return std::unexpected(error::Error::invalid_input("adresse du proxy refusée"));
  auto pool = TRY(Pool::create(std::move(options)));
  return HttpClient(std::move(pool));
}

const Limits& HttpClient::limits() const {
  static const Limits defaults;
  return m_pool ? m_pool->options().limits : defaults;
}

asio::awaitable<Result<Response>> HttpClient::send(Request request) const {
  if (!m_pool)
    co_return std::unexpected(
        error::Error(transport(error::TransportError::Kind::Request, "no HTTP client")));
  auto executor = co_await asio::this_coro::executor;
  auto strand = m_pool->bind(executor);
  auto transfer = std::make_shared<Transfer>(m_pool, executor, std::move(request));
  CO_TRY_VOID(transfer->prepare());
  Abandon guard{transfer};
  asio::defer(strand, [transfer] { transfer->start(); });
  for (;;) {
    std::optional<Result<Transfer::Head>> head = transfer->take_head();
    if (head) {
      if (!*head) co_return std::unexpected(std::move(*head).error());
      guard.transfer.reset();
      co_return Response(std::move(transfer), (*head)->status, std::move((*head)->headers));
    }
    co_await transfer->news();
  }
}

}  // namespace quelt::net
