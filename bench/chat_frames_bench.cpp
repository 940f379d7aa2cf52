// The Discussions conversation as the frame clock sees it, in the window of the page test world:
// - a conversation of 1,000 loaded messages scrolled from its end to its start, the scroll
//   adjustment moved one wheel step a frame; the time each frame took from "before-paint" to
//   "after-paint" (the update that moves the view, layout, snapshot and render), p50, p95 and max
//   (target: p95 under 16 ms). The spacing of the frames is reported beside it: the clock paces
//   them at the display's refresh, so it says whether frames were missed, not how long they took;
// - `open_channel` of a channel whose pages the core already holds, the fake discussions service
//   answering on loopback: the time to the first painted frame showing its newest page, and to the
//   first one scrolled to its end (target: under 200 ms), beside the bare `chat_messages` call of
//   the facade, in turns in the same run (medians).
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_chat.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/chat/page.hpp"
#include "ui/ctx.hpp"

namespace {

using namespace quelt;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * double(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// Others' and own messages, grouped by author, some with an attachment: as the draw bench's.
ffi::MessagePage thousand() {
  ffi::MessagePage page;
  for (int i = 0; i < 1'000; ++i) {
    ffi::ChatMessage m;
    m.id = fmt::format("m{:04}", i);
    m.channel_id = "c1";
    m.own = i % 5 == 4;
    m.sender_name = m.own ? "Moi" : (i % 10 < 5 ? "Ana Lopez" : "Bruno Martin");
    m.body = fmt::format("Message {} : pouvez-vous regarder la facture avant demain ? Merci d'avance.", i);
    m.created_at = fmt::format("2026-12-14T{:02}:{:02}:00Z", 8 + i / 60 % 10, i % 60);
    if (i % 25 == 0) {
      m.attachments.emplace_back();
      m.attachments.back().name = "devis.pdf";
    }
    page.messages.push_back(std::move(m));
  }
  return page;
}

// The frame clock's phases: how long each frame took, and when each ended.
struct FrameLog {
  gint64 began = 0;
  bool recording = false;
  std::vector<double> took_ms;
  std::vector<gint64> ended_us;
  std::function<void()> after_paint;  // called after every frame, recording or not

  void attach(GdkFrameClock* clock) {
    g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                       static_cast<FrameLog*>(data)->began = g_get_monotonic_time();
                     }), this);
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                       auto* log = static_cast<FrameLog*>(data);
                       const gint64 now = g_get_monotonic_time();
                       if (log->recording) {
                         log->took_ms.push_back(double(now - log->began) / 1000.0);
                         log->ended_us.push_back(now);
                       }
                       if (log->after_paint) log->after_paint();
                     }), this);
  }
  void detach(GdkFrameClock* clock) { g_signal_handlers_disconnect_by_data(clock, this); }
};

GdkFrameClock* frame_clock_of(test::PageWorld& world) {
  return gtk_widget_get_frame_clock(GTK_WIDGET(world.window()));
}

// ---- Scrolling 1,000 messages ----

struct Scroll {
  GtkAdjustment* adjustment = nullptr;
  bool done = false;
};

void BM_ScrollThousandMessagesEndToStart(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world;
  auto page = ui::chat::ChatPage::create(world.ctx());
  world.show(page->widget());
  page->show_page("c1", thousand(), {});
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(page->scroller()));
  const auto at_end = [&] {
    return gtk_adjustment_get_upper(adjustment) > 1000 &&
           gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment) >=
               gtk_adjustment_get_upper(adjustment) - 1;
  };
  if (!test::spin_until(at_end)) {
    state.SkipWithError("the conversation never reached its end");
    return;
  }
  test::spin_frames(5);

  FrameLog log;
  GdkFrameClock* clock = frame_clock_of(world);
  log.attach(clock);
  for (auto _ : state) {
    gtk_adjustment_set_value(adjustment, gtk_adjustment_get_upper(adjustment));
    test::spin_frames(3);
    // One wheel step a frame, the step GtkScrolledWindow takes for a wheel notch.
    Scroll scroll{adjustment};
    const guint tick = gtk_widget_add_tick_callback(
        page->scroller(),
        [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
          auto* s = static_cast<Scroll*>(data);
          const double value = gtk_adjustment_get_value(s->adjustment);
          const double lower = gtk_adjustment_get_lower(s->adjustment);
          if (value <= lower) {
            s->done = true;
            return G_SOURCE_REMOVE;
          }
          const double step = std::pow(gtk_adjustment_get_page_size(s->adjustment), 2.0 / 3.0);
          gtk_adjustment_set_value(s->adjustment, std::max(lower, value - step));
          return G_SOURCE_CONTINUE;
        },
        &scroll, nullptr);
    log.recording = true;
    if (!test::spin_until([&] { return scroll.done; }, std::chrono::minutes(5))) {
      gtk_widget_remove_tick_callback(page->scroller(), tick);
      state.SkipWithError("the scroll never reached the start");
      break;
    }
    log.recording = false;
  }
  log.detach(clock);

  std::vector<double> spacing;
  for (std::size_t i = 1; i < log.ended_us.size(); ++i)
    spacing.push_back(double(log.ended_us[i] - log.ended_us[i - 1]) / 1000.0);
  state.counters["frames"] = double(log.took_ms.size());
  state.counters["p50_ms"] = percentile(log.took_ms, 0.50);
  state.counters["p95_ms"] = percentile(log.took_ms, 0.95);  // target: under 16
  state.counters["max_ms"] = percentile(log.took_ms, 1.0);
  state.counters["spacing_p50_ms"] = percentile(spacing, 0.50);
  state.counters["spacing_p95_ms"] = percentile(spacing, 0.95);
}
BENCHMARK(BM_ScrollThousandMessagesEndToStart)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Opening a cached channel ----

