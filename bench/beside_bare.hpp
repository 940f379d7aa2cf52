// What the page-drawing benchmarks share: a page shown beside a bare GtkListBox in the window of
// the page test world, and the two draws timed in turns, so that both meet the same load.
//
//   test::PageWorld world;
//   GtkWidget* bare = bench::beside_bare(world, page->widget());
//   bench::Interleaved runs;
//   for (auto _ : state) runs.run([&] { page->draw(); }, [&] { fill(bare); });
//   runs.report(state, "draw_ms");   // draw_ms, bare_ms, ratio (medians)
#pragma once

#include <adwaita.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/gui.hpp"
#include "support/page_world.hpp"

namespace quelt::bench {

// Puts `page` and a bare list, each half the width, in the world's window; the bare list.
inline GtkWidget* beside_bare(test::PageWorld& world, GtkWidget* page) {
  GtkWidget* bare = gtk_list_box_new();
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_widget_set_hexpand(scrolled, true);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), bare);
  GtkWidget* both = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(page, true);
  gtk_box_append(GTK_BOX(both), page);
  gtk_box_append(GTK_BOX(both), scrolled);
  world.show(both);
  test::spin_frames(3);
  return bare;
}

// Empties a list box.
inline void clear_list(GtkWidget* list) {
  while (GtkWidget* child = gtk_widget_get_first_child(list)) gtk_list_box_remove(GTK_LIST_BOX(list), child);
}

// The page's draw and the bare list's, timed in turns (which goes first alternates), the main loop
// drained after each pair.
class Interleaved {
 public:
  template <class Ours, class Theirs>
  void run(Ours&& ours, Theirs&& theirs) {
    if (m_ours.size() % 2 == 0) {
      m_ours.push_back(timed(ours));
      m_theirs.push_back(timed(theirs));
    } else {
      m_theirs.push_back(timed(theirs));
      m_ours.push_back(timed(ours));
    }
    while (g_main_context_iteration(nullptr, false)) {
    }
  }

  // Medians in milliseconds as `name` and "bare_ms", and their ratio.
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name] = median(m_ours);
    state.counters["bare_ms"] = median(m_theirs);
    state.counters["ratio"] = median(m_ours) / median(m_theirs);
  }

 private:
  template <class F>
  static double timed(F& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }

  std::vector<double> m_ours;
  std::vector<double> m_theirs;
};

}  // namespace quelt::bench
