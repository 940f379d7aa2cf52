// The inside of a banner: its text, then its buttons. The buttons sit beside the text while the text
// keeps a readable width next to them, and go under it otherwise (several lines of buttons when one
// is too narrow), so a narrow window never squeezes the text to a letter a line.
#pragma once

#include <gtk/gtk.h>

#include <initializer_list>

G_BEGIN_DECLS
#define QUELT_TYPE_BANNER_BOX (quelt_banner_box_get_type())
G_DECLARE_FINAL_TYPE(QueltBannerBox, quelt_banner_box, QUELT, BANNER_BOX, GtkWidget)
G_END_DECLS

namespace quelt::ui::compat {

// Between the text and the buttons, and between buttons.
inline constexpr int kBannerSpacing = 12;
// The text keeps this width beside the buttons (or its whole line, when shorter).
inline constexpr int kBannerTextFloor = 240;

// A new banner box of CSS class "quelt-banner" holding `text` and `buttons` in that order; hidden
// buttons take no room.
GtkWidget* banner_box(GtkWidget* text, std::initializer_list<GtkWidget*> buttons);

// Whether the buttons go beside the text at this content width (CSS padding excluded).
bool banner_buttons_beside(GtkWidget* box, int width);

}  // namespace quelt::ui::compat
