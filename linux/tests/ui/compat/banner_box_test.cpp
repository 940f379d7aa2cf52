// test-label: gui
#include "ui/compat/banner_box.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <string>

#include "support/gui.hpp"
#include "ui/compat/banner.hpp"
#include "support/needs.hpp"

namespace quelt::ui::compat {
namespace {

// Checks, in real GTK windows, where a banner box puts its buttons: beside the text when the width
// allows it, under the text otherwise, and on several lines when one is too narrow. Each test
// builds the widgets, lets a Window settle at a known width, then compares rectangles in one
// coordinate space with the answer banner_buttons_beside gives for that width. GTK has to be
// started before a widget is made, so the fixture does it ahead of each test body.
class BannerBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
  }
};

// A window of exactly `width` showing `content` at its top.
struct Window {
  GtkWidget* window = nullptr;
  // The layout under test depends on the width, so the constructor returns after the window has
  // reached exactly that width and drawn. EXPECT is used because a fatal assertion needs a plain
  // void function, which a constructor is not.
  Window(GtkWidget* content, int width) {
    window = adw_window_new();
    g_object_ref_sink(window);
    gtk_window_set_default_size(GTK_WINDOW(window), width, 600);
    gtk_window_set_decorated(GTK_WINDOW(window), false);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(column), content);
    adw_window_set_content(ADW_WINDOW(window), column);
    gtk_window_present(GTK_WINDOW(window));
    EXPECT_TRUE(test::spin_until([&] {
      return gtk_widget_get_mapped(window) && gtk_widget_get_allocated_width(window) == width;
    })) << "width "
        << gtk_widget_get_allocated_width(window);
    test::spin_frames();
  }
  ~Window() {
    // Destroying drops GTK's own hold on the toplevel; the reference sunk in the constructor is
    // still ours to release afterwards.
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(window);
    test::spin_frames(1);
  }
};

graphene_rect_t bounds_in(GtkWidget* widget, GtkWidget* ancestor) {
  graphene_rect_t bounds;
  EXPECT_TRUE(gtk_widget_compute_bounds(widget, ancestor, &bounds));
  return bounds;
}

struct Case {
  int width;
  bool beside;
};

// The session banner's sentence and its two buttons, in the narrowest window and a wide one.
TEST_F(BannerBoxTest, ButtonsGoUnderTheTextWhenTheyLeaveItNoRoomBesideThem) {
  const Case cases[] = {{400, false}, {1200, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width));
    GtkWidget* text = gtk_label_new("Session non mémorisée : pas de trousseau sur ce bureau");
    gtk_label_set_wrap(GTK_LABEL(text), true);
    gtk_label_set_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
    gtk_widget_set_hexpand(text, true);
    GtkWidget* keep = gtk_button_new_with_label("Garder sur cet ordinateur");
    GtkWidget* install = gtk_button_new_with_label("Installer un trousseau");
    // A hidden button must take no part in the layout: it is passed in like the others and must
    // still be unmapped at the end.
    GtkWidget* hidden = gtk_button_new_with_label("Déverrouiller");
    gtk_widget_set_visible(hidden, false);
    GtkWidget* box = banner_box(text, {keep, install, hidden});
    EXPECT_TRUE(gtk_widget_has_css_class(box, "quelt-banner"));
    Window w(box, c.width);

    EXPECT_EQ(banner_buttons_beside(box, gtk_widget_get_width(box)), c.beside);
    auto t = bounds_in(text, box);
    auto k = bounds_in(keep, box);
    auto i = bounds_in(install, box);
    if (c.beside) {
      EXPECT_FLOAT_EQ(k.origin.y, i.origin.y);
      // Beside means three things: the text ends before the first button starts, the buttons share
      // one top edge, and that edge lies above the text's bottom.
      EXPECT_LE(t.origin.x + t.size.width, k.origin.x);
      EXPECT_LT(k.origin.x + k.size.width, i.origin.x);
      EXPECT_LT(k.origin.y, t.origin.y + t.size.height);
    } else {
      EXPECT_GE(k.origin.y, t.origin.y + t.size.height);
      EXPECT_GE(i.origin.y, t.origin.y + t.size.height);
    }
    // The text keeps the width of several words: a line or two, never a letter a line.
    EXPECT_GE(t.size.width, float(kBannerTextFloor));
    // Measured with -1, the label has no width to wrap to, so this is its unwrapped height. With
    // 17 pixels, for example, the allocated text may be 51 high at most.
    int line = 0;
    gtk_widget_measure(text, GTK_ORIENTATION_VERTICAL, -1, &line, nullptr, nullptr, nullptr);
    EXPECT_LE(t.size.height, float(3 * line));
    EXPECT_FALSE(gtk_widget_get_mapped(hidden));
  }
}

TEST_F(BannerBoxTest, ButtonsThatDoNotFitOneLineTakeSeveralUnderTheText) {
  GtkWidget* text = gtk_label_new("Hors ligne");
  GtkWidget* first = gtk_button_new_with_label("Garder sur cet ordinateur");
  GtkWidget* second = gtk_button_new_with_label("Contacter le support");
  GtkWidget* box = banner_box(text, {first, second});
  // Narrower than the two buttons side by side.
  Window w(box, 300);
  ASSERT_FALSE(banner_buttons_beside(box, gtk_widget_get_width(box)));
  auto f = bounds_in(first, box);
  auto s = bounds_in(second, box);
  auto t = bounds_in(text, box);
  EXPECT_GE(f.origin.y, t.origin.y + t.size.height);
  // The second button starts below the first one's bottom edge, so they are stacked, and its right
  // edge must stay inside the box.
  EXPECT_GE(s.origin.y, f.origin.y + f.size.height);
  EXPECT_LE(s.origin.x + s.size.width, float(gtk_widget_get_width(box)));
}

TEST_F(BannerBoxTest, TheOneButtonBannerFollowsTheSameLayout) {
  auto banner = Banner::create("Hors ligne : vos changements et vos messages partiront au retour du réseau.");
  banner->set_button_label("Compris");
  banner->set_revealed(true);
  GtkWidget* box = gtk_revealer_get_child(GTK_REVEALER(banner->widget()));
  ASSERT_TRUE(QUELT_IS_BANNER_BOX(box));
  Window w(banner->widget(), 1200);
  // The revealer may animate, so the geometry is read once its child is fully revealed.
  ASSERT_TRUE(
      test::spin_until([&] { return gtk_revealer_get_child_revealed(GTK_REVEALER(banner->widget())); }));
  EXPECT_TRUE(banner_buttons_beside(box, gtk_widget_get_width(box)));
  EXPECT_TRUE(gtk_widget_get_mapped(banner->button()));
}

}  // namespace
}  // namespace quelt::ui::compat
