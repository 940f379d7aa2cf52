// The sync status board and its feed, each figure beside its reference of the same run:
// - publish of one link with 100,000 known paths and 1,000 marks, its known set built from the paths
//   (a full refresh) and as the feed's steady pass makes it (known set kept, marks changed), against
//   hashing the same 100,000 keys into a bare array (and that array sorted);
// - a gather that reads a link's 100,000 drive_item rows again, against the bare SELECT with each
//   path hashed;
// - state of a path on a 100,000-path link against PathRules::key of the same path alone;
// - the heap the board and the feed's cache keep per known path (mallinfo2 before and after, mapped
//   blocks included).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "drive/link.hpp"
#include "drive/runtime/runtime.hpp"
#include "drive/runtime/status.hpp"
#include "drive/status.hpp"
#include "queue.hpp"
#include "support/session_world.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using drive::status::hash_of;
using drive::status::Known;
using drive::status::LinkFacts;
using drive::status::PathRules;
using drive::status::PathState;
using drive::status::StatusBoard;

constexpr int kPaths = 100'000;
constexpr int kMarks = 1'000;
constexpr int kRounds = 7;
const std::string kRoot = "/home/ana/Quelt/Compta";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the middle of a sorted copy, so one slow round does not move the figure: with 7 rounds it
// is the 4th smallest. The list must not be empty; an even count gives the upper of the two middle
// values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 100 folders of 1,000 files, as a busy shared drive holds them.
std::string path_of(int i) {
  // The number is in the file name, so paths differ for different i: 97 gives "Clients/Dossier
  // 097/facture-000000097.pdf", and 197 lands in the same folder under another name.
  return fmt::format("Clients/Dossier {:03d}/facture-{:09d}.pdf", i % 100, i);
}

std::vector<std::string> paths() {
  std::vector<std::string> out;
  out.reserve(kPaths);
  for (int i = 0; i < kPaths; ++i) out.push_back(path_of(i));
  return out;
}

// Marks on 1,000 files spread over the folders; `shift` moves them.
std::vector<std::pair<std::string, PathState>> marks(int shift) {
  // The highest index is 999 * 97 + 1 = 96,904 for shift 1, below kPaths, so the marks fall on
  // known paths. As 97 shares no factor with 100, they go round all 100 folders, ten marks in
  // each. Shifts 0 and 1 have no path in common, so going from one to the other replaces every
  // mark. Of the 1,000, 334 are Failed and 666 Pending.
  std::vector<std::pair<std::string, PathState>> out;
  for (int i = 0; i < kMarks; ++i)
    out.emplace_back(path_of(i * 97 + shift), i % 3 ? PathState::Pending : PathState::Failed);
  return out;
}

// The known set is passed by shared pointer and can serve several publishes, while the marks are
// made anew at each call. Callers that time a publish therefore time the formatting of 1,000 paths
// with it.
LinkFacts facts(std::shared_ptr<const Known> known, int shift) {
  LinkFacts link;
  link.id = "link_1";
  link.spellings = {kRoot};
  link.known = std::move(known);
  link.marks = marks(shift);
  return link;
}

// The reference: each key hashed into a bare array.
double bare_hashes(const std::vector<std::string>& keys, bool sorted) {
  const auto start = Clock::now();
  std::vector<std::uint64_t> hashes;
  hashes.reserve(keys.size());
  for (const auto& key : keys) hashes.push_back(hash_of(key));
  if (sorted) std::sort(hashes.begin(), hashes.end());
  const double took = seconds_since(start);
  // Keeps the compiler from dropping the hashing as unused work; it stands after the clock was
  // read so as not to be timed.
  benchmark::DoNotOptimize(hashes.data());
  return took;
}

