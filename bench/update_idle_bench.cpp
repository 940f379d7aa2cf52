// How often the update owner wakes the GTK main loop between checks: 60 s with no check running,
// once before the first automatic check and once after a check that found nothing. The only
// dispatch expected is the bench's own end-of-window timer.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "ffi/facade.hpp"
#include "keychain.hpp"
#include "net/network.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/quiet_listener.hpp"
#include "support/temp_dir.hpp"
#include "ui/task.hpp"
#include "update/updates.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mu = quelt::model::update;
using quelt::test::Response;

constexpr const char* kFeed = "/linux/stable/manifest.json";
constexpr guint kWindowMs = 60'000;

std::shared_ptr<quelt::ffi::QueltDesktop> facade(const fs::path& data) {
  quelt::ffi::Options options;
  auto store = std::make_shared<quelt::keychain::MemoryKeychain>();
  options.session = quelt::session::SessionConfig::make(data, store);
  quelt::net::Settings settings;
  settings.proxy = quelt::net::ProxyMode::None{};
  options.session.network = quelt::net::Network::with(data, settings, store);
  options.live_events = false;
  auto created = quelt::ffi::QueltDesktop::with_options(
      std::move(options), quelt::ffi::make_owned<quelt::test::QuietListener>(), quelt::ui::main_thread());
  if (!created) throw std::runtime_error("no facade");
  return std::make_shared<quelt::ffi::QueltDesktop>(std::move(*created));
}

struct Window {
  int iterations = 0;  // main-loop iterations that woke, the end timer's included
  bool ended = false;
};

// Runs the default main context for the window and counts how often it woke.
Window watch_main_loop() {
  Window window;
  const guint end = g_timeout_add(
      kWindowMs,
      [](gpointer data) -> gboolean {
        static_cast<Window*>(data)->ended = true;
        return G_SOURCE_REMOVE;
      },
      &window);
  (void)end;  // removes itself when it fires
  while (!window.ended) {
    g_main_context_iteration(nullptr, TRUE);
    ++window.iterations;
  }
  return window;
}

void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Without `after_a_check` the first automatic check is an hour away; with it one check runs against
// a feed offering the running version, and the window starts once it has ended.
void IdleMinute(benchmark::State& state, bool after_a_check) {
  quelt::test::TempDir temp;
  const fs::path dir = temp.path() / "app";
  fs::create_directories(dir);
  quelt::test::write_bytes(dir / "Quelt_Desktop.AppImage", "running");
  quelt::test::FakeService service;
  service.route("GET", kFeed,
                Response::json(200, R"({"schema":1,"version":"0.1.3","appimage":{"url":"Quelt-0.1.3.AppImage",)"
                                    R"("size":7,"sha256":")" + std::string(64, '0') + "\"}}"));
  auto desktop = facade(temp.path() / "data");
  int calls = 0;
  const quelt::update::Schedule schedule{after_a_check ? 10ms : std::chrono::milliseconds(3'600'000),
                                         std::chrono::milliseconds(21'600'000), 250ms};
  auto updater = *quelt::update::Updater::create(dir / "Quelt_Desktop.AppImage", service.url(kFeed),
                                                 *quelt::update::Version::parse("0.1.3"));
  auto updates = quelt::update::Updates::start(
      desktop, updater, [&](const mu::UpdateState&) { ++calls; }, schedule);
  if (after_a_check) {
    const bool checked = quelt::test::spin_until(
        [&] { return !service.requests_to("GET", kFeed).empty() && !updates->checks().running; }, 60s);
    if (!checked) state.SkipWithError("the first check did not end");
  }
  drain();
  const int calls_before = calls;
  for (auto _ : state) {
    const Window window = watch_main_loop();
    state.counters["wakeups"] = window.iterations - 1;  // less the end timer
    state.counters["callbacks"] = calls - calls_before;
    state.counters["checks_running"] = updates->checks().running ? 1 : 0;
  }
  updates.reset();
  desktop.reset();
  drain();
}

void BeforeTheFirstCheck(benchmark::State& state) { IdleMinute(state, false); }
void AfterACheckThatFoundNothing(benchmark::State& state) { IdleMinute(state, true); }

BENCHMARK(BeforeTheFirstCheck)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(AfterACheckThatFoundNothing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
