// Alert dialogs drawn inside the main window against libadwaita 1.2's own message dialog (a window of
// its own), on a real window under a private Xvfb: the time from presenting a dialog to the first frame
// painted with it, in alternating blocks so that both meet the same load; and the resident memory after the
// first and after the 200th of our dialogs. Targets: at most 1.5× the message dialog's time, and
// within 2 MB between the first and the 200th.
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "support/gui.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/compat/style.hpp"

namespace {

using namespace quelt;
using Clock = std::chrono::steady_clock;

constexpr int kDialogs = 200;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double resident_mb() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The shell's window in small: a page inside the dialog host inside the toast overlay.
struct MainWindow {
  GtkWidget* window;
  std::shared_ptr<ui::compat::DialogHost> host;

  MainWindow() {
    window = adw_window_new();
    g_object_ref_sink(window);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    GtkWidget* page = gtk_label_new("Drive");
    host = ui::compat::DialogHost::install(GTK_WINDOW(window), page);
    GtkWidget* toasts = adw_toast_overlay_new();
    adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(toasts), host->widget());
    adw_window_set_content(ADW_WINDOW(window), toasts);
    gtk_window_present(GTK_WINDOW(window));
    test::spin_until([&] { return gtk_widget_get_mapped(window); });
    test::spin_frames(3);
  }
  ~MainWindow() {
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(window);
  }
};

// Waits for the next frame painted on `widget`'s surface; the moment it was painted.
Clock::time_point next_paint(GtkWidget* widget) {
  GdkFrameClock* clock = gdk_surface_get_frame_clock(gtk_native_get_surface(gtk_widget_get_native(widget)));
  struct Seen {
    bool painted = false;
    Clock::time_point at;
  } seen;
  gulong id = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                 auto* s = static_cast<Seen*>(data);
                                 if (!s->painted) s->at = Clock::now();
                                 s->painted = true;
                               }),
                               &seen);
  test::spin_until([&] { return seen.painted; });
  g_signal_handler_disconnect(clock, id);
  return seen.at;
}

std::shared_ptr<ui::compat::AlertDialog> ours() {
  auto dialog =
      ui::compat::AlertDialog::create("Délier « Photos » ?", "Les fichiers restent sur cet ordinateur.");
  dialog->add_response("cancel", "Annuler");
  dialog->add_response("confirm", "Délier");
  dialog->set_response_look("confirm", ui::compat::ResponseLook::Destructive);
  dialog->set_default_response("confirm");
  dialog->set_close_response("cancel");
  return dialog;
}

// As when a user acts: the main window's frame clock is idle, nothing painted for a few
// frames. (Back to back, a frame requested right after another waits for the next refresh slot.)
void settle() {
  bool done = false;
  g_timeout_add(
      60,
      +[](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &done);
  test::spin_until([&] { return done; });
}

// Present to first painted frame, then closed and the window repainted without it.
double present_ours(MainWindow& w) {
  settle();
  auto dialog = ours();
  auto t0 = Clock::now();
  dialog->choose(w.window, nullptr);
  auto painted = next_paint(w.window);
  double us = std::chrono::duration<double, std::micro>(painted - t0).count();
  dialog->respond("cancel");
  next_paint(w.window);
  return us;
}

double present_message_dialog(MainWindow& w) {
  settle();
  GtkWidget* dialog = adw_message_dialog_new(GTK_WINDOW(w.window), "Délier « Photos » ?",
                                             "Les fichiers restent sur cet ordinateur.");
  adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(dialog), "cancel", "Annuler", "confirm", "Délier",
                                   nullptr);
  adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "confirm", ADW_RESPONSE_DESTRUCTIVE);
  adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "confirm");
  adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
  auto t0 = Clock::now();
  gtk_window_present(GTK_WINDOW(dialog));
  auto painted = next_paint(dialog);
  double us = std::chrono::duration<double, std::micro>(painted - t0).count();
  // Its window goes; the main window need not repaint for that.
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog));
  gtk_window_destroy(GTK_WINDOW(dialog));
  test::spin_until([&] { return dialog == nullptr; });
  test::spin_frames(1);
  return us;
}

// The floor under an in-window dialog: the whole main window painted again, nothing else changed
// (the dialog's backdrop covers the window, so its first frame repaints all of it).
double repaint_window(MainWindow& w) {
  settle();
  auto t0 = Clock::now();
  gtk_widget_queue_draw(w.window);
  auto painted = next_paint(w.window);
  return std::chrono::duration<double, std::micro>(painted - t0).count();
}

void BM_PresentToFirstFrame(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  ui::compat::load_style(gdk_display_get_default());
  MainWindow w;
  // Blocks of each kind in turn, so both meet the same load, and each dialog follows one of its own
  // kind as in a run of 200: a message dialog's window, once destroyed, slows the next frame of the
  // main window under Xvfb, which would be counted against ours. The first of each block is left out.
  constexpr int kBlock = 20;
  std::vector<double> in_window, message_dialog, repaint;
  int i = 0;
  for (auto _ : state) {
    const int block = i / kBlock, at = i % kBlock;
    if (block % 2 == 0) {
      const double us = present_ours(w);
      if (at != 0) in_window.push_back(us);
    } else {
      const double us = present_message_dialog(w);
      if (at != 0) message_dialog.push_back(us);
    }
    if (++i % 4 == 0) repaint.push_back(repaint_window(w));
  }
  state.counters["window_repaint_us"] = median(repaint);
  state.counters["ours_us"] = median(in_window);
  state.counters["message_dialog_us"] = median(message_dialog);
  state.counters["ratio"] = median(in_window) / median(message_dialog);  // target: at most 1.5
}
BENCHMARK(BM_PresentToFirstFrame)->Iterations(2 * kDialogs)->Unit(benchmark::kMillisecond);

void BM_ResidentMemoryOver200Dialogs(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  ui::compat::load_style(gdk_display_get_default());
  MainWindow w;
  double first = 0;
  double last = 0;
  int i = 0;
  for (auto _ : state) {
    present_ours(w);
    if (++i == 1) first = resident_mb();
    last = resident_mb();
  }
  double after_first_message = 0;
  double after_last_message = 0;
  for (int k = 0; k < kDialogs; ++k) {
    present_message_dialog(w);
    if (k == 0) after_first_message = resident_mb();
    after_last_message = resident_mb();
  }
  state.counters["after_1st_mb"] = first;
  state.counters["after_200th_mb"] = last;
  state.counters["growth_mb"] = last - first;  // target: at most 2
  state.counters["message_dialog_growth_mb"] = after_last_message - after_first_message;
}
BENCHMARK(BM_ResidentMemoryOver200Dialogs)->Iterations(kDialogs)->Unit(benchmark::kMillisecond);

}  // namespace
