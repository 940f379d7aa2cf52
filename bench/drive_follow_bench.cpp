// The drive runtime's own cost, signed in against the fake service on loopback:
// - a no-change round of a linked folder of 100,000 tracked files in 1,000 folders run by its follow
//   task, from `drive_sync_now` to the link's second note after it (the round's start, then its
//   end), beside `Engine::round` called directly on the same engine, link and remote (the fake
//   service), on the same runtime, in the same run: the CPU of every thread but the bench's own
//   (whose wait for the notes polls) and wall time, medians. Under valgrind --tool=callgrind
//   --instr-atstart=no each side's round is counted alone and dumped as "followed" and "direct"
//   (every thread, the fake service's too), and so is each idle window below;
// - 50 idle linked folders, watched, nothing moving: process CPU over 60 s beside the same
//   signed-in process with no link just before, for the whole process and for the client alone
//   (the process but the fake service's threads, which serve from another machine in real use).
//   QUELT_BENCH_NO_WATCH=1 leaves them unwatched, which tells the watchers' share from the timed
//   rounds'. Also the CPU of one idle round, and this machine's price of a system call and of a
//   thread's wake-up, which that figure scales with;
// - the facade dropped while three links' rounds wait for the service: the worst of five drops.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counted.hpp"
#include "drive/engine.hpp"
#include "drive/engine/store.hpp"
#include "drive/local/file_id.hpp"
#include "drive/runtime/runtime.hpp"
#include "measure.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/answer_gate.hpp"
#include "support/engine_config.hpp"
#include "support/facade_world.hpp"
#include "support/fake_drive.hpp"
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
    // A roomy volume, as the tests see it: a nearly full build disk would hold every download back.
    world.drive_options.engine_hook = std::make_shared<const quelt::drive::runtime::EngineHook>(
        [](engine::EngineConfig& config) { config.gate = quelt::test::engine_config().gate; });
    world.open_facade(false);
    if (!world.login()) throw std::runtime_error("no sign-in");
  }
  std::shared_ptr<quelt::drive::runtime::Shared> shared() {
    return (*signed_in(*world.facade))->drive().shared();
  }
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


