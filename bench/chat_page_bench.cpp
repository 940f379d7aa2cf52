// The Discussions page's list redraw of 50 organisations with 200 channels each against filling a
// bare GtkListBox with as many rows of one label each (headings and channel names), both in the
// window of the page test world and interleaved so that both meet the same load. Target: the
// redraw at most 2× the bare list, median of 20.
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "model/chat_list.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/chat/page.hpp"

namespace {

using namespace quelt;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Fixture {
  std::vector<ffi::OrganisationInfo> organisations;
  std::vector<ffi::ChannelInfo> channels;
  std::map<std::string, std::uint32_t> presence;
};

Fixture fixture() {
  Fixture f;
  for (int o = 0; o < 50; ++o) {
    const std::string org = fmt::format("org-{:02}", o);
    f.organisations.push_back({org, fmt::format("Ferme n°{} du Pré", o)});
    f.presence[org] = static_cast<std::uint32_t>(o % 4);
    for (int c = 0; c < 200; ++c) {
      ffi::ChannelInfo ch;
      ch.id = fmt::format("{}-chan-{:03}", org, c);
      ch.organisation_id = org;
      ch.name = fmt::format("équipe-{:03}", c);
      ch.member = c % 10 != 0;  // one in ten to discover
      ch.secret = c % 17 == 0 && ch.member;
      ch.unread_count = c % 3 == 0 ? 4 : 0;
      ch.mention_count = c % 7 == 0 ? 2 : 0;
      if (c % 2 == 0) ch.last_message_preview = "Ana : pouvez-vous regarder la facture avant demain ?";
      f.channels.push_back(std::move(ch));
    }
  }
  return f;
}

void fill_bare(GtkWidget* list, const std::vector<std::string>& texts) {
  while (GtkWidget* child = gtk_widget_get_first_child(list)) gtk_list_box_remove(GTK_LIST_BOX(list), child);
  for (const auto& t : texts) gtk_list_box_append(GTK_LIST_BOX(list), gtk_label_new(t.c_str()));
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

  // As many bare rows as the page draws, one label each.
  std::vector<std::string> texts;
  for (GtkWidget* c = gtk_widget_get_first_child(page->list()); c; c = gtk_widget_get_next_sibling(c))
    texts.push_back(gtk_widget_get_name(c));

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
    page->render_list();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  auto filled = [&] {
    auto t0 = Clock::now();
    fill_bare(bare, texts);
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
  state.counters["rows"] = static_cast<double>(texts.size());
  state.counters["render_ms"] = median(ours);
  state.counters["bare_ms"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);  // target: at most 2
}
BENCHMARK(BM_RenderListAgainstBareList)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
