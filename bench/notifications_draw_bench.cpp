// The notifications page's draw of 1,000 held notifications against filling a bare GtkListBox with
// 1,000 rows of the same labels (title, body, time), both in the window of the page test world and
// interleaved so that both meet the same load. Target: draw at most 2× the bare list, median of 30.
// A redraw keeps the rows already shown, so a second case renders 1,000 notifications none of which
// is shown yet: every row replaced, as the bare list does each time.
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "model/notifications.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/notifications/page.hpp"

namespace {

using namespace quelt;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

ffi::NotificationPage thousand(const char* prefix = "n") {
  ffi::NotificationPage page;
  for (int i = 0; i < 1'000; ++i) {
    ffi::NotificationInfo n;
    n.id = fmt::format("{}{:05}", prefix, i);
    n.organisation_id = i % 2 ? "o1" : "o2";
    n.organisation_label = i % 2 ? "Ferme du Pré" : "Atelier";
    n.date = "2026-01-01T10:00:00Z";
    n.kind = i % 3 ? "CHAT_MENTION" : "SUPPLIER_INVOICE_RECEIVED";
    n.title = fmt::format("Nouveau message {}", i);
    n.content = "Ana vous a mentionné dans #général : pouvez-vous regarder la facture ?";
    n.viewed = i % 4 == 0;
    page.notifications.push_back(std::move(n));
  }
  return page;
}

// The same texts in plain rows: three labels in a vertical box per row.
void fill_bare(GtkWidget* list, const std::vector<model::notifications::NotificationRow>& rows) {
  while (GtkWidget* child = gtk_widget_get_first_child(list)) gtk_list_box_remove(GTK_LIST_BOX(list), child);
  for (const auto& r : rows) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
    gtk_box_append(GTK_BOX(box), gtk_label_new(r.title.c_str()));
    gtk_box_append(GTK_BOX(box), gtk_label_new(r.body.c_str()));
    gtk_box_append(GTK_BOX(box),
                   gtk_label_new(fmt::format("{} · {}", r.time, r.organisation.value_or("")).c_str()));
    gtk_list_box_append(GTK_LIST_BOX(list), box);
  }
}

void BM_DrawAgainstBareList(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world;
  auto page = ui::notifications::NotificationsPage::create(world.ctx());
  const ffi::NotificationPage notes = thousand();
  page->render(notes, 0);
  std::vector<model::notifications::NotificationRow> rows;
  for (const auto& n : notes.notifications) rows.push_back(model::notifications::row(n, true));

  GtkWidget* bare = gtk_list_box_new();
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_widget_set_hexpand(scrolled, true);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), bare);
  GtkWidget* both = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(page->widget(), true);
  gtk_box_append(GTK_BOX(both), page->widget());
  gtk_box_append(GTK_BOX(both), scrolled);
  world.show(both);
  test::spin_frames(3);

  auto drawn = [&] {
    auto t0 = Clock::now();
    page->draw();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  auto filled = [&] {
    auto t0 = Clock::now();
    fill_bare(bare, rows);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::vector<double> ours, theirs;
  int i = 0;
  for (auto _ : state) {
    if (i++ % 2 == 0) {
      ours.push_back(drawn());
      theirs.push_back(filled());
    } else {
      theirs.push_back(filled());
      ours.push_back(drawn());
    }
    while (g_main_context_iteration(nullptr, false)) {
    }
  }
  state.counters["draw_ms"] = median(ours);
  state.counters["bare_ms"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);  // target: at most 2
}
BENCHMARK(BM_DrawAgainstBareList)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_NewRowsAgainstBareList(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world;
  auto page = ui::notifications::NotificationsPage::create(world.ctx());
  const ffi::NotificationPage notes[] = {thousand("a"), thousand("b")};
  page->render(notes[1], 0);
  std::vector<model::notifications::NotificationRow> rows;
  for (const auto& n : notes[0].notifications) rows.push_back(model::notifications::row(n, true));

  GtkWidget* bare = gtk_list_box_new();
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_widget_set_hexpand(scrolled, true);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), bare);
  GtkWidget* both = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(page->widget(), true);
  gtk_box_append(GTK_BOX(both), page->widget());
  gtk_box_append(GTK_BOX(both), scrolled);
  world.show(both);
  test::spin_frames(3);

  int shown = 1;
  auto rendered = [&] {
    shown = 1 - shown;
    auto t0 = Clock::now();
    page->render(notes[shown], 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  auto filled = [&] {
    auto t0 = Clock::now();
    fill_bare(bare, rows);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::vector<double> ours, theirs;
  int i = 0;
  for (auto _ : state) {
    if (i++ % 2 == 0) {
      ours.push_back(rendered());
      theirs.push_back(filled());
    } else {
      theirs.push_back(filled());
      ours.push_back(rendered());
    }
    while (g_main_context_iteration(nullptr, false)) {
    }
  }
  state.counters["render_ms"] = median(ours);
  state.counters["bare_ms"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
}
BENCHMARK(BM_NewRowsAgainstBareList)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
