// The HTTP client against the curl command line on the same loopback URLs:
// - of the fake service: a 256 MiB download into a discarding sink (median throughput of interleaved
//   runs), and 2000 small sequential GETs over one kept-alive connection (median time per request);
// - of a plain server in a child process that is not the bottleneck (sendfile for the download, one
//   large recv after another for the upload): a 256 MiB download and a 64 MiB PUT (from memory in one
//   buffer, from memory in 64 KiB slices, from a file), each with its throughput and the CPU time
//   of its process (ours: this process; curl's: the child), medians of interleaved runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/http.hpp"
#include "rt/runtime.hpp"
#include "support/fake_service.hpp"

namespace {

using namespace std::chrono;
using quelt::net::HttpClient;

// Doubles as the body size served and the length checked by download, so both sides must change
// together. PlainServer fills its memory file in 1 MiB blocks, which requires a whole number of
// MiB.
constexpr std::size_t kBig = 256u << 20;
// An odd count makes the median a run that was really measured, not the mean of two.
constexpr int kRounds = 5;
constexpr int kSmall = 2000;

// Takes its argument by value because it sorts it, leaving the caller's order alone. At least one
// value is required. {3, 1, 2} gives 2; {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The proxy is set to none so that the loopback requests go straight to the server under test.
HttpClient make_client() {
  quelt::net::ClientOptions options;
  options.proxy.kind = quelt::net::ProxyConfig::Kind::None;
  return *HttpClient::create(options);
}

// Blocks the calling thread on a future while the runtime's workers drive the coroutine on a
// strand of its own; an exception thrown in the body comes out of get() here. Calling it from a
// worker would tie up that worker, and with a single one the body could never finish.
template <class T>
T run(quelt::rt::Runtime& runtime, asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(runtime.executor()), std::move(body), asio::use_future).get();
}

// Seconds to read the whole body into a discarding sink, as downloads to a file do.
asio::awaitable<double> download(HttpClient client, std::string url) {
  const auto start = steady_clock::now();
  auto response = co_await client.send(quelt::net::Request(url));
  if (!response) throw std::runtime_error(response.error().debug());
  std::size_t total = 0;
  // The sink counts the bytes and keeps none, so neither disk nor memory growth enters the time.
  auto sink = [&total](std::string_view chunk) -> quelt::Result<void> {
    total += chunk.size();
    return {};
  };
  auto written = co_await response->write_to(sink);
  if (!written) throw std::runtime_error(written.error().debug());
  // A truncated body would otherwise pass for a faster download.
  if (total != kBig) throw std::runtime_error("short body");
  co_return duration<double>(steady_clock::now() - start).count();
}

// Per-request seconds of `count` sequential GETs on one client.
asio::awaitable<std::vector<double>> small_gets(HttpClient client, std::string url, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = steady_clock::now();
    auto response = co_await client.send(quelt::net::Request(url));
    if (!response) throw std::runtime_error(response.error().debug());
    // The body is collected inside the timed span because curl's time_total also runs to the end
    // of the transfer.
    auto body = co_await response->collect();
    if (!body) throw std::runtime_error(body.error().debug());
    times.push_back(duration<double>(steady_clock::now() - start).count());
  }
  co_return times;
}

// Runs a shell command and turns each line of its output into a number, so the command must print
// its timings alone, one per line. Closing the pipe waits for the child, which is also what makes
// its CPU time visible to theirs().
std::vector<double> curl_lines(const std::string& command) {
  std::vector<double> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("curl did not start");
  char line[128];
  while (std::fgets(line, sizeof line, pipe)) out.push_back(std::strtod(line, nullptr));
  ::pclose(pipe);
  return out;
}