void BM_Publish(benchmark::State& state) {
  const auto keys = paths();
  const PathRules rules{};
  for (auto _ : state) {
    std::vector<double> bare, bare_sorted, full, steady;
    for (int r = 0; r < kRounds; ++r) {
      bare.push_back(bare_hashes(keys, false));
      bare_sorted.push_back(bare_hashes(keys, true));

      // A new board each round, so that the first publish finds nothing from the round before.
      StatusBoard board(rules);
      auto start = Clock::now();
      // The full refresh counts both the building of the known set and its publish.
      auto known = Known::build(rules, keys);
      board.publish({facts(known, 0)});
      full.push_back(seconds_since(start));

      start = Clock::now();
      // The same known set goes in again with moved marks, so this time leaves out hashing the
      // 100,000 paths.
      board.publish({facts(known, 1)});
      steady.push_back(seconds_since(start));
      // Two publishes must have counted as two changes; a board that took the second for a repeat
      // would have made the steady figure meaningless.
      if (board.version() != 2) state.SkipWithError("no change recorded");
    }
    const double reference = median(bare), sorted = median(bare_sorted);
    const double refresh = median(full), pass = median(steady);
    // Manual time, in seconds: the benchmark's own clock would count the references and all the
    // rounds together.
    state.SetIterationTime(refresh);
    state.counters["refresh_ms"] = refresh * 1e3;
    state.counters["steady_ms"] = pass * 1e3;
    state.counters["bare_ms"] = reference * 1e3;
    state.counters["ratio"] = refresh / reference;
    fmt::print(
        "publish: known set built and published {:.2f} ms, steady pass {:.2f} ms; bare hash array {:.2f} ms "
        "(sorted {:.2f} ms); ratio {:.2f} (to sorted {:.2f}), steady ratio {:.3f} (medians of {})\n",
        refresh * 1e3, pass * 1e3, reference * 1e3, sorted * 1e3, refresh / reference, refresh / sorted,
        pass / reference, kRounds);
  }
}
BENCHMARK(BM_Publish)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A drive with one link of 100,000 known paths, its feed idle.
struct World {
  // The order of these members matters: the session and the queue are opened from w, and drive is
  // opened on both of them in the constructor.
  test::World w;
  session::Session session = w.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue queue = queue::Queue::open(w.dir).value();
  std::unique_ptr<quelt::drive::runtime::Runtime> drive;
  std::string link;

  World() {
    quelt::drive::runtime::DriveOptions options;
    options.watch = false;
    options.follow_interval = 1h;
    drive = quelt::drive::runtime::Runtime::open(w.runtime->executor(), session, queue, ffi::Notifier{},
                                                 std::make_shared<std::atomic<bool>>(false), options)
                .value();
    std::filesystem::create_directories(w.temp.path() / "Compta");
    auto guard = drive->shared()->engine()->state();
    link = drive::link::Link::create(
               *guard,
               drive::link::NewLink{"org1", "space1", w.temp.path() / "Compta", drive::link::Zadedo{"f1"}},
               "/Compta")
               .value()
               .id;
    // One transaction for all the rows; otherwise SQLite would commit each of the 100,000 inserts
    // by itself.
    auto tx = guard->begin(sqlite::Begin::Immediate).value();
    auto insert =
        guard->prepare("INSERT INTO drive_item (link_id, rel_path, is_folder) VALUES (?1, ?2, 0)").value();
    for (int i = 0; i < kPaths; ++i) {
      insert.bind_all(link, path_of(i)).value();
      insert.run().value();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert.reset();
    }
    // BM_Gather reads through connections of its own, which see the rows only once they are
    // committed.
    tx.commit().value();
  }
  ~World() { drive.reset(); }
};

// Preparing and finalizing the statement are inside the time. The array is not reserved, since a
// reader does not know the row count beforehand.
double bare_select(sqlite3* db, const std::string& link) {
  const auto start = Clock::now();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT rel_path FROM drive_item WHERE link_id = ?1", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, link.data(), int(link.size()), SQLITE_STATIC);
  std::vector<std::uint64_t> hashes;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // SQLite's text pointer holds only until the next step, so each path is hashed at once instead
    // of being kept.
    hashes.push_back(hash_of(std::string_view(text, std::size_t(sqlite3_column_bytes(stmt, 0)))));
  }
  sqlite3_finalize(stmt);
  const double took = seconds_since(start);
  benchmark::DoNotOptimize(hashes.data());
  return took;
}

