// The drive engine's sync state store, each figure beside its reference of the same run:
// - Engine::items of 100,000 rows against a bare sqlite3_step loop over the same SELECT, and the
//   heap the item map keeps per item (mallinfo2 before and after);
// - 10,000 put_item calls, each its own commit, against a bare loop of the same upsert on a
//   connection with the same pragmas;
// - store_ops of 10,000 operations in one enqueue_all_with against a bare loop inserting the same
//   queue and drive_op rows in one transaction.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "datadir.hpp"
#include "drive/engine.hpp"
#include "drive/remote/source.hpp"
#include "queue.hpp"
#include "support/session_world.hpp"
#include "util/sha256.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using drive::engine::Item;

// Times three paths of the sync state store: reading back all items, writing items one by one, and
// queueing a batch of operations. Item values come from one deterministic generator, so both sides
// of a comparison handle identical rows. Each benchmark builds its own store in a fresh world,
// runs a bare SQLite counterpart, and hands its own clock reading to the framework, so building
// rows and opening stores stay outside the reported time. The write comparisons give the bare side
// a directory of its own, while the read comparison opens the engine's own database file, which
// must already hold the committed rows.
constexpr int kItems = 100'000;
constexpr int kPuts = 10'000;
constexpr int kOps = 10'000;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the vector by value, so sorting leaves the caller's samples in the order they were
// measured. It must not be empty: the middle element is read unconditionally. With five rounds, 5
// / 2 = 2 picks the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 48-byte paths, 24-byte ids, 32-byte versions, a hash, every number.
Item item(int i) {
  Item it;
  // Zero padding keeps each string the same length for every index used here, so rows differ in
  // content but not in size: 7 becomes 000000007 and 99999 becomes 000099999. The path is also
  // what tells one row of a link from another, so it must differ for each index.
  it.rel_path = fmt::format("Clients/Dossiers 2024/Factures/facture-{:09d}.pdf", i);
  it.remote_id = fmt::format("fil_{:020d}", i);
  it.version = fmt::format("ver_{:028d}", i);
  // The hash is taken over the path, not over any file, which gives each row a different digest
  // without touching the disk.
  it.sha256 = util::sha256_hex(it.rel_path);
  it.size = 100'000u + unsigned(i);
  it.mtime_ms = 1'700'000'000'000 + i;
  it.file_id = drive::local::FileId{2049, drive::local::Index(1'000'000 + i)};
  it.uploaded_at = 1'700'000'100'000 + i;
  it.checked_at = 1'700'000'200'000 + i;
  return it;
}

// Member order matters: the session and the queue are built from the world, and the engine from
// both of them. Destruction runs in reverse, so this object's hold on the engine is dropped before
// the queue, the session and the world go.
struct Engine {
  test::World world;
  session::Session session = world.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue queue = queue::Queue::open(world.dir).value();
  std::shared_ptr<drive::engine::Engine> engine =
      drive::engine::Engine::create(session, queue, drive::engine::EngineConfig::create("Poste")).value();
};

// The readers below address these columns by position: 0, 2, 3, 4 and 8 are read as text, and 1,
// 5, 6, 7, 9 and 10 as integers. Column 8, file_index, is on the text side because it is written
// through index_to_text. Reordering the list means changing both readers.
constexpr const char* kSelect =
    "SELECT rel_path, is_folder, remote_id, version, sha256, size, mtime_ms, file_dev, file_index, "
    "uploaded_at, "
    "checked_at FROM drive_item WHERE link_id = ?1";

