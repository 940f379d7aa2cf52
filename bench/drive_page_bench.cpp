// The Drive page under activity redraws, in the window of the page test world:
// - `render` with 50 linked folders, 10,000 issues and a new activity whose lists keep their keys,
//   timed in turns with the same render on a page without issues (medians; target: at most 1.5
//   times), and the widgets the redraws created (target: none);
// - the page scrolled one wheel step a frame while a new activity is drawn every 250 ms: the time
//   each frame took from "before-paint" to "after-paint", p50, p95 and max (target: p95 under
//   16 ms), with 10,000 issues and beside it with 10 issues, in the same run.
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ffi/unix_millis.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/drive/page.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using ffi::drive::DriveActivity;
using ffi::drive::DriveIssueInfo;
using ffi::drive::DriveLinkInfo;
using Clock = std::chrono::steady_clock;
using IssueKind = quelt::ffi::drive::DriveIssueKind;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Nearest-rank percentile: sorts its own copy and takes the value at rank ceil(p * n), counted
// from 1. With 100 values, p 0.5 gives index 49, the 50th smallest, and p 1.0 gives the maximum.
// An empty list gives 0 rather than an index into nothing.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * double(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// The ids run from link_00 to link_49. issues() and activity() refer to links by these same names,
// so the three have to change together.
std::vector<DriveLinkInfo> fifty_links() {
  std::vector<DriveLinkInfo> links;
  for (int i = 0; i < 50; ++i) {
    DriveLinkInfo l;
    l.id = fmt::format("link_{:02}", i);
    l.org_id = "org_1";
    l.space_id = "space_1";
    l.local_root = fmt::format("/home/ana/Quelt/Dossier {}", i);
    l.remote_path = fmt::format("/Dossier {}", i);
    l.drive_name = "Ferme";
    l.state.value = ffi::drive::DriveLinkState::Synced{};
    l.synced_at = ffi::unix_millis(std::chrono::system_clock::now() - 90s);
    links.push_back(std::move(l));
  }
  return links;
}

// Issue i goes to link i % 50 and takes kind i % 5. As 5 divides 50, a link has issues of a single
// kind: link_07 gets numbers 7, 57, 107 and so on, each TooLarge. With n = 10,000 that makes 200
// issues a link; with n = 10 the first ten links have one each.
std::vector<DriveIssueInfo> issues(std::size_t n) {
  static constexpr IssueKind kKinds[] = {IssueKind::Locked, IssueKind::NameRefused, IssueKind::TooLarge,
                                         IssueKind::ConflictKept, IssueKind::Refused};
  std::vector<DriveIssueInfo> out;
  for (std::size_t i = 0; i < n; ++i) {
    const IssueKind kind = kKinds[i % std::size(kKinds)];
    // Only Refused issues carry a number in the last field, their own index; the other kinds leave
    // it empty.
    out.push_back({fmt::format("link_{:02}", i % 50), fmt::format("factures/2026/facture-{:05}.pdf", i), kind,
                   "ouvert dans une autre application",
                   kind == IssueKind::Refused ? std::optional<std::int64_t>(std::int64_t(i)) : std::nullopt});
  }
  return out;
}

// Transfers on every fifth link, queued uploads and finished ones: the same keys at every step,
// the bytes moving on.
DriveActivity activity(int step) {
  DriveActivity a;
  for (int i = 0; i < 50; i += 5) {
    const std::string link = fmt::format("link_{:02}", i);
    ffi::drive::DriveTransferInfo t;
    t.id = std::uint64_t(i + 1);
    t.link_id = link;
    t.path = fmt::format("photos/lot-{}.zip", i);
    t.size = 50'000'000;
    // Step 1 gives 500,000 bytes, step 99 gives 49,500,000 and step 100 starts over at 0. Two
    // steps in a row therefore differ, and done stays below size, so the unsigned subtraction for
    // bytes_left cannot wrap.
    t.done = std::min<std::uint64_t>(t.size, std::uint64_t(step % 100) * 500'000);
    t.speed = 1'500'000;
    t.direction =
        i % 10 ? quelt::ffi::drive::DriveDirection::Download : quelt::ffi::drive::DriveDirection::Upload;
    a.transfers.push_back(t);
    ffi::drive::DriveLinkProgress p;
    p.link_id = link;
    p.files_left = 3;
    p.bytes_done = t.done;
    p.bytes_left = t.size - t.done;
    p.seconds_left = 30;
    p.estimate = ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Seconds{30}};
    a.links.push_back(p);
    // The totals are summed from the per-link figures so that they agree: ten links of 3 files
    // give 30, and done plus left is 500,000,000 at any step.
    a.files_left += 3;
    a.bytes_done += p.bytes_done;
    a.bytes_left += p.bytes_left;
  }
  for (int q = 0; q < 20; ++q) {
    ffi::drive::DriveQueuedInfo queued;
    queued.action_id = q + 1;
    queued.link_id = "link_00";
    queued.path = fmt::format("envois/piece-{}.pdf", q);
    queued.size = 100'000;
    a.queued.push_back(queued);
  }
  a.queued_total = 20;
  a.upload_speed = 1'500'000;
  a.download_speed = 13'500'000;
  a.seconds_left = 30;
  a.estimate = ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Seconds{30}};
  return a;
}

