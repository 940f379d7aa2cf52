// Transfers under a tracked context, against the fake service on loopback:
// - a 256 MiB download through Api::get_to under a Current with a meter and no limit, beside the same
//   download outside any transfer and `curl -o /dev/null` on the same URL (medians of interleaved runs);
// - 64 MiB sent through memory_body under a 4,000,000 bytes/s upload limit, and 64 MiB downloaded
//   under the same download limit, each against the time the limit allows (64 MiB / 4,000,000 B/s).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "measure.hpp"
#include "api.hpp"
#include "drive/activity.hpp"
#include "net/http.hpp"
#include "support/session_world.hpp"

namespace {

using quelt::bench::curl_seconds;
using quelt::bench::Discard;
using quelt::bench::median;

using namespace std::chrono;
using namespace quelt;
using drive::activity::Activity;
using drive::activity::Current;
using drive::activity::Direction;

// 256 × 1,048,576 = 268,435,456 bytes. The limited transfers below use 67,108,864, which at kRate
// take about 16.78 s.
constexpr std::size_t kBig = 256u << 20;
constexpr std::size_t kLimited = 64u << 20;
constexpr std::uint64_t kRate = 4'000'000;
constexpr int kRounds = 5;

// The parameters are taken by value so that they live in the coroutine's frame for as long as the
// download is suspended; the sink is a local of the same frame, passed on by reference. A status
// other than 200 becomes an error, so an error page's bytes are never taken for a download.
asio::awaitable<Result<std::uint64_t>> get_to(api::Api api, std::string path, api::Transfer transfer) {
  Discard sink;
  CO_TRY(api::ApiResponse response, co_await api.get_to(std::move(path), sink, std::move(transfer)));
  if (response.status != 200) co_return std::unexpected(error::Error::io("status"));
  co_return sink.bytes;
}

// Seconds of one download of `expected` bytes, under `transfer` or outside any.
double timed_download(test::World& w, const api::Api& api, const std::string& path, std::size_t expected,
                      api::Transfer transfer) {
  const auto start = steady_clock::now();
  Result<std::uint64_t> got = test::run(*w.runtime, get_to(api, path, std::move(transfer)));
  const double seconds = duration<double>(steady_clock::now() - start).count();
  // A short download would look like a fast one, so it throws instead of returning a time.
  if (!got || *got != expected) throw std::runtime_error("download failed or short");
  return seconds;
}

// The one iteration holds five rounds, each running the tracked download, the plain one and curl
// in turn, so that a slow spell of the machine tends to touch all three. The medians are taken
// over those rounds.
void Download256MiBUnderATransfer(benchmark::State& state) {
  test::World w;
  w.service.route("GET", "/v1/big", test::Response::text(200, std::string(kBig, 'x'), "application/octet-stream"));
  api::Api api(w.open(test::tokens_of("a0", "r0", 3600s)));
  Activity activity;
  for (auto _ : state) {
    std::vector<double> tracked, plain, curl;
    for (int round = 0; round < kRounds; ++round) {
      drive::activity::Transfer transfer = activity.start("L1", "big", Direction::Download, kBig);
      // No rate is set on this throttle anywhere in the function, so the tracked run measures the
      // cost of passing through the throttle and the meter, not of waiting.
      tracked.push_back(timed_download(w, api, "/v1/big", kBig,
                                       Current{.throttle = w.network->throttle(), .meter = transfer.meter()}));
      // Shows that the bytes really went through the meter; otherwise the tracked figure would be
      // no different in kind from the plain one.
      if (transfer.meter()->done() != kBig) state.SkipWithError("not every byte was counted");
      transfer.finished();
      // The empty transfer means no throttle and no meter: the reference for tracked/untracked.
      plain.push_back(timed_download(w, api, "/v1/big", kBig, std::nullopt));
      curl.push_back(curl_seconds("'" + w.service.url("/v1/big") + "'"));
    }
    const double mib = double(kBig) / (1 << 20);
    // Speeds are 256 MiB over the median seconds, so a median of 0.5 s gives 512 MiB/s. A ratio to
    // curl above 1 means the tracked download was the faster.
    const double ours = mib / median(tracked), outside = mib / median(plain), theirs = mib / median(curl);
    state.counters["tracked_MiBps"] = ours;
    state.counters["untracked_MiBps"] = outside;
    state.counters["curl_MiBps"] = theirs;
    state.counters["ratio_to_curl"] = ours / theirs;
    std::printf(
        "256 MiB download: under a transfer %.0f MiB/s, outside one %.0f MiB/s, curl %.0f MiB/s; "
        "tracked/curl %.2f, tracked/untracked %.2f (medians of %d interleaved runs)\n",
        ours, outside, theirs, ours / theirs, ours / outside, kRounds);
  }
}
BENCHMARK(Download256MiBUnderATransfer)->Iterations(1)->Unit(benchmark::kMillisecond);

// Collecting the answer is part of the timed work. Its text is the byte count the service
// received, which the caller compares with what it sent.
asio::awaitable<Result<std::string>> put(net::HttpClient client, std::string url, net::Body body) {
  CO_TRY(net::Response response, co_await client.send(net::Request("PUT", url, {}, std::move(body))));
  co_return co_await response.collect();
}

// A ratio below 1 means the bytes went faster than the limit allows, above 1 that time was lost:
// 17.11 s against 16.78 s gives about 1.02.
void report_limited(benchmark::State& state, const char* what, double seconds) {
  const double expected = double(kLimited) / kRate;
  state.counters["seconds"] = seconds;
  state.counters["expected_s"] = expected;
  state.counters["ratio"] = seconds / expected;
  std::printf("%s: %.2f s for %.2f s expected at %llu B/s (ratio %.3f)\n", what, seconds, expected,
              static_cast<unsigned long long>(kRate), seconds / expected);
}

void MemoryBody64MiBUnderAnUploadLimit(benchmark::State& state) {
  test::World w;
  // The route answers with the length of the body it received, so the check after the transfer
  // covers the receiving side as well as the meter.
  w.service.route("PUT", "/part", [](const test::RecordedRequest& r) {
    return test::Response::text(200, std::to_string(r.body.size()));
  });
  net::ClientOptions options;
  // The client goes straight to the loopback service, so no proxy can affect the time.
  options.proxy.kind = net::ProxyConfig::Kind::None;
  net::HttpClient client = *net::HttpClient::create(options);
  Activity activity;
  for (auto _ : state) {
    drive::activity::Transfer transfer = activity.start("L1", "part", Direction::Upload, kLimited);
    Current current{.throttle = w.network->throttle(), .meter = transfer.meter()};
    // The 64 MiB body is built before the rate is set. Done the other way round, the bucket could
    // gather credit meanwhile: a quarter second's worth is 1,000,000 bytes, which would bring the
    // expected 16.78 s down to about 16.53 s.
    net::Body body = drive::activity::memory_body(std::string(kLimited, 'e'), current);
    current.throttle.upload->set_rate(kRate);  // an empty bucket: no allowance to subtract
    const auto start = steady_clock::now();
    Result<std::string> answer = test::run(*w.runtime, put(client, w.service.url("/part"), std::move(body)));
    const double seconds = duration<double>(steady_clock::now() - start).count();
    if (!answer || *answer != std::to_string(kLimited) || transfer.meter()->done() != kLimited)
      state.SkipWithError("the body did not arrive whole and counted");
    // UseManualTime makes this the reported time, so building the body and starting the transfer
    // are left out of it.
    state.SetIterationTime(seconds);
    report_limited(state, "64 MiB memory_body under an upload limit", seconds);
  }
}
BENCHMARK(MemoryBody64MiBUnderAnUploadLimit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void Download64MiBUnderADownloadLimit(benchmark::State& state) {
  test::World w;
  w.service.route("GET", "/v1/file", test::Response::text(200, std::string(kLimited, 'd'), "application/octet-stream"));
  api::Api api(w.open(test::tokens_of("a0", "r0", 3600s)));
  Activity activity;
  for (auto _ : state) {
    drive::activity::Transfer transfer = activity.start("L1", "file", Direction::Download, kLimited);
    Current current{.throttle = w.network->throttle(), .meter = transfer.meter()};
    // Set immediately before the timed download, for the same reason as in the upload: time spent
    // idle under a limit would become credit and shorten the transfer.
    current.throttle.download->set_rate(kRate);
    const double seconds = timed_download(w, api, "/v1/file", kLimited, current);
    // timed_download has already checked the bytes that reached the sink; this checks that the
    // meter counted the same number.
    if (transfer.meter()->done() != kLimited) state.SkipWithError("not every byte was counted");
    state.SetIterationTime(seconds);
    report_limited(state, "64 MiB download under a download limit", seconds);
  }
}
// One iteration already lasts about 17 s, long enough for start-up costs to weigh little in the
// ratio.
BENCHMARK(Download64MiBUnderADownloadLimit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
