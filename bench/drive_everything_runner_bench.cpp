// The sync-everything runner on a signed-in core's drive, each beside its bare reference in the same
// run:
// - a reconciliation of 50 organisations of 3 drives each with every managed link in place (nothing
//   to change), against the 51 bare GETs it makes (the organisations, then each one's spaces)
//   through the API client with their strict parse;
// - an idle turn of the runner with 150 managed links (the start guard and the state to tell),
//   against the bare statements it reads and one statvfs of the base.
// Interleaved runs against the fake service on loopback; medians and fastest runs, and the reconcile's
// process CPU beside its GETs'. Under valgrind --tool=callgrind --instr-atstart=no each pass and
// each run of its GETs is counted alone and dumped as "reconcile" and "bare" (every thread, the fake
// service's too).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api.hpp"
#include "counted.hpp"
#include "datadir.hpp"
#include "drive/runtime/everything.hpp"
#include "drive/runtime/everything/all.hpp"
#include "drive/runtime/runtime.hpp"
#include "measure.hpp"
#include "queue.hpp"
#include "support/fake_drive.hpp"
#include "support/session_world.hpp"
#include "util/json.hpp"

namespace {

using quelt::bench::median;
using namespace std::chrono;
using namespace quelt;
namespace fs = std::filesystem;

// Must be at least 1, as the medians and fastest times need a sample.
const int kRounds = std::getenv("QUELT_BENCH_ROUNDS") ? std::atoi(std::getenv("QUELT_BENCH_ROUNDS")) : 21;
// With `kSpaces` this fixes the sizes checked below: 50 x 3 = 150 managed links, and 1 + 50 = 51
// GETs for one bare run.
constexpr int kOrgs = 50;
constexpr int kSpaces = 3;

std::string org_id(int i) { return fmt::format("org{:02}", i); }

// Brings the drive to rest before anything is timed. The constructor fills the fake service, marks
// the store as started, opens the runtime, then waits for the links its runner makes. That order
// matters: a runtime opened earlier could run its first pass on missing organisations or settings.
struct Bench {
  test::World w;
  test::FakeDrive drive{w.service};
  session::Session session = w.open(test::tokens_of("a0", "r0", 3600s));
  api::Api api{session};
  queue::Queue queue = queue::Queue::open(w.dir).value();
  std::unique_ptr<quelt::drive::runtime::Runtime> opened;
  fs::path base = w.temp.path() / "Quelt";

  Bench() {
    nlohmann::json orgs = nlohmann::json::array();
    for (int i = 0; i < kOrgs; ++i) {
      orgs.push_back({{"id", org_id(i)}, {"label", fmt::format("Ferme {}", i)}});
      nlohmann::json spaces = nlohmann::json::array();
      for (int s = 0; s < kSpaces; ++s) {
        const std::string space = fmt::format("S{}_{}", i, s);
        // The same id goes to the fake source and to the spaces list, so that a space the list
        // offers has a source behind it.
        drive.add_source(space);
        spaces.push_back({{"kind", "SHARED"},
                          {"backend", "SOURCE"},
                          {"id", space},
                          {"sourceId", "src"},
                          {"label", fmt::format("Espace {}", s)},
                          {"rights", {{"view", true}, {"upload", true}, {"delete", true}}}});
      }
      drive.set_spaces_list(org_id(i), spaces);
    }
    drive.set_organisations("u1", orgs);
    // The folder has to exist, since the idle benchmark calls statvfs on it and throws if that
    // fails.
    fs::create_directories(base);
    {
      // Set before the drive opens: its runner's first pass makes every link.
      auto db = datadir::open_state(w.dir).value();
      // Uses a connection of its own, closed at the end of this block, before the runtime opens.
      drive::everything::set_everything(db, base).value();
      drive::everything::set_started(db).value();
    }
    quelt::drive::runtime::DriveOptions options;
    options.watch = false;
    // An hour is far longer than the measured rounds, so once the first follow rounds are over no
    // timed one should fall among them.
    options.follow_interval = 1h;
    opened = quelt::drive::runtime::Runtime::open(w.runtime->executor(), session, queue, ffi::Notifier{},
                                                  std::make_shared<std::atomic<bool>>(false), options)
                 .value();
    // Then the follow tasks' first rounds settle.
    std::size_t seen = 0;
    // Leaves after ten samples in a row, about two seconds, with an unchanged request count and
    // all 150 links stored. One new request or a missing link puts the count back to 0: after 900,
    // 900, 901 requests, `quiet` goes to 1 and then to 0.
    for (int quiet = 0; quiet < 10;) {
      std::this_thread::sleep_for(200ms);
      const std::size_t now = w.service.requests().size();
      quiet = now == seen && managed_count() == kOrgs * kSpaces ? quiet + 1 : 0;
      seen = now;
    }
  }
  // Counts what the store holds rather than what the service was asked. The database handle is
  // given back on return, so the polling loop doesn't hold it while it sleeps.
  std::size_t managed_count() {
    auto db = shared()->engine()->state();
    return drive::everything::managed(*db).value().size();
  }
  // Stops the runtime while the service, session and queue it works with still exist.
  ~Bench() { opened.reset(); }
  const std::shared_ptr<quelt::drive::runtime::Shared>& shared() const { return opened->shared(); }
};

// Sums all threads of the process, the fake service's included, so both sides carry the service's
// share. A reading means something only as the difference from an earlier one.
double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}


double fastest(const std::vector<double>& seconds) { return *std::min_element(seconds.begin(), seconds.end()) * 1e3; }

