// The self-update against the command-line tools on the same data, in one run:
// - a check that finds a new 256 MiB AppImage on the fake service (feed, download, hash, write,
//   flush to disk, rename beside a fake AppImage) against `curl -o` of the same address into the
//   same folder (and, since the check flushes its file to disk and curl does not, against
//   `curl -o` followed by `sync` of that file: wall time of the whole command), and against the
//   core's HTTP client alone reading the same body into a discarding sink; medians of interleaved
//   runs;
// - the verification of the staged file (size and SHA-256) against `openssl dgst -sha256` on it
//   (wall time of the whole command); medians of interleaved runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/session_world.hpp"
#include "support/temp_dir.hpp"
#include "update/files.hpp"
#include "update/updater.hpp"
#include "util/sha256.hpp"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr std::size_t kBig = 256u << 20;
constexpr int kRounds = 5;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double mib_per_s(double seconds) {
  return kBig / seconds / (1 << 20);
}

std::shared_ptr<const std::string> big_payload() {
  auto bytes = std::make_shared<std::string>(kBig, '\0');
  std::uint32_t state = 1;
  for (auto& c : *bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

double seconds_of(const std::string& command) {
  const auto start = steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return duration<double>(steady_clock::now() - start).count();
}

// Seconds for the HTTP client alone to read the whole body into a discarding sink.
asio::awaitable<double> client_only(quelt::net::HttpClient client, std::string url) {
  const auto start = steady_clock::now();
  auto response = co_await client.send(quelt::net::Request(url));
  if (!response) throw std::runtime_error(response.error().debug());
  std::size_t total = 0;
  auto sink = [&total](std::string_view chunk) -> quelt::Result<void> {
    total += chunk.size();
    return {};
  };
  auto written = co_await response->write_to(sink);
  if (!written || total != kBig) throw std::runtime_error("client: short body");
  co_return duration<double>(steady_clock::now() - start).count();
}

double curl_seconds(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("curl did not start");
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !read) throw std::runtime_error("curl failed");
  return std::strtod(line, nullptr);
}

void CheckAndVerify256MiB(benchmark::State& state) {
  auto runtime = quelt::test::make_runtime();
  quelt::test::TempDir dir;
  const fs::path target = dir / "Quelt_Desktop.AppImage";
  quelt::test::write_bytes(target, "running");
  auto bytes = big_payload();
  const std::string digest = quelt::util::sha256_hex(*bytes);
  quelt::test::FakeService service;
  service.route(
      "GET", "/linux/stable/manifest.json",
      quelt::test::Response::json(
          200, fmt::format(R"({{"schema":1,"version":"0.2.0","appimage":{{"url":"Q.AppImage","size":{},)"
                           R"("sha256":"{}"}}}})",
                           kBig, digest)));
  service.route("GET", "/linux/stable/Q.AppImage", quelt::test::Response::shared(200, bytes));
  const std::string url = service.url("/linux/stable/Q.AppImage");
  quelt::net::ClientOptions options;
  options.proxy.kind = quelt::net::ProxyConfig::Kind::None;
  auto client = *quelt::net::HttpClient::create(options);
  const fs::path curl_out = dir / "curl.out";

  for (auto _ : state) {
    std::vector<double> checks, curls, durable_curls, clients, verifies, openssls;
    fs::path staged;
    for (int round = 0; round < kRounds; ++round) {
      auto updater = *quelt::update::Updater::create(target, service.url("/linux/stable/manifest.json"),
                                                     *quelt::update::Version::parse("0.1.3"));
      const auto start = steady_clock::now();
      auto out = quelt::test::run(*runtime, updater->check(client));
      checks.push_back(duration<double>(steady_clock::now() - start).count());
      if (!out || !*out) throw std::runtime_error(out ? "no update" : out.error().display());
      staged = (*out)->path;

      curls.push_back(
          curl_seconds(fmt::format("curl -s -o '{}' -w '%{{time_total}}\\n' '{}'", curl_out.string(), url)));
      if (fs::file_size(curl_out) != kBig) throw std::runtime_error("curl: short file");
      fs::remove(curl_out);
      durable_curls.push_back(
          seconds_of(fmt::format("curl -s -o '{0}' '{1}' && sync '{0}'", curl_out.string(), url)));
      fs::remove(curl_out);
      clients.push_back(quelt::test::run(*runtime, client_only(client, url)));

      const auto verify_start = steady_clock::now();
      if (!quelt::update::verify(staged, kBig, digest)) throw std::runtime_error("verify failed");
      verifies.push_back(duration<double>(steady_clock::now() - verify_start).count());
      openssls.push_back(seconds_of(fmt::format("openssl dgst -sha256 '{}' > /dev/null", staged.string())));

      fs::remove(staged);  // the next check downloads again
    }
    const double check = mib_per_s(median(checks));
    const double curl = mib_per_s(median(curls));
    const double alone = mib_per_s(median(clients));
    const double durable = mib_per_s(median(durable_curls));
    const double verify = mib_per_s(median(verifies));
    const double openssl = mib_per_s(median(openssls));
    state.counters["check_MiBps"] = check;
    state.counters["curl_MiBps"] = curl;
    state.counters["check_ratio"] = check / curl;
    state.counters["client_MiBps"] = alone;
    state.counters["curl_sync_MiBps"] = durable;
    state.counters["verify_MiBps"] = verify;
    state.counters["openssl_MiBps"] = openssl;
    state.counters["verify_ratio"] = verify / openssl;
    std::printf(
        "256 MiB update check (download, hash, write, flush, rename): %.0f MiB/s, curl -o %.0f MiB/s, "
        "ratio %.2f; curl -o then sync %.0f MiB/s, ratio %.2f; the HTTP client alone into a discarding sink "
        "%.0f MiB/s (check / client %.2f)\n256 MiB verify: %.0f MiB/s, openssl dgst -sha256 %.0f MiB/s, "
        "ratio %.2f "
        "(medians of %d interleaved runs)\n",
        check, curl, check / curl, durable, check / durable, alone, check / alone, verify, openssl,
        verify / openssl, kRounds);
  }
  runtime->shutdown();
}
BENCHMARK(CheckAndVerify256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