// Adds the root and the whole tree below it by pointer, so that two collections of one page can be
// compared widget by widget.
void collect(GtkWidget* root, std::set<GtkWidget*>& out) {
  out.insert(root);
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
    collect(c, out);
}

// Dispatches what is ready on the default main context without blocking, and returns at the first
// pass that found nothing to do.
void drain() {
  while (g_main_context_iteration(nullptr, false)) {
  }
}

// ---- Render with 10,000 issues beside the same without ----

void BM_RenderTenThousandIssuesAgainstNone(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world(1400, 800);
  auto with = ui::drive::DrivePage::create(world.ctx());
  auto without = ui::drive::DrivePage::create(world.ctx());
  // Neither page is on screen: drawing 10,000 rows is the scrolling benchmark's business, and this
  // one times the redraw itself (comparisons and widget updates).
  const auto links = fifty_links();
  const auto many = issues(10'000);
  const auto t0 = Clock::now();
  with->render(links, many, activity(0));
  const double first_ms = ms_since(t0);
  without->render(links, {}, activity(0));
  drain();

  // Taken after drain(), so that widgets which the first render left to the main loop count as
  // already there and not as made by a redraw.
  std::set<GtkWidget*> before;
  collect(with->widget(), before);
  std::vector<double> ours, none;
  // Step 0 was drawn by the first renders, so the timed ones start at 1 and have changed bytes to
  // show.
  int step = 1;
  for (auto _ : state) {
    // Building the activity falls inside the time here and in no_issues alike, so it weighs on
    // both sides of the ratio.
    const auto with_issues = [&] {
      const auto start = Clock::now();
      with->render(links, many, activity(step));
      ours.push_back(ms_since(start));
    };
    const auto no_issues = [&] {
      const auto start = Clock::now();
      without->render(links, {}, activity(step));
      none.push_back(ms_since(start));
    };
    // The order alternates so that neither page has the advantage of running second, with caches
    // warmed by the other.
    if (step % 2) {
      with_issues();
      no_issues();
    } else {
      no_issues();
      with_issues();
    }
    ++step;
    // Outside both timings: what the renders queued on the loop runs here instead of spilling into
    // the next step's figures.
    drain();
  }
  std::set<GtkWidget*> after;
  collect(with->widget(), after);
  std::size_t created = 0;
  for (GtkWidget* w : after) created += before.count(w) ? 0 : 1;

  state.counters["first_render_ms"] = first_ms;
  state.counters["render_ms"] = percentile(ours, 0.5);
  state.counters["no_issues_ms"] = percentile(none, 0.5);
  state.counters["ratio"] = percentile(ours, 0.5) / percentile(none, 0.5);  // target: at most 1.5
  state.counters["widgets_created"] = double(created);                      // target: 0
  state.counters["widgets"] = double(after.size());
}
BENCHMARK(BM_RenderTenThousandIssuesAgainstNone)->Iterations(100)->Unit(benchmark::kMillisecond);

// ---- Scrolling while activity redraws ----

struct FrameLog {
  gint64 began = 0;
  bool recording = false;
  std::vector<double> took_ms;

  // Both handlers get the address of this object, so it must stay in place until detach(). GTK
  // runs tick callbacks, layout and drawing between the two signals, so a frame's time includes
  // the scroll step made in it.
  void attach(GdkFrameClock* clock) {
    g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                       static_cast<FrameLog*>(data)->began = g_get_monotonic_time();
                     }),
                     this);
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                       auto* log = static_cast<FrameLog*>(data);
                       if (log->recording)
                         log->took_ms.push_back(double(g_get_monotonic_time() - log->began) / 1000.0);
                     }),
                     this);
  }
  // Matching on the data pointer removes both handlers at once.
  void detach(GdkFrameClock* clock) { g_signal_handlers_disconnect_by_data(clock, this); }
};

