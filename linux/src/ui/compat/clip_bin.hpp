// A box of one child whose drawing is always clipped to the box, even when the child draws inside
// it. GTK leaves out a clip that would cut nothing, but the software renderer sizes the layers of a
// crossfade by the clip around it, so a crossfading stack with no clip of its own blends layers as
// large as the window on each frame. Wrapped in this box, it blends layers of its own size.
//
//   page(ctx, title, compat::clip_bin(stack));
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS
#define QUELT_TYPE_CLIP_BIN (quelt_clip_bin_get_type())
G_DECLARE_FINAL_TYPE(QueltClipBin, quelt_clip_bin, QUELT, CLIP_BIN, GtkWidget)
G_END_DECLS

namespace quelt::ui::compat {

// A new clip bin holding `child` at its own size.
GtkWidget* clip_bin(GtkWidget* child);

}  // namespace quelt::ui::compat
