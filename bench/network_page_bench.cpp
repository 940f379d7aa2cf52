// The preferences' network page. Building it (every group shown: a sync-everything state drawn, a
// manual proxy, a session in memory with the file offered) against building the same widgets with
// fixed values, no facade read and no handler, timed in turns in one run; target at most 1.5×,
// medians of 200. Then a spin arrow held 5 s, one step per 50 ms: the core's settings file is
// written once (each save is one rename, counted with inotify).
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <glib-unix.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "beside_bare.hpp"
#include "keychain.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "support/temp_dir.hpp"
#include "ui/compat/rows.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"
#include "ui/preferences/network.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;

// Sets up a signed-in world, then either times the real page beside fixed_page() or drives a spin
// button of the real page and counts saves. The settings calls answer through callbacks, so each
// benchmark spins the main loop until the answer arrives before it builds the page. fixed_page()
// repeats by hand the values that the first benchmark puts in the world, so a change to one needs
// the same change in the other. Widgets, timers and the inotify watch share the main loop's
// thread, which is why plain counters and flags need no lock.
GtkWidget* group(GtkWidget* page, const char* title, const char* description) {
  GtkWidget* g = adw_preferences_group_new();
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(g), title);
  if (description) adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(g), description);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(g));
  return g;
}

// The row is already in its group when it is returned, and the caller adds prefixes and suffixes
// to it. The subtitle is read as markup, so angle brackets in it must be escaped.
GtkWidget* action_row(GtkWidget* g, const char* title, const char* subtitle) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(g), row);
  return row;
}

// Suffixes appear in the order they are added: the number, its unit, then the switch.
void limit(GtkWidget* g, const char* title) {
  GtkWidget* row = action_row(g, title, "Activé");
  GtkWidget* spin = gtk_spin_button_new_with_range(0.1, 1000, 0.1);
  gtk_spin_button_set_digits(GTK_SPIN_BUTTON(spin), 1);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), 1.3);
  gtk_widget_set_valign(spin, GTK_ALIGN_CENTER);
  gtk_widget_set_tooltip_text(spin, "Débit maximal en mégaoctets par seconde");
  GtkWidget* unit = gtk_label_new("Mo/s");
  gtk_widget_add_css_class(unit, "dim-label");
  GtkWidget* toggle = gtk_switch_new();
  gtk_widget_set_valign(toggle, GTK_ALIGN_CENTER);
  gtk_switch_set_active(GTK_SWITCH(toggle), true);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), spin);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), unit);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), toggle);
  // A click anywhere on the row flips the switch.
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), toggle);
}