json message(const std::string& channel, int i) {
  const bool own = i % 5 == 4;
  return {{"id", fmt::format("{}-{}", channel, i)},
          {"channelId", channel},
          {"creationDate", test::FakeChat::date(i)},
          {"senderId", own ? "u1" : (i % 10 < 5 ? "u2" : "u3")},
          {"senderName", own ? "Ana Lopez" : (i % 10 < 5 ? "Bruno Martin" : "Chloé Petit")},
          {"body", fmt::format("Message {} : pouvez-vous regarder la facture avant demain ? Merci d'avance.", i)}};
}

void BM_OpenCachedChannelAgainstBareRead(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world;
  test::FakeChat chat(world.service(), "u1");
  if (!world.sign_in()) {
    state.SkipWithError("no sign-in");
    return;
  }
  const std::vector<std::string> channels = {"c_a", "c_b"};
  json list = json::array();
  for (const auto& id : channels) {
    list.push_back({{"id", id}, {"organisationId", "o1"}, {"name", id}, {"memberRole", "MEMBER"},
                    {"visibility", "PUBLIC"}});
    for (int i = 0; i < 200; ++i) chat.add(message(id, i));
  }
  chat.set_channels("o1", list);
  auto page = ui::chat::ChatPage::create(world.ctx());
  world.show(page->widget());
  page->set_organisations({{"o1", "Ferme du Pré"}});
  page->refresh_channels();
  if (!test::spin_until([&] { return gtk_widget_get_first_child(page->list()) != nullptr; })) {
    state.SkipWithError("no channel list");
    return;
  }

  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(page->scroller()));
  std::string opening;
  std::optional<double> first_frame, at_end;
  Clock::time_point started;
  FrameLog log;
  log.after_paint = [&] {
    if (opening.empty()) return;
    const auto s = page->state();
    if (s.open != opening || !s.page || s.page->messages.empty()) return;
    if (!first_frame) first_frame = ms_since(started);
    if (gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment) >=
        gtk_adjustment_get_upper(adjustment) - 1)
      at_end = ms_since(started);
  };
  GdkFrameClock* clock = frame_clock_of(world);
  log.attach(clock);

  const auto open = [&](const std::string& id) {
    first_frame.reset();
    at_end.reset();
    opening = id;
    started = Clock::now();
    page->open_channel(id);
    const bool ok = test::spin_until([&] { return at_end.has_value(); });
    opening.clear();
    return ok;
  };
  const auto bare_read = [&](const std::string& id) {
    bool done = false;
    const auto t0 = Clock::now();
    world.ctx()->core()->chat_messages(id, std::nullopt, [&](ffi::Outcome<ffi::MessagePage>) { done = true; });
    test::spin_until([&] { return done; });
    return ms_since(t0);
  };

  // Both channels read once, so the core holds their pages.
  for (const auto& id : channels) {
    if (!open(id)) {
      state.SkipWithError("a channel never showed");
      log.detach(clock);
      return;
    }
  }
  test::spin_frames(3);

  std::vector<double> ours_first, ours_end, bare;
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::string& id = channels[turn % 2];
    const bool bare_first = turn % 4 < 2;
    if (bare_first) bare.push_back(bare_read(id));
    if (!open(id)) {
      state.SkipWithError("the channel never showed");
      break;
    }
    ours_first.push_back(*first_frame);
    ours_end.push_back(*at_end);
    if (!bare_first) bare.push_back(bare_read(id));
    test::spin_frames(2);
    ++turn;
  }
  log.detach(clock);
  state.counters["first_frame_ms"] = percentile(ours_first, 0.5);
  state.counters["at_end_ms"] = percentile(ours_end, 0.5);  // target: under 200
  state.counters["bare_ms"] = percentile(bare, 0.5);
  state.counters["messages"] = double(page->state().page ? page->state().page->messages.size() : 0);
}
BENCHMARK(BM_OpenCachedChannelAgainstBareRead)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
