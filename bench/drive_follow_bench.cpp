// The drive runtime's own cost, signed in against the fake service on loopback:
// - a no-change round of a linked folder of 100,000 tracked files in 1,000 folders run by its follow
//   task, from `drive_sync_now` to the link's second note after it (the round's start, then its
//   end), beside `Engine::round` called directly on the same tree in the same run (an engine of its
//   own holding the same rows, its remote in process): the CPU of every thread but the bench's own
//   (whose wait for the notes polls) and wall time, medians;
// - 50 idle linked folders, watched, nothing moving: process CPU over 60 s beside the same
//   signed-in process with no link just before. QUELT_BENCH_NO_WATCH=1 leaves them unwatched, which
//   tells the watchers' share from the timed rounds'.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "drive/engine.hpp"
#include "drive/engine/store.hpp"
#include "drive/local/file_id.hpp"
#include "ffi/drive/drive.hpp"
#include "measure.hpp"
#include "queue.hpp"
#include "support/facade_world.hpp"
#include "support/fake_drive.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/session_world.hpp"
#include "tracked_tree.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using quelt::bench::median;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace engine = quelt::drive::engine;
namespace link = quelt::drive::link;
using ffi::drive::DriveEvent;

constexpr int kRounds = 5;
constexpr int kIdleLinks = 50;
constexpr auto kIdleWindow = 60s;

// A signed-in facade whose drive serves the source "S" of space "S".
struct Signed {
  ffi::test_world::World world;
  quelt::test::FakeDrive drive{world.service};

  explicit Signed(bool watch, std::chrono::milliseconds interval) {
    drive.add_source("S");
    world.drive_options.watch = watch;
    world.drive_options.follow_interval = interval;
    world.open_facade(false);
    if (!world.login()) throw std::runtime_error("no sign-in");
  }
  std::shared_ptr<ffi::drive::Shared> shared() { return (*world.facade->signed_in())->drive().shared(); }
  int notes(const std::string& id) {
    const auto events = world.calls->drives();
    return int(std::count(events.begin(), events.end(), DriveEvent{DriveEvent::Link{id}}));
  }
  bool settled(const std::string& id) {
    const auto status = shared()->status(id);
    return status && !std::holds_alternative<ffi::drive::DriveLinkState::Syncing>(status->state.value) &&
           !std::holds_alternative<ffi::drive::DriveLinkState::Waiting>(status->state.value);
  }
  void wait(const std::function<bool()>& done, const char* what) {
    const auto deadline = Clock::now() + 10min;
    while (!done()) {
      if (Clock::now() > deadline) throw std::runtime_error(what);
      std::this_thread::sleep_for(1ms);
    }
  }
};

link::Link create_link(sqlite::Connection& db, const fs::path& folder, const std::string& remote) {
  fs::create_directories(folder);
  return link::Link::create(db, link::NewLink{"O", "S", folder, link::Source{"src", remote}}, remote).value();
}

