/*
 * Defines a widget that draws its one child into a separate snapshot, then adds the result to its
 * own snapshot under a clip node of the widget's size. A bin layout does the measuring and
 * placing, so only drawing and letting go of the child are handled here.
 */
#include "ui/compat/clip_bin.hpp"

struct _QueltClipBin {
  GtkWidget parent_instance;
};

G_DEFINE_FINAL_TYPE(QueltClipBin, quelt_clip_bin, GTK_TYPE_WIDGET)

namespace {

void clip_bin_snapshot(GtkWidget* bin, GtkSnapshot* snapshot) {
  GtkWidget* child = gtk_widget_get_first_child(bin);
  if (!child) return;
  GtkSnapshot* inner = gtk_snapshot_new();
  gtk_widget_snapshot_child(bin, child, inner);
  GskRenderNode* drawn = gtk_snapshot_free_to_node(inner);
  // Null when the child drew nothing: there is nothing to clip.
  if (!drawn) return;
  const graphene_rect_t own = GRAPHENE_RECT_INIT(0, 0, float(gtk_widget_get_width(bin)),
                                                 float(gtk_widget_get_height(bin)));
  // Built here rather than pushed: a pushed clip that cuts nothing is dropped.
  GskRenderNode* clipped = gsk_clip_node_new(drawn, &own);
  gtk_snapshot_append_node(snapshot, clipped);
  // The clip node and the snapshot hold references of their own, so both local ones are given up.
  gsk_render_node_unref(clipped);
  gsk_render_node_unref(drawn);
}

// A child attached with gtk_widget_set_parent has to be unparented by its parent; a repeated
// dispose finds none left.
void clip_bin_dispose(GObject* object) {
  while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(object))) gtk_widget_unparent(child);
  G_OBJECT_CLASS(quelt_clip_bin_parent_class)->dispose(object);
}

}  // namespace

static void quelt_clip_bin_class_init(QueltClipBinClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = clip_bin_dispose;
  GTK_WIDGET_CLASS(klass)->snapshot = clip_bin_snapshot;
  gtk_widget_class_set_layout_manager_type(GTK_WIDGET_CLASS(klass), GTK_TYPE_BIN_LAYOUT);
}

static void quelt_clip_bin_init(QueltClipBin*) {}

namespace quelt::ui::compat {

GtkWidget* clip_bin(GtkWidget* child) {
  GtkWidget* bin = GTK_WIDGET(g_object_new(QUELT_TYPE_CLIP_BIN, nullptr));
  gtk_widget_set_parent(child, bin);
  return bin;
}

}  // namespace quelt::ui::compat
