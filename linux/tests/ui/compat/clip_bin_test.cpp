// test-label: gui
#include "ui/compat/clip_bin.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/gui.hpp"
#include "support/needs.hpp"

namespace quelt::ui::compat {
namespace {

class ClipBinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
  }
};

// What the bin hands the renderer: its own snapshot, as the window would take it.
GskRenderNode* drawn(GtkWidget* bin) {
  GtkSnapshot* snapshot = gtk_snapshot_new();
  GTK_WIDGET_GET_CLASS(bin)->snapshot(bin, snapshot);
  return gtk_snapshot_free_to_node(snapshot);
}

// A child drawing well inside the bin still comes clipped to the bin, and the bin takes its child's
// size and gives it all of its own.
TEST_F(ClipBinTest, ClipsAChildThatFitsAndSizesLikeIt) {
  GtkWidget* label = gtk_label_new("Aucun dossier lié");
  GtkWidget* child = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(child), label, "empty");
  GtkWidget* bin = clip_bin(child);
  gtk_widget_set_size_request(bin, 300, 200);
  GtkWidget* window = adw_window_new();
  g_object_ref_sink(window);
  adw_window_set_content(ADW_WINDOW(window), bin);
  gtk_window_present(GTK_WINDOW(window));
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_width(bin) >= 300; }));
  test::spin_frames();

  int bin_natural = 0, child_natural = 0;
  gtk_widget_measure(bin, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &bin_natural, nullptr, nullptr);
  gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &child_natural, nullptr, nullptr);
  EXPECT_EQ(bin_natural, std::max(child_natural, 300));
  EXPECT_EQ(gtk_widget_get_width(child), gtk_widget_get_width(bin));
  EXPECT_EQ(gtk_widget_get_height(child), gtk_widget_get_height(bin));

  GskRenderNode* node = drawn(bin);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(gsk_render_node_get_node_type(node), GSK_CLIP_NODE);
  const graphene_rect_t* clip = gsk_clip_node_get_clip(node);
  EXPECT_EQ(clip->origin.x, 0);
  EXPECT_EQ(clip->origin.y, 0);
  EXPECT_EQ(clip->size.width, gtk_widget_get_width(bin));
  EXPECT_EQ(clip->size.height, gtk_widget_get_height(bin));
  graphene_rect_t text;
  gsk_render_node_get_bounds(gsk_clip_node_get_child(node), &text);
  EXPECT_TRUE(graphene_rect_contains_rect(clip, &text)) << "the clip cuts nothing of the child";
  gsk_render_node_unref(node);

  gtk_window_destroy(GTK_WINDOW(window));
  g_object_unref(window);
  test::spin_frames(1);
}

}  // namespace
}  // namespace quelt::ui::compat
