// The sync-everything view's render of 200 organisations whose list does not change, against
// setting the same titles, subtitles and switch states on the same rows directly. Two states whose
// counts differ are drawn in turns, as while the runner counts, so that both sides change every
// label each time. Target: render at most 1.5× the direct sets, median of 60; no row rebuilt.
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "beside_bare.hpp"
#include "model/everything.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/drive.hpp"
#include "ui/everything/view.hpp"

namespace {

using namespace quelt;
using ffi::drive::everything::DriveEverythingInfo;

// 200 organisations, counting; `round` changes every count.
DriveEverythingInfo counting(int round) {
  DriveEverythingInfo state;
  state.mode = ffi::drive::everything::DriveSyncMode::All;
  state.base = "/home/ana/Quelt";
  state.room.value = ffi::drive::everything::DriveEverythingRoom::Preparing{};
  state.preparing = true;
  for (int i = 0; i < 200; ++i) {
    ffi::drive::everything::DriveEverythingOrg org;
    org.org_id = fmt::format("org{:03}", i);
    org.name = fmt::format("Organisation {}", i);
    org.path = fmt::format("/home/ana/Quelt/Organisation {}", i);
    org.files = static_cast<std::uint32_t>(100 * i + round);
    org.bytes = 1'000'000ull * static_cast<std::uint64_t>(i + 1) + static_cast<std::uint64_t>(round) * 7'000;
    org.preparing = true;
    org.included = i % 10 != 0;
    org.gone = i % 50 == 0;
    state.files += org.files;
    state.bytes += org.bytes;
    state.organisations.push_back(std::move(org));
  }
  return state;
}

struct Shown {
  std::string title;
  std::string subtitle;
  bool active = false;
  bool sensitive = false;
};

std::vector<Shown> shown_of(const DriveEverythingInfo& state) {
  std::vector<Shown> out;
  for (const auto& org : state.organisations) {
    auto [title, subtitle] = model::everything::org_row(org, state.started, ui::drive::home());
    out.push_back({std::move(title), std::move(subtitle), org.included && !org.gone, !org.gone});
  }
  return out;
}

void BM_RenderUnchangedListAgainstDirectSets(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world;
  auto view = ui::everything::EverythingView::create(world.ctx(), [] {});
  const DriveEverythingInfo states[] = {counting(1), counting(2)};
  const std::vector<Shown> direct[] = {shown_of(states[0]), shown_of(states[1])};

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_box_append(GTK_BOX(box), view->card_group());
  gtk_box_append(GTK_BOX(box), view->orgs_group());
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), box);
  world.show(scrolled);
  view->render(states[0]);
  test::spin_frames(3);
  std::vector<GtkWidget*> rows;
  for (const auto& [id, row] : view->switches()) rows.push_back(row->widget());

  int turn = 0;
  bench::Interleaved runs;
  for (auto _ : state) {
    turn = 1 - turn;
    runs.run([&] { view->render(states[turn]); },
             [&] {
               // The same rows, given the other side's texts and states as they are.
               const auto& texts = direct[1 - turn];
               for (std::size_t i = 0; i < view->switches().size(); ++i) {
                 const auto& row = view->switches()[i].second;
                 adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row->widget()), texts[i].title.c_str());
                 adw_action_row_set_subtitle(ADW_ACTION_ROW(row->widget()), texts[i].subtitle.c_str());
                 row->set_active(texts[i].active);
                 gtk_widget_set_sensitive(row->widget(), texts[i].sensitive);
               }
             });
  }
  runs.report(state, "render_ms");  // ratio target: at most 1.5

  std::size_t rebuilt = 0;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (view->switches().at(i).second->widget() != rows[i]) ++rebuilt;
  state.counters["rows_rebuilt"] = static_cast<double>(rebuilt);
}
BENCHMARK(BM_RenderUnchangedListAgainstDirectSets)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