struct Scroll {
  GtkAdjustment* adjustment = nullptr;
  // Counts down to -1: at 0 the last step has been made, at -1 the tick callback has removed
  // itself.
  int frames_left = 0;
  double direction = 1;
};

struct Redraws {
  // A capturing lambda cannot be passed as a GSourceFunc, so it is kept here and the timer gets
  // the address of this struct.
  std::function<void()> redraw;
};

// One wheel step a frame for `frames` frames, turning back at either end, while a new activity is
// drawn every 250 ms; the frame times.
std::vector<double> scroll_frames(test::PageWorld& world, std::size_t issue_count, int frames) {
  auto page = ui::drive::DrivePage::create(world.ctx());
  world.show(page->widget());
  const auto links = fifty_links();
  const auto listed = issues(issue_count);
  int step = 0;
  page->render(links, listed, activity(step));
  test::spin_frames(5);
  GtkWidget* scrolled = nullptr;
  // Depth-first search for the first scrolled window; a std::function because the lambda has to
  // call itself.
  std::function<GtkWidget*(GtkWidget*)> find = [&](GtkWidget* w) -> GtkWidget* {
    if (GTK_IS_SCROLLED_WINDOW(w)) return w;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
      if (GtkWidget* f = find(c)) return f;
    return nullptr;
  };
  scrolled = find(page->links_page());
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));

  Redraws redraws{[&] { page->render(links, listed, activity(++step)); }};
  // The timer fires from the main loop, apart from the frame clock: the render call itself is not
  // in the frame times, but the layout and drawing it leads to are.
  const guint timer = g_timeout_add(
      250,
      [](gpointer data) -> gboolean {
        static_cast<Redraws*>(data)->redraw();
        return G_SOURCE_CONTINUE;
      },
      &redraws);

  FrameLog log;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(world.window()));
  log.attach(clock);
  Scroll scroll{adjustment, frames};
  gtk_widget_add_tick_callback(
      scrolled,
      [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        auto* s = static_cast<Scroll*>(data);
        // With 30 frames, the ticks that see 30 down to 1 scroll; the next one sees 0, leaves -1
        // for the wait below and ends the callback.
        if (s->frames_left-- <= 0) return G_SOURCE_REMOVE;
        const double lower = gtk_adjustment_get_lower(s->adjustment);
        const double top =
            gtk_adjustment_get_upper(s->adjustment) - gtk_adjustment_get_page_size(s->adjustment);
        // The wheel step grows with the visible height as GTK's own does: a page of 729 pixels
        // moves by 81.
        const double step = std::pow(gtk_adjustment_get_page_size(s->adjustment), 2.0 / 3.0);
        double value = gtk_adjustment_get_value(s->adjustment) + s->direction * step;
        // A step that would reach or pass an end is clamped to it and turns the direction, so the
        // next frame moves away again. If all the content fits, top equals lower and the value
        // stays put.
        if (value >= top || value <= lower) s->direction = -s->direction;
        gtk_adjustment_set_value(s->adjustment, std::clamp(value, lower, top));
        return G_SOURCE_CONTINUE;
      },
      &scroll, nullptr);
  log.recording = true;
  test::spin_until([&] { return scroll.frames_left < 0; }, std::chrono::minutes(5));
  log.recording = false;
  log.detach(clock);
  // The timer's data is a local of this function, so the source has to go before the return.
  g_source_remove(timer);
  return log.took_ms;
}

void BM_ScrollDuringActivityRedraws(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world;
  std::vector<double> many, few;
  for (auto _ : state) {
    many = scroll_frames(world, 10'000, 30);
    few = scroll_frames(world, 10, 30);
  }
  state.counters["frames"] = double(many.size());
  state.counters["p50_ms"] = percentile(many, 0.50);
  // With 30 samples this is the 29th smallest, so a single slow frame shows in the maximum but not
  // here.
  state.counters["p95_ms"] = percentile(many, 0.95);  // target: under 16
  state.counters["max_ms"] = percentile(many, 1.0);
  state.counters["ten_issues_frames"] = double(few.size());
  state.counters["ten_issues_p50_ms"] = percentile(few, 0.50);
  state.counters["ten_issues_p95_ms"] = percentile(few, 0.95);
  state.counters["ten_issues_max_ms"] = percentile(few, 1.0);
}
BENCHMARK(BM_ScrollDuringActivityRedraws)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
