// Action rows whose title box is asked its width without a height. Asked its width at a given
// height, GTK 4.8's box tries width after width (doubling, then halving the gap) and lays out every
// wrapping label in it at each try; an action row asks its title box so at each height it tries
// while it is measured, and again when it is allocated. The choice page's rows thus laid their
// texts out up to sixty times each in the frame that first shows them. The title box expands into
// whatever its row leaves it, so the rows look the same (the test compares them at several widths).
//
//   compat::size_titles_by_width(group);  // once its rows are in
#pragma once

#include <gtk/gtk.h>

namespace quelt::ui::compat {

// Every action row at or below `root` (now there) asks its title box for its width without a height.
void size_titles_by_width(GtkWidget* root);

}  // namespace quelt::ui::compat
