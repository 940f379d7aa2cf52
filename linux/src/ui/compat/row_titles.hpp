// Action rows whose title box is asked its width without a height. Asked its width at a given
// height, GTK 4.8's box tries width after width (doubling, then halving the gap) and lays out every
// wrapping label in it at each try; an action row asks its title box so at each height it tries
// while it is measured, and again when it is allocated. The choice page's rows thus laid their
// texts out up to sixty times each in the frame that first shows them. The title box expands into
// whatever its row leaves it, so the rows look the same (the test compares them at several widths).
//
//   compat::size_titles_by_width(group);  // once its rows are in
//
// A status page's own box of icon, title and description is asked the same way, by its clamp and,
// through the page's viewport, at the page's height: its two texts were laid out some thirty and
// forty times each in the frame that first shows the page. The texts keep their places (the test
// compares them at several sizes).
//
//   compat::size_status_texts_by_width(page);  // once its texts and child are set
//   compat::size_by_width(box);  // a box of wrapping labels filling such a page's width (a centred
//                                // one would take another width)
#pragma once

#include <gtk/gtk.h>

namespace quelt::ui::compat {

// Every action row at or below `root` (now there) asks its title box for its width without a height.
void size_titles_by_width(GtkWidget* root);

// `box`, whose height follows its width, asks its own layout its width without a height.
void size_by_width(GtkWidget* box);

// The status page's box of icon, title and description asks its width without a height.
void size_status_texts_by_width(GtkWidget* status_page);

}  // namespace quelt::ui::compat
