// The sync round of an unchanged link of 100,000 tracked files in 1,000 folders on disk, after its
// first round (rights and one empty feed page from the in-process remote drive), beside a bare
// `find -printf '%s %T@'` walk of the same tree in the same run: process CPU (user + system), and
// the round's peak C++ heap per tracked file. Then the round's commit of 10,000 pending entries
// beside a bare loop inserting the same rows through one prepared statement in one transaction on a
// connection with the same settings (the loop only inserts ready texts): the first commit into no
// rows, one whose every entry changed, and the same entries again. The changed commit is also put
// beside a bare loop updating those rows' texts by key, the same work SQLite must do for it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "datadir.hpp"
#include "drive/engine.hpp"
#include "drive/engine/round.hpp"
#include "drive/engine/store.hpp"
#include "queue.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/session_world.hpp"
#include "support/temp_dir.hpp"
#include "tracked_tree.hpp"

namespace {

// Bytes now held through the replaced operators, counted as malloc's usable size, not the size
// asked for. Memory taken with plain malloc, as C libraries do, is not in it.
std::atomic<std::int64_t> g_heap{0};
// Highest value g_heap has reached since this was last set. It is not a total since start: the
// round benchmark lowers it before each timed round.
std::atomic<std::int64_t> g_peak{0};

// Adds a new block to the running total and raises the peak if needed. The += on the atomic
// returns the total this very addition produced, so threads allocating at once each compare a
// total that really occurred.
void note_alloc(void* p) {
  if (p == nullptr) return;
  const std::int64_t now = g_heap += static_cast<std::int64_t>(::malloc_usable_size(p));
  std::int64_t peak = g_peak.load();
  // A failed exchange reloads peak with the stored value, so the loop ends once this total is
  // stored or another thread has stored one as high. With a peak of 100 and a total of 120, if
  // another thread stores 130 first, the exchange fails, peak becomes 130 and the loop stops.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// C++ allocations counted, so that the round's peak heap can be read.
void* operator new(std::size_t size) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
// The array and sized forms all forward to the plain pair, so a block is counted once on the way
// in and once on the way out.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before the free, while the block is still valid. It is the same
  // measure note_alloc added, so the two cancel out.
  g_heap -= static_cast<std::int64_t>(::malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace quelt;
using namespace quelt::drive;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kPending = 10'000;
constexpr int kRounds = 5;

// User and system CPU seconds of the child processes that have ended and been waited for; a child
// still running adds nothing. Callers take the difference of two readings.
double cpu_children() {
  rusage use{};
  ::getrusage(RUSAGE_CHILDREN, &use);
  // Whole seconds and microseconds are summed apart: 1 s 500,000 µs user and 0 s 250,000 µs system
  // give 1 + 0.75 = 1.75.
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Five values give index 2, the true middle; an even count would give the upper of the two
  // middle ones. The list must not be empty.
  return values[values.size() / 2];
}

void BM_RoundUnchanged(benchmark::State& state) {
  for (auto _ : state) {
    test::World world;
    test::TempDir disk;
    session::Session session = world.open(test::tokens_of("a0", "r0", 3600s));
    queue::Queue queue = queue::Queue::open(world.dir).value();
    auto engine = engine::Engine::create(session, queue, engine::EngineConfig::create("Poste")).value();
    fs::create_directories(disk.path() / "Compta");
    link::Link link;
    {
      // The guard ends with this block, so the state is not held while the engine attaches the
      // link and runs its rounds.
      auto guard = engine->state();
      link = link::Link::create(*guard, link::NewLink{"org1", "space1", disk.path() / "Compta", link::Zadedo{"f1"}},
                                "/Compta")
                 .value();
    }
    auto remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
    engine->attach_with(link, remote);
    {
      auto guard = engine->state();
      bench::fill_tracked_tree(*guard, link);
    }

    const auto first = test::run(*world.runtime, engine->round(link));  // the stale-temporary sweep
    if (!first) state.SkipWithError(first.error().debug().c_str());
    std::vector<double> ours, bare;
    std::int64_t peak = 0;
    for (int r = 0; r < kRounds; ++r) {
      const double children = cpu_children();
      const std::string command = fmt::format("find '{}' -printf '%s %T@\\n' > /dev/null", link.local_root.string());
      // std::system returns only after the shell has ended, so the walk's CPU is already in the
      // children's usage when it is read again below.
      if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
      bare.push_back(cpu_children() - children);

      const std::int64_t base = g_heap.load();
      // Earlier highs from the setup and the first round must not count. From a base of 40 MB, a
      // round that reaches 55 MB gives 15 MB.
      g_peak = base;
      const double start = bench::cpu_self();
      const auto report = test::run(*world.runtime, engine->round(link));
      ours.push_back(bench::cpu_self() - start);
      // The largest growth of the rounds is kept, while the times are reduced to their median.
      peak = std::max(peak, g_peak.load() - base);
      if (!report) state.SkipWithError(report.error().debug().c_str());
      // A round that moved, adopted or deleted something, or stopped early, did other work than a
      // no-change round, so its figures would mean nothing here.
      if (report && (report->uploads || report->downloaded || report->adopted || report->deletes || report->stop))
        state.SkipWithError("the round found changes");
    }
    const double took = median(ours), reference = median(bare);
    const double files = double(bench::kTrackedFolders) * bench::kTrackedFilesPerFolder;
    state.SetIterationTime(took);
    state.counters["round_cpu_s"] = took;
    state.counters["find_cpu_s"] = reference;
    state.counters["peak_heap_per_file"] = double(peak) / files;
    fmt::print("no-change round of {} tracked files: {:.2f} s CPU; find walk {:.2f} s CPU; ratio {:.1f}; peak C++ heap "
               "{:.1f} MB ({:.0f} bytes per tracked file) (medians of {})\n",
               files, took, reference, took / reference, double(peak) / 1e6, double(peak) / files, kRounds);
  }
}
// One iteration builds the whole tree and takes its samples in the inner loop; more iterations
// would repeat that costly setup. Manual time makes the reported figure the median round, in CPU
// seconds, without the setup.
BENCHMARK(BM_RoundUnchanged)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CommitPending(benchmark::State& state) {
  for (auto _ : state) {
    test::World world;
    session::Session session = world.open(test::tokens_of("a0", "r0", 3600s));
    queue::Queue queue = queue::Queue::open(world.dir).value();
    auto engine = engine::Engine::create(session, queue, engine::EngineConfig::create("Poste")).value();
    test::TempDir disk;
    fs::create_directories(disk.path() / "Compta");
    link::Link link;
    {
      auto guard = engine->state();
      link = link::Link::create(*guard, link::NewLink{"org1", "space1", disk.path() / "Compta", link::Zadedo{"f1"}},
                                "/Compta")
                 .value();
    }
    // Two plans of the same paths whose every entry differs.
    auto plan_of = [](const std::string& version) {
      engine::Commit commit;
      commit.next_cursor.emplace("c1", "");
      for (int i = 0; i < kPending; ++i) {
        // A hundred files share a folder: i = 1234 gives "Clients 0012/facture-001234.pdf". Only
        // the version differs between plans, so their paths match and their texts do not.
        remote::RemoteEntry entry{fmt::format("Clients {:04d}/facture-{:06d}.pdf", i / 100, i),
                                  fmt::format("fil_{:020d}", i), false, 10'000, std::string(64, 'b'), version};
        commit.pending.emplace(entry.rel_path, std::move(entry));
      }
      return commit;
    };
    const engine::Commit first = plan_of("v2"), changed = plan_of("v3");
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [path, entry] : first.pending) rows.emplace_back(path, entry->serialize());
    std::vector<std::pair<std::string, std::string>> changed_rows;
    for (const auto& [path, entry] : changed.pending) changed_rows.emplace_back(path, entry->serialize());
    // A second connection to the database the engine writes. Its rows sit in the same table under
    // the link id 'bare', apart from the engine's link.
    auto bare_db = datadir::open_state(world.dir).value();

    // Each timed step starts from an empty write-ahead log, so that none pays for copying back
    // the pages another step wrote (SQLite does it in whichever commit crosses its threshold).
    auto empty_log = [&] { (void)bare_db.exec("PRAGMA wal_checkpoint(TRUNCATE)").value(); };
    // Waiting for the state guard is inside the measured time; emptying the log is not. The guard
    // is released after the result is computed, so its release is not counted.
    auto timed_commit = [&](const engine::Commit& commit) {
      empty_log();
      const auto start = std::chrono::steady_clock::now();
      auto guard = engine->state();
      if (!engine::commit_round(*guard, link.id, commit)) state.SkipWithError("commit failed");
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> fresh, every_changed, same, bare, bare_update;
    for (int r = 0; r < kRounds; ++r) {
      {
        // Removes what the previous round's commits left, so that the first commit again meets no
        // rows. The guard must end before timed_commit takes its own.
        auto guard = engine->state();
        (void)guard->execute("DELETE FROM drive_pending WHERE link_id = ?1", link.id).value();
      }
      // The order gives each commit its meaning: v2 goes into no rows, v3 then replaces every
      // text, and v3 again finds its own entries already there.
      fresh.push_back(timed_commit(first));
      every_changed.push_back(timed_commit(changed));
      same.push_back(timed_commit(changed));
      {
        (void)bare_db.execute("DELETE FROM drive_pending WHERE link_id = 'bare'").value();
        // Comes after the DELETE, so the pages that wrote are not charged to the insert loop.
        empty_log();
        const auto start = std::chrono::steady_clock::now();
        // Immediate takes SQLite's write lock at the start, not at the first insert.
        auto tx = bare_db.begin(sqlite::Begin::Immediate).value();
        sqlite::Statement insert =
            bare_db.prepare("INSERT INTO drive_pending (link_id, rel_path, entry) VALUES ('bare', ?1, ?2)").value();
        for (const auto& [path, json] : rows) {
          // SQLite refuses new bindings on a statement that has been stepped and not reset. On the
          // first turn the reset changes nothing.
          insert.reset();
          (void)insert.bind_all(path, json).value();
          (void)insert.run().value();
        }
        (void)tx.commit().value();
        bare.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      {
        // Needs the rows the insert block has just written: each update finds its path there and
        // turns the v2 text into v3.
        empty_log();
        const auto start = std::chrono::steady_clock::now();
        auto tx = bare_db.begin(sqlite::Begin::Immediate).value();
        sqlite::Statement update =
            bare_db.prepare("UPDATE drive_pending SET entry = ?2 WHERE link_id = 'bare' AND rel_path = ?1").value();
        for (const auto& [path, json] : changed_rows) {
          update.reset();
          (void)update.bind_all(path, json).value();
          (void)update.run().value();
        }
        (void)tx.commit().value();
        bare_update.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    }
    {
      auto guard = engine->state();
      const auto stored = engine::pending(*guard, link.id).value();
      // The last commit of each round was the v3 plan, so all its paths must be there. Only the
      // first entry's version is looked at, after a check that it holds an entry.
      if (stored.size() != std::size_t(kPending) || !stored.front().second || stored.front().second->version != "v3")
        state.SkipWithError("the commits did not leave the last plan");
    }
    const double reference = median(bare);
    // The benchmark's own time is the commit with every entry changed; the other cases appear only
    // in counters and printed lines.
    state.SetIterationTime(median(every_changed));
    state.counters["bare_ms"] = reference * 1000;
    for (const auto& [name, times] : {std::pair{"first", &fresh}, {"every entry changed", &every_changed},
                                       {"same entries again", &same}}) {
      const double took = median(*times);
      fmt::print("commit of {} pending entries, {}: {:.1f} ms; bare insert loop {:.1f} ms; ratio {:.2f} (medians of "
                 "{})\n",
                 kPending, name, took * 1000, reference * 1000, took / reference, kRounds);
    }
    state.counters["ratio_first"] = median(fresh) / reference;
    state.counters["ratio_changed"] = median(every_changed) / reference;
    state.counters["ratio_same"] = median(same) / reference;
    const double update_reference = median(bare_update);
    fmt::print("commit of {} pending entries, every entry changed: {:.1f} ms; bare update loop {:.1f} ms; ratio {:.2f}\n",
               kPending, median(every_changed) * 1000, update_reference * 1000, median(every_changed) / update_reference);
    // Same numerator as ratio_changed, other reference: with 60 ms for the commit, 40 ms for the
    // inserts and 50 ms for the updates, ratio_changed is 1.5 and this is 1.2.
    state.counters["ratio_changed_to_update"] = median(every_changed) / update_reference;
  }
}
BENCHMARK(BM_CommitPending)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