void Download256MiB(benchmark::State& state) {
  auto runtime = *quelt::rt::Runtime::create();
  quelt::test::FakeService service;
  service.route("GET", "/big",
                quelt::test::Response::text(200, std::string(kBig, 'x'), "application/octet-stream"));
  const std::string url = service.url("/big");
  HttpClient client = make_client();
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(run(*runtime, download(client, url)));
      // The doubled braces are fmt's escape: curl receives %{time_total}. Its body goes to
      // /dev/null to match the discarding sink.
      auto timed = curl_lines(fmt::format("curl -s -o /dev/null -w '%{{time_total}}\\n' '{}'", url));
      theirs.push_back(timed.at(0));
    }
    // Bytes over seconds, then over 2^20: 256 MiB in 0.5 s gives 512 MiB/s.
    const double mine = kBig / median(ours) / (1 << 20);
    const double curl = kBig / median(theirs) / (1 << 20);
    state.counters["client_MiBps"] = mine;
    state.counters["curl_MiBps"] = curl;
    state.counters["ratio"] = mine / curl;
    std::printf(
        "256 MiB download: client %.0f MiB/s, curl %.0f MiB/s, ratio %.2f (medians of %d interleaved runs)\n",
        mine, curl, mine / curl, kRounds);
  }
  runtime->shutdown();
}
// One iteration is enough, since the rounds and their medians are inside the loop body.
BENCHMARK(Download256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// Whole series of 2000 requests, ours and curl's alternately, three times each. Run with the
// runtime's two workers (as the core runs) and with one.
void SmallGets(benchmark::State& state) {
  quelt::rt::RuntimeOptions runtime_options;
  runtime_options.workers = static_cast<std::size_t>(state.range(0));
  auto runtime = *quelt::rt::Runtime::create(runtime_options);
  quelt::test::FakeServiceOptions options;
  // Set far above the 2000 requests of a series, so that the limit doesn't come into play in the
  // middle of one.
  options.keep_alive_max = 100'000;
  quelt::test::FakeService service(options);
  service.route("GET", "/small", quelt::test::Response::text(200, "ok"));
  const std::string url = service.url("/small");
  std::string command = "curl -s -w '%{time_total}\\n'";
  // curl pairs each -o with one URL, so the option is repeated for each request. The -w format is
  // printed once per transfer, which yields 2000 lines from one process that can reuse its
  // connection.
  for (int i = 0; i < kSmall; ++i) command += " -o /dev/null '" + url + "'";
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < 3; ++round) {
      // A fresh client per series starts without a connection, as each new curl process does. The
      // cost of connecting falls on the first request, and the median of 2000 values hides it on
      // both sides.
      ours.push_back(median(run(*runtime, small_gets(make_client(), url, kSmall))));
      theirs.push_back(median(curl_lines(command)));
    }
    const double mine = median(ours) * 1e6;
    const double curl = median(theirs) * 1e6;
    state.counters["client_us"] = mine;
    state.counters["curl_us"] = curl;
    // This ratio compares times, so below 1 means the client is quicker; in Download256MiB it
    // compares throughputs and reads the other way round.
    state.counters["ratio"] = mine / curl;
    std::printf(
        "%d small GETs on one connection, %d runtime workers: client %.1f us/request, curl %.1f us/request, "
        "ratio %.2f (medians)\n",
        kSmall, static_cast<int>(state.range(0)), mine, curl, mine / curl);
  }
  runtime->shutdown();
}
BENCHMARK(SmallGets)->Arg(2)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Against a plain server ----

