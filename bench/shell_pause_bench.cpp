// The shell's pause check when nothing changed, as it runs before every desktop notice and every
// 20 s: the shell built on the test display with a tray item on a private bus read by a host, the
// check timed against the core's own read of the pause in the same run (the part it cannot do
// without). Target: median under 50 µs, with no redraw of the pause section and no tray publication.
// Measured with no pause and with an hour's pause running.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "measure.hpp"
#include "support/dbus_session.hpp"
#include "support/gui.hpp"
#include "support/shell_world.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"

namespace {

using namespace quelt;
using Clock = std::chrono::steady_clock;

template <class F>
double time_us(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_PauseNowUnchanged(benchmark::State& state, bool paused) {
  if (!test::start_gui()) {
    state.SkipWithError("no display");
    return;
  }
  std::filesystem::remove_all(test::core_settings_file());
  test::TempDir dir;
  test::PrivateBus bus;
  test::FakeWatcher watcher(bus.address());
  test::TrayHost host(bus.address());
  test::ShellWorld world;
  app::Shell& shell = *world.shell();
  auto [tx, rx] = platform::channel::unbounded<platform::tray::TrayCommand>();
  platform::tray::SpawnOptions options;
  options.bus_address = bus.address();
  options.flatpak_info = dir.path() / "no-flatpak-info";
  auto tray = platform::tray::TrayHandle::spawn({"À jour", {}, 4}, tx, options);
  if (!tray || !watcher.wait_for_registrations(1)) {
    state.SkipWithError("no tray item");
    return;
  }
  const std::string item = watcher.registrations()[0].service;
  shell.use_tray(std::move(*tray));
  if (paused) shell.pause_notifications(pause::PauseChoice::OneHour);
  shell.pause_now();
  test::spin_frames();

  int redraws = 0;
  GMenuModel* section = test::menu_section(shell.menu(), 2);
  const gulong handler = g_signal_connect(section, "items-changed",
                                          G_CALLBACK(+[](GMenuModel*, int, int, int, gpointer data) {
                                            ++*static_cast<int*>(data);
                                          }),
                                          &redraws);
  std::uint32_t revision_before = 0;
  host.menu(item, &revision_before);

  const auto& core = shell.ctx()->core();
  std::vector<double> ours, baseline;
  int i = 0;
  for (auto _ : state) {
    // Alternated, so that neither side always runs right after the other.
    auto check = [&] { ours.push_back(time_us([&] { benchmark::DoNotOptimize(shell.pause_now()); })); };
    auto read = [&] { baseline.push_back(time_us([&] { benchmark::DoNotOptimize(core->notifications_paused()); })); };
    if (++i % 2 == 0) {
      check();
      read();
    } else {
      read();
      check();
    }
  }
  std::uint32_t revision_after = 0;
  host.menu(item, &revision_after);
  g_signal_handler_disconnect(section, handler);

  state.counters["median_us"] = bench::median(ours);
  state.counters["core_read_median_us"] = bench::median(baseline);
  state.counters["redraws"] = redraws;
  state.counters["tray_publications"] = static_cast<double>(revision_after - revision_before);
  if (paused) shell.resume_notifications();
  std::filesystem::remove_all(test::core_settings_file());
}

BENCHMARK_CAPTURE(BM_PauseNowUnchanged, no_pause, false)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PauseNowUnchanged, hour_pause, true)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
