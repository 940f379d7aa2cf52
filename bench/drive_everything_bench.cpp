// Sync-everything's store and plan for 200 organisations of 5 drives each (4 whole spaces and one
// limited to 2 folders), on a real state.sqlite, beside the bare statements they run and the same
// existence checks, in the same run:
// - the first pass: every organisation new (met reads the organisations, the settings and the
//   managed links, then inserts the row; the plan asks the disk about 4 numbered folders);
// - a later pass: every organisation known and every drive linked (met reads the organisations
//   and stores the name; the plan finds every link in the managed map and asks the disk nothing).
// Each round on fresh databases, ours and the bare one in turns; medians and fastest runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "datadir.hpp"
#include "drive/runtime/everything/all.hpp"
#include "measure.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quelt;
using namespace quelt::drive::everything;
using quelt::bench::median;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const int kRounds = std::getenv("QUELT_BENCH_ROUNDS") ? std::atoi(std::getenv("QUELT_BENCH_ROUNDS")) : 7;
constexpr int kOrgs = 200;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string org_id(int i) {
  return fmt::format("org_{:06d}", i);
}
std::string org_name(int i) {
  return fmt::format("Ferme de l'Étang n°{}", i);
}

std::vector<Part> parts_of_org() {
  auto cellar = [](std::string id) { return DriveTarget{DriveTarget::Zadedo{std::move(id)}}; };
  std::vector<Part> parts;
  for (const char* label : {"Principal", "Compta", "Élevage", "Ventes"}) {
    parts.push_back(Part{fmt::format("space_{}", label), label, PartView{PartView::Whole{cellar("root")}}});
  }
  parts.push_back(
      Part{"space_limited", "Partagé",
           PartView{PartView::Roots{{Root{"Factures", cellar("f1")}, Root{"Devis", cellar("f2")}}}}});
  return parts;
}

struct Db {
  test::TempDir dir;
  fs::path base = dir / "Quelt";
  sqlite::Connection conn = datadir::open_state(dir.path()).value();
  Db() { set_everything(conn, base).value(); }
};

// Every column of every row stepped over and read where it lies.
void bare_read(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  std::size_t sink = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
        sink += std::size_t(sqlite3_column_bytes(stmt, c)) + sqlite3_column_text(stmt, c)[0];
      } else {
        sink += std::size_t(sqlite3_column_int64(stmt, c));
      }
    }
  }
  sqlite3_finalize(stmt);
  benchmark::DoNotOptimize(sink);
}

void bare_write(sqlite3* db, const char* sql, const std::string& a, const std::string& b,
                const std::string* c) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, a.data(), int(a.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, b.data(), int(b.size()), SQLITE_STATIC);
  if (c) sqlite3_bind_text(stmt, 3, c->data(), int(c->size()), SQLITE_STATIC);
  if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
  sqlite3_finalize(stmt);
}

sqlite3* open_bare(const fs::path& dir) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "state.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  return db;
}

constexpr const char* kOrgRows =
    "SELECT org_id, name, folder, excluded, gone_at IS NOT NULL, gone_told FROM drive_everything_org ORDER "
    "BY name "
    "COLLATE NOCASE, org_id";
constexpr const char* kSettings = "SELECT mode, base, started FROM drive_everything WHERE id = 1";
constexpr const char* kManaged =
    "SELECT id, managed, org_id, local_root, managed_retiring FROM drive_link WHERE managed IS NOT NULL "
    "ORDER BY "
    "created_at";
constexpr const char* kInsert = "INSERT INTO drive_everything_org (org_id, name, folder) VALUES (?1, ?2, ?3)";
constexpr const char* kUpdate = "UPDATE drive_everything_org SET name = ?2 WHERE org_id = ?1";

