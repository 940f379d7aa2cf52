// The screenshot tour. BM_Tour runs the real program's tour at 1280 × 800 with images on an Xvfb
// display: its whole time beside the 63 × 0.7 s its timers alone take (target: at most that plus
// 15 s), and its resident memory after the first step and at the end (target: at most 40 MB more).
// BM_Screenshot times the shell's image of its window at 1280 × 800 beside the same image of a bare
// window of that size (target: under 150 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.hpp"
#include "measure.hpp"
#include "support/dbus_session.hpp"
#include "support/desktop_world.hpp"
#include "support/gui.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kTimersSeconds = 63 * 0.7;

// Each iteration launches the program in a new world and watches it from outside, through its
// process's memory and the pictures it leaves on disk. Without a display the function returns
// before any sample exists, so no counter is set.
void BM_Tour(benchmark::State& state) {
  setenv("QUELT_TEST_BIN_DIR", QUELT_BIN_DIR, 1);
  std::vector<double> totals, first, last, peak;
  for (auto _ : state) {
    test::DesktopWorld world;
    if (!world.ready()) {
      state.SkipWithError("no Xvfb");
      return;
    }
    // A new folder for each iteration: the loop below takes a picture's presence as the sign that
    // a step is over, so one left by an earlier run would fix the first memory reading too soon.
    test::TempDir shots;
    const auto t0 = Clock::now();
    auto tour = world.launch({"--smoke-test"},
                             {{"QUELT_SMOKE_SHOTS", shots.path().string()}, {"QUELT_SMOKE_SIZE", "1280x800"}});
    double after_first = 0, at_end = 0, highest = 0;
    // Sampled every 5 ms: after the first image, then up to the last one.
    while (tour->running()) {
      const double rss = bench::resident_mb(tour->pid());
      highest = std::max(highest, rss);
      // The zero doubles as "not read yet": the first non-zero reading taken once the picture
      // exists is kept, and later ones leave it alone.
      if (after_first == 0 && std::filesystem::exists(shots.path() / "drive.png")) after_first = rss;
      // Overwritten at each sample once the last picture exists, so the reading nearest the exit
      // remains. A reading of zero must not replace it.
      if (rss > 0 && std::filesystem::exists(shots.path() / "login-revoked.png")) at_end = rss;
      if (Clock::now() - t0 > 10min) throw std::runtime_error("the tour did not end");
      std::this_thread::sleep_for(5ms);
    }
    // The polling adds little more than its 5 ms pause to the total, which is small beside the
    // 44.1 s of timers.
    totals.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    first.push_back(after_first);
    last.push_back(at_end);
    peak.push_back(highest);
    // rfind with position 0 can match only at the start, so this is a prefix test: the same words
    // further into the output do not count as success.
    if (tour->out().rfind("smoke-test: ok", 0) != 0) state.SkipWithError(("the tour failed: " + tour->err()).c_str());
  }
  state.counters["tour_s"] = bench::median(totals);
  state.counters["timers_s"] = kTimersSeconds;
  state.counters["over_timers_s"] = bench::median(totals) - kTimersSeconds;
  state.counters["rss_first_mb"] = bench::median(first);
  state.counters["rss_end_mb"] = bench::median(last);
  state.counters["rss_peak_mb"] = bench::median(peak);
  // A difference of medians, not the median of each run's growth. First readings of 100, 110 and
  // 120 with last ones of 130, 125 and 150 give 130 - 110 = 20, though two of the runs grew by 30.
  state.counters["growth_mb"] = bench::median(last) - bench::median(first);
}
BENCHMARK(BM_Tour)->Iterations(3)->Unit(benchmark::kSecond);

// The same steps as the shell's image: paintable, snapshot, render, PNG.
bool bare_shot(GtkWidget* window, const std::filesystem::path& png) {
  GdkPaintable* paintable = gtk_widget_paintable_new(window);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), gtk_widget_get_width(window),
                         gtk_widget_get_height(window));
  // This call consumes the snapshot, which is why no unref follows for it. The node, the texture
  // and the paintable are owned here and released below; the renderer belongs to the window and is
  // only borrowed.
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(window)), node, nullptr);
  const bool saved = gdk_texture_save_to_png(texture, png.c_str());
  g_object_unref(texture);
  gsk_render_node_unref(node);
  g_object_unref(paintable);
  return saved;
}

// Without decorations the content fills the whole window, so both windows are compared at exactly
// 1280 × 800. Presenting only asks for the window: the size has to be waited for, and the extra
// frames let it settle before the first timed shot.
GtkWidget* shown(GtkWidget* window) {
  gtk_window_set_decorated(GTK_WINDOW(window), false);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_present(GTK_WINDOW(window));
  test::spin_until([&] { return gtk_widget_get_width(window) == 1280 && gtk_widget_get_height(window) == 800; });
  test::spin_frames(5);
  return window;
}

void BM_Screenshot(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no display");
    return;
  }
  static test::PrivateBus bus;
  // Registering the application connects to the session bus, so the private bus's address has to
  // be in the environment before that.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  AdwApplication* app = adw_application_new("fr.queltapp.Desktop.TourBench", G_APPLICATION_NON_UNIQUE);
  if (!g_application_register(G_APPLICATION(app), nullptr, nullptr)) {
    state.SkipWithError("not registered");
    return;
  }
  setenv("QUELT_DESKTOP_API", "http://127.0.0.1:1/api", 1);
  auto shell = app::Shell::create(app);
  gtk_stack_set_visible_child_name(shell->top(), "main");
  shown(GTK_WIDGET(shell->window()));
  // A window holding one label pays for the same rendering size and PNG writing, so what the shell
  // takes beyond it comes from its own content and code.
  GtkWidget* bare = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(bare), gtk_label_new("Quelt Desktop"));
  shown(bare);

  test::TempDir folder;
  std::vector<double> ours, theirs;
  int round = 0;
  for (auto _ : state) {
    const auto png = folder.path() / "shot.png";
    const auto timed = [&](auto&& shot) { return bench::seconds_of([&] { shot(); }) * 1000; };
    const auto run_ours = [&] { ours.push_back(timed([&] { shell->screenshot(png); })); };
    const auto run_bare = [&] { theirs.push_back(timed([&] { bare_shot(bare, png); })); };
    // The order alternates, so neither side always runs second: over 30 iterations each goes first
    // 15 times.
    if (round++ % 2 == 0) {
      run_ours();
      run_bare();
    } else {
      run_bare();
      run_ours();
    }
  }
  // The benchmark's own time per iteration covers both shots together; these counters hold the
  // separate figures, in milliseconds.
  state.counters["shot_ms"] = bench::median(ours);
  state.counters["bare_ms"] = bench::median(theirs);
  state.counters["ratio"] = bench::median(ours) / bench::median(theirs);
  gtk_window_destroy(GTK_WINDOW(bare));
  // The shell must still exist here, since it is asked for its window; it is released only
  // afterwards, and the last frames let GTK finish the closing.
  gtk_window_destroy(shell->window());
  shell.reset();
  test::spin_frames(2);
}
BENCHMARK(BM_Screenshot)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