// Runs `body` as a task on the runtime behind `executor` and waits for it.
template <class T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> body) {
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  auto wait = [](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
    promise->set_value(co_await std::move(inner));
  };
  rt::spawn_detached(executor, wait(std::move(body), done));
  return future.get();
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
    quelt::drive::runtime::start_following(ours.shared(), link);
    ours.wait([&] { return ours.notes(link.id) >= 2 && ours.settled(link.id); }, "the first round never ended");

    // The direct rounds: the same engine, link and remote (the fake service on loopback), on the
    // same runtime, while the follow task waits out its interval.
    const auto engine = ours.shared()->engine();
    const auto executor = ours.shared()->executor();
    std::vector<double> ours_cpu, ours_wall, direct_cpu, direct_wall;
    for (int r = 0; r < kRounds; ++r) {
      {
        const int before = ours.notes(link.id);
        const double cpu = cpu_others();
        const auto start = Clock::now();
        counted("followed", [&] {
          ours.world.facade->drive_sync_now(link.id);
          ours.wait([&] { return ours.notes(link.id) >= before + 2; }, "the woken round never ended");
          return 0;
        });
        ours_wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        ours_cpu.push_back(cpu_others() - cpu);
        ours.wait([&] { return ours.settled(link.id); }, "the link never settled");
      }
      {
        const double cpu = cpu_others();
        const auto start = Clock::now();
        const auto report = counted("direct", [&] { return run_on(executor, engine->round(link)); });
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

// Dropping the facade while rounds wait for the service: from the call to its return, the worst
// of a few drops (at most 100 ms). Each time three links' rounds are held at their first read.
void BM_DropWithRoundsInFlight(benchmark::State& state) {
  constexpr int kDrops = 5;
  constexpr int kLinks = 3;
  std::vector<double> drops;
  for (auto _ : state) {
    for (int drop = 0; drop < kDrops; ++drop) {
      Signed world(false, std::chrono::hours(1));
      std::vector<link::Link> links;
      for (int i = 0; i < kLinks; ++i) {
        const std::string remote = fmt::format("/Dossier {}", i);
        world.drive.source_mkdir("S", remote);
        auto guard = world.shared()->engine()->state();
        links.push_back(create_link(*guard, world.world.temp.path() / "disk" / remote.substr(1), remote));
      }
      for (const link::Link& l : links) quelt::drive::runtime::start_following(world.shared(), l);
      world.wait(
          [&] {
            return std::all_of(links.begin(), links.end(),
                               [&](const link::Link& l) { return world.settled(l.id); });
          },
          "the links never settled");
      auto held = std::make_shared<quelt::test::AnswerGate>();
      held->close();
      for (int i = 0; i < kLinks; ++i)
        world.world.service.enqueue("GET", quelt::test::Match::prefix("/v1/drive/spaces/S/source/"),
                                    [held](const quelt::test::RecordedRequest&) {
                                      held->pass();
                                      return quelt::test::Response::json(500, R"({"error":"INTERNAL"})");
                                    });
      world.world.facade->drive_sync_now(std::nullopt);
      if (!held->someone_waits()) throw std::runtime_error("no round reached the service");
      const auto start = Clock::now();
      world.world.facade.reset();
      drops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      held->open();
    }
  }
  const double worst = *std::max_element(drops.begin(), drops.end());
  state.SetIterationTime(worst / 1e3);
  state.counters["worst_drop_ms"] = worst;
  state.counters["median_drop_ms"] = median(drops);
  fmt::print("facade dropped with {} rounds held at the service: worst {:.1f} ms, median {:.1f} ms of {}\n",
             kLinks, worst, median(drops), drops.size());
}
BENCHMARK(BM_DropWithRoundsInFlight)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU seconds over a window: the whole process's, and the fake service's share of it (its threads
// serve on loopback here, on another machine in real use).
struct WindowCpu {
  double process = 0;
  double service = 0;
  std::size_t rounds = 0;
  double client() const { return process - service; }
};

double service_cpu(const Signed& world) {
  return std::chrono::duration<double>(world.world.service.cpu_time()).count();
}

// The CPU over `window`; its start told on stdout, for a profiler to attach then.
WindowCpu cpu_over(const Signed& world, std::chrono::seconds window, const char* what) {
  fmt::print("idle window {}: {} s from now, pid {}\n", what, window.count(), ::getpid());
  std::fflush(stdout);
  const double start = bench::cpu_self();
  const double service_start = service_cpu(world);
  const std::size_t requests_before = world.world.service.request_count();
  counted(what, [&] {
    std::this_thread::sleep_for(window);
    return 0;
  });
  const double process = bench::cpu_self() - start;
  // Two requests per idle round: tells the rounds the window held.
  const std::size_t requests = world.world.service.request_count() - requests_before;
  fmt::print("idle window {}: {} requests to the service\n", what, requests);
  return WindowCpu{process, service_cpu(world) - service_start, requests / 2};
}

void BM_IdleLinks(benchmark::State& state) {
  for (auto _ : state) {
    // For profiling: fewer links on a shorter interval give the same rounds with threads that stay.
    const char* every = std::getenv("QUELT_BENCH_INTERVAL_MS");
    const char* count = std::getenv("QUELT_BENCH_LINKS");
    const int link_count = count ? std::atoi(count) : kIdleLinks;
    Signed world(std::getenv("QUELT_BENCH_NO_WATCH") == nullptr,
                 every ? std::chrono::milliseconds(std::atoi(every))
                       : quelt::drive::runtime::DriveOptions{}.follow_interval);
    const WindowCpu without = cpu_over(world, kIdleWindow, "without links");

    std::vector<link::Link> links;
    for (int i = 0; i < link_count; ++i) {
      const std::string remote = fmt::format("/Dossier {:02d}", i);
      world.drive.source_put("S", remote + "/notes.txt", "notes");
      link::Link link;
      {
        auto guard = world.shared()->engine()->state();
        link = create_link(*guard, world.world.temp.path() / "disk" / remote.substr(1), remote);
      }
      for (int f = 0; f < 5; ++f) fs::create_directories(link.local_root / fmt::format("sous-dossier {}", f));
      quelt::drive::runtime::start_following(world.shared(), link);
      links.push_back(link);
    }
    world.wait(
        [&] {
          return std::all_of(links.begin(), links.end(), [&](const link::Link& l) {
            return fs::exists(l.local_root / "notes.txt") && world.settled(l.id);
          });
        },
        "the links never settled");
    // The watchers' first batches come and go, and the blocking threads the first rounds started
    // all at once reach their keep-alive and exit: the window sees the links idle, not their start.
    std::this_thread::sleep_for(rt::RuntimeOptions{}.blocking_keep_alive + 5s);
    const WindowCpu with = cpu_over(world, kIdleWindow, "with links");
    const double window = std::chrono::duration<double>(kIdleWindow).count();
    auto pct = [window](double seconds) { return 100 * seconds / window; };
    state.SetIterationTime(with.process);
    state.counters["cpu_pct_without"] = pct(without.process);
    state.counters["cpu_pct_with"] = pct(with.process);
    state.counters["cpu_pct_above"] = pct(with.process - without.process);
    state.counters["client_cpu_pct_without"] = pct(without.client());
    state.counters["client_cpu_pct_with"] = pct(with.client());
    state.counters["client_cpu_pct_above"] = pct(with.client() - without.client());
    state.counters["service_cpu_pct_with"] = pct(with.service);
    const double per_round_ms =
        with.rounds ? 1e3 * (with.process - without.process) / double(with.rounds) : 0;
    state.counters["cpu_ms_per_round"] = per_round_ms;
    // The machine's own prices, measured in the same run: the figures above scale with them.
    const bench::HostCosts host = bench::host_costs();
    state.counters["host_syscall_us"] = host.syscall_us;
    state.counters["host_wake_us"] = host.wake_us;
    fmt::print("{} idle links, watched, over {} s: process {:.3f} % of a core, {:.3f} % without links, {:.3f} % "
               "above; client (the process but the fake service) {:.3f} %, {:.3f} % without links, {:.3f} % above\n",
               link_count, int(window), pct(with.process), pct(without.process), pct(with.process - without.process),
               pct(with.client()), pct(without.client()), pct(with.client() - without.client()));
    fmt::print(
        "{} idle rounds in the window, {:.2f} ms of CPU each; on this machine a system call takes {:.2f} "
        "us of CPU and a thread's wake-up {:.1f} us\n",
        with.rounds, per_round_ms, host.syscall_us, host.wake_us);
  }
}
BENCHMARK(BM_IdleLinks)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
