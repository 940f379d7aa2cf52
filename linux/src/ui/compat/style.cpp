#include "ui/compat/style.hpp"

#include "ui/compat/scrolled.hpp"

namespace quelt::ui::compat {

// The view points at a string literal, so it stays valid for the whole run. In mix(), 0.7 is the
// share of the second colour: the banner is 70% window background and 30% accent.
std::string_view style_sheet() {
  return R"css(
@define-color quelt_backdrop_color alpha(black, 0.35);
@define-color quelt_banner_bg_color mix(@accent_bg_color, @window_bg_color, 0.7);

.quelt-banner {
  background-color: @quelt_banner_bg_color;
  color: @window_fg_color;
  padding: 6px 12px;
  min-height: 32px;
}

.quelt-top-bars > headerbar + revealer > .quelt-banner {
  border-top: 1px solid @headerbar_shade_color;
}

.quelt-bottom-bars:not(.flat) {
  border-top: 1px solid @headerbar_shade_color;
  background-color: @headerbar_bg_color;
}

.quelt-dialog-backdrop {
  background-color: @quelt_backdrop_color;
}

.quelt-dialog {
  background-color: @window_bg_color;
  color: @window_fg_color;
  border-radius: 12px;
  margin: 12px;
  box-shadow: 0 2px 14px 4px alpha(black, 0.3), 0 0 0 1px alpha(black, 0.1);
}

.quelt-alert-message {
  padding: 24px 24px 18px 24px;
}

.quelt-alert-responses {
  padding: 0 24px 24px 24px;
}

.quelt-button-row {
  min-height: 50px;
}

.quelt-button-row.destructive-action label,
.quelt-button-row.destructive-action image {
  color: @destructive_color;
}

.quelt-button-row.suggested-action label,
.quelt-button-row.suggested-action image {
  color: @accent_color;
}

.quelt-split-view > .quelt-sidebar-pane {
  background-color: @view_bg_color;
}
)css";
}

int load_style(GdkDisplay* display) {
  mend_scrolled_windows();
  GtkCssProvider* provider = gtk_css_provider_new();
  int errors = 0;
  // Connected before loading, since the errors are reported during the load call.
  g_signal_connect(provider, "parsing-error",
                   G_CALLBACK(+[](GtkCssProvider*, GtkCssSection*, GError*, gpointer data) {
                     ++*static_cast<int*>(data);
                   }),
                   &errors);
  auto sheet = style_sheet();
  gtk_css_provider_load_from_data(provider, sheet.data(), static_cast<gssize>(sheet.size()));
  // The provider outlives this call but `errors` is on the stack, so the handler pointing at it
  // must go before returning.
  g_signal_handlers_disconnect_matched(provider, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &errors);
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Drops only the local reference; the display holds its own.
  g_object_unref(provider);
  return errors;
}

}  // namespace quelt::ui::compat
