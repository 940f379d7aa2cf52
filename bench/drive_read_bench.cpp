// A full read of the Drive page (`DrivePage::refresh` until `on_read`) over the real facade, with 50
// linked folders, 10,000 issues and 200 queued uploads, timed in turns with its parts made one after
// the other the same way: the five facade calls it makes (links, the pause it restores, the
// sync-everything state, issues, activity), each awaited on the main loop, and its `render` timed
// apart. Medians; target: the read at most 1.2 times the sum of its parts.
//
// One link is followed: its 200 uploads are answered 503, then the service is made unreachable so
// that they wait for the network and nothing moves while timing. The other 49 are known to the core
// but not followed. That link is listed in "pausedLinks" and its pause is undone in the core's
// memory before every read, so that every read restores it.
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drive/engine/issues.hpp"
#include "drive/link.hpp"
#include "drive/runtime/runtime.hpp"
#include "ffi.hpp"
#include "ffi/facade.hpp"
#include "measure.hpp"
#include "sqlite.hpp"
#include "support/fake_drive.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/drive/page.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using ffi::drive::DriveActivity;
using ffi::drive::DriveIssueInfo;
using ffi::drive::DriveLinkInfo;
using Clock = std::chrono::steady_clock;
using IssueKind = quelt::drive::engine::IssueKind;
namespace fs = std::filesystem;

constexpr int kRounds = 15;
constexpr int kLinks = 50;
constexpr int kIssues = 10'000;
constexpr int kQueued = 200;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the main loop until `done`, which an event of the loop makes true; false after a minute.
template <class Done>
bool spin(Done&& done) {
  const auto limit = Clock::now() + 60s;
  while (!done()) {
    if (Clock::now() > limit) return false;
    g_main_context_iteration(nullptr, true);
  }
  return true;
}

// A facade call with a reply, awaited on the main loop; its value.
template <class T, class Start>
std::optional<ffi::Outcome<T>> await_reply(Start&& start) {
  std::optional<ffi::Outcome<T>> out;
  start([&](ffi::Outcome<T> got) { out = std::move(got); });
  spin([&] { return out.has_value(); });
  return out;
}

nlohmann::json source_space() {
  return {{"kind", "SHARED"}, {"backend", "SOURCE"},
          {"id", "S"},        {"sourceId", "src"},
          {"label", "S"},     {"rights", {{"view", true}, {"upload", true}, {"delete", true}}}};
}

// The signed-in account with its links, issues and queued uploads; the followed link's id.
std::optional<std::string> fill(test::PageWorld& world, test::FakeDrive& drive, std::string& failure) {
  const auto& core = world.ctx()->core();
  auto shared = (*ffi::signed_in(*core))->drive().shared();
  world.service().route("POST", test::Match::prefix("/v1/drive/spaces/S/source/uploads"),
                        test::Response::json(503, R"({"error":"UNAVAILABLE"})"));

  const fs::path followed_root = test::gui_home() / "Envois";
  fs::remove_all(followed_root);
  fs::create_directories(followed_root);
  drive.source_mkdir("S", "/Envois");
  ffi::drive::DriveTarget target{ffi::drive::DriveTarget::Source{"src", "/Envois"}};
  auto added = await_reply<DriveLinkInfo>(
      [&](auto reply) { core->drive_add_link("O", "S", target, followed_root, std::move(reply)); });
  if (!added || !*added) {
    failure = "not linked";
    return std::nullopt;
  }
  const std::string followed = (*added)->id;

  std::vector<std::string> ids{followed};
  for (int i = 1; i < kLinks; ++i) {
    const fs::path root = test::gui_home() / fmt::format("Dossier {:02}", i);
    fs::create_directories(root);
    const std::string remote = fmt::format("/Dossier {:02}", i);
    auto guard = shared->engine()->state();
    auto made = quelt::drive::link::Link::create(
        *guard, quelt::drive::link::NewLink{"O", "S", root, quelt::drive::link::Source{"src", remote}}, remote);
    if (!made) {
      failure = made.error().debug();
      return std::nullopt;
    }
    ids.push_back(made->id);
  }
  {
    // One transaction: 10,000 commits would time the disk, not the page.
    auto guard = shared->engine()->state();
    auto tx = guard->begin(sqlite::Begin::Immediate);
    if (!tx) {
      failure = tx.error().debug();
      return std::nullopt;
    }
    for (int i = 0; i < kIssues; ++i) {
      const std::string path = fmt::format("factures/2026/facture-{:05}.pdf", i);
      if (!quelt::drive::engine::record_issue(*guard, ids[std::size_t(i % kLinks)], path, IssueKind::Locked,
                                              "ouvert dans une autre application", 1'750'000'000'000 + i)) {
        failure = "issue not stored";
        return std::nullopt;
      }
    }
    if (!tx->commit()) {
      failure = "issues not committed";
      return std::nullopt;
    }
  }

  for (int i = 0; i < kQueued; ++i) {
    const fs::path file = followed_root / fmt::format("piece-{:03}.pdf", i);
    test::write_bytes(file, "devis");
    fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
  }
  core->drive_sync_now(followed);
  const auto queued = [&] {
    auto now = await_reply<DriveActivity>([&](auto reply) { core->drive_activity(std::move(reply)); });
    return now && *now && (*now)->queued_total == kQueued;
  };
  if (!test::spin_until(queued, 5min)) {
    failure = "the uploads were not queued";
    return std::nullopt;
  }
  // Nothing moves from now on: every upload waits for the network.
  world.service().set_unreachable(true);
  return followed;
}

