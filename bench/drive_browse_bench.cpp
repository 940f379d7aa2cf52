// Browsing the remote drive and titling links, each beside its bare reference in the same run:
// - opening a folder of 10,000 child folders (a fifth of their names accented) for the link
//   dialog, against a bare GET of the same answer through the API client and its strict parse;
// - the titles of 1,000 links with 10,000 organisation names stored by other features, against the
//   bare statement that reads those names.
// Interleaved runs on the drive a signed-in core opens, against the fake service on loopback; the
// medians and, for a machine busy with other work, the fastest runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api.hpp"
#include "drive/runtime/browse.hpp"
#include "drive/runtime/runtime.hpp"
#include "measure.hpp"
#include "queue.hpp"
#include "support/session_world.hpp"
#include "util/json.hpp"

namespace {

using quelt::bench::median;

using namespace std::chrono;
using namespace quelt;

// QUELT_BENCH_ROUNDS overrides it, for a quick look under a profiler.
const int kRounds = std::getenv("QUELT_BENCH_ROUNDS") ? std::atoi(std::getenv("QUELT_BENCH_ROUNDS")) : 51;
// Also the modulus of the scattering in `big_folder` and the count both reads are checked against,
// so the body and the checks move together.
constexpr int kChildren = 10'000;
constexpr int kLinks = 1'000;
// The timed open must end up asking this same path for the folder "big", because it is the one
// folder route set on the service.
const std::string kFolder = "/v1/organisations/O/drive/folders/big";

// UNION ALL keeps repeated rows, which the row check relies on: 4,000 + 3,000 + 3,000 = 10,000. A
// plain UNION would fold the repeats into 500 + 500 + 3,000 = 4,000.
constexpr std::string_view kStoredNames =
    "SELECT json_extract(json, '$.organisationId'), json_extract(json, '$.organisationLabel') FROM "
    "notification "
    "UNION ALL SELECT organisation_id, json_extract(json, '$.organisationLabel') FROM chat_channel "
    "UNION ALL SELECT org_id, name FROM drive_everything_org";

// Members are built in declaration order, and the later ones lean on the earlier: the session
// opens on the world, the API client on the session, the queue in the world's directory.
// Reordering them would use a member before it exists.
struct Bench {
  test::World w;
  session::Session session = w.open(test::tokens_of("a0", "r0", 3600s));
  api::Api api{session};
  queue::Queue queue = queue::Queue::open(w.dir).value();
  std::unique_ptr<quelt::drive::runtime::Runtime> drive;