void BM_Gather(benchmark::State& state) {
  for (auto _ : state) {
    World world;
    const auto& shared = world.drive->shared();
    auto reader =
        quelt::drive::runtime::status::Reader(quelt::drive::runtime::status::open(world.w.dir).value());
    sqlite3* raw = nullptr;
    sqlite3_open_v2((world.w.dir / "state.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::vector<double> ours, bare;
    std::size_t known = 0;
    for (int r = 0; r < kRounds; ++r) {
      bare.push_back(bare_select(raw, world.link));
      // An empty cache and hear_all() before each round make the gather read the rows again; both
      // are done before the clock starts.
      quelt::drive::runtime::status::Cache cache;
      shared->feed()->hear_all();
      const auto start = Clock::now();
      auto gathered = quelt::drive::runtime::status::gather(*shared, reader, cache);
      ours.push_back(seconds_since(start));
      // A failed gather, or one with another number of links than one, gives 0 and is caught by
      // the check after the loop, which looks at the last round.
      known = gathered && gathered->size() == 1 ? gathered->front().known->count() : 0;
    }
    sqlite3_close_v2(raw);
    if (known != std::size_t(kPaths)) state.SkipWithError("bad gather");
    const double took = median(ours), reference = median(bare);
    state.SetIterationTime(took);
    state.counters["gather_ms"] = took * 1e3;
    state.counters["bare_ms"] = reference * 1e3;
    state.counters["ratio"] = took / reference;
    fmt::print(
        "gather of {} rows {:.2f} ms; bare SELECT and hashing {:.2f} ms; ratio {:.2f} (medians of {})\n",
        kPaths, took * 1e3, reference * 1e3, took / reference, kRounds);
  }
}
BENCHMARK(BM_Gather)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_State(benchmark::State& state) {
  const auto keys = paths();
  const PathRules rules{};
  std::vector<std::string> queries;
  // Every seventh path gives 14,286 queries, some of them on marked files. The two added below are
  // a folder and a file that is not in the known set, which makes 14,288.
  for (int i = 0; i < kPaths; i += 7) queries.push_back(kRoot + "/" + path_of(i));
  queries.push_back(kRoot + "/Clients/Dossier 001");
  queries.push_back(kRoot + "/Clients/nouveau.pdf");

  for (auto _ : state) {
    ::malloc_trim(0);
    // Large blocks are mapped apart from the heap: both count.
    auto in_use = [] {
      const auto info = ::mallinfo2();
      return info.uordblks + info.hblkhd;
    };
    // The paths and queries are already allocated here, so their memory is not in the difference.
    const std::size_t before = in_use();
    StatusBoard board(rules);
    quelt::drive::runtime::status::Cache cache;
    {
      // This handle ends with the block, before the second reading, so what is counted is what the
      // board and the cache still hold.
      auto known = Known::build(rules, keys);
      cache.emplace("link_1", quelt::drive::runtime::status::Cached{kRoot, {kRoot}, known});
      board.publish({facts(known, 0)});
    }
    const std::size_t after = in_use();
    const double per_path = double(after - before) / kPaths;

    std::vector<double> ours, bare;
    std::size_t synced = 0;
    for (int r = 0; r < kRounds; ++r) {
      auto start = Clock::now();
      std::size_t length = 0;
      // Adding up the sizes gives the keys a use, so that the calls cannot be optimized away.
      for (const auto& q : queries) length += rules.key(q).size();
      bare.push_back(seconds_since(start));
      benchmark::DoNotOptimize(length);

      start = Clock::now();
      // Starts over each round, so it holds the count of one pass. It also gives the answers a
      // use, and a total of 0 means that the lookups did not match the published link.
      synced = 0;
      for (const auto& q : queries) synced += board.state(q) == drive::status::PathAnswer::Synced;
      ours.push_back(seconds_since(start));
    }
    if (synced == 0) state.SkipWithError("nothing synced");
    const double n = double(queries.size());
    // From a whole pass to a single path: a pass of 2 ms over 14,288 queries is about 140 ns each.
    // The iteration time below stays that of the whole pass.
    const double took = median(ours) / n, reference = median(bare) / n;
    state.SetIterationTime(median(ours));
    state.counters["state_ns"] = took * 1e9;
    state.counters["key_ns"] = reference * 1e9;
    state.counters["ratio"] = took / reference;
    state.counters["heap_B_per_path"] = per_path;
    fmt::print(
        "state {:.0f} ns a path, PathRules::key alone {:.0f} ns, ratio {:.2f} (medians of {} over {} paths); "
        "board and cache {:.1f} B per known path\n",
        took * 1e9, reference * 1e9, took / reference, kRounds, queries.size(), per_path);
  }
}
BENCHMARK(BM_State)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
