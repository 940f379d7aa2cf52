// The tray item's publishing as the GUI thread feels it: how long `update` blocks while a host on the
// same private bus reads every property (Properties.GetAll) after each change it is told of, against
// a bare hand-off of the same shape (attach a source to another thread's main context, wait for it to
// answer) measured in the same run. Targets: median at most 2× the bare hand-off, p99 under 5 ms.
// Text-only updates draw no pixmap; the level changes, which redraw five pixmaps, are shown apart.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray.hpp"
#include "support/dbus_session.hpp"
#include "support/tray_host.hpp"

namespace {

using namespace quelt;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

template <class F>
double time_us(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// A thread running its own main context, and a round trip to it: what publishing cannot do without.
class BareHandOff {
 public:
  BareHandOff() : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {
    m_thread = std::thread([this] {
      g_main_context_push_thread_default(m_context);
      g_main_loop_run(m_loop);
      g_main_context_pop_thread_default(m_context);
    });
  }
  ~BareHandOff() {
    attach(
        +[](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        m_loop);
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
  }

  void round_trip() {
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(m_mutex);
      ticket = ++m_asked;
    }
    attach(
        +[](gpointer data) {
          auto* self = static_cast<BareHandOff*>(data);
          {
            std::lock_guard lock(self->m_mutex);
            self->m_answered = self->m_asked;
          }
          self->m_cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        this);
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_answered >= ticket; });
  }

 private:
  void attach(GSourceFunc f, gpointer data) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, f, data, nullptr);
    g_source_attach(source, m_context);
    g_source_unref(source);
  }

  GMainContext* m_context;
  GMainLoop* m_loop;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::uint64_t m_asked = 0;
  std::uint64_t m_answered = 0;
};

// A host that reads the whole item after every change signal, as a panel does.
class ReadingHost {
 public:
  ReadingHost(test::TrayHost& host, std::string item) : m_host(host), m_item(std::move(item)) {
    m_thread = std::thread([this] {
      std::size_t seen = 0;
      while (!m_stop) {
        if (!m_host.wait_for_signals(seen + 1, std::chrono::milliseconds(50))) continue;
        seen = m_host.signals().size();
        if (GVariant* all = m_host.get_all(m_item)) {
          g_variant_unref(all);
          ++m_reads;
        }
      }
    });
  }
  ~ReadingHost() {
    m_stop = true;
    m_thread.join();
  }
  long reads() const { return m_reads; }

 private:
  test::TrayHost& m_host;
  std::string m_item;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_reads{0};
  std::thread m_thread;
};

void BM_UpdateAgainstBareHandOff(benchmark::State& state) {
  test::PrivateBus bus;
  test::FakeWatcher watcher(bus.address());
  test::TrayHost host(bus.address());
  auto [tx, rx] = platform::channel::unbounded<platform::tray::TrayCommand>();
  platform::tray::SpawnOptions options;
  options.bus_address = bus.address();
  options.flatpak_info = "/nonexistent/.flatpak-info";
  auto tray = platform::tray::TrayHandle::spawn({"À jour", {}, 4}, tx, options);
  if (!tray || !watcher.wait_for_registrations(1)) {
    state.SkipWithError("no tray item");
    return;
  }
  ReadingHost reader(host, watcher.registrations()[0].service);
  BareHandOff bare;
  std::vector<double> text_only, level_change, handoff;
  int i = 0;
  for (auto _ : state) {
    ++i;
    // Alternated, so that neither side always runs right after the other.
    auto update = [&] {
      text_only.push_back(time_us([&] {
        tray->update({"Synchronisation…", {std::to_string(i) + " envois en cours"}, 3}, true);
      }));
    };
    auto round_trip = [&] { handoff.push_back(time_us([&] { bare.round_trip(); })); };
    if (i % 2 == 0) {
      update();
      round_trip();
    } else {
      round_trip();
      update();
    }
    if (i % 10 == 0) {
      level_change.push_back(time_us([&] { tray->update({"À jour", {}, i % 20 == 0 ? 4 : 2}, true); }));
      tray->update({"Synchronisation…", {}, 3}, true);
    }
  }
  double draw = 0;
  std::vector<double> draws;
  for (int k = 0; k < 50; ++k) {
    draws.push_back(time_us([] { benchmark::DoNotOptimize(platform::icons::tray_pixmaps(3, false)); }));
  }
  draw = percentile(draws, 0.5);
  state.counters["update_median_us"] = percentile(text_only, 0.5);
  state.counters["update_p99_us"] = percentile(text_only, 0.99);  // target: under 5000
  state.counters["handoff_median_us"] = percentile(handoff, 0.5);
  state.counters["ratio"] = percentile(text_only, 0.5) / percentile(handoff, 0.5);  // target: at most 2
  state.counters["level_change_median_us"] = percentile(level_change, 0.5);
  state.counters["level_change_p99_us"] = percentile(level_change, 0.99);
  state.counters["draw_five_pixmaps_us"] = draw;
  state.counters["host_reads"] = static_cast<double>(reader.reads());
}
BENCHMARK(BM_UpdateAgainstBareHandOff)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
