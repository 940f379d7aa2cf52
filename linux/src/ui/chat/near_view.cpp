#include "ui/chat/near_view.hpp"

namespace quelt::ui::chat {
namespace {

constexpr const char* kFollower = "quelt-near-view";

struct Follower {
  GtkWidget* scroller;
  GtkWidget* box;
  gulong after_layout = 0;  // a read of the lines' places waiting for the next layout
};

Follower* follower_of(GtkWidget* box) { return static_cast<Follower*>(g_object_get_data(G_OBJECT(box), kFollower)); }

bool holds_focus(GtkWidget* line) {
  GtkRoot* root = gtk_widget_get_root(line);
  GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
  return focus && (focus == line || gtk_widget_is_ancestor(focus, line));
}

void update(Follower& f) {
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(f.scroller));
  const double view_top = gtk_adjustment_get_value(adjustment);
  const double view_height = gtk_adjustment_get_page_size(adjustment);
  // The box's top in the scrolled content, which its parent fills from the top: that holds while
  // the view moves, before the next layout places the content anew.
  GtkWidget* content = gtk_widget_get_parent(f.box);
  double box_x = 0, box_top = 0;
  if (view_height <= 0 || !content || !gtk_widget_translate_coordinates(f.box, content, 0, 0, &box_x, &box_top)) return;
  for (GtkWidget* line = gtk_widget_get_first_child(f.box); line; line = gtk_widget_get_next_sibling(line)) {
    GtkAllocation a;
    gtk_widget_get_allocation(line, &a);
    const bool near = near_view(box_top + a.y, a.height, view_top, view_height) || holds_focus(line);
    if (gtk_widget_get_child_visible(line) != near) gtk_widget_set_child_visible(line, near);
  }
}

// Reads the lines' places once the frame clock has laid them out (after the window's own layout),
// in time for the frame's drawing.
void update_after_layout(Follower& f) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(f.box);
  if (f.after_layout || !clock) return;
  f.after_layout = g_signal_connect_object(clock, "layout", G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
                                             Follower* f = follower_of(static_cast<GtkWidget*>(data));
                                             if (!f) return;
                                             g_signal_handler_disconnect(clock, f->after_layout);
                                             f->after_layout = 0;
                                             update(*f);
                                           }),
                                           f.box, G_CONNECT_AFTER);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

}  // namespace

bool near_view(double line_top, double line_height, double view_top, double view_height) {
  return line_top + line_height >= view_top - view_height && line_top <= view_top + 2 * view_height;
}

void map_all(GtkWidget* box) {
  for (GtkWidget* line = gtk_widget_get_first_child(box); line; line = gtk_widget_get_next_sibling(line))
    gtk_widget_set_child_visible(line, true);
  if (Follower* f = follower_of(box)) update_after_layout(*f);
}

void map_near_view(GtkWidget* scroller, GtkWidget* box) {
  g_object_set_data_full(G_OBJECT(box), kFollower, new Follower{scroller, box},
                         [](gpointer p) { delete static_cast<Follower*>(p); });
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  // A scroll moves no line within the content: the last layout's places hold.
  g_signal_connect_object(adjustment, "value-changed", G_CALLBACK(+[](GtkAdjustment*, gpointer data) {
                            if (Follower* f = follower_of(static_cast<GtkWidget*>(data))) update(*f);
                          }),
                          box, G_CONNECT_DEFAULT);
  // New content or a new size is known while the lines are being placed.
  g_signal_connect_object(adjustment, "changed", G_CALLBACK(+[](GtkAdjustment*, gpointer data) {
                            if (Follower* f = follower_of(static_cast<GtkWidget*>(data))) update_after_layout(*f);
                          }),
                          box, G_CONNECT_DEFAULT);
}

}  // namespace quelt::ui::chat