// The page's widgets with the values of the world below written in.
GtkWidget* fixed_page() {
  GtkWidget* page = adw_preferences_page_new();
  adw_preferences_page_set_title(ADW_PREFERENCES_PAGE(page), "Synchronisation et réseau");
  adw_preferences_page_set_icon_name(ADW_PREFERENCES_PAGE(page), "network-transmit-receive-symbolic");

  GtkWidget* drive = group(page, "Drive", nullptr);
  GtkWidget* all = gtk_check_button_new();
  GtkWidget* chosen = gtk_check_button_new();
  // Sharing a group turns the two check buttons into radio buttons: ticking one clears the other.
  gtk_check_button_set_group(GTK_CHECK_BUTTON(chosen), GTK_CHECK_BUTTON(all));
  gtk_check_button_set_active(GTK_CHECK_BUTTON(all), true);
  // The escaped brackets show as ~/Quelt/<organisation>.
  GtkWidget* all_row = action_row(drive, "Tout synchroniser",
                                  "Chaque organisation dans son dossier : ~/Quelt/&lt;organisation&gt;");
  adw_action_row_add_prefix(ADW_ACTION_ROW(all_row), all);
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(all_row), all);
  GtkWidget* chosen_row =
      action_row(drive, "Choisir mes dossiers",
                 "Liez vous-même des dossiers du Drive à des dossiers de cet ordinateur.");
  adw_action_row_add_prefix(ADW_ACTION_ROW(chosen_row), chosen);
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(chosen_row), chosen);
  GtkWidget* folder = action_row(drive, "Dossier", "~/Quelt");
  gtk_widget_add_css_class(folder, "property");
  GtkWidget* change = gtk_button_new_with_label("Changer…");
  gtk_widget_add_css_class(change, "flat");
  gtk_widget_set_valign(change, GTK_ALIGN_CENTER);
  adw_action_row_add_suffix(ADW_ACTION_ROW(folder), change);

  GtkWidget* sync =
      group(page, "Synchronisation",
            "Le débit maximal des envois et des réceptions du Drive, partagé par tous les transferts. "
            "Désactivé, la synchronisation va aussi vite que le réseau le permet.");
  limit(sync, "Limiter l'envoi");
  limit(sync, "Limiter la réception");

  GtkWidget* net =
      group(page, "Réseau",
            "Le proxy par lequel passent toutes les connexions de Quelt Desktop : Drive, Discussions, "
            "QueltAI et connexion. Appliqué tout de suite.");
  GtkWidget* choice = adw_combo_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(choice), "Proxy");
  const char* titles[] = {"Système", "Aucun", "Manuel", nullptr};
  GtkStringList* list = gtk_string_list_new(titles);
  // The combo row holds its own reference to the model, so the one from the constructor is
  // released here.
  adw_combo_row_set_model(ADW_COMBO_ROW(choice), G_LIST_MODEL(list));
  g_object_unref(list);
  // Counted from zero, 2 is "Manuel", matching the manual proxy that the benchmark sets in its
  // world.
  adw_combo_row_set_selected(ADW_COMBO_ROW(choice), 2);
  adw_action_row_set_subtitle(ADW_ACTION_ROW(choice), "Un proxy http(s) ou socks5 que vous indiquez");
  GtkWidget* address = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(address),
                                "Adresse du proxy (http://, https:// ou socks5://)");
  gtk_editable_set_text(GTK_EDITABLE(address), "http://proxy.local:3128");
  GtkWidget* user = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(user), "Identifiant (facultatif)");
  gtk_editable_set_text(GTK_EDITABLE(user), "ana");
  GtkWidget* password = adw_password_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(password), "Mot de passe (facultatif)");
  auto apply = ui::compat::ButtonRow::create("Appliquer le proxy", ui::compat::ButtonLook::Suggested);
  GtkWidget* error = gtk_label_new("");
  gtk_widget_add_css_class(error, "caption");
  gtk_widget_add_css_class(error, "error");
  gtk_label_set_xalign(GTK_LABEL(error), 0);
  gtk_label_set_wrap(GTK_LABEL(error), true);
  gtk_widget_set_margin_top(error, 6);
  // Built but hidden, so its construction counts although no error is shown.
  gtk_widget_set_visible(error, false);
  for (GtkWidget* w : {choice, address, user, password, apply->widget(), error})
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(net), w);

  GtkWidget* session = group(page, "Session", nullptr);
  GtkWidget* row = action_row(
      session, "Session non mémorisée",
      "Pas de trousseau sur ce bureau : il faudra vous reconnecter au prochain démarrage, même hors ligne.");
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), ui::button("Garder sur cet ordinateur"));
  return page;
}

// Builds, then drops what was built (outside the timing).
template <class Build>
auto built_and_dropped(Build build, std::vector<GtkWidget*>& built) {
  // A new widget carries a floating reference; sinking it makes the vector an owner that drop()
  // can release. The closure keeps a reference to the vector, which must outlive it.
  return [build, &built] { built.push_back(GTK_WIDGET(g_object_ref_sink(build()))); };
}

// Gives back the one reference taken per build, then empties the vector so that the next iteration
// cannot release the same widgets again.
void drop(std::vector<GtkWidget*>& built) {
  for (GtkWidget* w : built) g_object_unref(w);
  built.clear();
}

// With an empty list of secret stores and a file path, this sets up the case that fixed_page()
// writes out as its "Session" group.
std::shared_ptr<keychain::KeychainOrMemory> memory_with_file(const std::filesystem::path& file) {
  return std::make_shared<keychain::KeychainOrMemory>(std::vector<std::shared_ptr<keychain::SecretStore>>{},
                                                      file, false);
}

// The world is prepared once, before the loop, so the iterations time construction only.
void BM_BuildAgainstFixedWidgets(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  // Declared before the world, so the directory outlives the keychain that was given a path inside
  // it.
  test::TempDir files;
  test::PageWorld world(1000, 700, test::PageWorldParts{memory_with_file(files.path() / "session"), {}, {}});
  if (!world.sign_in()) {
    state.SkipWithError("not signed in");
    return;
  }
  // Put straight into the context. The mode and folder correspond to the ticked "Tout
  // synchroniser" and the "~/Quelt" of fixed_page().
  ffi::drive::everything::DriveEverythingInfo everything;
  everything.mode = ffi::drive::everything::DriveSyncMode::All;
  everything.base = (test::gui_home() / "Quelt").string();
  world.ctx()->everything.set(everything);
  // Set by the callback once the call has answered. The page must not be built earlier, or it
  // could be drawn without the manual proxy. The address and user name are the ones written in
  // fixed_page().
  bool set = false;
  world.ctx()->core()->set_proxy(ffi::ProxyChoice{ffi::ProxyChoice::Manual{"http://proxy.local:3128", "ana"}},
                                 std::nullopt, [&](ffi::Outcome<void>) { set = true; });
  test::spin_until([&] { return set; });

  const auto ctx = world.ctx();
  std::vector<GtkWidget*> built;
  bench::Interleaved runs;
  for (auto _ : state) {
    runs.run(built_and_dropped([&] { return ui::preferences::network_page(ctx); }, built),
             built_and_dropped(&fixed_page, built));
    // Released after both builds, so widgets do not pile up over the 200 iterations and their
    // destruction is not timed.
    drop(built);
  }
  runs.report(state, "build_ms");
}
BENCHMARK(BM_BuildAgainstFixedWidgets)->Iterations(200)->Unit(benchmark::kMillisecond);