void BM_FullReadAgainstItsParts(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world(1400, 800);
  test::FakeDrive drive(world.service());
  drive.add_source("S");
  drive.set_spaces_list("O", nlohmann::json::array({source_space()}));
  drive.set_organisations("u1", nlohmann::json::array({{{"id", "O"}, {"label", "Ferme"}}}));
  if (!world.sign_in()) {
    state.SkipWithError("not signed in");
    return;
  }
  std::string failure;
  const auto followed = fill(world, drive, failure);
  if (!followed) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const auto& core = world.ctx()->core();
  auto shared = (*ffi::signed_in(*core))->drive().shared();
  world.ctx()->settings.update([&](model::settings::Settings& s) { s.paused_links = {*followed}; });

  // Off screen, as in the render benchmark: the first read builds 10,000 issue rows, outside timing.
  auto page = ui::drive::DrivePage::create(world.ctx());
  int reads = 0;
  std::size_t issues_read = 0;
  std::uint32_t queued_read = 0;
  page->set_on_read([&](const std::vector<DriveLinkInfo>&, const std::vector<DriveIssueInfo>& issues) {
    ++reads;
    issues_read = issues.size();
  });
  page->refresh();
  spin([&] { return reads == 1 && !page->reading(); });
  const auto unpause = [&] {
    shared->set(*followed, [](quelt::drive::runtime::LinkStatus& s) { s.paused = false; });
  };

  std::vector<double> ours, calls, renders;
  std::size_t links_read = 0;
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto full_read = [&] {
        unpause();
        const int before = reads;
        const auto start = Clock::now();
        page->refresh();
        spin([&] { return reads > before && !page->reading(); });
        ours.push_back(ms_since(start));
      };
      const auto parts = [&] {
        unpause();
        auto start = Clock::now();
        auto links = await_reply<std::vector<DriveLinkInfo>>([&](auto r) { core->drive_links(std::move(r)); });
        benchmark::DoNotOptimize(core->drive_pause(*followed));
        auto everything = await_reply<ffi::drive::everything::DriveEverythingInfo>(
            [&](auto r) { core->drive_everything(std::move(r)); });
        auto issues = await_reply<std::vector<DriveIssueInfo>>(
            [&](auto r) { core->drive_issues(std::nullopt, std::move(r)); });
        auto activity = await_reply<DriveActivity>([&](auto r) { core->drive_activity(std::move(r)); });
        calls.push_back(ms_since(start));
        benchmark::DoNotOptimize(everything);
        if (!links || !*links || !issues || !*issues || !activity || !*activity) {
          failed = true;
          return;
        }
        links_read = (*links)->size();
        queued_read = (*activity)->queued_total;
        start = Clock::now();
        page->render(**links, **issues, **activity);
        renders.push_back(ms_since(start));
      };
      if (round % 2) {
        full_read();
        parts();
      } else {
        parts();
        full_read();
      }
    }
  }
  const double read = bench::median(ours);
  const double call = bench::median(calls);
  const double render = bench::median(renders);
  state.counters["read_ms"] = read;
  state.counters["calls_ms"] = call;
  state.counters["render_ms"] = render;
  state.counters["ratio"] = read / (call + render);  // target: at most 1.2
  fmt::print(
      "full read {:.1f} ms; its five facade calls {:.1f} ms + its render {:.1f} ms = {:.1f} ms; ratio {:.2f} "
      "(medians of {}; {} links, {} issues, {} queued)\n",
      read, call, render, call + render, read / (call + render), kRounds, links_read, issues_read, queued_read);
  if (failed || links_read != std::size_t(kLinks) || issues_read != std::size_t(kIssues) || queued_read != kQueued)
    state.SkipWithError("unexpected counts");
  world.service().set_unreachable(false);
}
BENCHMARK(BM_FullReadAgainstItsParts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