  Bench() {
    quelt::drive::runtime::DriveOptions options;
    // No watching and an hour between follow rounds, to keep the drive's background work out of
    // the timed rounds.
    options.watch = false;
    options.follow_interval = 1h;
    drive = quelt::drive::runtime::Runtime::open(w.runtime->executor(), session, queue, ffi::Notifier{},
                                                 std::make_shared<std::atomic<bool>>(false), options)
                .value();
  }
  // The runtime goes first, while the session, queue and world it was opened on are still alive.
  ~Bench() { drive.reset(); }
  const std::shared_ptr<quelt::drive::runtime::Shared>& shared() const { return drive->shared(); }
};

// In milliseconds.
double fastest(const std::vector<double>& seconds) {
  // Needs at least one sample, since the minimum of an empty range can't be dereferenced;
  // `kRounds` must therefore be 1 or more. Samples are in seconds, hence the factor: 0.012 gives
  // 12.
  return *std::min_element(seconds.begin(), seconds.end()) * 1e3;
}

// The reference cost: one request and one parse into a JSON tree, with no entries built or sorted.
// Both arguments are taken by value because the coroutine's frame must own them while it is
// suspended. A failed request or parse leaves through CO_TRY as an error, which the caller tests
// before reading the count.
asio::awaitable<Result<std::size_t>> bare_read(api::Api api, std::string path) {
  CO_TRY(api::ApiResponse answer, co_await api.get(std::move(path)));
  CO_TRY(nlohmann::json document, util::parse_strict(answer.text()));
  co_return document["folders"].size();
}

std::string big_folder() {
  nlohmann::json folders = nlohmann::json::array();
  for (int i = 0; i < kChildren; ++i) {
    // Scattered, so that the sort has work to do.
    const int n = static_cast<int>((i * 7919L) % kChildren);
    // 7919 shares no factor with 10,000, so `n` takes each value from 0 to 9,999 once, in the
    // order 0, 7919, 5838, 3757 and so on. Ids are therefore unique, and exactly 2,000 names get
    // the accent.
    const std::string name = n % 5 == 0 ? fmt::format("Été {:05}", n) : fmt::format("Dossier {:05}", n);
    folders.push_back({{"id", fmt::format("f{:05}", n)}, {"name", name}});
  }
  return nlohmann::json{{"folder", {{"id", "big"}, {"name", "Archives"}}},
                        {"breadcrumb", {{{"id", "c"}, {"name", "Compta"}}}},
                        {"folders", folders},
                        {"files", nlohmann::json::array()},
                        {"fileCount", 0}}
      .dump();
}

void OpenFolderOf10000Folders(benchmark::State& state) {
  Bench b;
  // The body is built once, before any clock starts, and the same route serves both sides in each
  // round.
  b.w.service.route("GET", kFolder, test::Response::json(200, big_folder()));
  const ffi::drive::DriveNode node{"sp1", ffi::drive::DriveTarget{ffi::drive::DriveTarget::Zadedo{"big"}},
                                   true};
  for (auto _ : state) {
    std::vector<double> ours, bare;
    for (int round = 0; round < kRounds; ++round) {
      // Ours and the bare read alternate within a round, so a slow spell of the machine weighs on
      // both lists rather than on one.
      auto start = steady_clock::now();
      auto place = test::run(*b.w.runtime, quelt::drive::runtime::open_place(b.shared(), b.api, "O", node));
      ours.push_back(duration<double>(steady_clock::now() - start).count());
      // Checked after the clock is read, so the check costs nothing in the figures. A short list
      // would mean less work was timed, which makes the whole run worthless.
      if (!place || place->entries.size() != kChildren) throw std::runtime_error("the folder was not read");

      start = steady_clock::now();
      // The prepared answer doesn't shrink with the limit: the check below still expects all
      // 10,000 folders.
      auto read = test::run(*b.w.runtime, bare_read(b.api, kFolder + "?limit=1"));
      bare.push_back(duration<double>(steady_clock::now() - start).count());
      if (!read || *read != kChildren) throw std::runtime_error("the bare read failed");
    }
    const double mine = median(ours) * 1e3, theirs = median(bare) * 1e3;
    state.counters["ours_ms"] = mine;
    state.counters["bare_ms"] = theirs;
    state.counters["ratio"] = mine / theirs;
    // Each fastest time is picked on its own, so the two may come from different rounds.
    std::printf(
        "drive_open of 10,000 child folders: %.2f ms, bare GET and parse %.2f ms, ratio %.2f "
        "(medians of %d interleaved runs); fastest %.2f ms and %.2f ms, ratio %.2f\n",
        mine, theirs, mine / theirs, kRounds, fastest(ours), fastest(bare), fastest(ours) / fastest(bare));
  }
}
// A single iteration, as the body already repeats itself `kRounds` times. The library's own time
// covers all rounds of both sides plus the checks; the counters hold the figures to compare.
BENCHMARK(OpenFolderOf10000Folders)->Iterations(1)->Unit(benchmark::kMillisecond);

void TitlesOf1000Links(benchmark::State& state) {
  Bench b;
  {
    // 4,000 notifications and 3,000 channels over 500 organisations, 3,000 sync-everything rows.
    auto db = b.shared()->engine()->state();
    // One transaction around the 10,000 inserts; otherwise SQLite would commit each of them
    // separately.
    auto tx = db->begin(sqlite::Begin::Immediate).value();
    for (int i = 0; i < 4000; ++i)
      (void)db
          ->execute("INSERT INTO notification (id, date, json) VALUES (?1, '2026-01-01', ?2)",
                    fmt::format("n{}", i),
                    nlohmann::json{{"organisationId", fmt::format("o{}", i % 500)},
                                   {"organisationLabel", fmt::format("Notifiée {}", i % 500)},
                                   {"title", "Nouvelle facture"}}
                        .dump())
          .value();
    for (int i = 0; i < 3000; ++i)
      (void)db
          ->execute(
              "INSERT INTO chat_channel (id, organisation_id, position, json) VALUES (?1, ?2, ?3, ?4)",
              fmt::format("c{}", i), fmt::format("o{}", i % 500), i,
              nlohmann::json{{"name", "général"}, {"organisationLabel", fmt::format("Discutée {}", i % 500)}}
                  .dump())
          .value();
    // These ids run from o0 to o2999, so o0 to o499 have a stored name in all three tables, each
    // with a different wording. `?2` is bound once and fills both name and folder.
    for (int i = 0; i < 3000; ++i)
      (void)db
          ->execute("INSERT INTO drive_everything_org (org_id, name, folder) VALUES (?1, ?2, ?2)",
                    fmt::format("o{}", i), fmt::format("Tout {}", i))
          .value();
    tx.commit().value();
  }
  std::vector<std::pair<std::string, std::string>> heard;
  // Links below use o0 to o99, so half of them belong to an organisation heard here and half to
  // one with stored names alone.
  for (int i = 0; i < 50; ++i) heard.emplace_back(fmt::format("o{}", i), fmt::format("Entendue {}", i));
  b.shared()->heard_organisations(heard);
  for (int i = 0; i < 20; ++i) {
    std::vector<quelt::drive::runtime::DriveSpaceInfo> spaces;
    for (int s = 0; s < 3; ++s) {
      quelt::drive::runtime::DriveSpaceInfo space;
      // Must be spelled like the links' `space_id` to match. Drives are heard for o0 to o19, which
      // covers a fifth of the links: link 119 is in s19-2, heard, while link 120 is in s20-0, not
      // heard.
      space.id = fmt::format("s{}-{}", i, s);
      space.label = fmt::format("Espace {}", s);
      spaces.push_back(space);
    }
    b.shared()->heard_drives(fmt::format("o{}", i), spaces);
  }
  // Made in memory and handed over as an argument; none is inserted into the database.
  std::vector<drive::link::Link> links(kLinks);
  for (int i = 0; i < kLinks; ++i) {
    links[i].id = fmt::format("link_{:04}", i);
    links[i].org_id = fmt::format("o{}", i % 100);
    links[i].space_id = fmt::format("s{}-{}", i % 100, i % 3);
  }

  for (auto _ : state) {
    std::vector<double> ours, bare;
    for (int round = 0; round < kRounds; ++round) {
      auto start = steady_clock::now();
      const auto titles = b.shared()->drive_names(links);
      ours.push_back(duration<double>(steady_clock::now() - start).count());
      if (titles.size() != kLinks) throw std::runtime_error("titles missing");

      start = steady_clock::now();
      std::size_t rows = 0;
      {
        auto db = b.shared()->engine()->state();
        // Prepared anew in each round, so the reference includes compiling the statement.
        auto statement = db->prepare(kStoredNames).value();
        while (statement.step().value()) {
          // json_extract yields NULL for a missing key, hence the optionals. The views are dropped
          // before the next step, after which SQLite may reuse the text they point to.
          const auto id = statement.column<std::optional<std::string_view>>(0).value();
          const auto name = statement.column<std::optional<std::string_view>>(1).value();
          rows += id && name ? 1 : 0;
        }
      }
      // The inner block has ended by now, so finalizing the statement and giving the database
      // handle back count in the bare time.
      bare.push_back(duration<double>(steady_clock::now() - start).count());
      if (rows != 10'000) throw std::runtime_error("the bare query read " + std::to_string(rows) + " names");
    }
    const double mine = median(ours) * 1e3, theirs = median(bare) * 1e3;
    state.counters["ours_ms"] = mine;
    state.counters["bare_ms"] = theirs;
    state.counters["ratio"] = mine / theirs;
    std::printf(
        "drive_names of 1,000 links with 10,000 stored names: %.2f ms, bare query %.2f ms, ratio %.2f "
        "(medians of %d interleaved runs); fastest %.2f ms and %.2f ms, ratio %.2f\n",
        mine, theirs, mine / theirs, kRounds, fastest(ours), fastest(bare), fastest(ours) / fastest(bare));
  }
}
BENCHMARK(TitlesOf1000Links)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
