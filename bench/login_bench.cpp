// The sign-in page's set_state cycling through its five states, against setting the same texts,
// visibilities and style class on bare widgets of the same kinds, in the window of the page test
// world. Interleaved so that both meet the same load. Target: set_state at most 2× the bare
// widgets, median of 1,000 cycles.
#include <adwaita.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/login.hpp"

namespace {

using namespace quelt;
using Clock = std::chrono::steady_clock;
using namespace ui::login;

// Runs both sides in turns inside one window and one main loop, and keeps one time in microseconds
// per side and cycle. states() and kPlans list the same five states in the same order, so the page
// and the bare widgets go through matching changes. The clock covers only the setter calls; the
// layout and idle work they queue is drained between cycles. The medians and their ratio go out as
// counters, the figures to read.
constexpr int kCycles = 1'000;

// Takes a copy, so sorting leaves the caller's samples in order. For an even count it returns the
// upper of the two middle values: with 1,000 samples, index 500 of the sorted list. An empty list
// gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Built on the first call, which falls in the warm-up, so making the strings stays out of the
// measured cycles.
const std::vector<LoginState>& states() {
  static const std::vector<LoginState> all = {
      Connecting{},
      Idle{"La connexion a échoué."},
      Browser{},
      Keychain{model::keychain::Card{"Le trousseau a refusé la session.", "org.freedesktop.Secret.Error"},
               "Quelt Desktop garde votre session chiffrée.", "Puis relancez Quelt Desktop.",
               model::keychain::Fix::Unlock},
      Prompt{},
  };
  return all;
}

// What one state sets, written directly.
struct Plan {
  const char* description;
  // Empty means no error: apply() then hides the label.
  const char* error;
  // Shows the spinner and hides the sign-in button with its hint.
  bool busy;
  bool keychain;
  // Kept apart from busy, because the first plan is busy and yet offers no Cancel.
  bool cancel;
};
// Rows follow the order of states(). The keychain row has an empty error, since its message goes
// into the card instead.
const Plan kPlans[] = {
    {"Connexion…", "", true, false, false},
    {"Vos dossiers liés au Drive, vos discussions et QueltAI, même hors ligne.", "La connexion a échoué.",
     false, false, false},
    {"Terminez la connexion dans votre navigateur et choisissez les organisations que Quelt Desktop pourra "
     "voir.",
     "", true, false, true},
    {"Vos dossiers liés au Drive, vos discussions et QueltAI, même hors ligne.", "", false, true, false},
    {"Répondez à la demande du système…", "", true, false, true},
};

// The initialisers create widgets, so GTK must be started before a Bare is made. box() gives them
// parents, which take over the floating references; the struct itself releases nothing.
struct Bare {
  GtkWidget* status = adw_status_page_new();
  GtkWidget* error = gtk_label_new("");
  GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* card_label = gtk_label_new("");
  GtkWidget* expander = gtk_expander_new("Détails techniques");
  GtkWidget* details = gtk_label_new("");
  GtkWidget* lead = gtk_label_new("");
  GtkWidget* repair = gtk_button_new_with_label("");
  GtkWidget* hint = gtk_label_new("");
  GtkWidget* support = gtk_button_new_with_label("Contacter le support");
  GtkWidget* copied = gtk_label_new("");
  GtkWidget* sign_in = gtk_button_new_with_label("Se connecter avec Quelt");
  GtkWidget* spinner = gtk_spinner_new();
  GtkWidget* cancel = gtk_button_new_with_label("Annuler");
  GtkWidget* hint2 = gtk_label_new("");

  // Call it once: a second call would append widgets that already have a parent.
  GtkWidget* box() {
    GtkWidget* b = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_box_append(GTK_BOX(card), card_label);
    gtk_box_append(GTK_BOX(card), expander);
    gtk_expander_set_child(GTK_EXPANDER(expander), details);
    for (GtkWidget* w : {error, card, lead, repair, hint, support, copied, sign_in, spinner, cancel, hint2})
      gtk_box_append(GTK_BOX(b), w);
    adw_status_page_set_child(ADW_STATUS_PAGE(status), b);
    return status;
  }

