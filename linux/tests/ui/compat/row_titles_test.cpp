// test-label: gui
#include "ui/compat/row_titles.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gui.hpp"
#include "ui/compat/widget.hpp"
#include "support/needs.hpp"

namespace quelt::ui::compat {
namespace {

class RowTitlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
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

// `plain` and `sized` side by side in a window of `width` x `height`, once drawn: every label's
// place in each, and each one's height.
struct Pair {
  std::vector<std::string> expected, shown;
  int plain_height = 0, sized_height = 0;
};
void drawn_side_by_side(GtkWidget* plain, GtkWidget* sized, int width, int height, Pair& out) {
  GtkWidget* pair = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_set_homogeneous(GTK_BOX(pair), true);
  gtk_box_append(GTK_BOX(pair), plain);
  gtk_box_append(GTK_BOX(pair), sized);
  GtkWidget* window = adw_window_new();
  g_object_ref_sink(window);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  adw_window_set_content(ADW_WINDOW(window), pair);
  gtk_window_present(GTK_WINDOW(window));
  EXPECT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(sized) && gtk_widget_get_width(sized) > 0; }));
  test::spin_frames();
  places(plain, plain, out.expected);
  places(sized, sized, out.shown);
  out.plain_height = gtk_widget_get_height(plain);
  out.sized_height = gtk_widget_get_height(sized);
  gtk_window_destroy(GTK_WINDOW(window));
  g_object_unref(window);
  test::spin_frames();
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
    Pair drawn;
    drawn_side_by_side(plain, sized, c.window_width, 600, drawn);
    EXPECT_EQ(drawn.expected.size(), 7U);
    EXPECT_EQ(drawn.shown, drawn.expected);
    EXPECT_EQ(drawn.sized_height, drawn.plain_height);
  }
}

// A status page as the pages build them: icon, title, description and a child box of wrapping
// labels and a button.
GtkWidget* status_page(bool sized) {
  GtkWidget* page = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(page), "folder-remote-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(page), "Aucun dossier lié");
  adw_status_page_set_description(
      ADW_STATUS_PAGE(page),
      "Liez un dossier du Drive à un dossier de cet ordinateur pour y travailler, même hors ligne.");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  for (const char* text : {"Vos dossiers liés au Drive, vos discussions et QueltAI, même hors ligne.",
                           "Votre navigateur s'ouvre sur la page de connexion de Quelt."}) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_wrap(GTK_LABEL(label), true);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 44);
    gtk_box_append(GTK_BOX(box), label);
  }
  gtk_box_append(GTK_BOX(box), gtk_button_new_with_label("Se connecter avec Quelt"));
  adw_status_page_set_child(ADW_STATUS_PAGE(page), box);
  if (sized) {
    size_status_texts_by_width(page);
    size_by_width(box);
  }
  return page;
}

// The same status page, as libadwaita sizes it and with its texts sized by width, side by side at
// the same size, roomy to cramped: every text in the same place at the same size.
TEST_F(RowTitlesTest, StatusPagesShowTheirTextsAsTheyDidAtEverySize) {
  const struct {
    int width;
    int height;
  } cases[] = {{360, 480}, {360, 160}, {520, 300}, {760, 600}, {1400, 900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    GtkWidget* plain = status_page(false);
    GtkWidget* sized = status_page(true);
    Pair drawn;
    drawn_side_by_side(plain, sized, 2 * c.width, c.height, drawn);
    EXPECT_EQ(drawn.expected.size(), 5U);
    EXPECT_EQ(drawn.shown, drawn.expected);
  }
}

// The helper finds libadwaita's own box of texts, not the page's child, whatever the child holds.
TEST_F(RowTitlesTest, AStatusPageWhoseChildHasAClampKeepsItsChildsLayout) {
  GtkWidget* page = adw_status_page_new();
  g_object_ref_sink(page);
  adw_status_page_set_title(ADW_STATUS_PAGE(page), "Synchroniser le Drive");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* clamp = adw_clamp_new();
  adw_clamp_set_child(ADW_CLAMP(clamp), box);
  adw_status_page_set_child(ADW_STATUS_PAGE(page), clamp);
  GtkLayoutManager* childs = gtk_widget_get_layout_manager(box);
  size_status_texts_by_width(page);
  EXPECT_EQ(gtk_widget_get_layout_manager(box), childs);
  // Depth first, the first label is the page's title.
  GtkWidget* title = find_descendant(page, GTK_TYPE_LABEL);
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(title)), "Synchroniser le Drive");
  EXPECT_TRUE(GTK_IS_CUSTOM_LAYOUT(gtk_widget_get_layout_manager(gtk_widget_get_parent(title))));
  g_object_unref(page);
}

}  // namespace
}  // namespace quelt::ui::compat
