// Core events in the shell, each beside a baseline of the same run:
// - app::Forward on a thread of its own, 10,000 listener reports, beside a bare push of the same
//   events into a mutex-guarded deque (target: under 2 µs per report);
// - a burst of 10,000 reports paced over one second into a signed-in shell in this process
//   (support/shell_world), through the same channel and listener the shell's pump uses: the applies
//   and how far apart they came (target: at most one per 200 ms window), the Drive page's reads seen
//   running (its gate lets one run at a time), and the main thread's own time per event in on_core,
//   median and 99th percentile (target: median under 50 µs; the page reads the applies start are
//   not in it), beside a bare handler that only merges refresh_for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/forward.hpp"
#include "app/shell.hpp"
#include "measure.hpp"
#include "platform/channel.hpp"
#include "support/gui.hpp"
#include "support/events_world.hpp"
#include "ui/chat/page.hpp"
#include "ui/drive/page.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using model::events::CoreEvent;
using Clock = std::chrono::steady_clock;

constexpr int kReports = 10'000;

// What a busy second sends: mostly transfer activity, then drive rounds, queue replays, chat
// changes and notification list changes.
CoreEvent event_of(int i) {
  switch (i % 20) {
    case 0:
      return CoreEvent{CoreEvent::Drive{ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{"link-1"}}}};
    case 1:
      return CoreEvent{CoreEvent::Queue{
          ffi::QueueEvent{ffi::QueueEvent::Done{ffi::QueueLane{ffi::QueueLane::Drive{"link-1"}}, i}}}};
    case 2:
      return CoreEvent{CoreEvent::Chat{ffi::ChatEvent{ffi::ChatEvent::MessageChanged{"o1", "c1", "m1"}}}};
    case 3:
      return CoreEvent{CoreEvent::Notification{std::nullopt}};
    default:
      return CoreEvent{CoreEvent::Drive{ffi::drive::DriveEvent{ffi::drive::DriveEvent::Activity{}}}};
  }
}

// The same report through the listener's own method, as the core's listener thread calls it.
void report(app::Forward& forward, int i) {
  switch (i % 20) {
    case 0:
      forward.drive_event(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{"link-1"}});
      break;
    case 1:
      forward.queue_event(ffi::QueueEvent{ffi::QueueEvent::Done{ffi::QueueLane{ffi::QueueLane::Drive{"link-1"}}, i}});
      break;
    case 2:
      forward.chat_event(ffi::ChatEvent{ffi::ChatEvent::MessageChanged{"o1", "c1", "m1"}});
      break;
    case 3:
      forward.notification_event(std::nullopt);
      break;
    default:
      forward.drive_event(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Activity{}});
      break;
  }
}

test::EventsWorld& world() {
  static test::EventsWorld* w = [] {
    auto* made = new test::EventsWorld();
    if (made->ready() && !made->sign_in()) throw std::runtime_error("not signed in");
    return made;
  }();
  return *w;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * double(v.size() - 1))];
}

void BM_ForwardBesideBareQueue(benchmark::State& state) {
  if (!world().ready()) return state.SkipWithError("no display or daemon");
  std::vector<double> ours, bare;
  for (auto _ : state) {
    auto [tx, rx] = platform::channel::unbounded<CoreEvent>();
    std::move(rx).listen(nullptr, [](CoreEvent) { return platform::channel::Flow::Continue; });
    app::Forward forward(tx);
    std::mutex mutex;
    std::deque<CoreEvent> queue;
    // On a thread of its own, as the listener thread; which side goes first alternates.
    std::thread listener([&] {
      const bool ours_first = ours.size() % 2 == 0;
      auto run_ours = [&] { ours.push_back(bench::seconds_of([&] { for (int i = 0; i < kReports; ++i) report(forward, i); })); };
      auto run_bare = [&] {
        bare.push_back(bench::seconds_of([&] {
          for (int i = 0; i < kReports; ++i) {
            CoreEvent e = event_of(i);
            std::lock_guard lock(mutex);
            queue.push_back(std::move(e));
          }
        }));
      };
      if (ours_first) {
        run_ours();
        run_bare();
      } else {
        run_bare();
        run_ours();
      }
    });
    listener.join();
    // The shell's side drains what was sent before the next round.
    test::spin_frames(1);
    while (g_main_context_iteration(nullptr, false)) {
    }
  }
  state.counters["forward_us_per_report"] = bench::median(ours) * 1e6 / kReports;  // target: under 2
  state.counters["bare_push_us_per_report"] = bench::median(bare) * 1e6 / kReports;
}
BENCHMARK(BM_ForwardBesideBareQueue)->Iterations(11)->Unit(benchmark::kMillisecond);

