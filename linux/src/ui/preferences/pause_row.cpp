/*
 * Shows whether notifications are paused and offers either a menu to pause or a button to resume.
 * A shared Renderer does the drawing and reads the core afresh each time. It runs at build, after
 * a resume click, after the menu closes and on a repeating timer, so a pause that ends by itself
 * also disappears from the row. Widgets are held weakly throughout, so timers and callbacks may
 * outlive the row.
 */
#include "ui/preferences/pause_row.hpp"

#include <adwaita.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "ffi.hpp"
#include "model/pause.hpp"
#include "ui/compat/widget.hpp"
#include "ui/ctx.hpp"
#include "ui/drive.hpp"
#include "ui/kit.hpp"

namespace quelt::ui::preferences {
namespace {

using compat::WeakWidget;

constexpr guint kRedrawEvery = 5000;  // ms

// Every pause row ever built, weakly; only pause_rows_alive prunes it.
std::vector<WeakWidget>& pause_rows() {
  thread_local std::vector<WeakWidget> rows;
  return rows;
}

// Draws the pause now, while the row and both buttons exist.
struct Renderer {
  WeakWidget row;
  WeakWidget choose;
  WeakWidget resume;
  std::shared_ptr<Ctx> ctx;

  void operator()() const {
    // The three locks are held until drawing ends. If one widget is gone, nothing is drawn.
    auto row_held = row.lock();
    auto choose_held = choose.lock();
    auto resume_held = resume.lock();
    if (!row_held || !choose_held || !resume_held) return;
    const auto shown = model::pause::row(ctx->core()->notifications_paused());
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row_held.get()),
                                  drive::glib_escape(shown.title).c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row_held.get()), drive::glib_escape(shown.subtitle).c_str());
    // The buttons are opposites, so exactly one is visible: the menu while notifications are on,
    // the resume button while they are paused.
    gtk_widget_set_visible(choose_held.get(), !shown.paused);
    gtk_widget_set_visible(resume_held.get(), shown.paused);
  }
};
using SharedRenderer = std::shared_ptr<const Renderer>;

// The caller owns the returned menu and must unref it. Each item is released after appending
// because the menu copies its contents.
GMenuModel* pause_menu() {
  GMenu* menu = g_menu_new();
  const std::pair<const char*, const char*> choices[] = {
      {"1 heure", "hour"},
      {"Jusqu'à demain matin", "morning"},
      {"Jusqu'à ce que je les réactive", "resumed"},
  };
  for (const auto& [label, target] : choices) {
    GMenuItem* item = g_menu_item_new(label, nullptr);
    // The target string is the action's parameter; the label is only what the user reads.
    g_menu_item_set_action_and_target_value(item, "app.notifications-pause", g_variant_new_string(target));
    g_menu_append_item(menu, item);
    g_object_unref(item);
  }
  return G_MENU_MODEL(menu);
}

void on_resume(GtkButton*, gpointer data) {
  const SharedRenderer& render = util::GUserData<SharedRenderer>::of(data);
  g_action_group_activate_action(G_ACTION_GROUP(render->ctx->app()), "notifications-resume", nullptr);
  (*render)();
}

// The popover closes before its chosen action runs: the row is redrawn once the loop is idle.
void on_popover_closed(GtkPopover*, gpointer data) {
  // The idle source gets its own copy of the shared pointer, so the renderer survives even if the
  // popover's closure is freed first.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer once) -> gboolean {
        (*util::GUserData<SharedRenderer>::of(once))();
        return G_SOURCE_REMOVE;
      },
      util::GUserData<SharedRenderer>::make(util::GUserData<SharedRenderer>::of(data)),
      util::GUserData<SharedRenderer>::release);
}

struct Timer {
  WeakWidget row;
  SharedRenderer render;
};

// Stops for good the first time the row is outside a window. The first tick comes 5 seconds after
// the build, which leaves time for the page to be put on screen.
gboolean on_tick(gpointer data) {
  const Timer& timer = util::GUserData<Timer>::of(data);
  auto row = timer.row.lock();
  // A closed dialog's row has left the window: nothing more to show there.
  if (!row || gtk_widget_get_root(row.get()) == nullptr) return G_SOURCE_REMOVE;
  (*timer.render)();
  return G_SOURCE_CONTINUE;
}

}  // namespace

GtkWidget* pause_group(const std::shared_ptr<Ctx>& ctx) {
  GtkWidget* row = adw_action_row_new();

  GtkWidget* choose = gtk_menu_button_new();
  gtk_menu_button_set_label(GTK_MENU_BUTTON(choose), "Choisir…");
  GMenuModel* menu = pause_menu();
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(choose), menu);
  // The button holds its own reference, so the one from pause_menu is given back.
  g_object_unref(menu);
  gtk_widget_set_valign(choose, GTK_ALIGN_CENTER);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), choose);

  GtkWidget* resume = button("Reprendre", {"suggested-action"});
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), resume);

  GtkWidget* group = adw_preferences_group_new();
  gtk_widget_set_name(group, "pause");
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);

  // Built once both buttons exist, then run at once: the row has no title before that, and the
  // first tick is 5 seconds away.
  auto render = std::make_shared<const Renderer>(
      Renderer{WeakWidget(row), WeakWidget(choose), WeakWidget(resume), ctx});
  (*render)();

  g_signal_connect_data(resume, "clicked", G_CALLBACK(on_resume),
                        util::GUserData<SharedRenderer>::make(render),
                        util::GUserData<SharedRenderer>::release_closure, GConnectFlags(0));
  // The popover is created from the menu model, so this must come after the model is set.
  g_signal_connect_data(gtk_menu_button_get_popover(GTK_MENU_BUTTON(choose)), "closed",
                        G_CALLBACK(on_popover_closed), util::GUserData<SharedRenderer>::make(render),
                        util::GUserData<SharedRenderer>::release_closure, GConnectFlags(0));
  pause_rows().emplace_back(row);
  g_timeout_add_full(G_PRIORITY_DEFAULT, kRedrawEvery, on_tick,
                     util::GUserData<Timer>::make(Timer{WeakWidget(row), render}),
                     util::GUserData<Timer>::release);
  return group;
}

// Drops the entries of destroyed rows, then counts the rest. A row still referenced somewhere
// counts as alive even after its dialog has closed.
std::size_t pause_rows_alive() {
  auto& rows = pause_rows();
  std::erase_if(rows, [](const WeakWidget& row) { return !row.alive(); });
  return rows.size();
}

}  // namespace quelt::ui::preferences