// A loopback HTTP/1.1 server in a child process (forked before any thread of this one starts), one
// thread per connection, kept alive: GET /big answers kBig bytes by sendfile from a memory file; a
// PUT or POST with a Content-Length has its body read and dropped, then answers 200 with no body.
class PlainServer {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back. Listening
  // starts before the fork: a connection made while the child is still filling its file waits in
  // the backlog, and no ready signal is needed.
  PlainServer() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the plain server could not listen");
    m_port = ntohs(address.sin_port);
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork");
    // serve never returns, so the child can't fall through into the benchmark code it was copied
    // with.
    if (m_pid == 0) serve(listener);
    ::close(listener);
  }
  // The child loops for ever and has to be killed. The wait reaps it, and only then does its CPU
  // time join RUSAGE_CHILDREN, so the server must outlive the runs measured by theirs().
  ~PlainServer() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }

 private:
  [[noreturn]] static void serve(int listener) {
    const int file = ::memfd_create("big", 0);
    const std::string block(1 << 20, 'x');
    // 256 writes of 1 MiB fill the file before the first accept. On failure _Exit leaves without
    // running the exit handlers inherited from the parent.
    for (std::size_t at = 0; at < kBig; at += block.size())
      if (::write(file, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::_Exit(1);
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The descriptors are captured by value because the thread outlives this turn of the loop.
      // Connections can share the one memory file, since sendfile is given its own offset and
      // leaves the file position alone.
      std::thread([fd, file] { connection(fd, file); }).detach();
    }
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer's hang-up
      // into an error return; otherwise SIGPIPE would end the whole server.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Serves requests in turn on one connection. Between turns the first `have` bytes of the buffer
  // are what was received but not yet used, so the start of a next request that arrived early is
  // kept.
  static void connection(int fd, int file) {
    std::vector<char> buffer(1 << 20);
    std::size_t have = 0;
    for (;;) {
      std::string_view held(buffer.data(), have);
      std::size_t end = held.find("\r\n\r\n");
      while (end == std::string_view::npos) {
        // A head that fills the whole buffer without a blank line leaves `end` unset, as does a
        // closed or failed socket; the check after the loop then ends the connection.
        if (have == buffer.size()) break;
        const ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        held = std::string_view(buffer.data(), have);
        end = held.find("\r\n\r\n");
      }
      if (end == std::string_view::npos) break;
      // Header names are case-insensitive, so the head is lowered before searching. The request
      // line is lowered too, which is why the match below is "get /big ".
      const std::string head = lower_copy(held.substr(0, end));
      std::size_t consumed = end + 4;
      std::uint64_t body = 0;
      // 17 is the length of the searched text: 2 for the line break, 14 for the name, 1 for the
      // colon. strtoull skips the space after it. Without the header the body counts as 0 bytes.
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        body = std::strtoull(head.c_str() + at + 17, nullptr, 10);
      if (head.starts_with("get /big ")) {
        std::memmove(buffer.data(), buffer.data() + consumed, have - consumed);
        have -= consumed;
        if (!send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                      "Content-Length: {}\r\n\r\n",
                                      kBig)))
          break;
        off_t offset = 0;
        // sendfile advances `offset` by what it sent and may stop early, so it is called until the
        // end. The break leaves just this inner loop; the test after it closes the connection on a
        // short send.
        while (offset < static_cast<off_t>(kBig))
          if (::sendfile(fd, file, &offset, kBig - static_cast<std::size_t>(offset)) <= 0) break;
        if (offset < static_cast<off_t>(kBig)) break;
        continue;
      }
      // Drop the body: what is held, then straight from the socket.
      const std::size_t held_body = static_cast<std::size_t>(std::min<std::uint64_t>(body, have - consumed));
      // With a 200-byte head, 4296 bytes held and a 64 MiB body, 4096 bytes are dropped here and
      // the rest is read below.
      consumed += held_body;
      body -= held_body;
      std::memmove(buffer.data(), buffer.data() + consumed, have - consumed);
      have -= consumed;
      // If any body remains, everything held was part of it and `have` is 0, so receiving at the
      // start of the buffer overwrites nothing still needed.
      while (body > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        const std::size_t got = static_cast<std::size_t>(n);
        // With 100 bytes of body left and 150 received, the last 50 move to the front and become
        // the held bytes of the next turn.
        if (got > body) {  // the next request began
          std::memmove(buffer.data(), buffer.data() + body, got - body);
          have = got - body;
          body = 0;
        } else {
          body -= got;
        }
      }
      // A body cut short gets no answer. The explicit zero length tells the client that the
      // response is complete while the connection stays open.
      if (body > 0 || !send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) break;
    }
    ::close(fd);
  }

  static std::string lower_copy(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is required: tolower is undefined for negative values other than
    // EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  int m_port = 0;
  pid_t m_pid = -1;
};

// User plus system time. RUSAGE_SELF covers all threads of the process, so the runtime's workers
// are counted; RUSAGE_CHILDREN covers only children already waited for.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
  double seconds;
  double cpu;
};

// One measured run of ours: wall time and this process's CPU time.
template <class Make>
Run ours(quelt::rt::Runtime& runtime, Make make) {
  const double cpu = cpu_seconds(RUSAGE_SELF);
  const double seconds = run(runtime, make());
  return {seconds, cpu_seconds(RUSAGE_SELF) - cpu};
}

// One curl command: its time_total and the CPU time of the child processes it took.
Run theirs(const std::string& command) {
  // The difference includes the shell that popen starts as well as curl. The plain server is still
  // running, so its own CPU time stays out.
  const double cpu = cpu_seconds(RUSAGE_CHILDREN);
  const double seconds = curl_lines(command).at(0);
  return {seconds, cpu_seconds(RUSAGE_CHILDREN) - cpu};
}

void report(benchmark::State& state, const char* what, std::size_t bytes, const std::vector<Run>& mine,
            const std::vector<Run>& curl) {
  // The field is passed as a member pointer so that one lambda serves both. Time and CPU medians
  // are taken separately and may come from different runs.
  auto med = [](const std::vector<Run>& runs, double Run::*field) {
    std::vector<double> values;
    for (const Run& r : runs) values.push_back(r.*field);
    return median(values);
  };
  const double mib = double(bytes) / (1 << 20);
  const double our_speed = mib / med(mine, &Run::seconds), curl_speed = mib / med(curl, &Run::seconds);
  const double our_cpu = med(mine, &Run::cpu), curl_cpu = med(curl, &Run::cpu);
  state.counters["ours_MiBps"] = our_speed;
  state.counters["curl_MiBps"] = curl_speed;
  // Above 1 means ours is faster, whereas for cpu_ratio below 1 means ours is cheaper.
  state.counters["speed_ratio"] = our_speed / curl_speed;
  state.counters["ours_cpu_s"] = our_cpu;
  state.counters["curl_cpu_s"] = curl_cpu;
  state.counters["cpu_ratio"] = our_cpu / curl_cpu;
  std::printf("%s: ours %.0f MiB/s at %.3f CPU-s, curl %.0f MiB/s at %.3f CPU-s; speed %.2f of curl's, CPU %.2fx "
              "curl's (medians of %zu interleaved runs)\n",
              what, our_speed, our_cpu, curl_speed, curl_cpu, our_speed / curl_speed, our_cpu / curl_cpu,
              mine.size());
}

// Read once at program start; without the variable, 7 rounds are run.
const int kPlainRounds = std::getenv("QUELT_BENCH_ROUNDS") ? std::atoi(std::getenv("QUELT_BENCH_ROUNDS")) : 7;

