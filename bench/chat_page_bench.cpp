// The Discussions page's list redraw of 50 organisations with 200 channels each against filling a
// bare GtkListBox with as many rows of one label each (headings and channel names), both in the
// window of the page test world and interleaved so that both meet the same load. Target: the
// redraw at most 2× the bare list, median of 20.
// A redraw keeps the rows already shown and updates them in place, so three cases: the same list
// drawn again; a refresh where one channel in ten changed (unread, mentions, preview); and a list
// none of whose channels is shown yet (the bare list replaces every row each time; the page gives its
// channel rows over to the new channels).
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "beside_bare.hpp"
#include "model/chat_list.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/chat/page.hpp"

namespace {

using namespace quelt;

struct Fixture {
  std::vector<ffi::OrganisationInfo> organisations;
  std::vector<ffi::ChannelInfo> channels;
  std::map<std::string, std::uint32_t> presence;
};

// `round` shifts which channels are unread, mentioned and previewed for one in ten of them; `prefix`
// names the channels.
Fixture fixture(int round = 0, const char* prefix = "chan") {
  Fixture f;
  for (int o = 0; o < 50; ++o) {
    const std::string org = fmt::format("org-{:02}", o);
    f.organisations.push_back({org, fmt::format("Ferme n°{} du Pré", o)});
    f.presence[org] = static_cast<std::uint32_t>(o % 4);
    for (int c = 0; c < 200; ++c) {
      const int k = c % 10 == 3 ? c + round : c;
      ffi::ChannelInfo ch;
      ch.id = fmt::format("{}-{}-{:03}", org, prefix, c);
      ch.organisation_id = org;
      ch.name = fmt::format("équipe-{:03}", c);
      ch.member = c % 10 != 0;  // one in ten to discover
      ch.secret = c % 17 == 0 && ch.member;
      ch.unread_count = k % 3 == 0 ? 4 : 0;
      ch.mention_count = k % 7 == 0 ? 2 : 0;
      if (k % 2 == 0) ch.last_message_preview = fmt::format("Ana : pouvez-vous regarder la facture {} ?", k);
      f.channels.push_back(std::move(ch));
    }
  }
  return f;
}

void fill_bare(GtkWidget* list, const std::vector<std::string>& texts) {
  bench::clear_list(list);
  for (const auto& t : texts) gtk_list_box_append(GTK_LIST_BOX(list), gtk_label_new(t.c_str()));
}

// As many bare rows as the page draws, one label each.
std::vector<std::string> row_texts(GtkWidget* list) {
  std::vector<std::string> texts;
  for (GtkWidget* c = gtk_widget_get_first_child(list); c; c = gtk_widget_get_next_sibling(c))
    texts.push_back(gtk_widget_get_name(c));
  return texts;
}

void BM_RenderListAgainstBareList(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world;
  auto page = ui::chat::ChatPage::create(world.ctx());
  Fixture f = fixture();
  page->set_organisations(f.organisations);
  page->render_channels(f.channels, f.presence);
  const auto texts = row_texts(page->list());
  GtkWidget* bare = bench::beside_bare(world, page->widget());

  bench::Interleaved runs;
  for (auto _ : state) runs.run([&] { page->render_list(); }, [&] { fill_bare(bare, texts); });
  state.counters["rows"] = static_cast<double>(texts.size());
  runs.report(state, "render_ms");  // ratio target: at most 2
}
BENCHMARK(BM_RenderListAgainstBareList)->Iterations(20)->Unit(benchmark::kMillisecond);

// The page drawn with each of two channel lists in turn, beside a bare list of as many rows.
void alternate_against_bare_list(benchmark::State& state, const Fixture (&lists)[2]) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world;
  auto page = ui::chat::ChatPage::create(world.ctx());
  page->set_organisations(lists[0].organisations);
  page->render_channels(lists[0].channels, lists[0].presence);
  const auto texts = row_texts(page->list());
  GtkWidget* bare = bench::beside_bare(world, page->widget());

  int shown = 0;
  bench::Interleaved runs;
  for (auto _ : state) {
    runs.run(
        [&] {
          shown = 1 - shown;
          page->render_channels(lists[shown].channels, lists[shown].presence);
        },
        [&] { fill_bare(bare, texts); });
  }
  runs.report(state, "render_ms");
}

// The page as a refresh leaves it: the channels read again, one in ten changed, then drawn.
void BM_RefreshAgainstBareList(benchmark::State& state) {
  const Fixture rounds[] = {fixture(0), fixture(1)};
  alternate_against_bare_list(state, rounds);
}
BENCHMARK(BM_RefreshAgainstBareList)->Iterations(20)->Unit(benchmark::kMillisecond);

// Every row new: two lists whose channels share nothing.
void BM_NewRowsAgainstBareList(benchmark::State& state) {
  const Fixture lists[] = {fixture(0, "a"), fixture(0, "b")};
  alternate_against_bare_list(state, lists);
}
BENCHMARK(BM_NewRowsAgainstBareList)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
