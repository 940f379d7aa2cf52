// The program's start: from exec to its main window mapped on an Xvfb display, beside a bare
// libadwaita window program started the same way in turns, and the program's resident memory 2 s
// after its window mapped (cairo renderer), the bare program's beside it. Each start is a new process on a private bus and a fresh
// home. Targets: under 1 s, at most 1.5× the bare program; under 120 MB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "support/desktop_world.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

// Exec to mapped, polled at 1 ms; the launch goes on running.
double seconds_to_map(test::DesktopWorld& world, const std::string& title,
                      const std::function<std::unique_ptr<test::Launch>()>& start,
                      std::unique_ptr<test::Launch>& launch) {
  const auto t0 = Clock::now();
  launch = start();
  while (!world.window_mapped(title)) {
    if (Clock::now() - t0 > 60s) throw std::runtime_error(title + " never showed: " + launch->err());
    std::this_thread::sleep_for(1ms);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_DesktopStart(benchmark::State& state) {
  setenv("QUELT_TEST_BIN_DIR", QUELT_BIN_DIR, 1);
  const std::string bare = std::string(QUELT_BIN_DIR) + "/bench/bare-adw-window";
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> memory;
  std::vector<double> bare_memory;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const bool ours_first = round % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        test::DesktopWorld world;
        if (!world.ready()) {
          state.SkipWithError("no Xvfb");
          return;
        }
        std::unique_ptr<test::Launch> launch;
        if ((turn == 0) == ours_first) {
          ours.push_back(seconds_to_map(world, "Quelt Desktop", [&] { return world.launch({}); }, launch));
          std::this_thread::sleep_for(2s);
          memory.push_back(bench::resident_mb(launch->pid()));
        } else {
          theirs.push_back(seconds_to_map(
              world, "Bare", [&] { return world.launch_program(bare, {}, world.environment()); }, launch));
          std::this_thread::sleep_for(2s);
          bare_memory.push_back(bench::resident_mb(launch->pid()));
        }
      }
    }
  }
  state.counters["start_ms"] = bench::median(ours) * 1000;
  state.counters["bare_ms"] = bench::median(theirs) * 1000;
  state.counters["ratio"] = bench::median(ours) / bench::median(theirs);
  state.counters["rss_mb"] = bench::median(memory);
  state.counters["bare_rss_mb"] = bench::median(bare_memory);
}
BENCHMARK(BM_DesktopStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
