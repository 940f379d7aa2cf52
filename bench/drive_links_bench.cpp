// Adding and removing a linked folder through the facade, signed in against the fake service on
// loopback with a real state.sqlite, beside the bare work underneath, in the same run:
// - removal: drive_remove_link of a link holding 100,000 drive_item rows (and a few rows of every
//   other table of the link), beside the statements of Link::remove run bare with sqlite3 on the
//   same data;
// - addition: drive_add_link of an organisation drive's folder, beside the two requests it makes
//   (the space's rights and the folder's path) sent bare with libcurl on one kept-alive handle, plus
//   Link::create alone.
// Ours and the bare one in turns, each round on the same database; medians and fastest runs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "datadir.hpp"
#include "drive/link.hpp"
#include "drive/local/file_id.hpp"
#include "drive/root.hpp"
#include "drive/runtime/runtime.hpp"
#include "measure.hpp"
#include "support/engine_config.hpp"
#include "support/facade_world.hpp"
#include "support/fake_drive.hpp"

namespace {

using namespace quelt;
using namespace quelt::ffi;
using namespace quelt::ffi::drive;
using namespace quelt::ffi::test_world;
using quelt::bench::median;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace link = quelt::drive::link;

// Times two facade calls, each against a hand-written equivalent, and prints the comparison. Both
// benchmarks start from the same signed-in world and open a second connection to the account's
// database, through which they prepare data or run the bare side. Within a benchmark, rounds
// alternate which side goes first, and preparation and clean-up stay outside the clock. Each
// side's times collect in a vector that the shared report turns into medians, minima and ratios.
// The number of rounds is read once at start-up from the environment, with 7 as the default.
const int kRounds = std::getenv("QUELT_BENCH_ROUNDS") ? std::atoi(std::getenv("QUELT_BENCH_ROUNDS")) : 7;
// The label printed by the removal benchmark spells this number out by hand, so change both
// together.
constexpr int kItems = 100'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Both vectors need at least one time, since the minimum is read through the iterator. A ratio
// above 1 means ours is slower: medians of 30 ms and 20 ms give 1.5. The framework takes seconds,
// so 30 ms is passed on as 0.03.
void report(benchmark::State& state, const char* what, const char* bare_what, const std::vector<double>& ours,
            const std::vector<double>& bare) {
  const double o = median(ours), b = median(bare);
  const double o_min = *std::min_element(ours.begin(), ours.end());
  const double b_min = *std::min_element(bare.begin(), bare.end());
  state.SetIterationTime(o / 1000);
  state.counters["ours_ms"] = o;
  state.counters["bare_ms"] = b;
  state.counters["ratio"] = o / b;
  state.counters["ratio_fastest"] = o_min / b_min;
  fmt::print("{}: {:.2f} ms, {} {:.2f} ms, ratio {:.2f} (medians of {}); fastest {:.2f} and {:.2f} ms, ratio {:.2f}\n",
             what, o, bare_what, b, o / b, ours.size(), o_min, b_min, o_min / b_min);
}

// A signed-in desktop whose drive follows nothing until asked; the organisation drive "O" holds
// the folder "Compta".
struct SignedWorld {
  // Declared before the drive, whose initialiser uses its service. Members are destroyed in
  // reverse order, so the drive goes before the service it was built on.
  World world;
  quelt::test::FakeDrive drive{world.service};
  std::string compta;
  fs::path account;

