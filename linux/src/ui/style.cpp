/*
 * Puts the application's CSS on the default display and follows libadwaita's switch between light
 * and dark. load_css installs the compatibility and base sheets, prepares the dark one and
 * connects follow_dark to the style manager. The base sheet then stays in place, while follow_dark
 * adds the dark sheet above it or takes it away. The dark provider, its display and whether it is
 * added are shared through dark().
 */
#include "ui/style.hpp"

#include <adwaita.h>
#include <spdlog/spdlog.h>

#include "ui/compat/style.hpp"

namespace quelt::ui {
namespace {

// The installed dark sheet's provider and whether it is on the display; process lifetime.
struct Dark {
  // Null until load_css has found a display; a set pointer is also its sign that the sheets are
  // loaded. This reference is never released, so the sheet can be added again after each removal.
  GtkCssProvider* provider = nullptr;
  GdkDisplay* display = nullptr;
  // Must match what is on the display, as follow_dark relies on it to add or remove the sheet once
  // per change.
  bool added = false;
};

Dark& dark() {
  static Dark d;
  return d;
}

// The caller owns the returned reference. `name` is stored as a bare pointer in the handler's
// data, so it must live as long as the provider; the callers pass literals.
GtkCssProvider* provider_for(std::string_view sheet, const char* name) {
  GtkCssProvider* provider = gtk_css_provider_new();
  // Connected before the sheet is loaded, because parsing errors are emitted during the load. The
  // unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect_data(provider, "parsing-error",
                        G_CALLBACK(+[](GtkCssProvider*, GtkCssSection*, GError* error, gpointer data) {
                          spdlog::warn("style: {} sheet: {}", static_cast<const char*>(data),
                                       error ? error->message : "parsing error");
                        }),
                        const_cast<char*>(name), nullptr, GConnectFlags(0));
  // The length is given, so the view does not have to end with a null.
  gtk_css_provider_load_from_data(provider, sheet.data(), static_cast<gssize>(sheet.size()));
  return provider;
}

// Acts only when the wanted state differs from `added`. Going dark with `added` false adds the
// sheet and sets it to true; another notice while still dark enters neither branch.
void follow_dark(AdwStyleManager* manager) {
  Dark& d = dark();
  bool is_dark = adw_style_manager_get_dark(manager);
  if (is_dark && !d.added) {
    // One step above the base sheet's priority, so that the dark definitions win where both sheets
    // have one: accent_color changes from #3f6212 to #a3e635.
    gtk_style_context_add_provider_for_display(d.display, GTK_STYLE_PROVIDER(d.provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  } else if (!is_dark && d.added) {
    gtk_style_context_remove_provider_for_display(d.display, GTK_STYLE_PROVIDER(d.provider));
  }
  d.added = is_dark;
}

}  // namespace

std::string_view base_sheet() {
  // The text is a literal with static storage, so the returned view never dangles. Rules refer to
  // colours by name: when the dark sheet redefines accent_color, .quelt-rates and the accent state
  // icon follow without a rule of their own there.
  return R"css(
@define-color accent_bg_color #4d7c0f;
@define-color accent_fg_color #ffffff;
@define-color accent_color #3f6212;

.quelt-brand {
  font-weight: 800;
  letter-spacing: -0.01em;
}

.quelt-badge {
  background-color: @accent_bg_color;
  color: @accent_fg_color;
  border-radius: 999px;
  padding: 1px 7px;
  min-width: 10px;
  font-size: 0.8em;
  font-weight: 700;
}

.quelt-state-icon {
  border-radius: 999px;
  min-width: 36px;
  min-height: 36px;
  background-color: alpha(currentColor, 0.08);
}

.quelt-state-icon.accent {
  color: @accent_color;
  background-color: alpha(@accent_bg_color, 0.14);
}

.quelt-state-icon.success {
  color: @success_color;
  background-color: alpha(@success_bg_color, 0.14);
}

.quelt-state-icon.warning {
  color: @warning_color;
  background-color: alpha(@warning_bg_color, 0.16);
}

.quelt-state-icon.error {
  color: @error_color;
  background-color: alpha(@error_bg_color, 0.14);
}

.quelt-bubble {
  padding: 9px 14px;
  border-radius: 18px;
  background-color: @card_bg_color;
  color: @card_fg_color;
  box-shadow: 0 0 0 1px alpha(currentColor, 0.15), 0 1px 3px alpha(black, 0.06);
}

.quelt-bubble.quelt-mine {
  background-color: @accent_bg_color;
  color: @accent_fg_color;
  box-shadow: none;
}

.quelt-bubble.quelt-mine.quelt-pending {
  background-color: alpha(@accent_bg_color, 0.55);
}

.quelt-bubble.quelt-mine.quelt-refused {
  background-color: alpha(@error_bg_color, 0.12);
  color: @window_fg_color;
  box-shadow: 0 0 0 1px alpha(@error_bg_color, 0.5);
}

.quelt-bubble.quelt-mine label selection {
  background-color: alpha(@accent_fg_color, 0.3);
}

.quelt-bubble.quelt-mine:not(.quelt-refused) label link {
  color: @accent_fg_color;
  text-decoration: underline;
}

.quelt-bubble .quelt-attachment {
  font-size: 0.9em;
}

.quelt-marker {
  padding: 3px 12px;
  border-radius: 999px;
  background-color: alpha(currentColor, 0.06);
}

.quelt-composer {
  background: none;
}

.quelt-composer-frame {
  border-radius: 20px;
  background-color: @view_bg_color;
  box-shadow: 0 0 0 1px alpha(currentColor, 0.15);
}

.quelt-composer-frame:focus-within {
  box-shadow: 0 0 0 2px alpha(@accent_bg_color, 0.6);
}

.quelt-account {
  padding: 6px;
  border-radius: 12px;
}

.quelt-banner {
  padding: 6px 12px;
  background-color: alpha(@accent_bg_color, 0.12);
  border-bottom: 1px solid alpha(@accent_bg_color, 0.25);
}

.quelt-activity-card {
  padding: 18px;
}

.quelt-activity-card.quelt-tone-accent {
  background-color: alpha(@accent_bg_color, 0.08);
}

.quelt-activity-card.quelt-tone-warning {
  background-color: alpha(@warning_bg_color, 0.12);
}

.quelt-activity-card.quelt-tone-error {
  background-color: alpha(@error_bg_color, 0.10);
}

.quelt-rates {
  color: @accent_color;
  font-weight: 700;
}

progressbar.quelt-summary-bar > trough,
progressbar.quelt-summary-bar > trough > progress {
  min-height: 8px;
  border-radius: 999px;
}

progressbar.quelt-thin-bar > trough,
progressbar.quelt-thin-bar > trough > progress {
  min-height: 4px;
  border-radius: 999px;
}

.quelt-state-icon.dim {
  opacity: 0.6;
}

.quelt-live {
  padding: 8px 2px;
}

.quelt-live-step {
  font-weight: 600;
}

.quelt-bubble.quelt-streaming {
  box-shadow: 0 0 0 1px alpha(@accent_bg_color, 0.45), 0 1px 3px alpha(black, 0.06);
}
)css";
}

std::string_view dark_sheet() {
  // The accent background and foreground repeat the base values. What changes is the lighter
  // accent_color and the bubble's shadow, which keeps its 1px outline and loses the soft drop
  // shadow.
  return R"css(
@define-color accent_bg_color #4d7c0f;
@define-color accent_fg_color #ffffff;
@define-color accent_color #a3e635;

.quelt-bubble {
  box-shadow: 0 0 0 1px alpha(currentColor, 0.15);
}
)css";
}

// Needs an open display: without one it returns with nothing changed, and a later call can still
// load the sheets. After a load, further calls return at once, so "notify::dark" is connected only
// once.
void load_css() {
  GdkDisplay* display = gdk_display_get_default();
  Dark& d = dark();
  if (display == nullptr || d.provider != nullptr) return;
  // The stand-ins' sheet first: ours, added later at the same priority, takes precedence.
  if (int errors = compat::load_style(display); errors > 0)
    spdlog::warn("style: {} parsing errors in the compatibility sheet", errors);
  GtkCssProvider* base = provider_for(base_sheet(), "base");
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(base),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display holds its own reference and this sheet is never removed, so ours can go. The dark
  // provider's is kept for follow_dark.
  g_object_unref(base);
  d.provider = provider_for(dark_sheet(), "dark");
  d.display = display;
  AdwStyleManager* manager = adw_style_manager_get_default();
  // The signal reports changes only, so the present state is applied by hand. The provider and the
  // display must be set before this call, which uses both.
  follow_dark(manager);
  g_signal_connect(manager, "notify::dark",
                   G_CALLBACK(+[](AdwStyleManager* m, GParamSpec*, gpointer) { follow_dark(m); }), nullptr);
}

}  // namespace quelt::ui