// Every column of every row read where it lies, nothing kept.
double bare_select(sqlite3* db) {
  // The clock starts before the statement is prepared, so preparing, binding and finalizing all
  // count towards the reference.
  const auto start = Clock::now();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
  // The literal outlives the statement, so SQLITE_STATIC lets SQLite use it in place without a
  // copy.
  sqlite3_bind_text(stmt, 1, "L", 1, SQLITE_STATIC);
  std::size_t sink = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c : {0, 2, 3, 4, 8}) {
      // A NULL column gives a null pointer and zero bytes, so it adds nothing to the sum. For
      // other values the length and the first byte are both used, which means the text itself is
      // touched and not just its size.
      const auto* text = sqlite3_column_text(stmt, c);
      sink += std::size_t(sqlite3_column_bytes(stmt, c)) + (text ? text[0] : 0);
    }
    // Converting to an unsigned type makes overflow of the sum wrap around harmlessly; its value
    // has no meaning beyond being used.
    for (int c : {1, 5, 6, 7, 9, 10}) sink += std::size_t(sqlite3_column_int64(stmt, c));
  }
  sqlite3_finalize(stmt);
  benchmark::DoNotOptimize(sink);
  return seconds_since(start);
}

// The same loop keeping each row's bytes in one string of its own: the floor of any map that keeps
// the rows, since fresh memory is what costs most on a busy machine.
double bare_select_keeping(sqlite3* db) {
  const auto start = Clock::now();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, "L", 1, SQLITE_STATIC);
  std::vector<std::string> kept;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    row.reserve(200);
    for (int c : {0, 2, 3, 4, 8}) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      if (text) row.append(text, std::size_t(sqlite3_column_bytes(stmt, c)));
    }
    for (int c : {1, 5, 6, 7, 9, 10}) {
      // The eight raw bytes are appended without separator or length. The string is never parsed
      // back; it only has to hold as much data as the row does.
      const auto value = sqlite3_column_int64(stmt, c);
      row.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }
    kept.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  // The time is taken while the rows are still held, so allocating them is measured and freeing
  // them is not.
  const double took = seconds_since(start);
  benchmark::DoNotOptimize(kept.data());
  return took;
}