// Makes the requests strictly one after another: the organisations of u1, the user the constructor
// registered them for, then the spaces of each. The first failure ends the run with its error. The
// total of spaces returned should be 150.
asio::awaitable<Result<std::size_t>> bare_gets(api::Api api) {
  std::size_t read = 0;
  CO_TRY(api::ApiResponse orgs, co_await api.get("/v1/users/u1/organisations"));
  CO_TRY(nlohmann::json list, util::parse_strict(orgs.text()));
  for (const auto& org : list) {
    auto asking = api.get("/v1/organisations/" + org["id"].get<std::string>() + "/drive/spaces?folderAccess=1");
    // The move is needed because an awaitable can't be copied and is used up by awaiting it.
    CO_TRY(api::ApiResponse spaces, co_await std::move(asking));
    CO_TRY(nlohmann::json parsed, util::parse_strict(spaces.text()));
    read += parsed.size();
  }
  co_return read;
}

// Expects seconds, one sample per round on each side, as the printed number of runs is `kRounds`
// and not the vectors' size.
void report(benchmark::State& state, const char* what, const std::vector<double>& ours,
            const std::vector<double>& bare) {
  const double mine = median(ours) * 1e3, theirs = median(bare) * 1e3;
  state.counters["ours_ms"] = mine;
  state.counters["bare_ms"] = theirs;
  state.counters["ratio"] = mine / theirs;
  std::printf("%s: %.3f ms, bare %.3f ms, ratio %.2f (medians of %d interleaved runs); fastest %.3f ms and %.3f ms, "
              "ratio %.2f\n",
              what, mine, theirs, mine / theirs, kRounds, fastest(ours), fastest(bare), fastest(ours) / fastest(bare));
}

void ReconcileOf50OrganisationsNothingToChange(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    std::vector<double> ours, bare, ours_cpu, bare_cpu;
    for (int round = 0; round < kRounds; ++round) {
      auto start = steady_clock::now();
      // The CPU clock is read just inside the wall clock, at the start and at the end, so both
      // cover the same pass and the same overhead of `counted`. The bare side below is measured in
      // the same way.
      double cpu = cpu_seconds();
      auto pass = counted("reconcile", [&] {
        return test::run(*b.w.runtime, quelt::drive::runtime::everything::reconcile(b.shared()));
      });
      ours_cpu.push_back(cpu_seconds() - cpu);
      ours.push_back(duration<double>(steady_clock::now() - start).count());
      // A failed pass stops the benchmark, as its time would otherwise enter the medians as if it
      // were a full one.
      if (!pass) throw std::runtime_error("pass: " + pass.error().debug());

      start = steady_clock::now();
      cpu = cpu_seconds();
      auto read = counted("bare", [&] { return test::run(*b.w.runtime, bare_gets(b.api)); });
      bare_cpu.push_back(cpu_seconds() - cpu);
      bare.push_back(duration<double>(steady_clock::now() - start).count());
      if (!read || *read != kOrgs * kSpaces) throw std::runtime_error("the bare reads failed");
    }
    // Looked at once, after the last round, so that this read isn't timed. A different number of
    // links would mean the passes had work to do, and the comparison with plain GETs would no
    // longer hold.
    auto db = b.shared()->engine()->state();
    if (drive::everything::managed(*db).value().size() != kOrgs * kSpaces)
      throw std::runtime_error("a pass changed the links");
    report(state, "reconcile, 50 organisations x 3 drives, nothing to change (vs 51 bare GETs)", ours, bare);
    const double mine = median(ours_cpu) * 1e3, theirs = median(bare_cpu) * 1e3;
    state.counters["ours_cpu_ms"] = mine;
    state.counters["bare_cpu_ms"] = theirs;
    std::printf("  process CPU: %.3f ms, bare %.3f ms, ratio %.2f (medians)\n", mine, theirs, mine / theirs);
  }
}
BENCHMARK(ReconcileOf50OrganisationsNothingToChange)->Iterations(1)->Unit(benchmark::kMillisecond);

void IdleTurnWith150ManagedLinks(benchmark::State& state) {
  Bench b;
  // Refers into the runtime owned by `b`, so it is valid as long as `b` is.
  const auto& shared = *b.shared();
  for (auto _ : state) {
    std::vector<double> ours, bare;
    for (int round = 0; round < kRounds; ++round) {
      auto start = steady_clock::now();
      // The constructor has already marked the store as started, so this measures the guard on a
      // settled state, and a refusal means the setup is wrong.
      if (!quelt::drive::runtime::everything::try_start(shared)) throw std::runtime_error("try_start");
      quelt::drive::runtime::everything::tell_if_changed(shared);
      ours.push_back(duration<double>(steady_clock::now() - start).count());

      start = steady_clock::now();
      // Adds up results from all four reads, which lets one check below prove that each returned
      // what it should.
      std::size_t rows = 0;
      {
        auto db = shared.engine()->state();
        rows += drive::everything::settings(*db).value().started ? 1 : 0;
        rows += drive::everything::orgs(*db).value().size();
        rows += drive::everything::managed(*db).value().size();
        rows += drive::link::Link::all_in(*db).value().size();
      }
      // Comes after the block that holds the database handle, so the volume is queried without it.
      struct statvfs volume{};
      if (::statvfs(b.base.c_str(), &volume) != 0) throw std::runtime_error("statvfs");
      bare.push_back(duration<double>(steady_clock::now() - start).count());
      // 1 + 50 + 2 x 150 = 351: the started flag, the organisations, and the 150 links twice, once
      // among the managed ones and once among all links.
      if (rows != 1 + kOrgs + 2 * kOrgs * kSpaces) throw std::runtime_error("bare rows");
    }
    report(state, "idle runner turn, 150 managed links (vs its bare reads and one statvfs)", ours, bare);
  }
}
BENCHMARK(IdleTurnWith150ManagedLinks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
