// The drive's views beside the bare reads they make, timed in turns in the same run (medians):
// - Drive::activity with 10,000 queued uploads on 5 links and 3 running transfers, against the
//   queue's pending rows, pending status, conflict rows and stalled lanes and the engine's stored
//   operations read one after the other;
// - Drive::links with 50 links and 10,000 pending rows, against the links, the pending rows, each
//   link's issues and the drive titles read one after the other.
// The drive's tasks are spawned on an executor that never runs, so no round moves anything.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datadir.hpp"
#include "drive/engine.hpp"
#include "drive/remote/source.hpp"
#include "drive/runtime/runtime.hpp"
#include "queue.hpp"
#include "support/session_world.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Compares two view calls of an opened drive with the separate reads that supply the same
// information. An account object first writes links, queued uploads and their operations to a
// temporary world, then opens the drive on top of them. Each benchmark alternates the bare reads
// and the view for nine rounds on that one account, checks the view's count against the number of
// uploads queued, and passes both sample lists to a shared report. Only the median of the view
// becomes the benchmark's time; building the account is left out.
constexpr int kRounds = 9;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The list must not be empty, as the middle element is read unconditionally. Nine samples give
// index 4, the fifth smallest; the copy keeps the caller's order intact.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// An account with `links` linked folders, `per_link` queued uploads on each link's lane (their
// operations stored), and the drive opened on an executor that never runs.
struct Account {
  // The members depend on those before them: session and queue need the world, and the drive is
  // opened with both of them and the executor.
  test::World world;
  session::Session session = world.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue queue = queue::Queue::open(world.dir).value();
  // Position l stands for the same link here and in keys, so ids[l] and keys[l][0] name a link and
  // its first queued upload.
  std::vector<std::string> ids;
  std::vector<std::vector<std::string>> keys;  // per link, the queued actions' keys
  // Nothing calls run on this context, so work posted to it just waits. It is declared before the
  // drive, which uses its executor, and so outlives it.
  asio::io_context idle;
  std::unique_ptr<quelt::drive::runtime::Runtime> drive;

  // Stored state comes first and the drive last, so the drive opens on an account whose links and
  // queue are already complete.
  Account(int links, int per_link) {
    {
      // The inner block closes this connection once the links are written, before the queue starts
      // its own writes.
      auto db = datadir::open_state(world.dir).value();
      for (int l = 0; l < links; ++l) {
        const auto root = world.temp.path() / fmt::format("Dossier {:02d}", l);
        // The local folder is made before the link that points to it.
        std::filesystem::create_directories(root);
        const std::string remote = fmt::format("/Partage {:02d}", l);
        auto link = drive::link::Link::create(
                        db, drive::link::NewLink{"O", "S", root, drive::link::Source{"src", remote}}, remote)
                        .value();
        ids.push_back(link.id);
      }
    }
    auto store = drive::remote::SourceDrive::create("S", "/docs");
    for (const std::string& id : ids) {
      std::vector<queue::Action> actions;
      std::vector<drive::engine::KeyedOp> ops;
      std::vector<std::string> link_keys;
      for (int i = 0; i < per_link; ++i) {
        // Every link gets the same paths, sizes and file ids; the lane and the link id keep their
        // uploads apart. The spool paths are only names, as no file is created at them here.
        drive::remote::Op op{drive::remote::Op::Upload{
            fmt::format("Clients/Dossiers 2024/Factures/facture-{:09d}.pdf", i),
            fmt::format("/spool/{:032x}", i), std::string(64, 'a'), 100'000u + unsigned(i), 1'700'000'000'000,
            1'700'000'100'000, drive::remote::FileRef{2049, std::to_string(1'000'000 + i)}, std::nullopt,
            std::nullopt}};
        auto action = store->action(op, drive::remote::Target{}).value();
        // The key is copied for the operation and for the list of keys before the action is moved
        // into the batch.
        ops.emplace_back(action.key, op);
        link_keys.push_back(action.key);
        actions.push_back(std::move(action));
      }
      // The callback holds id and ops by reference, so both must live until enqueue_all_with
      // returns. Operations are written through the connection it is handed, together with the
      // actions they belong to.
      const queue::Writes writes = [&](sqlite::Connection& tx) {
        return drive::engine::store_ops(tx, id, ops);
      };
      queue.enqueue_all_with(queue::Lane::drive(id), std::move(actions), writes).value();
      keys.push_back(std::move(link_keys));
    }
    quelt::drive::runtime::DriveOptions options;
    options.watch = false;
    drive =
        quelt::drive::runtime::Runtime::open(idle.get_executor(), session, queue, ffi::Notifier{},
                                             std::make_shared<std::atomic<bool>>(false), std::move(options))
            .value();
  }
  // Closes the drive while every other member still exists, whatever order they are declared in.
  ~Account() { drive.reset(); }

