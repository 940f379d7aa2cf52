/*
 * Assembles the About dialog from four preferences groups, built by the small helpers below, and
 * stacks them on one page under a header bar of its own. The context is the shared input: the
 * links and the update block draw on it, and its window is what the dialog is presented over. The
 * update block is an object as well as a widget, so it is handed to the dialog before presenting,
 * once its group is on the page. The link rows hold the context weakly, and the close button holds
 * the dialog weakly.
 */
#include "ui/about/about.hpp"

#include <adwaita.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string>
#include <utility>

#include "build.hpp"
#include "ffi.hpp"
#include "ui/about/update_block.hpp"
#include "ui/brand.hpp"
#include "ui/compat/toolbar_view.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"
#include "ui/launch.hpp"

namespace quelt::ui::about {
namespace {

constexpr const char* kAppIcon = "fr.queltapp.Desktop";

GtkWidget* label(const std::string& text, const char* style) {
  GtkWidget* widget = gtk_label_new(text.c_str());
  gtk_widget_add_css_class(widget, style);
  return widget;
}

// The box is wrapped in an untitled group because a preferences page takes only
// AdwPreferencesGroup children; open() relies on this when it casts the result, as it does for
// links() and versions().
GtkWidget* identity() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_margin_bottom(box, 6);
  GtkWidget* icon = nullptr;
  GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
  // Asked first because GTK would otherwise draw its broken-image placeholder for a name the theme
  // lacks. Both branches use 96 pixels, so the layout stays the same.
  if (gtk_icon_theme_has_icon(theme, kAppIcon)) {
    icon = gtk_image_new_from_icon_name(kAppIcon);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 96);
  } else {
    // Not installed (a build run from its folder): the same mark, drawn here.
    icon = brand::brand_image(96);
  }
  gtk_widget_add_css_class(icon, "icon-dropshadow");
  gtk_box_append(GTK_BOX(box), icon);
  gtk_box_append(GTK_BOX(box), label("Quelt Desktop", "title-1"));
  gtk_box_append(GTK_BOX(box), label(fmt::format("Version {}", build::version()), "dim-label"));
  GtkWidget* purpose =
      gtk_label_new("Vos dossiers liés au Drive, vos discussions et QueltAI, même hors ligne.");
  // A label that doesn't wrap asks for the full width of its text, which would push the dialog
  // past its 420 pixels.
  gtk_label_set_wrap(GTK_LABEL(purpose), true);
  gtk_label_set_justify(GTK_LABEL(purpose), GTK_JUSTIFY_CENTER);
  gtk_widget_set_margin_top(purpose, 6);
  gtk_box_append(GTK_BOX(box), purpose);
  GtkWidget* group = adw_preferences_group_new();
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), box);
  return group;
}

// An activatable row with the external-link icon that opens `uri` over the main window.
GtkWidget* link_row(const std::shared_ptr<Ctx>& ctx, const char* title, std::string_view uri) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), gtk_image_new_from_icon_name("adw-external-link-symbolic"));
  // An action row isn't activatable by default; without this a click would never emit "activated".
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), true);
  using Link = std::pair<std::weak_ptr<Ctx>, std::string>;
  // The handler owns a pair made for this row: a weak context, so that the row doesn't prolong its
  // life, and a copy of `uri`, since a string_view doesn't own its text. The pair is released with
  // the closure. A click after the context has gone does nothing.
  g_signal_connect_data(row, "activated", G_CALLBACK(+[](AdwActionRow*, gpointer data) {
                          const Link& link = util::GUserData<Link>::of(data);
                          if (auto ctx = link.first.lock()) open_uri(ctx->window(), link.second);
                        }),
                        util::GUserData<Link>::make(ctx, std::string(uri)),
                        util::GUserData<Link>::release_closure, GConnectFlags(0));
  return row;
}

GtkWidget* links(const std::shared_ptr<Ctx>& ctx) {
  GtkWidget* group = adw_preferences_group_new();
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), link_row(ctx, "Site web", kWebSite));
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), link_row(ctx, "Aide et contact", kHelpPage));
  return group;
}

GtkWidget* versions() {
  const std::string text = fmt::format("© Quelt. Tous droits réservés.\n{}", ffi::core_version());
  GtkWidget* notice = gtk_label_new(text.c_str());
  gtk_widget_add_css_class(notice, "caption");
  gtk_widget_add_css_class(notice, "dim-label");
  gtk_label_set_justify(GTK_LABEL(notice), GTK_JUSTIFY_CENTER);
  // Selectable so that the version text can be copied, into a support request for example.
  gtk_label_set_selectable(GTK_LABEL(notice), true);
  gtk_label_set_wrap(GTK_LABEL(notice), true);
  GtkWidget* group = adw_preferences_group_new();
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), notice);
  return group;
}

// The header bar of a dialog drawn inside the main window: its own close button, not the window's.
GtkWidget* header(const std::shared_ptr<compat::Dialog>& dialog) {
  GtkWidget* bar = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(bar), adw_window_title_new("À propos", ""));
  // Both sides are turned off, since the desktop's button layout may place window controls at the
  // start or at the end.
  adw_header_bar_set_show_start_title_buttons(ADW_HEADER_BAR(bar), false);
  adw_header_bar_set_show_end_title_buttons(ADW_HEADER_BAR(bar), false);
  GtkWidget* close = icon_button("window-close-symbolic", "Fermer");
  adw_header_bar_pack_end(ADW_HEADER_BAR(bar), close);
  // The dialog contains this button, so a strong reference here would be a cycle that keeps both
  // alive.
  compat::connect_weak(close, "clicked", dialog, [](GtkButton*, gpointer data) {
    if (auto d = compat::lock<compat::Dialog>(data)) d->close();
  });
  return bar;
}

}  // namespace

std::shared_ptr<compat::Dialog> open(const std::shared_ptr<Ctx>& ctx) {
  auto dialog = compat::Dialog::create("À propos");
  dialog->set_content_size(420, -1);

  GtkWidget* page = adw_preferences_page_new();
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(identity()));
  auto block = UpdateBlock::create(*ctx);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(block->group()));
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(links(ctx)));
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(versions()));

  compat::ToolbarView view;
  view.add_top_bar(header(dialog));
  view.set_content(page);
  dialog->set_child(view.widget());

  // The context and the button's handler hold the block only weakly, so without this it would die
  // when open() returns, leaving its widgets on the page with a button that does nothing. It comes
  // after the last use of `block`, which is moved away here.
  keep_in(*dialog, std::move(block), ctx);

  // A failed presentation is only logged; the caller gets the dialog either way.
  if (!dialog->present(GTK_WIDGET(ctx->window()))) spdlog::warn("about: the main window has no dialog host");
  return dialog;
}

}  // namespace quelt::ui::about