void BM_Items(benchmark::State& state) {
  for (auto _ : state) {
    Engine e;
    {
      // The inner block ends the transaction and gives up the guard before any read starts. All
      // 100,000 rows share one transaction, because a commit for each would make the set-up far
      // longer than the reads being measured.
      auto guard = e.engine->state();
      auto tx = guard->begin(sqlite::Begin::Immediate).value();
      for (int i = 0; i < kItems; ++i) drive::engine::put_item(*guard, "L", item(i)).value();
      tx.commit().value();
    }
    sqlite3* raw = nullptr;
    // A second, read-only connection to the same file sees only committed rows, so it is of use
    // only after the block above has finished.
    sqlite3_open_v2((e.world.dir / "state.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::vector<double> ours, bare, keeping;
    std::size_t count = 0;
    // The three readers take turns within each round, so a slow spell of the machine tends to
    // touch all of them instead of spoiling one side's figures.
    for (int r = 0; r < kRounds; ++r) {
      bare.push_back(bare_select(raw));
      keeping.push_back(bare_select_keeping(raw));
      const auto start = Clock::now();
      auto items = e.engine->items("L");
      ours.push_back(seconds_since(start));
      // A failed read is recorded as 0 items, which the check further down turns into an error.
      count = items ? items->size() : 0;
    }
    sqlite3_close_v2(raw);

    ::malloc_trim(0);
    // The maps of the timed rounds are already gone here, so the difference in allocated bytes
    // comes from the one map read next. A growth of 30,000,000 bytes over 100,000 items would give
    // 300 B per item.
    const std::size_t before = ::mallinfo2().uordblks;
    auto items = e.engine->items("L");
    const std::size_t after = ::mallinfo2().uordblks;
    const double per_item = double(after - before) / double(items->size());
    // Besides the count, one row is compared with a freshly generated item, so a field lost or
    // altered between writing and reading fails the run instead of passing as a fast result.
    if (count != std::size_t(kItems) || items->get(item(7).rel_path) != item(7))
      state.SkipWithError("bad read");

    const double took = median(ours), reference = median(bare), kept = median(keeping);
    state.SetIterationTime(took);
    state.counters["items_ms"] = took * 1000;
    state.counters["bare_step_ms"] = reference * 1000;
    state.counters["keeping_ms"] = kept * 1000;
    state.counters["ratio"] = took / reference;
    state.counters["ratio_to_keeping"] = took / kept;
    state.counters["heap_B_per_item"] = per_item;
    fmt::print(
        "items {:.1f} ms, bare sqlite3_step {:.1f} ms, ratio {:.2f}; the bare loop keeping each row {:.1f} "
        "ms, ratio "
        "{:.2f} (medians of {}); heap {:.0f} B per item\n",
        took * 1000, reference * 1000, took / reference, kept * 1000, took / kept, kRounds, per_item);
  }
}
// One iteration is enough because the body repeats the reads itself and reports medians.
// UseManualTime makes the framework take the time set in the body, leaving out the filling of the
// store.
BENCHMARK(BM_Items)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A row is identified by link_id and rel_path together; on a conflict the other ten columns are
// overwritten. The benchmark writes distinct paths into a fresh directory, so its rows are
// inserted and do not reach the update branch.
constexpr const char* kUpsert =
    "INSERT INTO drive_item (link_id, rel_path, is_folder, remote_id, version, sha256, size, mtime_ms, "
    "file_dev, "
    "file_index, uploaded_at, checked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON "
    "CONFLICT "
    "(link_id, rel_path) DO UPDATE SET is_folder = excluded.is_folder, remote_id = excluded.remote_id, "
    "version = "
    "excluded.version, sha256 = excluded.sha256, size = excluded.size, mtime_ms = excluded.mtime_ms, "
    "file_dev = "
    "excluded.file_dev, file_index = excluded.file_index, uploaded_at = excluded.uploaded_at, checked_at = "
    "excluded.checked_at";

// The same upsert prepared once, on a connection opened with the same pragmas, each row committed.
double bare_upserts(const std::filesystem::path& dir, const std::vector<Item>& items) {
  // Opening and preparing happen before the clock starts, so the figure covers only binding,
  // running and resetting.
  auto conn = datadir::open_state(dir).value();
  auto stmt = conn.prepare(kUpsert).value();
  const auto start = Clock::now();
  for (const Item& it : items) {
    // The arguments must follow the order of ?1 to ?12. The file id and its index are dereferenced
    // without a check, which relies on the generator filling file_id for every item.
    stmt.bind_all("L", it.rel_path, false, it.remote_id, it.version, it.sha256, std::int64_t(it.size),
                  it.mtime_ms, std::int64_t(it.file_id->device),
                  drive::local::index_to_text(it.file_id->index), it.uploaded_at, it.checked_at).value();
    // No transaction is open, so SQLite commits each run by itself. The reset then makes the
    // statement ready for the next row's values.
    stmt.run().value();
    stmt.reset();
  }
  return seconds_since(start);
}

void BM_PutItem(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Item> items;
    // Items are generated ahead of both loops, so formatting and hashing count for neither side.
    for (int i = 0; i < kPuts; ++i) items.push_back(item(i));
    test::TempDir bare_dir;
    const double reference = bare_upserts(bare_dir.path(), items);
    Engine e;
    const auto start = Clock::now();
    for (const Item& it : items) benchmark::DoNotOptimize(e.engine->put_item("L", it));
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    state.counters["put_item_s"] = took;
    state.counters["bare_s"] = reference;
    state.counters["ratio"] = took / reference;
    fmt::print("put_item x{}: {:.2f} s, bare upsert loop {:.2f} s, ratio {:.2f}\n", kPuts, took, reference,
               took / reference);
  }
}
BENCHMARK(BM_PutItem)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The two lists run in parallel: ops[i] carries the key of actions[i], and that key links the
// stored operation to its queued action.
struct Planned {
  std::vector<queue::Action> actions;
  std::vector<drive::engine::KeyedOp> ops;
};

Planned plan(const std::filesystem::path& spool) {
  auto store = drive::remote::SourceDrive::create("space1", "/docs");
  Planned p;
  for (int i = 0; i < kOps; ++i) {
    const Item it = item(i);
    drive::remote::Op op{drive::remote::Op::Upload{
        it.rel_path, (spool / fmt::format("{:032x}", i)).string(), *it.sha256, it.size, it.mtime_ms,
        it.checked_at, drive::remote::FileRef{2049, std::to_string(1'000'000 + i)}, std::nullopt,
        std::nullopt}};
    auto action = store->action(op, drive::remote::Target{}).value();
    // The key is copied before the action is moved away on the next line; in the other order it
    // would be read from a moved-from object.
    p.ops.emplace_back(action.key, op);
    p.actions.push_back(std::move(action));
  }
  return p;
}

// The same queue and drive_op rows, statements prepared once, in one immediate transaction.
double bare_rows(const std::filesystem::path& dir, const Planned& p) {
  auto conn = datadir::open_state(dir).value();
  // From here the clock covers beginning the transaction, preparing both statements, every insert
  // and the commit.
  const auto start = Clock::now();
  auto tx = conn.begin(sqlite::Begin::Immediate).value();
  auto action_row = conn.prepare(
                            "INSERT INTO queue_action (lane, method, path, body_kind, content_type, body, "
                            "idempotency_key, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
                        .value();
  auto op_row =
      conn.prepare("INSERT INTO drive_op (key, link_id, op, created_at) VALUES (?1, ?2, ?3, ?4)").value();
  for (std::size_t i = 0; i < p.actions.size(); ++i) {
    const auto& a = p.actions[i];
    // Serializing the body is part of the timed work. The string must stay alive until the row has
    // run, since it is bound through a view; as_json is dereferenced, so each action needs a JSON
    // body.
    const std::string body = queue::to_json_text(*a.body.as_json()).value();
    action_row.bind_all("drive:L", a.method.name(), a.path, "json", std::optional<std::string>{},
                        sqlite::BlobView(std::string_view(body)), a.key, queue::millis(a.created)).value();
    action_row.run().value();
    action_row.reset();
    op_row.bind_all(p.ops[i].first, "L", p.ops[i].second.serialize(),
                    queue::millis(std::chrono::system_clock::now())).value();
    op_row.run().value();
    op_row.reset();
  }
  tx.commit().value();
  return seconds_since(start);
}

void BM_StoreOps(benchmark::State& state) {
  for (auto _ : state) {
    test::TempDir bare_dir;
    Planned p = plan(bare_dir.path());
    // The bare side must go first, because the actions are moved out of the plan in the timed call
    // below.
    const double reference = bare_rows(bare_dir.path(), p);
    Engine e;
    const auto start = Clock::now();
    // Only the actions are moved; the callback reads the operations by reference, so the plan has
    // to live until this call returns.
    auto stored = e.queue.enqueue_all_with(
        queue::Lane::drive("L"), std::move(p.actions),
        [&](sqlite::Connection& tx) { return drive::engine::store_ops(tx, "L", p.ops); });
    const double took = seconds_since(start);
    // Reading the operations back through the engine confirms that all 10,000 rows arrived, not
    // merely that the call reported success.
    if (!stored || e.engine->queued_ops()->size() != std::size_t(kOps)) state.SkipWithError("not stored");
    state.SetIterationTime(took);
    state.counters["store_ops_ms"] = took * 1000;
    state.counters["bare_ms"] = reference * 1000;
    state.counters["ratio"] = took / reference;
    fmt::print("store_ops x{} in one enqueue_all_with: {:.1f} ms, bare inserts {:.1f} ms, ratio {:.2f}\n",
               kOps, took * 1000, reference * 1000, took / reference);
  }
}
// Each of the three iterations rebuilds the plan and both stores. The counters are assigned anew
// each time, so they show the last iteration, while the reported time is the mean of the three.
BENCHMARK(BM_StoreOps)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