  // The order matters: the fake's content and the drive options are set before the facade opens,
  // and the account directory can be worked out only after sign-in has given the account id. A
  // failed sign-in throws, so no benchmark runs on a half-built world.
  SignedWorld() {
    drive.add_org("O");
    compta = drive.add_folder("O", "root", "Compta");
    drive.add_file("O", compta, "a.txt", "a");
    drive.set_spaces_list("O", nlohmann::json::array({nlohmann::json{
                                   {"kind", "SHARED"},
                                   {"backend", "QUELT"},
                                   {"id", "sp1"},
                                   {"organisationId", "O"},
                                   {"rights", {{"view", true}, {"upload", true}, {"delete", true}}}}}));
    // An hour between follow rounds and no file watching keep background work from mixing with the
    // timed calls.
    world.drive_options.follow_interval = std::chrono::hours(1);
    world.drive_options.watch = false;
    world.drive_options.engine_hook = std::make_shared<const quelt::drive::runtime::EngineHook>(
        [](quelt::drive::engine::EngineConfig& config) { config.gate = quelt::test::engine_config().gate; });
    world.open_facade(false);
    const Outcome<AccountInfo> signed_in = world.login();
    if (!signed_in) throw std::runtime_error("no sign-in: " + describe(signed_in));
    // This is the directory of the account just signed in, so the benchmarks can open its
    // state.sqlite beside the facade.
    account = datadir::account_dir(world.temp.path() / "data", world.service.base_url(), signed_in->id).value();
  }
  fs::path folder(const std::string& name) {
    const fs::path path = world.temp.path() / "disk" / name;
    fs::create_directories(path);
    return path;
  }
  // Turns the facade's reply callback into a returned outcome, so a caller that times this call
  // includes the wait for the reply.
  Outcome<void> remove(const std::string& id) {
    return world.call<void>([&](Reply<void> reply) { world.facade->drive_remove_link(id, std::move(reply)); });
  }
};

// ---- Removal ----

// The link's row and marker, 100,000 items, and a few queued actions, operations, uploads, issues,
// pending rows and holds, as a long-synced link holds them.
std::string fill_link(sqlite::Connection& db, const fs::path& root, int n) {
  // The caller must pass a number not used before: it forms the link id, and the lane and all the
  // keys below derive from that id.
  const std::string id = fmt::format("link_bench_{}", n);
  const std::string lane = "drive:" + id;
  // A single transaction covers all the rows, which avoids a commit per insert. Immediate takes
  // the write lock at the start instead of at the first insert.
  auto tx = db.begin(sqlite::Begin::Immediate).value();
  // Comes before the insert because the link's row stores the device and index this call returns.
  const auto made = quelt::drive::root::link_root(root, id).value();
  db.execute(
        "INSERT INTO drive_link (id, org_id, space_id, kind, folder_id, remote_path, local_root, root_device, "
        "root_index, created_at) VALUES (?1, 'O', 'O', 'cellar', 'f', '/Compta', ?2, ?3, ?4, 0)",
        id, root.string(), static_cast<std::int64_t>(made.device), quelt::drive::local::index_to_text(made.index))
      .value();
  auto item = db.prepare(
                    "INSERT INTO drive_item (link_id, rel_path, is_folder, remote_id, version, sha256, size, "
                    "mtime_ms) VALUES (?1, ?2, ?3, ?4, 'v1', ?5, ?6, ?7)")
                  .value();
  for (int i = 0; i < kItems; ++i) {
    // One row in 50 is marked as a folder, so 100,000 rows hold 2,000 folders and 98,000 files.
    // Row 1234 gets the path "dossier 024/fichier 001234.txt", a hash of 64 times 'e' (1234 % 6 is
    // 4) and the size 45,658.
    const bool is_folder = i % 50 == 0;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before the bind.
    item.reset();
    item.bind_all(id, fmt::format("dossier {:03}/fichier {:06}.txt", i / 50, i), is_folder ? 1 : 0,
                  fmt::format("r{:08}", i), std::string(64, 'a' + i % 6), std::int64_t{i * 37},
                  std::int64_t{1'700'000'000'000} + i)
        .value();
    item.step().value();
  }
  for (int i = 0; i < 20; ++i) {
    // The same key goes into the action, the operation and the upload. The removal relies on that,
    // since an upload row holds no link id and is found only through its key.
    const std::string key = fmt::format("{}-k{}", id, i);
    db.execute(
          "INSERT INTO queue_action (lane, method, path, idempotency_key, created_at) VALUES (?1, 'POST', "
          "'/v1/organisations/O/drive/files/upload', ?2, 0)",
          lane, key)
        .value();
    db.execute("INSERT INTO drive_op (key, link_id, op, created_at) VALUES (?1, ?2, ?3, 0)", key, id,
               std::string(R"({"kind":"upload"})"))
        .value();
    db.execute("INSERT INTO drive_upload (key, state) VALUES (?1, '{}')", key).value();
    db.execute("INSERT INTO drive_issue (link_id, rel_path, kind, detail, at) VALUES (?1, ?2, 'CONFLICT', '', 0)", id,
               fmt::format("p{}", i))
        .value();
  }
  tx.commit().value();
  return id;
}

// Link::remove's statements, each run bare and its rows stepped over.
double bare_remove(const fs::path& account, const std::string& id) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((account / "state.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 10000", nullptr,
               nullptr, nullptr);
  // Must be built exactly as when the link was filled, or the queued actions would not match.
  const std::string lane = "drive:" + id;
  // The lane is bound only for statements that have a second parameter. SQLITE_STATIC means SQLite
  // keeps the pointers without copying, which holds because both strings outlive each statement.
  auto run = [&](const std::string& sql, bool with_lane) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    sqlite3_bind_text(stmt, 1, id.data(), int(id.size()), SQLITE_STATIC);
    if (with_lane) sqlite3_bind_text(stmt, 2, lane.data(), int(lane.size()), SQLITE_STATIC);
    // Reading a column of each row and keeping the sum stops the compiler from dropping the reads.
    // A DELETE returns no rows and finishes in its first step.
    std::size_t sink = 0;
    int step = 0;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) sink += std::size_t(sqlite3_column_bytes(stmt, 0));
    if (step != SQLITE_DONE) std::abort();
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(sink);
  };
  const auto start = Clock::now();
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  run("SELECT local_root FROM drive_link WHERE id = ?1", false);
  run("SELECT op FROM drive_op WHERE link_id = ?1", false);
  // Uploads go first because both subqueries read tables that the next statements empty. Once
  // those rows were gone, no key would match and the uploads would stay behind.
  run("DELETE FROM drive_upload WHERE key IN (SELECT key FROM drive_op WHERE link_id = ?1) OR key IN (SELECT "
      "idempotency_key FROM queue_action WHERE lane = ?2)",
      true);
  {
    // Prepared by hand because the lane is the first parameter here, while the helper above always
    // binds the link id first.
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM queue_action WHERE lane = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, lane.data(), int(lane.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    sqlite3_finalize(stmt);
  }
  // A table name can't be a bound parameter, so it is formatted in from this fixed list. Rows that
  // name the link go before the link's own row, an order that also suits enforced foreign keys.
  for (const char* table : {"drive_item", "drive_op", "drive_issue", "drive_pending", "drive_hold"})
    run(fmt::format("DELETE FROM {} WHERE link_id = ?1", table), false);
  run("DELETE FROM drive_link WHERE id = ?1", false);
  // The commit is inside the timing, since it carries the wait for the disk. A failed commit
  // aborts, so no time is returned for work that was rolled back.
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  const double took = ms_since(start);
  sqlite3_close_v2(db);
  return took;
}

