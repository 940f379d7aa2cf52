// Reconciliation of an unchanged link of 100,000 files in 1,000 folders (a few accented names), with
// the engine's real effects behind a counter of the effects that read or write a file, beside its
// reference in the same run: a bare loop over the same scan that looks each path up in the same
// stored items and compares size, time and check time, the least any reconciliation does. Figures
// are CPU time of the whole process (medians); the counter must stay at zero (no file read) and
// the plan empty.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "drive/engine.hpp"
#include "drive/engine/engine_effects.hpp"
#include "drive/engine/reconcile.hpp"
#include "queue.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/session_world.hpp"

namespace {

using namespace quelt;
using namespace quelt::drive;
using namespace std::chrono_literals;

// With 100 files in each, the scan holds 1,000 folders and 100,000 files: the 101,000 entries that
// the bare loop must find unchanged.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 5;
// In milliseconds. Scan and stored items both derive their times from it, which is what makes them
// agree.
constexpr std::int64_t kWritten = 1'700'000'000'000;

// Adds up the CPU time of all the process's threads, so work done on the runtime's threads counts,
// while time spent waiting does not. 2 s and 500,000,000 ns give 2.5.
double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Sorts its own copy, so the caller's order stays. The list must not be empty; the 5 rounds give
// the value at index 2, and an even count would give the upper of the two middle ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The real effects, counting those that touch a file or plan an operation.
class Counting final : public engine::Effects {
 public:
  // Keeps a reference without owning it, so the real effects must outlive this object; the
  // benchmark declares them just before it.
  explicit Counting(engine::Effects& real) : m_real(real) {}
  // Raised before the real call is made, so an effect that fails still counts.
  int touched = 0;

  // Like the other overrides, a plain function that hands back the real awaitable instead of being
  // a coroutine. It adds no coroutine frame to the measured time, and in the counted ones the
  // increment happens at the call itself, not when the result is awaited.
  asio::awaitable<Result<std::set<std::string, std::less<>>>> remote_name_problems(
      const engine::View& view) override {
    return m_real.remote_name_problems(view);
  }
  asio::awaitable<Result<std::string>> hash(const local::LocalEntry& entry) override {
    ++touched;
    return m_real.hash(entry);
  }
  asio::awaitable<std::optional<std::string>> upload_route() override { return m_real.upload_route(); }
  asio::awaitable<Result<void>> touch_item(std::string_view path, const local::LocalEntry& entry) override {
    ++touched;
    return m_real.touch_item(path, entry);
  }
  asio::awaitable<Result<void>> issue(std::string_view path, engine::IssueKind kind,
                                      std::string_view detail) override {
    return m_real.issue(path, kind, detail);
  }
  asio::awaitable<Result<void>> soft_failure(std::string_view path, error::Error failure) override {
    return m_real.soft_failure(path, std::move(failure));
  }
  asio::awaitable<Result<void>> keep_aside(const local::LocalEntry& entry) override {
    ++touched;
    return m_real.keep_aside(entry);
  }
  asio::awaitable<Result<bool>> download(remote::RemoteEntry entry, std::optional<local::LocalEntry> local,
                                         std::optional<std::string> known_sha) override {
    ++touched;
    return m_real.download(std::move(entry), std::move(local), std::move(known_sha));
  }
  Result<queue::Action> action(const remote::Op& op, const remote::Target& target) override {
    return m_real.action(op, target);
  }
  // Plan, planned folders and report are passed on by reference, so what the real effect writes
  // there reaches the benchmark's own plan, which is checked as well as the counter.
  asio::awaitable<Result<void>> send(const local::LocalEntry& entry,
                                     const std::optional<engine::Item>& stored, const engine::ItemMap& items,
                                     engine::PlannedFolders& planned, engine::Plan& plan,
                                     engine::SyncReport& report) override {
    ++touched;
    return m_real.send(entry, stored, items, planned, plan, report);
  }
  gate::Admission admit(const remote::RemoteEntry& entry) override { return m_real.admit(entry); }
  asio::awaitable<Result<std::optional<std::string>>> remote_sha(const remote::RemoteEntry& entry) override {
    ++touched;
    return m_real.remote_sha(entry);
  }
  asio::awaitable<Result<std::vector<remote::RemoteEntry>>> walk(std::string_view path) override {
    ++touched;
    return m_real.walk(path);
  }
  asio::awaitable<Result<std::optional<local::LocalEntry>>> scan_one(std::string_view path) override {
    ++touched;
    return m_real.scan_one(path);
  }
  asio::awaitable<Result<bool>> folder_has_entries(std::string_view disk_path) override {
    ++touched;
    return m_real.folder_has_entries(disk_path);
  }
  // From here to plan_transfers the calls are forwarded without counting, so one of them running
  // does not by itself move the counter.
  asio::awaitable<Result<void>> put_item(const engine::Item& item) override { return m_real.put_item(item); }
  asio::awaitable<Result<void>> forget(std::string_view path) override { return m_real.forget(path); }
  asio::awaitable<Result<void>> hold_deletions(std::string_view keys) override {
    return m_real.hold_deletions(keys);
  }
  asio::awaitable<Result<void>> clear_deletions() override { return m_real.clear_deletions(); }
  asio::awaitable<Result<void>> drop_hold(std::string_view path, std::string_view code) override {
    return m_real.drop_hold(path, code);
  }
  void plan_transfers(engine::Plan& plan, std::map<std::string, std::uint64_t> downloads,
                      std::uint64_t upload_bytes, std::uint32_t uploads) override {
    m_real.plan_transfers(plan, std::move(downloads), upload_bytes, uploads);
  }
  asio::awaitable<Result<void>> trash(std::string_view disk_path) override {
    ++touched;
    return m_real.trash(disk_path);
  }
  asio::awaitable<Result<local::FileId>> create_folder(std::string_view path) override {
    ++touched;
    return m_real.create_folder(path);
  }
  asio::awaitable<Result<std::string>> rename_conflict(const local::LocalEntry& entry) override {
    ++touched;
    return m_real.rename_conflict(entry);
  }

