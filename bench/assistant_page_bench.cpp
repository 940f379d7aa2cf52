// The assistant page's live change against its bare rewrite, in the same run: with 200 lines
// drawn and an answer being streamed by the fake service, `on_live` (the facade's live read, the
// state, the texts rewritten in place, the follow check) beside `fill_live` alone with the same
// kind of change, interleaved, median of 200. Target: at most 1.2×, and no line rebuilt. Then the
// main loop's wake-ups over 3 s with the live line's tick running and after a redraw without a
// live line. Target: none without.
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_assistant.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/assistant/page.hpp"
#include "ui/ctx.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeAssistant;
using test::Response;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double time_us(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Runs what is ready on the main context without waiting.
void drain() {
  while (g_main_context_iteration(nullptr, false)) {
  }
}

// Runs one frame of `widget`'s clock: a change queued before is laid out and drawn when this
// returns, so the next call timed starts from a page at rest, as the user's does.
void next_frame(GtkWidget* widget) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
  bool painted = false;
  const gulong handler = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
      &painted);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
  test::spin_until([&] { return painted; });
  g_signal_handler_disconnect(clock, handler);
}

// Sources dispatched by the main context over `span`, the guard's own wake-up not counted.
int wake_ups(std::chrono::milliseconds span) {
  bool over = false;
  const guint guard = g_timeout_add(static_cast<guint>(span.count()), [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &over);
  (void)guard;
  int count = 0;
  while (!over) {
    g_main_context_iteration(nullptr, true);
    ++count;
  }
  return count - 1;
}

// Three answers taken in turn: each side rewrites the labels with a text they do not hold yet, so
// GTK skips the label work of neither.
const std::string kAnswers[] = {
    "Vous avez 3 factures impayées : Acme (1 200 €), Ferme du Pré (340 €) et Dupont (90 €).",
    "Vous avez 3 factures impayées : Acme (1 250 €), Ferme du Pré (345 €) et Dupont (95 €).",
    "Vous avez 3 factures impayées : Acme (1 275 €), Ferme du Pré (350 €) et Dupont (99 €).",
};

void BM_OnLiveAgainstFillLive(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  // No blinking caret: it would wake the loop on its own.
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
  test::PageWorld world;
  FakeAssistant fake(world.service());
  fake.status(Response::json(200, FakeAssistant::status_json({{"o1", "Acme"}})));
  nlohmann::json stored = nlohmann::json::array();
  for (int i = 0; i < 99; ++i) {
    stored.push_back(FakeAssistant::message(fmt::format("u{}", i), "user", fmt::format("Question n°{} ?", i)));
    stored.push_back(FakeAssistant::message(fmt::format("a{}", i), "assistant",
                                            fmt::format("Réponse n°{} : vos ventes sont en hausse.", i)));
  }
  fake.page(stored);
  auto stream = std::make_shared<test::BodyStream>();
  fake.answer_once(Response::event_stream(stream));
  fake.answer(Response::json(503, "{}"));
  if (!world.sign_in()) {
    state.SkipWithError("no sign-in");
    return;
  }
  auto page = ui::assistant::AssistantPage::create(world.ctx());
  world.show(page->widget());
  page->reread();
  // Generous limits: under valgrind every step is many times slower.
  constexpr auto kLimit = std::chrono::minutes(5);
  if (!test::spin_until([&] { return page->state().status.has_value(); }, kLimit)) {
    state.SkipWithError("no status");
    return;
  }
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(page->view()), "Combien de factures impayées ?", -1);
  page->ask();
  if (!test::spin_until([&] { return stream->is_open() && world.ctx()->core()->assistant_live().has_value(); },
                        kLimit)) {
    state.SkipWithError("no live answer");
    return;
  }
  page->refresh_conversation();
  if (!test::spin_until(
          [&] {
            auto s = page->state();
            return s.live_row && s.live;
          },
          kLimit)) {
    state.SkipWithError("no live line");
    return;
  }
  std::size_t lines = 0;
  for (GtkWidget* c = gtk_widget_get_first_child(page->list()); c; c = gtk_widget_get_next_sibling(c)) ++lines;
  const auto row = *page->state().live_row;
  auto live = *page->state().live;

  std::vector<double> ours, bare;
  std::size_t turn = 0;
  for (auto _ : state) {
    // A change of the streamed answer, then the page told of it.
    const std::string& next = kAnswers[turn % 3];
    stream->send(FakeAssistant::event("replace", nlohmann::json{{"answer", next}}.dump()));
    test::spin_until(
        [&] {
          auto now = world.ctx()->core()->assistant_live();
          return now && now->text == next;
        },
        kLimit);
    drain();
    // Each side starts from the lines drawn: a label changed while a resize is already queued costs
    // GTK far less than the first change after a frame, and the side timed second would get that
    // discount.
    next_frame(page->widget());
    ours.push_back(time_us([&] { page->on_live(); }));
    drain();
    next_frame(page->widget());
    // Neither the text on_live just wrote nor the one it writes next.
    live.text = kAnswers[(turn + 2) % 3];
    ++turn;
    live.phase = ffi::LivePhase::Writing;
    bare.push_back(time_us([&] { page->fill_live(row, live); }));
    drain();
  }
  const bool same_line = page->state().live_row && page->state().live_row->root.get() == row.root.get();
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["on_live_us"] = median(ours);
  state.counters["fill_live_us"] = median(bare);
  state.counters["ratio"] = median(ours) / median(bare);  // target: at most 1.2
  state.counters["line_kept"] = same_line ? 1 : 0;        // 1: no line rebuilt

  // The tick wakes the loop once a second while a live line shows, never without one.
  drain();
  state.counters["wakeups_3s_live"] = wake_ups(3s);
  // The stream ends without an answer: the question fails, and the core's reports of it are let
  // through before the count.
  stream->finish();
  test::spin_until([&] { return !world.ctx()->core()->assistant_live().has_value(); });
  test::spin_frames(10);
  std::vector<ffi::AssistantMessage> without;
  for (int i = 0; i < 200; ++i) {
    without.push_back({fmt::format("m{}", i), "Réponse", std::nullopt, std::nullopt, ffi::AssistantRole::Assistant,
                       ffi::AssistantMessageState::Done});
  }
  page->render_with(without, std::nullopt);
  test::spin_frames(10);
  drain();
  state.counters["wakeups_3s_without"] = wake_ups(3s);  // target: 0
}
BENCHMARK(BM_OnLiveAgainstFillLive)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
