// The widget kit: the small builders every page uses, so that pages look and behave alike. Each
// returns a new widget (floating, as GTK builders do) for the caller to place. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/compat/toolbar_view.hpp"

namespace quelt::ui {

class Ctx;

// A page's frame: the toolbar view and its header bar.
struct PageFrame {
  compat::ToolbarView view;
  GtkWidget* header;
};

// A toolbar view whose top bar is a new header bar with `title` as its title widget, then this
// page's session and offline banners under it, and `content`.
PageFrame page(Ctx& ctx, GtkWidget* title, GtkWidget* content);

// A vertical box (spacing 8): a "heading" label with the title, start-aligned, then `widget`.
GtkWidget* section(const std::string& title, GtkWidget* widget);

// A list box without selection, style "boxed-list".
GtkWidget* boxed_list();

// A start-aligned label wrapping at words or characters, shown as written.
GtkWidget* text(const std::string& text, const std::vector<std::string>& classes = {});

// A hidden count label ("quelt-badge", "numeric"); callers set its text and show it.
GtkWidget* badge();

// A labelled button, vertically centred.
GtkWidget* button(const std::string& label, const std::vector<std::string>& classes = {});

// A flat button of a named icon with a tooltip, vertically centred.
GtkWidget* icon_button(const std::string& icon_name, const std::string& tooltip);

// `icon` centred in a 36 × 36 round "quelt-state-icon" box, with the tone class when given
// ("accent", "success", "warning", "error" or "dim").
GtkWidget* tinted(GtkWidget* icon, const std::optional<std::string>& tone = std::nullopt);

struct MenuItem {
  std::string label;
  std::function<void()> action;
  bool destructive = false;
};

// A flat round "view-more-symbolic" menu button whose popover lists the items in order; choosing one
// closes the popover, then runs its action.
GtkWidget* more_menu(const std::string& tooltip, std::vector<MenuItem> items);

// The widget's four margins, in pixels.
void set_margins(GtkWidget* widget, int top, int bottom, int start, int end);

// The whole text of the view's buffer (without invisible text); the buffer is then emptied.
std::string take_text(GtkTextView* view);

// The widget itself when it bears the name, else the first descendant bearing it, depth first in
// child order; none when there is none.
GtkWidget* find_named(GtkWidget* widget, const std::string& name);

}  // namespace quelt::ui