void BM_RemoveLink(benchmark::State& state) {
  SignedWorld world;
  sqlite::Connection db = datadir::open_state(world.account).value();
  // Counts over both sides and all rounds, so ids don't repeat: round 0 gives ours 0 and bare 1,
  // round 1 gives bare 2 and ours 3.
  int made = 0;
  for (auto _ : state) {
    std::vector<double> ours, bare;
    for (int r = 0; r < kRounds; ++r) {
      auto run_ours = [&] {
        // Filling 100,000 rows happens before the clock starts, so only the removal is measured.
        const std::string id = fill_link(db, world.folder(fmt::format("ours{}", r)), made++);
        const auto start = Clock::now();
        const Outcome<void> removed = world.remove(id);
        ours.push_back(ms_since(start));
        if (!removed) state.SkipWithError(describe(removed).c_str());
      };
      auto run_bare = [&] {
        const std::string id = fill_link(db, world.folder(fmt::format("bare{}", r)), made++);
        bare.push_back(bare_remove(world.account, id));
      };
      // Even rounds start with ours and odd rounds with the bare side, so that neither always
      // gains from the caches or file state the other leaves.
      if (r % 2) {
        run_bare();
        run_ours();
      } else {
        run_ours();
        run_bare();
      }
    }
    // Counts items of all links together. Both sides must have deleted everything they were given,
    // otherwise the times would compare different amounts of work.
    const auto left = db.query_one<std::int64_t>("SELECT COUNT(*) FROM drive_item").value();
    if (left != 0) state.SkipWithError("rows left");
    report(state, "drive_remove_link of 100,000 items", "bare statements of Link::remove", ours, bare);
  }
}
// One iteration is enough because the rounds are the repetition. Manual time reports the median
// instead of the whole body, which also includes the filling.
BENCHMARK(BM_RemoveLink)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Addition ----

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The two requests of an addition on one kept-alive handle, as the desktop's client keeps its
// connections.
struct BareRequests {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  std::vector<std::string> urls;

