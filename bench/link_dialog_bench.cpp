// The folder-linking dialog's folder page against its bare work in the same run: `Flow::show` of a
// place with 10,000 sub-folders (the page, its rows and their handlers, the page put in place of
// the previous one) beside a bare GtkListBox emptied and filled with 10,000 AdwActionRows of the
// same titles, both on a real window under a private Xvfb, timed in turns. Target: at most 2×.
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "beside_bare.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/link_dialog/dialog.hpp"

namespace {

using namespace quelt;

constexpr int kFolders = 10'000;

ffi::drive::DriveNode folder(std::string id) {
  return {"sp1", ffi::drive::DriveTarget{ffi::drive::DriveTarget::Zadedo{std::move(id)}}, true};
}

ui::Task<ui::link_dialog::Browsed> nowhere(std::string, std::optional<ffi::drive::DriveNode>) {
  co_return std::unexpected(std::string("hors de ce banc"));
}

void BM_ShowAgainstBareList(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world(1000, 760);
  GtkWidget* bare = gtk_list_box_new();
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), bare);
  gtk_widget_set_vexpand(scrolled, true);
  world.show(scrolled);

  ffi::drive::DrivePlace place;
  place.location = "/Factures";
  place.node = folder("factures");
  std::vector<std::string> titles;
  for (int i = 0; i < kFolders; ++i) {
    titles.push_back(fmt::format("Dossier {:05} – pièces justificatives", i));
    place.entries.push_back({titles.back(), "/Factures/" + titles.back(), folder(fmt::format("f{}", i))});
  }
  // Never called: the pages are built directly.
  auto browse = std::make_shared<ui::link_dialog::Browse>(&nowhere);
  auto [dialog, flow] =
      ui::link_dialog::create(world.ctx(), browse, std::make_shared<ui::link_dialog::Done>());
  dialog->present(GTK_WIDGET(world.window()));
  const ffi::OrganisationInfo org{"O", "Ferme"};
  test::spin_frames(3);

  bench::Interleaved runs;
  for (auto _ : state) {
    runs.run([&] { flow->show(org, place, {"Factures"}, ui::link_dialog::Stack::Replace); },
             [&] {
               bench::clear_list(bare);
               for (const auto& title : titles) {
                 GtkWidget* row = adw_action_row_new();
                 adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
                 gtk_list_box_append(GTK_LIST_BOX(bare), row);
               }
             });
  }
  runs.report(state, "show_ms");  // target: ratio at most 2
  state.counters["rows"] = kFolders;
  dialog->force_close();
  test::spin_frames(2);
}
BENCHMARK(BM_ShowAgainstBareList)->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace
