// The stabilizer and the local watcher under load, each figure beside its target:
// - one round's stabilizer work (hold_unstable, poll, confirm_missing without absences) on a scan
//   of 100,000 unchanged files in 1,000 folders, in CPU seconds (target 0.5 s);
// - a burst of 100,000 files created as fast as a loop can in 100 folders (20 of them made during
//   the burst) under a running watcher with the follow task's values (quiet 3 s, poll 500 ms):
//   whether every path came out (its own Changed, its new folder's, or a Rescan after an
//   overflow), the delay from the last write to the last batch (target quiet + 1.5 s), the heap
//   kept per known path once settled (target 300 B), the peak heap during the burst and the CPU
//   the watcher spent.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "drive/local/stabilizer.hpp"
#include "drive/local/watcher.hpp"
#include "drive/root.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quelt;
using namespace quelt::drive::local;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double cpu_seconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void create_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create a file");
  if (::write(fd, "x", 1) != 1) throw std::runtime_error("cannot write");
  ::close(fd);
}

void StabilizerRoundOn100kUnchangedFiles(benchmark::State& state) {
  test::TempDir dir;
  for (int d = 0; d < 1000; ++d) {
    fs::create_directories(dir / fmt::format("dossier-{}", d));
    for (int f = 0; f < 100; ++f) create_file(dir / fmt::format("dossier-{}/fichier-numero-{}.pdf", d, f));
  }
  const FileId id = drive::root::link_root(dir.path(), "link_bench").value();
  const LocalTree tree = LocalTree::scan(dir.path()).value();
  Stabilizer stabilizer(dir.path(), id, "link_bench", 3s, std::make_unique<OsLockProbe>());
  const Instant now = std::chrono::steady_clock::now();
  const WallTime later = std::chrono::system_clock::now() + 1h;  // every file looks long settled
  for (auto _ : state) {
    std::vector<double> rounds;
    for (int round = 0; round < 5; ++round) {
      const double start = cpu_seconds();
      auto held = stabilizer.hold_unstable(tree, now + std::chrono::seconds(round), later);
      auto events = stabilizer.poll(now + std::chrono::seconds(round));
      auto removed = stabilizer.confirm_missing(tree, {}, now + std::chrono::seconds(round));
      rounds.push_back(cpu_seconds() - start);
      if (!held.empty() || !removed.empty()) throw std::runtime_error("files held or removed");
      benchmark::DoNotOptimize(events);
    }
    std::sort(rounds.begin(), rounds.end());
    state.counters["round_cpu_s"] = rounds[2];
    state.counters["target_s"] = 0.5;
    fmt::print("stabilizer round on {} files: {:.3f} s CPU (median of 5; target 0.5 s)\n",
               tree.entries.size(), rounds[2]);
  }
}
BENCHMARK(StabilizerRoundOn100kUnchangedFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

struct Collected {
  std::unordered_set<std::string> changed;  // rels of Changed events
  bool rescan = false;
  std::chrono::steady_clock::time_point last_batch;
  std::size_t batches = 0;
};

// Takes batches until none comes for `idle`.
asio::awaitable<Collected> drain(LocalWatcher& watcher, std::chrono::steady_clock::duration idle) {
  Collected out;
  for (;;) {
    auto batch = co_await rt::timeout(idle, watcher.next());
    if (!batch) co_return out;
    if (!*batch) throw std::runtime_error("next failed");
    out.last_batch = std::chrono::steady_clock::now();
    ++out.batches;
    for (const LocalEvent& e : **batch) {
      if (const auto* c = e.get<LocalEvent::Changed>()) out.changed.insert(c->rel);
      if (e.is<LocalEvent::Rescan>()) out.rescan = true;
    }
  }
}

void BurstOf100kFilesUnderTheWatcher(benchmark::State& state) {
  constexpr int kFolders = 100;
  constexpr int kLate = 20;  // folders made during the burst
  constexpr int kFiles = 100'000;
  test::TempDir dir;
  for (int d = 0; d < kFolders - kLate; ++d) fs::create_directories(dir / fmt::format("f{}", d));
  const FileId id = drive::root::link_root(dir.path(), "link_bench").value();
  auto runtime = rt::Runtime::create().value();

  for (auto _ : state) {
    ::malloc_trim(0);
    const std::size_t baseline = ::mallinfo2().uordblks;
    auto watcher = LocalWatcher::start_with(dir.path(), id, "link_bench", WatchConfig{},
                                            std::make_unique<OsLockProbe>());
    if (!watcher) throw std::runtime_error("watcher not started");
    // The first batch, the start's Rescan.
    auto first = asio::co_spawn(runtime->executor(), drain(*watcher, 1s), asio::use_future).get();

    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak{0};
    std::atomic<double> sampler_cpu{0};
    std::thread sampler([&] {
      const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      while (sampling) {
        const std::size_t used = ::mallinfo2().uordblks;
        if (used > peak) peak = used;
        std::this_thread::sleep_for(20ms);
      }
      sampler_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    });

    const double cpu_before = cpu_seconds();
    double writer_cpu = 0;
    std::chrono::steady_clock::time_point last_write;
    auto collected = asio::co_spawn(runtime->executor(), drain(*watcher, 10s), asio::use_future);
    std::vector<std::string> created;
    created.reserve(kFiles);
    std::thread writer([&] {
      const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      for (int i = 0; i < kFiles; ++i) {
        const int d = i % kFolders;
        int folder = d;
        if (d >= kFolders - kLate) {  // late folders are made mid-burst; their files go elsewhere before
          if (i / kFolders == 50) fs::create_directories(dir / fmt::format("f{}", d));
          if (i / kFolders < 50) folder = d - kLate;
        }
        const std::string rel = fmt::format("f{}/file-{}", folder, i);
        create_file(dir / rel);
        created.push_back(rel);
      }
      last_write = std::chrono::steady_clock::now();
      writer_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    });
    writer.join();
    const Collected got = collected.get();
    sampling = false;
    sampler.join();
    // The process's CPU but the writing loop's and the heap sampler's.
    const double watcher_cpu = cpu_seconds() - cpu_before - writer_cpu - sampler_cpu;

    std::size_t missed = 0;
    for (const std::string& rel : created) {
      const std::string folder = rel.substr(0, rel.find('/'));
      if (got.changed.contains(rel) || got.changed.contains(folder)) continue;
      ++missed;
    }
    const bool complete = missed == 0 || got.rescan;
    const double delay = std::chrono::duration<double>(got.last_batch - last_write).count();
    ::malloc_trim(0);
    const std::size_t known = watcher->known_paths();
    const double per_known = double(::mallinfo2().uordblks - baseline) / double(known);
    const double peak_mib = double(peak.load() - baseline) / (1 << 20);

    state.counters["files"] = double(created.size());
    state.counters["missed_without_rescan"] = complete ? 0 : double(missed);
    state.counters["rescan"] = got.rescan;
    state.counters["last_batch_after_s"] = delay;
    state.counters["target_s"] = 4.5;
    state.counters["heap_B_per_known"] = per_known;
    state.counters["peak_heap_MiB"] = peak_mib;
    state.counters["watcher_cpu_s"] = watcher_cpu;
    fmt::print(
        "burst of {} files ({} folders made during it): {} paths not in a Changed, {} Rescan, {} batches; "
        "last batch "
        "{:.2f} s after the last write (target 4.5 s); {} known paths, {:.0f} B of heap each once settled "
        "(target "
        "300 B); peak heap {:.1f} MiB; watcher CPU {:.2f} s, the writing loop's {:.2f} s; first batch {}\n",
        created.size(), kLate, missed, got.rescan ? "with a" : "without", got.batches, delay, known,
        per_known, peak_mib, watcher_cpu, writer_cpu, first.rescan ? "Rescan" : "?");
  }
}
BENCHMARK(BurstOf100kFilesUnderTheWatcher)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
