// The shell's keychain and support flows on the main loop, in the shell's own window over its real
// facade. First a 10 ms probe timer while the system's prompt stays open 10 s (the fake KDE wallet
// daemon holds its `open` as its password window would), beside the same probe for 10 s with no
// prompt open; target: never more than 30 ms late. Then the support contact, gnome-keyring answering:
// from the click to the summary on the window's clipboard, beside a bare copy of the same text to the
// same clipboard; target: within 300 ms (medians and worst of 20).
#include <adwaita.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "measure.hpp"
#include "support/dbus_session.hpp"
#include "support/fake_kwallet.hpp"
#include "support/gui.hpp"
#include "support/launch_record.hpp"
#include "support/scoped_env.hpp"
#include "support/shell_world.hpp"
#include "support/temp_dir.hpp"
#include "ui/login.hpp"
#include "ui/style.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The shell tests' session bus and application.
test::PrivateBus& bus() { return test::shell_bus(); }
AdwApplication* application() { return test::shell_application(); }

std::shared_ptr<app::Shell> shown_shell() {
  test::ScopedEnv api(app::kApiVariable, "http://127.0.0.1:1/api");
  auto shell = app::Shell::create(application());
  gtk_window_set_decorated(shell->window(), false);
  shell->present();
  if (!test::spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->window())); }))
    throw std::runtime_error("the window never showed");
  test::spin_frames();
  return shell;
}

void close_shell(std::shared_ptr<app::Shell>& shell) {
  gtk_window_destroy(shell->window());
  shell.reset();
  test::spin_frames(2);
}

// The worst and the median lateness, in milliseconds, of a 10 ms timer run for `length`.
struct Lateness {
  double worst = 0;
  double median = 0;
};

Lateness probe(std::chrono::milliseconds length) {
  struct Probe {
    Clock::time_point last = Clock::now();
    std::vector<double> late;
  } p;
  const guint timer = g_timeout_add(
      10,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<Probe*>(data);
        const auto now = Clock::now();
        p->late.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(now - p->last).count() - 10.0));
        p->last = now;
        return G_SOURCE_CONTINUE;
      },
      &p);
  const auto end = Clock::now() + length;
  while (Clock::now() < end) g_main_context_iteration(nullptr, true);
  g_source_remove(timer);
  return {*std::max_element(p.late.begin(), p.late.end()), bench::median(p.late)};
}

void BM_ProbeWhileThePromptStaysOpen(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no display");
    return;
  }
  application();
  ui::load_css();
  test::FakeKWalletOptions options;
  options.wallet_open = false;
  options.hold_open = true;
  test::FakeKWallet wallet(bus().address(), options);
  auto shell = shown_shell();
  Lateness open, bare;
  for (auto _ : state) {
    bare = probe(10s);
    shell->fix_keychain(model::keychain::Fix::Unlock);
    if (!test::spin_until([&] { return wallet.held_opens() == 1; })) throw std::runtime_error("no prompt");
    open = probe(10s);
    wallet.release_open(7);
    test::spin_until([&] { return !std::holds_alternative<ui::login::Prompt>(shell->login()->state()); });
  }
  state.counters["open_worst_ms"] = open.worst;
  state.counters["open_median_ms"] = open.median;
  state.counters["bare_worst_ms"] = bare.worst;
  state.counters["bare_median_ms"] = bare.median;
  close_shell(shell);
}
BENCHMARK(BM_ProbeWhileThePromptStaysOpen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Milliseconds from `start` to the clipboard's next change.
template <class Start>
double until_copied(GdkClipboard* clipboard, Start&& start) {
  bool changed = false;
  const gulong handler = g_signal_connect_swapped(clipboard, "changed",
                                                  G_CALLBACK(+[](gpointer flag) { *static_cast<bool*>(flag) = true; }),
                                                  &changed);
  const auto begin = Clock::now();
  start();
  if (!test::spin_until([&] { return changed; })) throw std::runtime_error("nothing copied");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  g_signal_handler_disconnect(clipboard, handler);
  return ms;
}

void BM_SupportSummaryOnTheClipboard(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no display");
    return;
  }
  application();
  ui::load_css();
  test::TempDir home;
  test::GnomeKeyring keyring(bus(), home.path(), std::string("bench-password"));
  if (!keyring.ready()) {
    state.SkipWithError("gnome-keyring did not start");
    return;
  }
  test::LaunchRecord opened("bench");  // the support page's address is only recorded
  auto shell = shown_shell();
  GdkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(shell->window()));
  std::vector<double> ours, bare;
  const std::string text(400, 'x');
  for (auto _ : state) {
    for (int round = 0; round < 20; ++round) {
      ours.push_back(until_copied(clipboard, [&] { shell->contact_support(); }));
      bare.push_back(until_copied(clipboard, [&] { gdk_clipboard_set_text(clipboard, text.c_str()); }));
    }
  }
  state.counters["support_median_ms"] = bench::median(ours);
  state.counters["support_worst_ms"] = *std::max_element(ours.begin(), ours.end());
  state.counters["bare_median_ms"] = bench::median(bare);
  state.counters["bare_worst_ms"] = *std::max_element(bare.begin(), bare.end());
  close_shell(shell);
}
BENCHMARK(BM_SupportSummaryOnTheClipboard)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
