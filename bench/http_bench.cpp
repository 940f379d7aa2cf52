// The HTTP client against the curl command line on the same loopback URLs of the fake service:
// a 256 MiB download into a discarding sink (median throughput of interleaved runs), and 2000 small
// sequential GETs over one kept-alive connection (median time per request).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "rt/runtime.hpp"
#include "support/fake_service.hpp"

namespace {

using namespace std::chrono;
using quelt::net::HttpClient;

constexpr std::size_t kBig = 256u << 20;
constexpr int kRounds = 5;
constexpr int kSmall = 2000;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

HttpClient make_client() {
  quelt::net::ClientOptions options;
  options.proxy.kind = quelt::net::ProxyConfig::Kind::None;
  return *HttpClient::create(options);
}

template <class T>
T run(quelt::rt::Runtime& runtime, asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(runtime.executor()), std::move(body), asio::use_future).get();
}

// Seconds to read the whole body, discarding it.
asio::awaitable<double> download(HttpClient client, std::string url) {
  const auto start = steady_clock::now();
  auto response = co_await client.send(quelt::net::Request(url));
  if (!response) throw std::runtime_error(response.error().debug());
  std::size_t total = 0;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) throw std::runtime_error(chunk.error().debug());
    if (!*chunk) break;
    total += (*chunk)->size();
  }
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
    auto body = co_await response->collect();
    if (!body) throw std::runtime_error(body.error().debug());
    times.push_back(duration<double>(steady_clock::now() - start).count());
  }
  co_return times;
}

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
      auto timed = curl_lines(fmt::format("curl -s -o /dev/null -w '%{{time_total}}\\n' '{}'", url));
      theirs.push_back(timed.at(0));
    }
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
BENCHMARK(Download256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// Whole series of 2000 requests, ours and curl's alternately, three times each. Run with the
// runtime's two workers (as the core runs) and with one.
void SmallGets(benchmark::State& state) {
  quelt::rt::RuntimeOptions runtime_options;
  runtime_options.workers = static_cast<std::size_t>(state.range(0));
  auto runtime = *quelt::rt::Runtime::create(runtime_options);
  quelt::test::FakeServiceOptions options;
  options.keep_alive_max = 100'000;
  quelt::test::FakeService service(options);
  service.route("GET", "/small", quelt::test::Response::text(200, "ok"));
  const std::string url = service.url("/small");
  std::string command = "curl -s -w '%{time_total}\\n'";
  for (int i = 0; i < kSmall; ++i) command += " -o /dev/null '" + url + "'";
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < 3; ++round) {
      ours.push_back(median(run(*runtime, small_gets(make_client(), url, kSmall))));
      theirs.push_back(median(curl_lines(command)));
    }
    const double mine = median(ours) * 1e6;
    const double curl = median(theirs) * 1e6;
    state.counters["client_us"] = mine;
    state.counters["curl_us"] = curl;
    state.counters["ratio"] = mine / curl;
    std::printf(
        "%d small GETs on one connection, %d runtime workers: client %.1f us/request, curl %.1f us/request, "
        "ratio %.2f (medians)\n",
        kSmall, static_cast<int>(state.range(0)), mine, curl, mine / curl);
  }
  runtime->shutdown();
}
BENCHMARK(SmallGets)->Arg(2)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