  // The handle keeps a pointer to the header list without copying it, so the list has to stay
  // alive until the last request. The append does copy its text, so the temporary string is fine.
  BareRequests(std::vector<std::string> targets, const std::string& base, const std::string& token) {
    for (std::string& target : targets) urls.push_back(base + target);
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The callback must return the full byte count, because libcurl treats any other number as a
    // write error. Without a callback the bodies would go to standard output.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    // The star matches every host, so a proxy set in the environment can't come between the
    // benchmark and the loopback service.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  ~BareRequests() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  // Sends one after the other on the same handle, which lets libcurl reuse the connection. The
  // first call also opens it. Anything but a 200 aborts, since an error answer would be timed as
  // if it were the real work.
  void send() {
    for (const std::string& url : urls) {
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      if (curl_easy_perform(curl) != CURLE_OK) std::abort();
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) std::abort();
    }
  }
};

void BM_AddLink(benchmark::State& state) {
  SignedWorld world;
  sqlite::Connection db = datadir::open_state(world.account).value();
  // Opening the top of the drive gives the node of "Compta", whose space and target every later
  // addition uses.
  const Outcome<DrivePlace> top = world.world.call<DrivePlace>(
      [&](Reply<DrivePlace> reply) { world.world.facade->drive_open("O", std::nullopt, std::move(reply)); });
  if (!top) throw std::runtime_error("no top: " + describe(top));
  const auto chosen = std::find_if(top->entries.begin(), top->entries.end(),
                                   [](const DriveEntry& entry) { return entry.name == "Compta"; });
  if (chosen == top->entries.end()) throw std::runtime_error("no Compta");
  const DriveNode node = chosen->node;
  const fs::path ours_folder = world.folder("ours");
  const fs::path bare_folder = world.folder("bare");
  auto add = [&] {
    return world.world.call<DriveLinkInfo>([&](Reply<DriveLinkInfo> reply) {
      world.world.facade->drive_add_link("O", node.space_id, node.target, ours_folder, std::move(reply));
    });
  };

  // A first addition, untimed, shows which requests an addition makes: those before its answer
  // that its first round does not make.
  const std::size_t before = world.world.service.requests().size();
  const Outcome<DriveLinkInfo> first = add();
  if (!first) throw std::runtime_error("no link: " + describe(first));
  std::vector<std::string> targets;
  std::string token;
  {
    // Works on a copy of the service's log, starting at the count taken before the addition, so
    // the sign-in and the opening above are left out. Later requests are cut off after two.
    const auto requests = world.world.service.requests();
    for (std::size_t i = before; i < requests.size() && targets.size() < 2; ++i) {
      targets.push_back(requests[i].target);
      // Drops the seven characters of "Bearer ". A request without the header falls back to just
      // that prefix, so the cut gives an empty token instead of throwing. The bare requests then
      // use the token seen last.
      token = requests[i].headers.get("authorization").value_or("Bearer ").substr(7);
    }
  }
  // The timed additions reuse the same remote and local folders, so each must start with the
  // previous link gone.
  if (!world.remove(first->id)) throw std::runtime_error("not removed");
  fmt::print("an addition asks {}\n", fmt::join(targets, " and "));
  BareRequests requests(targets, world.world.service.base_url(), token);

  for (auto _ : state) {
    std::vector<double> ours, bare;
    for (int r = 0; r < kRounds; ++r) {
      auto run_ours = [&] {
        const auto start = Clock::now();
        const Outcome<DriveLinkInfo> added = add();
        ours.push_back(ms_since(start));
        if (!added) {
          state.SkipWithError(describe(added).c_str());
          // Leaves before the removal below, which needs the id of a link that was really added.
          return;
        }
        if (!world.remove(added->id)) state.SkipWithError("not removed");
      };
      auto run_bare = [&] {
        // Same space and remote folder as ours but a different local one. The get throws if the
        // node's target is of another kind, so a wrong target can't be timed.
        const link::NewLink wanted{"O", node.space_id, bare_folder,
                                   link::Zadedo{std::get<DriveTarget::Zadedo>(node.target.value).folder_id}};
        const auto start = Clock::now();
        requests.send();
        // Runs in the same timed span as the requests, through the benchmark's own connection, to
        // cover the database part of an addition.
        const Result<link::Link> made = link::Link::create(db, wanted, "/Compta");
        bare.push_back(ms_since(start));
        // The removal runs only if the link was made, thanks to the short circuit, and comes after
        // the time is taken. It clears the way for the next round.
        if (!made || !link::Link::remove(db, made->id)) state.SkipWithError("bare link");
      };
      if (r % 2) {
        run_bare();
        run_ours();
      } else {
        run_ours();
        run_bare();
      }
    }
    report(state, "drive_add_link", "two bare requests and Link::create", ours, bare);
  }
}
BENCHMARK(BM_AddLink)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
