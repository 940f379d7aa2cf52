// The preferences dialog opened and closed 100 times in the page test world, signed in: the
// resident memory after the first and after the 100th closing, beside the same cycle of a bare
// preferences dialog (one empty page) in the same run, and how long the pause rows take to go once
// the last dialog is let go. Targets: the 100th within 2 MB of the first; no pause row left within
// 5 s.
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/preferences/dialog.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kOpenings = 100;

double resident_mb() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Megabytes malloc has handed out and not had back: unlike the resident size, not moved by where
// the allocator places GTK's window-sized frame image (3 MB at 1000x760) from one frame to the next.
double heap_in_use_mb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// Opens a dialog, lets it draw, closes it as the user would and lets it go.
template <class Open>
void cycle(Open open) {
  auto dialog = open();
  test::spin_frames(2);
  dialog->close();
  dialog.reset();
  test::spin_frames(1);
}

std::shared_ptr<ui::compat::PreferencesDialog> bare(test::PageWorld& world) {
  auto dialog = ui::compat::PreferencesDialog::create("Préférences");
  dialog->add_page(adw_preferences_page_new(), "general", "Général", "preferences-system-symbolic");
  dialog->present(GTK_WIDGET(world.window()));
  return dialog;
}

struct Growth {
  double first_mb = 0;
  double last_mb = 0;
  double heap_growth_mb = 0;
};

// Resident megabytes after the first and after the last of `n` cycles, and the heap in use between.
Growth growth(int n, const std::function<void()>& one) {
  one();
  Growth g;
  g.first_mb = resident_mb();
  const double heap_first = heap_in_use_mb();
  for (int i = 1; i < n; ++i) one();
  g.last_mb = resident_mb();
  g.heap_growth_mb = heap_in_use_mb() - heap_first;
  return g;
}

void BM_PreferencesOpenedAndClosed100Times(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world(1000, 760);
  if (!world.sign_in()) {
    state.SkipWithError("no sign-in");
    return;
  }
  auto ctx = world.ctx();
  // Cards still alive after their dialog was let go (a leaked widget tree would stay).
  static int cards_alive = 0;
  std::vector<double> checkpoints;
  int opened = 0;
  auto open = [&] {
    auto dialog = ui::preferences::open_at(
        ctx, [] {}, ui::preferences::Page::General);
    ++cards_alive;
    g_object_weak_ref(
        G_OBJECT(dialog->widget()), [](gpointer, GObject*) { --cards_alive; }, nullptr);
    if (++opened % 25 == 1) checkpoints.push_back(resident_mb());
    return dialog;
  };
  for (auto _ : state) {
    const Growth bare_cycles = growth(kOpenings, [&] { cycle([&] { return bare(world); }); });
    const Growth ours = growth(kOpenings, [&] { cycle(open); });
    const auto t0 = Clock::now();
    const bool gone = test::spin_until([] { return ui::preferences::pause_rows_alive() == 0; }, 30s);
    const double rows_gone_s = std::chrono::duration<double>(Clock::now() - t0).count();
    ctx->render_updates();
    state.counters["first_mb"] = ours.first_mb;
    state.counters["last_mb"] = ours.last_mb;
    state.counters["growth_mb"] = ours.last_mb - ours.first_mb;  // target: at most 2
    state.counters["bare_growth_mb"] = bare_cycles.last_mb - bare_cycles.first_mb;
    state.counters["heap_growth_mb"] = ours.heap_growth_mb;
    state.counters["bare_heap_growth_mb"] = bare_cycles.heap_growth_mb;
    state.counters["pause_rows_gone_s"] = gone ? rows_gone_s : -1;  // target: at most 5
    state.counters["update_blocks_left"] = static_cast<double>(ctx->update_blocks.get().size());
    state.counters["cards_alive"] = cards_alive;  // target: 0
    // What stays once freed memory is handed back: a leak would, heap growth would not.
    malloc_trim(0);
    state.counters["trimmed_last_mb"] = resident_mb();
    for (std::size_t i = 0; i < checkpoints.size(); ++i) {
      state.counters["mb_at_" + std::to_string(i * 25 + 1)] = checkpoints[i];
    }
  }
}
BENCHMARK(BM_PreferencesOpenedAndClosed100Times)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