// Renames of the settings file into `dir`, counted from the main loop.
struct Renames {
  int count = 0;
  int fd = -1;
  guint source = 0;
  // Watches the directory rather than the file, because a rename puts a new file under the name
  // and a watch on the old one would not follow it. The main loop keeps a pointer to this object,
  // so it must stay at one address while the source exists.
  explicit Renames(const std::filesystem::path& dir) {
    // inotify can only watch a directory that exists.
    std::filesystem::create_directories(dir);
    // Non-blocking, so the read loop in readable() ends when the queue is empty instead of
    // stopping the main loop.
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO);
    source = g_unix_fd_add(fd, G_IO_IN, &Renames::readable, this);
  }
  ~Renames() {
    // The source goes first, so the main loop never polls a closed descriptor or calls back into a
    // destroyed object.
    g_source_remove(source);
    close(fd);
  }
  // Static, to fit a C callback; the object comes back through data. One call drains the queue,
  // which may hold several events.
  static gboolean readable(int fd, GIOCondition, gpointer data) {
    // Aligned for the cast below, which reads event headers straight out of the bytes.
    alignas(inotify_event) char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        // Other names moved into the directory are ignored, and a zero length means that no name
        // follows the header.
        if (event->len > 0 && std::string(event->name) == "settings.json")
          ++static_cast<Renames*>(data)->count;
        // Events vary in size, and len includes the padding after the name. For "settings.json",
        // 13 characters and the terminator are padded to 16, so with the 16-byte header the next
        // event starts 32 bytes on.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return G_SOURCE_CONTINUE;
  }
};

// Searches depth first, the widget itself before its children, and returns the first match in tree
// order, or null when the subtree has none.
GtkSpinButton* first_spin(GtkWidget* root) {
  if (GTK_IS_SPIN_BUTTON(root)) return GTK_SPIN_BUTTON(root);
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
    if (GtkSpinButton* found = first_spin(c)) return found;
  return nullptr;
}

// Plays the held arrow with a timer, waits for the first save, then keeps the loop running a
// little longer to catch further ones.
void BM_SpinArrowHeldFiveSeconds(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world;
  if (!world.sign_in()) {
    state.SkipWithError("not signed in");
    return;
  }
  bool set = false;
  // The starting limit is set and answered before the page is built, and before Renames exists.
  world.ctx()->core()->set_transfer_limits(2'000'000, std::nullopt, [&](ffi::Outcome<void>) { set = true; });
  test::spin_until([&] { return set; });
  GtkWidget* page = ui::preferences::network_page(world.ctx());
  world.show(page);
  GtkSpinButton* spin = first_spin(page);
  for (auto _ : state) {
    // The watch starts after the set-up, so earlier renames are not counted.
    Renames renames(world.root() / "data");
    // One step every 50 ms for 5 s, as GTK repeats a held arrow.
    struct Held {
      GtkSpinButton* spin;
      int steps = 0;
    } held{spin};
    // The timer gets the address of a local, which stays valid because the wait below runs until
    // the last step. The count is raised before the test, so the 100th call removes the timer: 100
    // steps at 50 ms make 5 s.
    g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
          auto* h = static_cast<Held*>(data);
          // A hundred steps of 0.1 ask for 10.0 more in all.
          gtk_spin_button_spin(h->spin, GTK_SPIN_STEP_FORWARD, 0.1);
          return ++h->steps < 100 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &held);
    // The limit is far above the nominal 5 s, to leave room for a slow machine.
    test::spin_until([&] { return held.steps >= 100; }, 60s);
    const int steps = held.steps;
    // Waits for the first save before the quiet period starts, so a late save is not taken for a
    // missing one.
    test::spin_until([&] { return renames.count >= 1; }, 30s);
    // Anything else would come within the next quiet period: wait a few of them.
    bool quiet = false;
    g_timeout_add(
        2000,
        +[](gpointer q) -> gboolean {
          *static_cast<bool*>(q) = true;
          return G_SOURCE_REMOVE;
        },
        &quiet);
    test::spin_until([&] { return quiet; }, 30s);
    state.counters["steps"] = steps;
    // Read after the quiet wait, so a second save within those 2 s would show here as 2.
    state.counters["writes"] = renames.count;
    state.counters["shown_mb_s"] = gtk_spin_button_get_value(spin);
  }
}
BENCHMARK(BM_SpinArrowHeldFiveSeconds)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