void BM_BurstOfTenThousandReportsInOneSecond(benchmark::State& state) {
  if (!world().ready()) return state.SkipWithError("no display or daemon");
  auto shell = world().shell();
  shell->ctx()->organisations.set({ffi::OrganisationInfo{"o1", "Ferme du Pré"}});

  // Applies as the window's own timer runs them, with their times.
  std::vector<Clock::time_point> applies;
  int timers_pending = 0;
  shell->set_refresh_timer([&](std::chrono::milliseconds delay, std::function<void()> fire) {
    ++timers_pending;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([&applies, &timers_pending, fire = std::move(fire)] {
          applies.push_back(Clock::now());
          --timers_pending;
          fire();
        }),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  });

  std::vector<double> handled_us, bare_us, forward_us;
  std::size_t reads_seen = 0;
  for (auto _ : state) {
    applies.clear();
    handled_us.clear();
    bare_us.clear();
    forward_us.clear();
    reads_seen = 0;
    bool was_reading = false;
    model::events::Refresh bare_pending;
    std::vector<CoreEvent> copies;
    copies.reserve(20);
    for (int i = 0; i < 20; ++i) copies.push_back(event_of(i));

    auto [tx, rx] = platform::channel::unbounded<CoreEvent>();
    int handled = 0;
    // The shell's pump: one event per dispatch, handed to on_core.
    std::move(rx).listen(nullptr, [&](CoreEvent event) {
      const auto& copy = copies[static_cast<std::size_t>(handled % 20)];
      const auto bare_start = Clock::now();
      bare_pending |= model::events::refresh_for(copy, shell->chat()->open_id());
      benchmark::DoNotOptimize(bare_pending);
      const auto start = Clock::now();
      shell->on_core(std::move(event));
      const auto end = Clock::now();
      handled_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      bare_us.push_back(std::chrono::duration<double, std::micro>(start - bare_start).count());
      const bool reading = shell->drive()->reading();
      if (reading && !was_reading) ++reads_seen;
      was_reading = reading;
      ++handled;
      return platform::channel::Flow::Continue;
    });

    const auto begin = Clock::now();
    std::thread listener([&, tx = std::move(tx)]() mutable {
      app::Forward forward(std::move(tx));
      for (int i = 0; i < kReports; ++i) {
        // Ten reports every millisecond.
        if (i % 10 == 0) std::this_thread::sleep_until(begin + std::chrono::microseconds(i * 100));
        const auto start = Clock::now();
        report(forward, i);
        forward_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
    test::spin_until([&] { return handled == kReports; }, 60s);
    listener.join();
    // The last window ends, and the reads it started.
    test::spin_until([&] { return timers_pending == 0 && !shell->drive()->reading(); }, 60s);
    if (handled != kReports) state.SkipWithError("reports lost");
  }
  // The counters above go with this function: the shell's own timer again.
  shell->set_refresh_timer({});
  const double seconds = std::chrono::duration<double>(applies.empty() ? 0s : applies.back() - applies.front()).count();
  double min_gap_ms = 1e9;
  for (std::size_t i = 1; i < applies.size(); ++i)
    min_gap_ms = std::min(min_gap_ms, std::chrono::duration<double, std::milli>(applies[i] - applies[i - 1]).count());
  state.counters["applies"] = double(applies.size());
  state.counters["applies_span_s"] = seconds;
  state.counters["min_ms_between_applies"] = min_gap_ms;  // target: at least 200
  state.counters["drive_reads_seen"] = double(reads_seen);
  state.counters["on_core_us_median"] = bench::median(handled_us);  // target: under 50
  state.counters["on_core_us_p99"] = percentile(handled_us, 0.99);
  state.counters["bare_merge_us_median"] = bench::median(bare_us);
  state.counters["forward_us_median"] = bench::median(forward_us);
  state.counters["forward_us_p99"] = percentile(forward_us, 0.99);
}
BENCHMARK(BM_BurstOfTenThousandReportsInOneSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