bool on_disk(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Ours: met and plan for every organisation; the places planned.
double ours_pass(Db& db, const std::vector<Part>& parts, const ManagedRoots& managed_roots,
                 std::size_t& places) {
  Keys taken;
  const Exists exists_test = on_disk;
  const auto start = Clock::now();
  for (int i = 0; i < kOrgs; ++i) {
    const OrgRow org = met(db.conn, org_id(i), org_name(i)).value();
    places += plan(db.base, org, parts, managed_roots, taken, exists_test).size();
  }
  return ms_since(start);
}

// The bare statements of a first pass, and the plan's existence checks of 4 numbered folders.
double bare_first_pass(Db& db) {
  sqlite3* raw = open_bare(db.dir.path());
  const auto start = Clock::now();
  for (int i = 0; i < kOrgs; ++i) {
    bare_read(raw, kOrgRows);
    bare_read(raw, kSettings);
    bare_read(raw, kManaged);
    const std::string folder = fmt::format("Ferme de l'Étang n°{}", i);
    bare_write(raw, kInsert, org_id(i), org_name(i), &folder);
    for (int n = 2; n <= 5; ++n)
      benchmark::DoNotOptimize(on_disk(db.base / fmt::format("{} ({})", folder, n)));
  }
  const double took = ms_since(start);
  sqlite3_close_v2(raw);
  return took;
}

// The bare statements of a later pass.
double bare_later_pass(Db& db) {
  sqlite3* raw = open_bare(db.dir.path());
  const auto start = Clock::now();
  for (int i = 0; i < kOrgs; ++i) {
    bare_read(raw, kOrgRows);
    bare_write(raw, kUpdate, org_id(i), org_name(i), nullptr);
  }
  const double took = ms_since(start);
  sqlite3_close_v2(raw);
  return took;
}

// Every organisation met and every drive linked under the base, as a first pass leaves them.
ManagedRoots settle(Db& db, const std::vector<Part>& parts) {
  Keys taken;
  auto tx = db.conn.begin(sqlite::Begin::Immediate).value();
  std::int64_t created = 0;
  for (int i = 0; i < kOrgs; ++i) {
    const OrgRow org = met(db.conn, org_id(i), org_name(i)).value();
    for (const Place& place : plan(db.base, org, parts, {}, taken, on_disk)) {
      db.conn
          .execute(
              "INSERT INTO drive_link (id, org_id, space_id, kind, folder_id, remote_path, local_root, "
              "root_device, root_index, created_at, managed) VALUES (?1, ?2, ?3, 'cellar', 'root', '/', ?4, "
              "1, "
              "'1', ?5, ?6)",
              fmt::format("link_{}", created), place.org_id, place.space_id, place.local_root.native(),
              created, place.key)
          .value();
      ++created;
    }
  }
  tx.commit().value();
  return managed_roots(managed(db.conn).value(), db.base);
}

void report(benchmark::State& state, const char* what, const std::vector<double>& ours,
            const std::vector<double>& bare, std::size_t places) {
  const double o = median(ours), b = median(bare);
  const double o_min = *std::min_element(ours.begin(), ours.end());
  const double b_min = *std::min_element(bare.begin(), bare.end());
  state.SetIterationTime(o / 1000);
  state.counters["ours_ms"] = o;
  state.counters["bare_ms"] = b;
  state.counters["ratio"] = o / b;
  state.counters["ratio_fastest"] = o_min / b_min;
  fmt::print(
      "{}: met and plan {:.1f} ms, bare statements and checks {:.1f} ms, ratio {:.2f} (medians of {}); "
      "fastest "
      "{:.1f} and {:.1f} ms, ratio {:.2f}; {} places a pass\n",
      what, o, b, o / b, ours.size(), o_min, b_min, o_min / b_min, places);
}

void BM_FirstPass(benchmark::State& state) {
  const std::vector<Part> parts = parts_of_org();
  for (auto _ : state) {
    std::vector<double> ours, bare;
    std::size_t places = 0;
    for (int r = 0; r < kRounds; ++r) {
      Db mine, theirs;
      auto run_ours = [&] {
        places = 0;
        ours.push_back(ours_pass(mine, parts, {}, places));
      };
      auto run_bare = [&] { bare.push_back(bare_first_pass(theirs)); };
      if (r % 2) {
        run_bare();
        run_ours();
      } else {
        run_ours();
        run_bare();
      }
    }
    if (places != std::size_t(kOrgs) * 6) state.SkipWithError("bad plan");
    report(state, "first pass", ours, bare, places);
  }
}
BENCHMARK(BM_FirstPass)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LaterPass(benchmark::State& state) {
  const std::vector<Part> parts = parts_of_org();
  for (auto _ : state) {
    std::vector<double> ours, bare;
    std::size_t places = 0;
    for (int r = 0; r < kRounds; ++r) {
      Db mine, theirs;
      const ManagedRoots roots = settle(mine, parts);
      (void)settle(theirs, parts);
      auto run_ours = [&] {
        places = 0;
        ours.push_back(ours_pass(mine, parts, roots, places));
      };
      auto run_bare = [&] { bare.push_back(bare_later_pass(theirs)); };
      if (r % 2) {
        run_bare();
        run_ours();
      } else {
        run_ours();
        run_bare();
      }
    }
    if (places != std::size_t(kOrgs) * 6) state.SkipWithError("bad plan");
    report(state, "later pass", ours, bare, places);
  }
}
BENCHMARK(BM_LaterPass)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