// The CPU of this thread alone: its waits poll, and their wake-ups are not the runtime's work.
double cpu_this_thread() {
  rusage use{};
  ::getrusage(RUSAGE_THREAD, &use);
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// The process's CPU but this thread's.
double cpu_others() { return bench::cpu_self() - cpu_this_thread(); }

void BM_FollowedRoundAgainstDirectRound(benchmark::State& state) {
  for (auto _ : state) {
    Signed ours(false, std::chrono::hours(1));
    link::Link link;
    {
      auto guard = ours.shared()->engine()->state();
      link = create_link(*guard, ours.world.temp.path() / "disk" / "Compta", "/");
      bench::fill_tracked_tree(*guard, link);
    }
    ffi::drive::start_following(ours.shared(), link);
    ours.wait([&] { return ours.notes(link.id) >= 2 && ours.settled(link.id); }, "the first round never ended");

    // The direct engine: its own database holding the same link and items, over the same folder.
    quelt::test::World direct_world;
    session::Session session = direct_world.open(quelt::test::tokens_of("a0", "r0", 3600s));
    queue::Queue queue = queue::Queue::open(direct_world.dir).value();
    auto direct = engine::Engine::create(session, queue, engine::EngineConfig::create("Poste")).value();
    {
      auto guard = direct->state();
      const fs::path theirs = ours.world.temp.path() / "data";
      fs::path state_file;
      for (const auto& entry : fs::recursive_directory_iterator(theirs))
        if (entry.path().filename() == "state.sqlite") state_file = entry.path();
      (void)guard->execute("ATTACH DATABASE ?1 AS theirs", state_file.string()).value();
      (void)guard->execute("INSERT INTO main.drive_link SELECT * FROM theirs.drive_link").value();
      (void)guard->execute("INSERT INTO main.drive_item SELECT * FROM theirs.drive_item").value();
      (void)guard->execute("DETACH DATABASE theirs").value();
    }
    direct->attach_with(link, quelt::test::FakeRemoteDrive::source("S", "/"));
    const auto first = quelt::test::run(*direct_world.runtime, direct->round(link));
    if (!first) state.SkipWithError(first.error().debug().c_str());

    std::vector<double> ours_cpu, ours_wall, direct_cpu, direct_wall;
    for (int r = 0; r < kRounds; ++r) {
      {
        const int before = ours.notes(link.id);
        const double cpu = cpu_others();
        const auto start = Clock::now();
        ours.world.facade->drive_sync_now(link.id);
        ours.wait([&] { return ours.notes(link.id) >= before + 2; }, "the woken round never ended");
        ours_wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        ours_cpu.push_back(cpu_others() - cpu);
        ours.wait([&] { return ours.settled(link.id); }, "the link never settled");
      }
      {
        const double cpu = cpu_others();
        const auto start = Clock::now();
        const auto report = quelt::test::run(*direct_world.runtime, direct->round(link));
        direct_wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        direct_cpu.push_back(cpu_others() - cpu);
        if (!report) state.SkipWithError(report.error().debug().c_str());
        if (report && (report->uploads || report->downloaded || report->adopted || report->deletes || report->stop))
          state.SkipWithError("the direct round found changes");
      }
    }
    const auto status = ours.shared()->status(link.id);
    if (!status || status->state != ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Synced{}})
      state.SkipWithError("the followed link is not synced");
    const double cpu = median(ours_cpu), cpu_bare = median(direct_cpu);
    const double wall = median(ours_wall), wall_bare = median(direct_wall);
    state.SetIterationTime(wall);
    state.counters["followed_cpu_s"] = cpu;
    state.counters["direct_cpu_s"] = cpu_bare;
    state.counters["cpu_ratio"] = cpu / cpu_bare;
    state.counters["followed_wall_s"] = wall;
    state.counters["direct_wall_s"] = wall_bare;
    state.counters["wall_ratio"] = wall / wall_bare;
    fmt::print("no-change round of {} files: followed {:.2f} s CPU, {:.2f} s wall; direct {:.2f} s CPU, {:.2f} s "
               "wall; ratios {:.3f} and {:.3f} (medians of {})\n",
               bench::kTrackedFolders * bench::kTrackedFilesPerFolder, cpu, wall, cpu_bare, wall_bare, cpu / cpu_bare, wall / wall_bare, kRounds);
  }
}
BENCHMARK(BM_FollowedRoundAgainstDirectRound)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

double cpu_over(std::chrono::seconds window) {
  const double start = bench::cpu_self();
  std::this_thread::sleep_for(window);
  return bench::cpu_self() - start;
}

void BM_IdleLinks(benchmark::State& state) {
  for (auto _ : state) {
    Signed world(std::getenv("QUELT_BENCH_NO_WATCH") == nullptr, ffi::drive::DriveOptions{}.follow_interval);
    const double without = cpu_over(kIdleWindow);

    std::vector<link::Link> links;
    for (int i = 0; i < kIdleLinks; ++i) {
      const std::string remote = fmt::format("/Dossier {:02d}", i);
      world.drive.source_put("S", remote + "/notes.txt", "notes");
      link::Link link;
      {
        auto guard = world.shared()->engine()->state();
        link = create_link(*guard, world.world.temp.path() / "disk" / remote.substr(1), remote);
      }
      for (int f = 0; f < 5; ++f) fs::create_directories(link.local_root / fmt::format("sous-dossier {}", f));
      ffi::drive::start_following(world.shared(), link);
      links.push_back(link);
    }
    world.wait(
        [&] {
          return std::all_of(links.begin(), links.end(), [&](const link::Link& l) {
            return fs::exists(l.local_root / "notes.txt") && world.settled(l.id);
          });
        },
        "the links never settled");
    std::this_thread::sleep_for(5s);  // the watchers' first batches come and go
    const double with = cpu_over(kIdleWindow);
    const double window = std::chrono::duration<double>(kIdleWindow).count();
    state.SetIterationTime(with);
    state.counters["cpu_pct_without"] = 100 * without / window;
    state.counters["cpu_pct_with"] = 100 * with / window;
    state.counters["cpu_pct_above"] = 100 * (with - without) / window;
    fmt::print("{} idle links, watched: {:.3f} % of a core over {} s; signed in without links {:.3f} %; above: "
               "{:.3f} %\n",
               kIdleLinks, 100 * with / window, int(window), 100 * without / window, 100 * (with - without) / window);
  }
}
BENCHMARK(BM_IdleLinks)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
