// The Discussions conversation's draw of 1,000 loaded messages (others' and own, grouped by author,
// some with attachments) against building the same bubbles by hand into a bare GtkBox: for each
// message a line, a column, a bubble with the body's markup, and the time under it. Both in the
// window of the page test world, interleaved so that both meet the same load. Target: the draw at
// most 1.5× the bare box, median of 20. Two cases: the conversation drawn again as a re-read leaves
// it (every tenth message edited), and every message new (two conversations sharing no message).
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "beside_bare.hpp"
#include "model/chat_conversation.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/chat/page.hpp"

namespace {

using namespace quelt;

// `prefix` names the messages; `edit` changes every tenth body.
ffi::MessagePage thousand(const std::string& prefix = "m", bool edit = false) {
  ffi::MessagePage page;
  for (int i = 0; i < 1'000; ++i) {
    ffi::ChatMessage m;
    m.id = fmt::format("{}{:04}", prefix, i);
    m.channel_id = "c1";
    m.own = i % 5 == 4;
    m.sender_name = m.own ? "Moi" : (i % 10 < 5 ? "Ana Lopez" : "Bruno Martin");
    m.body = fmt::format("Message {} : pouvez-vous regarder la facture avant demain ? Merci d'avance.", i);
    if (edit && i % 10 == 0) m.body += " (modifié)";
    m.created_at = fmt::format("2026-12-14T{:02}:{:02}:00Z", 8 + i / 60 % 10, i % 60);
    if (i % 25 == 0) {
      m.attachments.emplace_back();
      m.attachments.back().name = "devis.pdf";
    }
    page.messages.push_back(std::move(m));
  }
  return page;
}

GtkWidget* bare_bubble(const model::chat::MessageRow& row) {
  GtkWidget* line = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(line), 12);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
  GtkWidget* bubble = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
  GtkWidget* body = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(body), row.markup.c_str());
  gtk_label_set_wrap(GTK_LABEL(body), true);
  gtk_box_append(GTK_BOX(bubble), body);
  for (const auto& name : row.attachments) gtk_box_append(GTK_BOX(bubble), gtk_label_new(name.c_str()));
  gtk_box_append(GTK_BOX(column), bubble);
  gtk_box_append(GTK_BOX(column), gtk_label_new(row.time.c_str()));
  gtk_grid_attach(GTK_GRID(line), column, 0, 0, 1, 1);
  return line;
}

// Draws the two conversations in turn, against the bare box rebuilt with the first one's rows.
void alternate_against_bare_box(benchmark::State& state, const ffi::MessagePage (&pages)[2]) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world;
  auto page = ui::chat::ChatPage::create(world.ctx());
  page->show_page("c1", pages[0], {});
  std::vector<model::chat::MessageRow> rows;
  for (const auto& m : pages[0].messages) rows.push_back(model::chat::message_row(m, {}));

  // The bare box in a scroller of its own beside the page.
  GtkWidget* bare = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_widget_set_hexpand(scrolled, true);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), bare);
  GtkWidget* both = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(page->widget(), true);
  gtk_box_append(GTK_BOX(both), page->widget());
  gtk_box_append(GTK_BOX(both), scrolled);
  world.show(both);
  test::spin_frames(3);

  int shown = 0;
  bench::Interleaved runs;
  for (auto _ : state) {
    runs.run(
        [&] {
          shown = 1 - shown;
          page->show_page("c1", pages[shown], {});
        },
        [&] {
          while (GtkWidget* child = gtk_widget_get_first_child(bare)) gtk_box_remove(GTK_BOX(bare), child);
          for (const auto& row : rows) gtk_box_append(GTK_BOX(bare), bare_bubble(row));
        });
  }
  state.counters["messages"] = static_cast<double>(rows.size());
  runs.report(state, "render_ms");  // ratio target: at most 1.5
}

void BM_RereadAgainstBareBox(benchmark::State& state) {
  const ffi::MessagePage pages[] = {thousand(), thousand("m", true)};
  alternate_against_bare_box(state, pages);
}
BENCHMARK(BM_RereadAgainstBareBox)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_NewMessagesAgainstBareBox(benchmark::State& state) {
  const ffi::MessagePage pages[] = {thousand("a"), thousand("b")};
  alternate_against_bare_box(state, pages);
}
BENCHMARK(BM_NewMessagesAgainstBareBox)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
