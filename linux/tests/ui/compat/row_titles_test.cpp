// test-label: gui
#include "ui/compat/row_titles.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gui.hpp"

namespace quelt::ui::compat {
namespace {

class RowTitlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::start_gui()) GTEST_SKIP() << "no Xvfb";
  }
};

// Rows as the pages build them: short and long titles, wrapping subtitles, prefixes and suffixes.
GtkWidget* rows() {
  GtkWidget* group = adw_preferences_group_new();
  GtkWidget* all = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(all), "Tout synchroniser");
  adw_action_row_add_prefix(ADW_ACTION_ROW(all), gtk_check_button_new());
  GtkWidget* base = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(base), "Dossier");
  adw_action_row_set_subtitle(ADW_ACTION_ROW(base), "~/Quelt Drive/Ferme des Saules et Atelier Roux");
  gtk_widget_add_css_class(base, "property");
  adw_action_row_add_suffix(ADW_ACTION_ROW(base), gtk_button_new_with_label("Changer…"));
  GtkWidget* chosen = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(chosen), "Choisir mes dossiers");
  adw_action_row_set_subtitle(ADW_ACTION_ROW(chosen),
                              "Liez vous-même des dossiers du Drive à des dossiers de cet ordinateur.");
  adw_action_row_add_prefix(ADW_ACTION_ROW(chosen), gtk_check_button_new());
  GtkWidget* long_title = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(long_title),
                                "Un titre assez long pour passer à la ligne quand la fenêtre est étroite");
  for (GtkWidget* row : {all, base, chosen, long_title}) adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
  return group;
}

// Every label's place in its group, depth first: "x,y wxh text".
void places(GtkWidget* group, GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget)) {
    graphene_rect_t bounds;
    EXPECT_TRUE(gtk_widget_compute_bounds(widget, group, &bounds));
    out.push_back(std::to_string(int(bounds.origin.x)) + "," + std::to_string(int(bounds.origin.y)) + " " +
                  std::to_string(int(bounds.size.width)) + "x" + std::to_string(int(bounds.size.height)) + " " +
                  gtk_label_get_text(GTK_LABEL(widget)));
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
    places(group, child, out);
}

// The same rows, one group as libadwaita sizes it and one with its title boxes sized by width, side
// by side at the same width: every text sits in the same place at the same size, wrapped or not.
TEST_F(RowTitlesTest, RowsShowTheirTextsAsTheyDidAtEveryWidth) {
  const struct {
    int window_width;
  } cases[] = {{360}, {520}, {760}, {1400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_width);
    GtkWidget* plain = rows();
    GtkWidget* sized = rows();
    size_titles_by_width(sized);
    GtkWidget* pair = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_set_homogeneous(GTK_BOX(pair), true);
    gtk_box_append(GTK_BOX(pair), plain);
    gtk_box_append(GTK_BOX(pair), sized);
    GtkWidget* window = adw_window_new();
    g_object_ref_sink(window);
    gtk_window_set_default_size(GTK_WINDOW(window), c.window_width, 600);
    adw_window_set_content(ADW_WINDOW(window), pair);
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(sized) && gtk_widget_get_width(sized) > 0; }));
    test::spin_frames();

    std::vector<std::string> expected, shown;
    places(plain, plain, expected);
    places(sized, sized, shown);
    EXPECT_EQ(expected.size(), 7U);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(gtk_widget_get_height(sized), gtk_widget_get_height(plain));
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(window);
    test::spin_frames();
  }
}

}  // namespace
}  // namespace quelt::ui::compat
