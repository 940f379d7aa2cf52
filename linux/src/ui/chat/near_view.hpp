// Keeps the lines of a long conversation that lie far from the view unmapped, so that a frame
// draws only the lines around what shows: the renderer draws every mapped line of the box, seen or
// not. The lines stay in the box, laid out as before; the one holding the keyboard focus always
// stays mapped, and moving the focus scrolls the view, which maps the lines around it.
//
//   ui::chat::map_near_view(scroller, message_box);   // once, when both are built
//   ui::chat::map_all(message_box);                   // after the box's lines change
#pragma once

#include <gtk/gtk.h>

namespace quelt::ui::chat {

// Follows the scroller's vertical position from now on.
void map_near_view(GtkWidget* scroller, GtkWidget* box);

// Maps every line again, until the next layout places them.
void map_all(GtkWidget* box);

// Whether a line is mapped for the view: within a page's height above or below it.
bool near_view(double line_top, double line_height, double view_top, double view_height);

}  // namespace quelt::ui::chat