 private:
  engine::Effects& m_real;
};

// Effects, plan and report are held by reference across suspensions, so they must live until the
// run ends; the benchmark keeps them as locals of the round and waits for the result.
asio::awaitable<Result<void>> decide(engine::Effects& effects, engine::Inputs in, engine::Plan& plan,
                                     engine::SyncReport& report) {
  co_return co_await engine::reconcile(effects, in, plan, report);
}

// The two sides of one comparison: each path in the scan has an item under the same path.
struct Snapshot {
  local::LocalTree scan;
  engine::ItemMap items;
};

// Every file checked 5 s after its last write: an unchanged file needs no read.
Snapshot snapshot() {
  Snapshot s;
  s.scan.root = "/nonexistent-link";
  // Scan entry and item must carry the same file id, so the entry reads the counter first and the
  // item then advances it. Folder 0 takes 10, its files 11 to 110, and folder 1 takes 111.
  std::uint64_t ino = 10;
  for (int f = 0; f < kFolders; ++f) {
    // Every tenth folder is accented, from 0 to 990: 100 of the 1,000.
    const std::string folder =
        f % 10 == 0 ? fmt::format("Clients é{:04d}", f) : fmt::format("Clients {:04d}", f);
    s.scan.entries.emplace_back(local::FileId{2049, ino}, queue::from_millis(kWritten),
                                queue::from_millis(kWritten), folder, 0, true);
    engine::Item dir;
    dir.rel_path = folder;
    dir.is_folder = true;
    dir.remote_id = fmt::format("fld_{:08d}", f);
    dir.file_id = local::FileId{2049, ino++};
    s.items.put(dir);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string path = fmt::format("{}/facture-{:06d}.pdf", folder, i);
      // Sizes run from 10,000 to 10,099 within a folder, and the same variable feeds the item
      // below.
      const std::uint64_t size = 10'000u + unsigned(i);
      s.scan.entries.emplace_back(local::FileId{2049, ino}, queue::from_millis(kWritten + 10'000),
                                  queue::from_millis(kWritten), path, size, false);
      engine::Item file;
      file.rel_path = path;
      // Ids and versions are derived from the counter, which makes them unique; they must be built
      // before file_id advances it.
      file.remote_id = fmt::format("fil_{:020d}", ino);
      file.version = fmt::format("ver_{:028d}", ino);
      file.sha256 = std::string(64, 'a');
      file.size = size;
      file.mtime_ms = kWritten;
      // Has to stay at least 3,000 ms after the modification time, or the bare loop would no
      // longer count the file as unchanged.
      file.checked_at = kWritten + 5000;
      file.file_id = local::FileId{2049, ino++};
      s.items.put(file);
    }
  }
  return s;
}

// What any reconciliation does for an unchanged file: look its item up, compare three numbers.
double bare_loop(const Snapshot& s, std::size_t& unchanged) {
  const double start = cpu_seconds();
  // Starts again at zero because the benchmark passes the same variable every round; its final
  // check therefore sees the last round's count.
  unchanged = 0;
  for (const local::LocalEntry& entry : s.scan.entries) {
    const std::optional<engine::Item> item = s.items.get(entry.rel_path());
    // An entry without an item is left out of the count, so the benchmark's comparison with the
    // scan's size fails rather than hiding it.
    if (!item) continue;
    if (item->is_folder) {
      // Folders have no size or time to compare: one counts if the scan also calls it a folder.
      unchanged += entry.is_folder();
      continue;
    }
    // The time is dereferenced without a test, so each file in the scan must have one, as the
    // snapshot's files do.
    const std::int64_t mtime = engine::millis(*entry.mtime());
    // For a file written at 1,700,000,000,000 and checked at 1,700,000,005,000, the limit is
    // 1,700,000,003,000, so it counts.
    if (item->size == entry.size() && item->mtime_ms == mtime && item->checked_at >= mtime + 3000)
      ++unchanged;
  }
  return cpu_seconds() - start;
}

// Session, engine and snapshot are set up once; then each round times the bare loop, the name
// check and the reconciliation in turn, so that a change in the machine's load during the run
// falls on all three.
void BM_ReconcileUnchanged(benchmark::State& state) {
  for (auto _ : state) {
    test::World world;
    session::Session session = world.open(test::tokens_of("a0", "r0", 3600s));
    queue::Queue queue = queue::Queue::open(world.dir).value();
    auto engine = engine::Engine::create(session, queue, engine::EngineConfig::create("Poste")).value();
    link::Link link;
    link.id = "link_bench";
    link.kind = link::Zadedo{"f1"};
    link.local_root = "/nonexistent-link";
    // The same attached runtime serves the effects of every round. The fake drive takes the place
    // of a network service.
    auto runtime = engine->attach_with(link, test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/"));
    const Snapshot s = snapshot();

    const engine::View view = engine::View::from_items(s.items);
    std::vector<double> ours, bare, names;
    int touched = 0;
    std::size_t planned = 0, unchanged = 0;
    for (int r = 0; r < kRounds; ++r) {
      bare.push_back(bare_loop(s, unchanged));
      {
        const double start = cpu_seconds();
        // Timed separately to show how much the name check costs. An empty set is required: a
        // refused name, accented or not, ends in an error.
        const auto refused = engine->remote_name_problems(link.id, view);
        names.push_back(cpu_seconds() - start);
        if (!refused || !refused->empty()) state.SkipWithError("names refused");
      }
      // New effects and a new counter each round; the counts are added up after the run.
      engine::EngineEffects real(engine, link, runtime);
      Counting effects(real);
      // A fresh copy, made before the clock starts, so each round begins from the same stored
      // items whatever the previous one did to its own.
      engine::ItemMap items = s.items;
      engine::Pulled pulled;
      pulled.entries = view;  // the remote side as stored: its names are checked
      const engine::PathSet unstable;
      const std::vector<local::Absent> missing;
      const engine::BusyPaths busy;
      const engine::Records records = engine->records(link.id).value();
      engine::Plan plan;
      engine::SyncReport report;
      // The inputs above are ready by now, so copying the items and the view is not charged to the
      // reconciliation.
      const double start = cpu_seconds();
      const auto out = test::run(
          *world.runtime, decide(effects,
                                 engine::Inputs{link, engine->config(), s.scan, items, unstable, pulled,
                                                missing, busy, remote::Rights{true, true, true}, records},
                                 plan, report));
      ours.push_back(cpu_seconds() - start);
      if (!out) state.SkipWithError(out.error().debug().c_str());
      touched += effects.touched;
      // Operations, pending entries and refused names are added over all rounds, so a single one
      // in any round fails the check below.
      planned += plan.ops.size() + plan.pending.size() + plan.refused_names.size();
    }
    // The last condition guards the reference: had the bare loop skipped entries, it would have
    // done less work than assumed and the ratio would mean little. It must reach 101,000.
    if (touched != 0 || planned != 0 || unchanged != s.scan.entries.size())
      state.SkipWithError("not unchanged");

    const double took = median(ours), reference = median(bare);
    // The reported time is the median round's CPU seconds, not elapsed time; a median of 0.05
    // appears as 50 ms.
    state.SetIterationTime(took);
    state.counters["reconcile_cpu_ms"] = took * 1000;
    state.counters["bare_cpu_ms"] = reference * 1000;
    state.counters["ratio"] = took / reference;
    state.counters["names_cpu_ms"] = median(names) * 1000;
    state.counters["files_touched"] = touched;
    fmt::print(
        "reconcile of {} unchanged entries {:.1f} ms CPU, bare lookup loop {:.1f} ms CPU, ratio {:.2f} "
        "(medians of {}); of which the remote name check {:.1f} ms CPU; files touched "
        "{}\n",
        s.scan.entries.size(), took * 1000, reference * 1000, took / reference, kRounds, median(names) * 1000,
        touched);
  }
}
// One iteration is enough because the rounds inside it already supply the values for the medians.
BENCHMARK(BM_ReconcileUnchanged)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
