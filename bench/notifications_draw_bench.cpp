// The notifications page's draw of 1,000 held notifications against filling a bare GtkListBox with
// 1,000 rows of the same labels (title, body, time), both in the window of the page test world and
// interleaved so that both meet the same load. Target: draw at most 2× the bare list, median of 30.
// A redraw keeps the rows already shown, so a second case renders 1,000 notifications none of which
// is shown yet: every row replaced, as the bare list does each time.
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "beside_bare.hpp"
#include "model/notifications.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/notifications/page.hpp"

namespace {

using namespace quelt;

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
  bench::clear_list(list);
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

  GtkWidget* bare = bench::beside_bare(world, page->widget());

  bench::Interleaved runs;
  for (auto _ : state) runs.run([&] { page->draw(); }, [&] { fill_bare(bare, rows); });
  runs.report(state, "draw_ms");  // ratio target: at most 2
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

  GtkWidget* bare = bench::beside_bare(world, page->widget());

  int shown = 1;
  bench::Interleaved runs;
  for (auto _ : state) {
    runs.run(
        [&] {
          shown = 1 - shown;
          page->render(notes[shown], 0);
        },
        [&] { fill_bare(bare, rows); });
  }
  runs.report(state, "render_ms");
}
BENCHMARK(BM_NewRowsAgainstBareList)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