  // Writes the visibility of each changing part on both branches, so the result does not depend on
  // the plan applied before. The card's texts are written only when the card is shown.
  void apply(const Plan& p) {
    adw_status_page_set_description(ADW_STATUS_PAGE(status), p.description);
    if (p.keychain) {
      gtk_button_set_label(GTK_BUTTON(repair), "Réessayer");
      gtk_label_set_text(GTK_LABEL(lead), "Quelt Desktop garde votre session chiffrée.");
      gtk_label_set_text(GTK_LABEL(hint), "Puis relancez Quelt Desktop.");
      gtk_label_set_text(GTK_LABEL(card_label), "Le trousseau a refusé la session.");
      gtk_label_set_text(GTK_LABEL(details), "org.freedesktop.Secret.Error");
      gtk_widget_set_visible(expander, true);
    } else {
      // Closes the details, so the next keychain plan finds them folded.
      gtk_expander_set_expanded(GTK_EXPANDER(expander), false);
    }
    gtk_widget_set_visible(card, p.keychain);
    gtk_widget_set_visible(support, p.keychain);
    gtk_widget_set_visible(copied, false);
    gtk_widget_set_visible(repair, p.keychain);
    gtk_widget_set_visible(lead, p.keychain);
    gtk_widget_set_visible(hint, p.keychain);
    // The sign-in button stays visible in the keychain plan, where busy is false, but gives up its
    // emphasis while the repair button is shown.
    if (p.keychain) {
      gtk_widget_remove_css_class(sign_in, "suggested-action");
    } else {
      gtk_widget_add_css_class(sign_in, "suggested-action");
    }
    gtk_widget_set_visible(sign_in, !p.busy);
    gtk_widget_set_visible(hint2, !p.busy);
    gtk_widget_set_visible(spinner, p.busy);
    gtk_widget_set_visible(cancel, p.cancel);
    gtk_label_set_text(GTK_LABEL(error), p.error);
    gtk_widget_set_visible(error, *p.error != '\0');
    // Only queues a layout, which runs later from the main loop.
    gtk_widget_queue_resize(status);
  }
};

void BM_LoginSetStateCycle(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world;
  auto page = LoginPage::create(Actions{});
  Bare bare;
  // One shared parent keeps both sides in the same shown window, so visibility changes act on
  // widgets under the same conditions.
  GtkWidget* both = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_append(GTK_BOX(both), page->widget());
  gtk_box_append(GTK_BOX(both), bare.box());
  world.show(both);

  auto page_cycle = [&] {
    auto t0 = Clock::now();
    for (const auto& s : states()) page->set_state(s);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  auto bare_cycle = [&] {
    auto t0 = Clock::now();
    for (const auto& p : kPlans) bare.apply(p);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  // Fifty untimed rounds, with a frame after each, let first-use costs pass before samples are
  // kept.
  for (int i = 0; i < 50; ++i) {
    page_cycle();
    bare_cycle();
    test::spin_frames(1);
  }
  std::vector<double> paged;
  std::vector<double> bared;
  int i = 0;
  for (auto _ : state) {
    // The side that goes first alternates, so neither always runs on what the other left in the
    // caches.
    if (i++ % 2 == 0) {
      paged.push_back(page_cycle());
      bared.push_back(bare_cycle());
    } else {
      bared.push_back(bare_cycle());
      paged.push_back(page_cycle());
    }
    // The idle turns (focus) and the relayout run between cycles, as they would between clicks.
    while (g_main_context_iteration(nullptr, false)) {
    }
  }
  state.counters["set_state_us"] = median(paged);
  state.counters["bare_us"] = median(bared);
  state.counters["ratio"] = median(paged) / median(bared);  // target: at most 2
}
// One iteration is one sample per side. The benchmark's own time also includes draining the main
// loop.
BENCHMARK(BM_LoginSetStateCycle)->Iterations(kCycles)->Unit(benchmark::kMillisecond);

}  // namespace
