// The GTK thread during sign-in and restore: a 10 ms repeating probe timer on the main loop, and how
// late each of its ticks comes, from the shell's creation to the signed-in view drawn (the first
// frame excepted). The shell is the program's own, in this process, over its own facade against the
// fake Quelt service, the saved session kept by the keychain daemon on a private bus, the sign-in
// through a browser (curl) that follows the authorization page to the loopback callback.
// Target: no tick more than 30 ms late. Beside it, the same probe over a bare libadwaita window
// shown for as long, in the same run.
#include <adwaita.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "keychain.hpp"
#include "keychain/secret_service.hpp"
#include "support/dbus_session.hpp"
#include "support/fake_service.hpp"
#include "support/gui.hpp"
#include "support/launch_record.hpp"
#include "support/scoped_env.hpp"
#include "support/shell_world.hpp"
#include "support/sign_in_routes.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"
#include "ui/login.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;

constexpr gint64 kTickUs = 10'000;

// Each tick's lateness in ms, counted once the first frame after `start` has been painted, from the
// end of that frame.
class Probe {
 public:
  explicit Probe(GtkWidget* window) : m_window(window) {}
  ~Probe() { stop(); }

  void start() {
    m_late.clear();
    m_counting = false;
    m_last = g_get_monotonic_time();
    m_source = g_timeout_add(10, &Probe::tick, this);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(m_window);
    if (clock != nullptr)
      m_paint = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](Probe* probe) {
                                           // The tick spanning the first frame is not counted.
                                           if (!probe->m_counting) probe->m_last = g_get_monotonic_time();
                                           probe->m_counting = true;
                                         }),
                                         this);
    else
      m_counting = true;
  }
  bool counting() const { return m_counting; }
  void stop() {
    if (m_source != 0) g_source_remove(m_source);
    m_source = 0;
    if (m_paint != 0) g_signal_handler_disconnect(gtk_widget_get_frame_clock(m_window), m_paint);
    m_paint = 0;
  }
  double worst() const { return m_late.empty() ? 0 : *std::max_element(m_late.begin(), m_late.end()); }
  double p99() const {
    if (m_late.empty()) return 0;
    auto sorted = m_late;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() * 99 / 100];
  }
  std::size_t ticks() const { return m_late.size(); }

 private:
  static gboolean tick(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    const gint64 now = g_get_monotonic_time();
    if (probe->m_counting) probe->m_late.push_back(double(std::max<gint64>(0, now - probe->m_last - kTickUs)) / 1000);
    probe->m_last = now;
    return G_SOURCE_CONTINUE;
  }

  GtkWidget* m_window;
  guint m_source = 0;
  gulong m_paint = 0;
  gint64 m_last = 0;
  bool m_counting = false;
  std::vector<double> m_late;
};

// The shell tests' session bus, application and keychain daemon (the saved session's keeper).
test::PrivateBus& bus() { return test::shell_bus(); }
AdwApplication* application() { return test::shell_application(); }

bool main_view(const app::Shell& shell) {
  return g_strcmp0(gtk_stack_get_visible_child_name(shell.top()), "main") == 0;
}

// Until the signed-in view is shown and one frame more has been painted.
bool until_signed_in(app::Shell& shell) {
  if (!test::spin_until([&] { return main_view(shell); }, 60s)) return false;
  test::spin_frames(2);
  return true;
}

struct Figures {
  double worst = 0;
  double p99 = 0;
  double seconds = 0;
  std::size_t ticks = 0;
};

Figures bare_for(double seconds) {
  GtkWidget* window = adw_application_window_new(GTK_APPLICATION(application()));
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), adw_status_page_new());
  gtk_window_present(GTK_WINDOW(window));
  Probe probe(window);
  probe.start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  test::spin_until([&] { return std::chrono::steady_clock::now() >= until; }, 120s);
  probe.stop();
  Figures out{probe.worst(), probe.p99(), seconds, probe.ticks()};
  gtk_window_destroy(GTK_WINDOW(window));
  test::spin_frames(2);
  return out;
}

// One run: the shell created, then a restore of the saved session (`restore`) or a sign-in
// through the browser.
Figures shell_run(bool restore) {
  test::TempDir home;
  test::FakeService service;
  test::route_sign_in(service);
  test::ScopedEnv api(app::kApiVariable, service.base_url());
  test::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  if (restore) {
    keychain::OsKeychain keyring(bus().address());
    keychain::StoredSession saved{service.base_url(), "u1", "r1", test::jwt_for("u1"), 1'900'000'000};
    (void)keyring.save(*keychain::entry_for(service.base_url()), saved);
  }
  test::LaunchRecord browser(test::gui_home(), "bench-sign-in", true);

  const auto began = std::chrono::steady_clock::now();
  auto shell = app::Shell::create(application());
  Probe probe(GTK_WIDGET(shell->window()));
  shell->present();
  probe.start();
  bool ok = true;
  if (restore) {
    shell->restore();
  } else {
    // The button is clicked on the page as drawn, as a user would.
    shell->login()->set_state(ui::login::Idle{});
    ok = test::spin_until([&] { return probe.counting(); }, 60s);
    if (ok) g_signal_emit_by_name(shell->login()->sign_in_button(), "clicked");
  }
  ok = ok && until_signed_in(*shell);
  probe.stop();
  Figures out{probe.worst(), probe.p99(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), probe.ticks()};
  if (!ok) out.worst = -1;
  std::weak_ptr<app::Shell> gone = shell;
  gtk_window_destroy(shell->window());
  shell.reset();
  test::spin_until([&] { return gone.expired(); }, 60s);
  test::spin_frames(2);
  return out;
}

void BM_MainLoopDuringSignIn(benchmark::State& state, bool restore) {
  // The private bus first: GTK and GIO then reach that bus only.
  if (!test::shell_keyring().ready()) {
    state.SkipWithError("no keychain daemon");
    return;
  }
  if (!test::start_gui()) {
    state.SkipWithError("no display");
    return;
  }
  double worst = 0, bare_worst = 0, p99 = 0, bare_p99 = 0, seconds = 0;
  std::size_t ticks = 0;
  for (auto _ : state) {
    const Figures ours = shell_run(restore);
    if (ours.worst < 0) {
      state.SkipWithError("the signed-in view never showed");
      return;
    }
    const Figures bare = bare_for(ours.seconds);
    worst = std::max(worst, ours.worst);
    bare_worst = std::max(bare_worst, bare.worst);
    p99 = std::max(p99, ours.p99);
    bare_p99 = std::max(bare_p99, bare.p99);
    seconds = std::max(seconds, ours.seconds);
    ticks += ours.ticks;
  }
  state.counters["worst_late_ms"] = worst;
  state.counters["p99_late_ms"] = p99;
  state.counters["bare_worst_late_ms"] = bare_worst;
  state.counters["bare_p99_late_ms"] = bare_p99;
  state.counters["to_signed_in_s"] = seconds;
  state.counters["ticks"] = double(ticks);
}

BENCHMARK_CAPTURE(BM_MainLoopDuringSignIn, restore, true)->Iterations(5)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MainLoopDuringSignIn, sign_in, false)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace
