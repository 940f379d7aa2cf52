// The badge keeper over a tree of 100,000 files in 1,000 folders, each beside its reference in the
// same run (runs interleaved, medians compared):
// - Keeper::pass with the recording back-end answering every path as already in sync (and the
//   board as synced), so the pass asks and changes nothing, against LocalTree::scan of the same
//   tree; the pass runs without its pauses between batches of 200 entries, which only yield the
//   disk to others (500 pauses of 15 ms would be 7.5 s of sleep);
// - walk_all against `find ROOT -printf '%s %T@\n' > /dev/null`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "drive/cfapi/keeper.hpp"
#include "drive/local/tree.hpp"
#include "measure.hpp"
#include "support/recording_cloud_files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quelt;
using bench::seconds_of;
namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 7;

void make_tree(const fs::path& root) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = root / fmt::format("dossier-{}", d);
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const fs::path file = folder / fmt::format("facture-client-{}.pdf", d * kFilesPerFolder + f);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create a file");
      ::close(fd);
    }
  }
}

void PassOf100kFilesAgainstTheScan(benchmark::State& state) {
  test::TempDir dir;
  make_tree(dir.path());
  auto cf = std::make_shared<test::RecordingCloudFiles>();
  cf->set_recording(false);
  for (const auto& [path, is_folder] : drive::cfapi::walk_all(dir.path()))
    cf->set_state(path, drive::cfapi::Placeholder::InSync);
  const drive::cfapi::Pace no_pause{.every = 200, .pause = std::chrono::milliseconds(0)};
  const drive::cfapi::PathStatus synced = [](const fs::path&) -> std::uint8_t { return 0; };
  for (auto _ : state) {
    (void)drive::local::LocalTree::scan(dir.path());  // warm
    std::vector<double> pass, scan;
    std::uint64_t entries = 0;
    for (int round = 0; round < kRounds; ++round) {
      scan.push_back(seconds_of([&] {
        auto tree = drive::local::LocalTree::scan(dir.path());
        if (!tree) throw std::runtime_error("scan failed");
        benchmark::DoNotOptimize(tree);
      }));
      pass.push_back(seconds_of([&] {
        drive::cfapi::Keeper keeper(cf, dir.path(), {}, no_pause);
        auto tally = keeper.pass(
            synced, [] { return true; }, [](std::uint64_t, std::uint64_t) {});
        if (!tally || tally->done() != tally->total) throw std::runtime_error("pass failed");
        entries = tally->total;
      }));
    }
    const double ours = bench::median(pass), reference = bench::median(scan);
    state.counters["entries"] = double(entries);
    state.counters["pass_ms"] = ours * 1000;
    state.counters["scan_ms"] = reference * 1000;
    state.counters["ratio_to_scan"] = ours / reference;
    fmt::print("pass {:.1f} ms, scan {:.1f} ms (median of {}), ratio {:.2f} ({} entries)\n", ours * 1000,
               reference * 1000, kRounds, ours / reference, entries);
  }
}
BENCHMARK(PassOf100kFilesAgainstTheScan)->Iterations(1)->Unit(benchmark::kMillisecond);

void WalkOf100kFilesAgainstFind(benchmark::State& state) {
  test::TempDir dir;
  make_tree(dir.path());
  for (auto _ : state) {
    const auto [walk, reference, entries, walk_faults, find_faults] = bench::beside_find(dir.path(), kRounds, [&] {
      auto all = drive::cfapi::walk_all(dir.path());
      benchmark::DoNotOptimize(all);
      return all.size();
    });
    state.counters["entries"] = double(entries);
    state.counters["walk_ms"] = walk * 1000;
    state.counters["find_ms"] = reference * 1000;
    state.counters["ratio_to_find"] = walk / reference;
    fmt::print("walk_all {:.1f} ms, find {:.1f} ms (median of {}), ratio {:.2f} ({} entries)\n", walk * 1000,
               reference * 1000, kRounds, walk / reference, entries);
  }
}
BENCHMARK(WalkOf100kFilesAgainstFind)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