  const std::shared_ptr<quelt::drive::runtime::Shared>& shared() const { return drive->shared(); }
};

// Must be called once per benchmark iteration, since it sets that iteration's time. Samples come
// in as seconds and are shown in milliseconds; 30 ms against 20 ms gives a ratio of 1.5.
void report(benchmark::State& state, const char* what, const std::vector<double>& ours,
            const std::vector<double>& bare) {
  const double took = median(ours), reference = median(bare);
  state.SetIterationTime(took);
  state.counters["view_ms"] = took * 1000;
  state.counters["bare_ms"] = reference * 1000;
  state.counters["ratio"] = took / reference;
  fmt::print("{} {:.1f} ms, its bare reads {:.1f} ms, ratio {:.2f} (medians of {})\n", what, took * 1000,
             reference * 1000, took / reference, kRounds);
}

void BM_Activity(benchmark::State& state) {
  for (auto _ : state) {
    Account account(5, 2'000);
    const auto& shared = account.shared();
    // Three of the queued uploads are on their way.
    std::vector<drive::activity::Transfer> running;
    // Starts one transfer on each of the first three links under the key of an upload already
    // queued there. The view then counts these three as running and no longer as queued. The
    // returned transfers are held in the vector for all rounds.
    for (int l = 0; l < 3; ++l)
      running.push_back(shared->activity().start(account.ids[l], "Clients/gros.bin",
                                                 drive::activity::Direction::Upload, 50'000'000,
                                                 account.keys[l][0]));
    std::vector<double> ours, bare;
    std::size_t shown = 0;
    for (int r = 0; r < kRounds; ++r) {
      auto start = Clock::now();
      {
        auto rows = shared->queue().pending_rows().value();
        auto statuses = shared->queue().pending_status().value();
        auto conflicts = shared->queue().raw_rows("state = 'conflict'").value();
        auto stalled = shared->queue().stalled_lanes().value();
        auto ops = shared->engine()->queued_ops().value();
        benchmark::DoNotOptimize(rows.data());
        benchmark::DoNotOptimize(statuses.data());
        benchmark::DoNotOptimize(conflicts.data());
        benchmark::DoNotOptimize(stalled.data());
        benchmark::DoNotOptimize(ops.size());
      }
      // The block above has ended by now, so releasing the five results is part of the bare
      // figure.
      bare.push_back(seconds_since(start));
      start = Clock::now();
      auto now = account.drive->activity().value();
      ours.push_back(seconds_since(start));
      shown = now.queued_total;
    }
    // 5 * 2,000 uploads less the 3 running ones must remain; any other number means the view was
    // timed on the wrong state.
    if (shown != 10'000 - 3) state.SkipWithError("unexpected count");
    report(state, "drive_activity, 10,000 queued uploads on 5 links, 3 running:", ours, bare);
  }
}
BENCHMARK(BM_Activity)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Links(benchmark::State& state) {
  for (auto _ : state) {
    // 50 * 200 gives the same 10,000 rows as the other benchmark, but spread over ten times as
    // many links, which brings out the cost per link.
    Account account(50, 200);
    const auto& shared = account.shared();
    std::vector<double> ours, bare;
    std::uint64_t pending = 0;
    for (int r = 0; r < kRounds; ++r) {
      auto start = Clock::now();
      {
        auto links = shared->engine()->links().value();
        auto rows = shared->queue().pending_rows().value();
        // Issues are read with one call per link, 50 in a round, whereas the pending rows of all
        // links come from a single call.
        for (const auto& link : links)
          benchmark::DoNotOptimize(shared->engine()->issues(link.id).value().size());
        auto titles = shared->drive_names(links);
        benchmark::DoNotOptimize(rows.data());
        benchmark::DoNotOptimize(titles.size());
      }
      bare.push_back(seconds_since(start));
      start = Clock::now();
      auto links = account.drive->links().value();
      ours.push_back(seconds_since(start));
      // Starts again in each round; without this the sum over nine rounds would reach 90,000 and
      // the check below would fail.
      pending = 0;
      for (const auto& link : links) pending += link.pending;
    }
    if (pending != 10'000) state.SkipWithError("unexpected count");
    report(state, "drive_links, 50 links and 10,000 pending rows:", ours, bare);
  }
}
// The rounds inside the body supply the samples, so a single iteration avoids building the account
// again.
BENCHMARK(BM_Links)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
