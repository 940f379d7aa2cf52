/*
 * Assembles the preferences dialog from its two pages and can later scroll one of them to a named
 * widget. Opening is synchronous, whereas scrolling is a one-shot timeout that holds its target
 * weakly and gives up quietly if anything it needs has gone.
 */
#include "ui/preferences/dialog.hpp"

#include <adwaita.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "ui/compat/widget.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"
#include "ui/preferences/network.hpp"

namespace quelt::ui::preferences {
namespace {

constexpr guint kScrollDelay = 300;  // ms
constexpr double kScrollMargin = 12;

// Adds an AdwPreferencesPage under `name`, with the page's own title and icon.
void add_page(compat::PreferencesDialog& dialog, GtkWidget* page, std::string_view name) {
  // The title and icon may be null, and a string cannot be built from a null pointer, hence the
  // empty fallbacks.
  const char* title = adw_preferences_page_get_title(ADW_PREFERENCES_PAGE(page));
  const char* icon = adw_preferences_page_get_icon_name(ADW_PREFERENCES_PAGE(page));
  dialog.add_page(page, std::string(name), title ? title : "", icon ? icon : "");
}

// Owned by the timeout. The weak root lets the dialog be freed while the scroll is still pending.
struct Scroll {
  compat::WeakWidget root;
  std::string name;
};

// Every path returns G_SOURCE_REMOVE, so the timeout fires once.
gboolean scroll_now(gpointer data) {
  const Scroll& scroll = util::GUserData<Scroll>::of(data);
  auto root = scroll.root.lock();
  if (!root) return G_SOURCE_REMOVE;
  GtkWidget* found = find_named(root.get(), scroll.name);
  GtkWidget* scrolled = found ? gtk_widget_get_ancestor(found, GTK_TYPE_SCROLLED_WINDOW) : nullptr;
  GtkWidget* child = scrolled ? gtk_scrolled_window_get_child(GTK_SCROLLED_WINDOW(scrolled)) : nullptr;
  // A viewport moves its content as it scrolls: the content's own coordinates do not.
  if (child && GTK_IS_VIEWPORT(child) && gtk_viewport_get_child(GTK_VIEWPORT(child))) {
    child = gtk_viewport_get_child(GTK_VIEWPORT(child));
  }
  if (!child) return G_SOURCE_REMOVE;
  graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
  graphene_point_t point;
  if (!gtk_widget_compute_point(found, child, &origin, &point)) return G_SOURCE_REMOVE;
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
  // A widget 400 pixels down the content scrolls to 388. One at 5 gives -7, which the adjustment
  // clamps to its lower bound.
  gtk_adjustment_set_value(adjustment, point.y - kScrollMargin);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::shared_ptr<compat::PreferencesDialog> open_at(const std::shared_ptr<Ctx>& ctx, OnLogout on_logout,
                                                   Page page, const std::filesystem::path& flatpak_info) {
  auto dialog = compat::PreferencesDialog::create("Préférences");
  // The dialog exists before its pages because the general page is given it.
  add_page(*dialog, general_page(ctx, dialog, std::move(on_logout), flatpak_info), kGeneralPage);
  add_page(*dialog, network_page(ctx), kNetworkPage);
  if (page == Page::Network) dialog->set_visible_page(std::string(kNetworkPage));
  // A failed presentation is only logged; the caller still receives the dialog.
  if (!dialog->present(GTK_WIDGET(ctx->window())))
    spdlog::warn("preferences: the main window has no dialog host");
  return dialog;
}

void scroll_to(GtkWidget* widget, std::string name) {
  // The release function frees the Scroll when GLib drops the source, whether or not it has fired.
  g_timeout_add_full(G_PRIORITY_DEFAULT, kScrollDelay, scroll_now,
                     util::GUserData<Scroll>::make(Scroll{compat::WeakWidget(widget), std::move(name)}),
                     util::GUserData<Scroll>::release);
}

}  // namespace quelt::ui::preferences
