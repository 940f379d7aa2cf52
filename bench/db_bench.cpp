// Opening the account's state database: the cost every feature pays when it starts (connection,
// pragmas, version check), and the one-off migration of a new database. Run on /var/tmp, a disk
// file system: fsync costs are part of the figures.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "datadir.hpp"
#include "db.hpp"
#include "sqlite.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The schema log lines would drown the figures.
const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

constexpr double kOpenTargetMs = 2.0;
constexpr double kMigrateTargetMs = 100.0;

double median_ms(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void report(benchmark::State& state, const std::vector<double>& samples, double target_ms) {
  double median = median_ms(samples);
  state.counters["median_ms"] = median;
  state.counters["target_ms"] = target_ms;
  state.counters["ratio"] = median / target_ms;  // below 1 meets the target
}

// Runs `call` as one timed iteration and keeps its time; false, with the benchmark stopped on
// `failure`, when it fails. What it returns is dropped after the clock stops.
template <class Call>
bool timed(benchmark::State& state, std::vector<double>& samples, const char* failure, Call&& call) {
  auto started = Clock::now();
  auto result = call();
  auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  if (!result) {
    state.SkipWithError(failure);
    return false;
  }
  state.SetIterationTime(elapsed);
  samples.push_back(elapsed * 1000);
  return true;
}

enum class FirstConnection { Closed, KeptOpen };

void open_up_to_date(benchmark::State& state, FirstConnection first) {
  quelt::test::TempDir dir;
  std::optional<quelt::sqlite::Connection> kept;
  {
    auto conn = quelt::datadir::open_state(dir.path());
    if (!conn) {
      state.SkipWithError("first open failed");
      return;
    }
    if (first == FirstConnection::KeptOpen) kept = std::move(*conn);
  }
  std::vector<double> samples;
  for (auto _ : state) {
    if (!timed(state, samples, "open failed", [&] { return quelt::datadir::open_state(dir.path()); })) return;
  }
  report(state, samples, kOpenTargetMs);
}

void BM_OpenUpToDate(benchmark::State& state) {
  open_up_to_date(state, FirstConnection::Closed);
}
BENCHMARK(BM_OpenUpToDate)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A second connection stays open meanwhile, as when features already run: the open then skips
// the last-connection work of creating and removing the write-ahead log.
void BM_OpenUpToDateWhileOthersOpen(benchmark::State& state) {
  open_up_to_date(state, FirstConnection::KeptOpen);
}
BENCHMARK(BM_OpenUpToDateWhileOthersOpen)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// db::migrate alone, from 0 to 12 on a new file that already has the connection settings.
void BM_MigrateNewDatabase(benchmark::State& state) {
  quelt::test::TempDir dir;
  std::vector<double> samples;
  int round = 0;
  for (auto _ : state) {
    fs::path account = dir / std::to_string(round++);
    fs::create_directory(account);
    auto conn =
        quelt::sqlite::Connection::open(account / "state.sqlite", quelt::sqlite::kOpenReadWriteCreate);
    if (!conn || !conn->set_busy_timeout(std::chrono::seconds(10)) ||
        !conn->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;")) {
      state.SkipWithError("setup failed");
      return;
    }
    if (!timed(state, samples, "migration failed", [&] { return quelt::db::migrate(*conn); })) return;
  }
  report(state, samples, kMigrateTargetMs);
}
BENCHMARK(BM_MigrateNewDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole first open of an account: file creation, pragmas and the twelve steps.
void BM_FirstOpen(benchmark::State& state) {
  quelt::test::TempDir dir;
  std::vector<double> samples;
  int round = 0;
  for (auto _ : state) {
    fs::path account = dir / std::to_string(round++);
    fs::create_directory(account);
    if (!timed(state, samples, "open failed", [&] { return quelt::datadir::open_state(account); })) return;
  }
  report(state, samples, kMigrateTargetMs);
}
BENCHMARK(BM_FirstOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