void PlainDownload256MiB(benchmark::State& state) {
  // Must stay the first local: the fork then precedes the runtime's threads, and the server is
  // destroyed last, after the runs.
  PlainServer server;
  auto runtime = *quelt::rt::Runtime::create();
  const std::string url = server.url("/big");
  HttpClient client = make_client();
  for (auto _ : state) {
    std::vector<Run> mine, curl;
    for (int round = 0; round < kPlainRounds; ++round) {
      // The lambda may capture by reference because download takes its parameters by value and the
      // coroutine holds its own copies.
      mine.push_back(ours(*runtime, [&] { return download(client, url); }));
      curl.push_back(theirs(fmt::format("curl -s -o /dev/null -w '%{{time_total}}\\n' '{}'", url)));
    }
    report(state, "256 MiB download, plain server", kBig, mine, curl);
  }
  runtime->shutdown();
}
BENCHMARK(PlainDownload256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr std::size_t kUp = 64u << 20;

// A body of 64 KiB shared slices of one buffer, each handed over when asked for.
class Slices {
 public:
  using Item = quelt::net::Chunk;
  explicit Slices(std::shared_ptr<const std::string> buffer) : m_buffer(std::move(buffer)) {}
  asio::awaitable<std::optional<Item>> next() {
    if (m_at >= m_buffer->size()) co_return std::nullopt;
    // The last slice may be shorter: a buffer of 100,000 bytes gives 65,536, then 34,464, then
    // nullopt. An empty buffer gives nullopt at once.
    const std::size_t length = std::min<std::size_t>(65536, m_buffer->size() - m_at);
    // Each slice is a new string copied out of the buffer, so it stays valid on its own and the
    // copying counts in the measured CPU time.
    auto slice = std::make_shared<const std::string>(*m_buffer, m_at, length);
    m_at += length;
    co_return Item(std::move(slice));
  }

 private:
  std::shared_ptr<const std::string> m_buffer;
  std::size_t m_at = 0;
};

// The order matters: the benchmark's first argument is cast to this type and also indexes the list
// of names in PlainUpload64MiB.
enum class UpFrom { Buffer, Slices, File };

asio::awaitable<double> upload(HttpClient client, std::string url, UpFrom from,
                               std::shared_ptr<const std::string> content, std::filesystem::path file) {
  // The clock starts before the body is built, so opening the file is part of the measured time.
  const auto start = steady_clock::now();
  quelt::net::Body body;
  switch (from) {
    case UpFrom::Buffer:
      body = quelt::net::Body::bytes(content);
      break;
    case UpFrom::Slices:
      body = quelt::net::Body::stream(Slices(content), content->size());
      break;
    case UpFrom::File: {
      auto chunks = co_await quelt::net::FileChunks::open(file, 0, kUp);
      if (!chunks) throw std::runtime_error(chunks.error().debug());
      body = quelt::net::Body::stream(std::move(*chunks), kUp);
      break;
    }
  }
  quelt::net::Headers headers;
  headers.add("Content-Type", "application/octet-stream");
  quelt::net::Request request("PUT", url, std::move(headers), std::move(body));
  auto response = co_await client.send(std::move(request));
  if (!response) throw std::runtime_error(response.error().debug());
  auto answer = co_await response->collect();
  if (!answer || response->status() != 200) throw std::runtime_error("the upload failed");
  co_return duration<double>(steady_clock::now() - start).count();
}

void PlainUpload64MiB(benchmark::State& state) {
  PlainServer server;
  auto runtime = *quelt::rt::Runtime::create();
  // Created only when the second argument is non-zero; the URL then points to it in place of the
  // plain server.
  std::optional<quelt::test::FakeService> fake;
  std::string url = server.url("/up");
  if (state.range(1)) {
    fake.emplace();
    fake->route("PUT", "/up", quelt::test::Response::text(200, ""));
    url = fake->url("/up");
  }
  const auto from = static_cast<UpFrom>(state.range(0));
  auto content = std::make_shared<const std::string>(kUp, 'u');
  // The process id in the name keeps two benches running at once from sharing a file.
  const auto file = std::filesystem::temp_directory_path() / fmt::format("quelt-http-bench-{}", ::getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(file, std::ios::binary) << *content;
  HttpClient client = make_client();
  for (auto _ : state) {
    std::vector<Run> mine, curl;
    for (int round = 0; round < kPlainRounds; ++round) {
      mine.push_back(ours(*runtime, [&] { return upload(client, url, from, content, file); }));
      // The empty Expect header stops curl from asking for a 100 Continue, which the plain server
      // never sends and curl would wait for. -T makes it a PUT from the file, whichever source our
      // side uses.
      curl.push_back(theirs(fmt::format(
          "curl -s -o /dev/null -w '%{{time_total}}\\n' -H 'Content-Type: application/octet-stream' -H 'Expect:' -T '{}' '{}'",
          file.string(), url)));
    }
    const char* names[] = {"64 MiB PUT from one buffer, plain server", "64 MiB PUT in 64 KiB slices, plain server",
                           "64 MiB PUT from a file, plain server"};
    // The formatted string is a temporary that lives until the report call ends, so its c_str() is
    // valid throughout.
    report(state, state.range(1) ? fmt::format("{} (fake service)", names[state.range(0)]).c_str() : names[state.range(0)], kUp, mine, curl);
  }
  runtime->shutdown();
  std::filesystem::remove(file);
}
// The pairs are body source, then service: {2, 0} sends the file to the plain server, {2, 1} the
// same file to the fake one.
BENCHMARK(PlainUpload64MiB)->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({2, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
