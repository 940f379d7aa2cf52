// Installing a staged 256 MiB update (the time the calling thread is blocked: verification, flushes
// and rename) against `openssl dgst -sha256` of the same file (wall time of the whole command),
// medians of interleaved runs; and how long after the previous process's end the wait for it
// returns.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "update/relaunch.hpp"
#include "update/updater.hpp"
#include "util/sha256.hpp"

// Handed to posix_spawnp below so that the child inherits this process's environment.
extern char** environ;  // NOLINT

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr std::size_t kBig = 256u << 20;
constexpr int kRounds = 5;

// Takes its own copy, so sorting leaves the caller's list in order. The list must not be empty: n
// = 0 would index before the start. An even count averages the middle two, so ten values give the
// mean of the fifth and sixth smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string big_payload() {
  std::string bytes(kBig, '\0');
  // The fixed seed gives the same bytes, and so the same digest, on each run. The state wraps at
  // 32 bits and its top byte is kept: the first step gives 1015568748, whose top byte is 60.
  std::uint32_t state = 1;
  for (auto& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

void Install256MiB(benchmark::State& state) {
  quelt::test::TempDir dir;
  const fs::path target = dir / "Quelt_Desktop.AppImage";
  const std::string bytes = big_payload();
  const std::string digest = quelt::util::sha256_hex(bytes);
  auto updater = *quelt::update::Updater::create(target, "https://download.example/manifest.json",
                                                 *quelt::update::Version::parse("0.1.3"));
  const fs::path staged = updater->kept_path(*quelt::update::Version::parse("0.2.0"));
  for (auto _ : state) {
    std::vector<double> installs, openssls;
    for (int round = 0; round < kRounds; ++round) {
      quelt::test::write_bytes(target, "running");
      // Both files are written anew each round because a successful install renames the staged one
      // over the target. The sync then keeps this write-back out of the two timings.
      quelt::test::write_bytes(staged, bytes);
      ::sync();
      // openssl has to run before apply(), which moves the staged file away.
      const auto dgst = steady_clock::now();
      if (std::system(("openssl dgst -sha256 " + staged.string() + " >/dev/null").c_str()) != 0)
        throw std::runtime_error("openssl failed");
      openssls.push_back(duration<double>(steady_clock::now() - dgst).count());

      *updater->lock() = quelt::update::Ready{staged, digest, *quelt::update::Version::parse("0.2.0"), kBig};
      const auto start = steady_clock::now();
      auto out = updater->apply();
      installs.push_back(duration<double>(steady_clock::now() - start).count());
      if (!out || !*out) throw std::runtime_error("not installed");
    }
    const double install = median(installs), openssl = median(openssls);
    state.counters["install_ms"] = install * 1000;
    state.counters["openssl_ms"] = openssl * 1000;
    // A tenth over openssl's time plus 50 ms: 0.2 s gives 270 ms. It is only reported; nothing
    // here compares install_ms with it.
    state.counters["limit_ms"] = (1.1 * openssl + 0.05) * 1000;
  }
}
BENCHMARK(Install256MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void WaitForPrevious(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> lates;
    for (int round = 0; round < 10; ++round) {
      std::vector<std::string> args = {"sleep", "0.3"};
      std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
      pid_t pid = -1;
      if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("no sleep");
      steady_clock::time_point ended;
      // WNOWAIT leaves the exited child unreaped, so its pid stays taken until the waitpid below.
      std::thread watcher([pid, &ended] {
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        ended = steady_clock::now();
      });
      ::setenv(quelt::update::kWaitPidVariable, std::to_string(pid).c_str(), 1);
      quelt::update::wait_for_previous();
      // Read before the join, so that the join's own time is not counted as lateness.
      const auto returned = steady_clock::now();
      // Joining first makes `ended` safe to read and lets waitid finish before the child is
      // reaped.
      watcher.join();
      ::waitpid(pid, nullptr, 0);
      // Can come out slightly negative when the wait returns before the watcher thread has read
      // its clock.
      lates.push_back(duration<double>(returned - ended).count());
    }
    state.counters["late_median_ms"] = median(lates) * 1000;
    state.counters["late_max_ms"] = *std::max_element(lates.begin(), lates.end()) * 1000;
  }
}
BENCHMARK(WaitForPrevious)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
