// test-label: gui
#include "ui/sidebar.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/kit.hpp"
#include "support/needs.hpp"

namespace quelt::ui::sidebar {
namespace {

// Puts a real sidebar beside a stack of four labelled pages in a split view, so the tests can
// follow a row's activation through to the page shown and the side on screen.
class SidebarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
    world.emplace();
    stack = gtk_stack_new();
    // These names are the link between the two sides: activating a row shows the stack child of
    // the same name.
    for (const char* name : {"drive", "chat", "assistant", "notifications"}) {
      GtkWidget* label = gtk_label_new((std::string("Page ") + name).c_str());
      gtk_widget_set_vexpand(label, true);
      gtk_stack_add_named(GTK_STACK(stack), label, name);
    }
    GMenu* menu = g_menu_new();
    g_menu_append(menu, "Préférences", "app.preferences");
    sidebar = Sidebar::create(GTK_STACK(stack), G_MENU_MODEL(menu));
    // The test's own reference goes once the sidebar has been created from the model.
    g_object_unref(menu);
    compat::ToolbarView content_view;
    content_view.add_top_bar(adw_header_bar_new());
    content_view.set_content(stack);
    content = compat::NavigationPage::create(content_view.widget(), "Drive", "content");
    split = compat::NavigationSplitView::create(sidebar->page(), content);
    // Linked in a second step, because the split view needs the sidebar's page to be created and
    // the sidebar needs the split view to bring the content forward.
    sidebar->set_split_view(split);
    world->show(split->widget());
  }
  void TearDown() override {
    // Released from the outside in, and all before the world whose window shows them. The stack is
    // a plain pointer owned by the widget tree, so nothing is freed for it here.
    split.reset();
    content.reset();
    sidebar.reset();
    world.reset();
  }

  // A stack shows its first page by itself, so there is a name even before a row is activated.
  std::string visible() const { return gtk_stack_get_visible_child_name(GTK_STACK(stack)); }
  std::string selected() const {
    GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(sidebar->list()));
    // A row's widget name is its entry's name; "" means no row is selected.
    return row ? gtk_widget_get_name(GTK_WIDGET(row)) : "";
  }
  void activate_row(const std::string& name) {
    GtkWidget* row = find_named(sidebar->list(), name);
    ASSERT_NE(row, nullptr) << name;
    // Emitting the signal does not select the row as a click would, so when selected() changes
    // afterwards it is the sidebar's own handler that did it.
    g_signal_emit_by_name(sidebar->list(), "row-activated", row);
  }

  std::optional<test::PageWorld> world;
  GtkWidget* stack = nullptr;
  std::shared_ptr<Sidebar> sidebar;
  std::shared_ptr<compat::NavigationPage> content;
  std::shared_ptr<compat::NavigationSplitView> split;
};

TEST_F(SidebarTest, EachRowShowsItsPageAlsoCollapsed) {
  std::vector<std::string> names;
  for (const auto& e : sidebar->entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"drive", "chat", "assistant", "notifications"}));
  EXPECT_EQ(sidebar->page()->title(), "Quelt Desktop");
  EXPECT_EQ(sidebar->page()->tag(), "sidebar");
  EXPECT_EQ(std::string(gtk_widget_get_tooltip_text(sidebar->menu_button())), "Menu principal");
  EXPECT_TRUE(gtk_menu_button_get_primary(GTK_MENU_BUTTON(sidebar->menu_button())));
  // No account has been set yet, so its box stays hidden.
  EXPECT_FALSE(gtk_widget_get_visible(sidebar->account_box()));

  std::vector<std::string> heard;
  sidebar->on_activated = [&](const std::string& name) { heard.push_back(name); };
  // "drive" is shown at the start and comes last here, so each of the four activations has to
  // change the page.
  for (const char* name : {"chat", "assistant", "notifications", "drive"}) {
    activate_row(name);
    EXPECT_EQ(visible(), name);
    EXPECT_EQ(selected(), name);
    EXPECT_TRUE(split->show_content());
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"chat", "assistant", "notifications", "drive"}));

  // Collapsed: the sidebar alone, then a row brings its page instead.
  split->set_collapsed(true);
  // Collapsed, the split view shows one side at a time. Turning the content off brings the sidebar
  // forward, so the activation below has something to switch.
  split->set_show_content(false);
  EXPECT_TRUE(gtk_widget_get_visible(sidebar->page()->widget()));
  activate_row("chat");
  EXPECT_EQ(visible(), "chat");
  EXPECT_TRUE(gtk_widget_get_visible(content->widget()));
  EXPECT_FALSE(gtk_widget_get_visible(sidebar->page()->widget()));
  test::spin_frames();
  EXPECT_FALSE(world->shot("sidebar-collapsed-chat").empty());

  // `select` only selects.
  sidebar->select("notifications");
  EXPECT_EQ(selected(), "notifications");
  // The highlight has moved to "notifications" while the page is still "chat".
  EXPECT_EQ(visible(), "chat");
}

TEST_F(SidebarTest, AccountAndBadges) {
  // The name and the address hold & and <, which must reach the labels as plain characters. First
  // and last name are joined with a space.
  ffi::AccountInfo ana{"u1", "Ana & <Léa>", "Lopez", "ana&lea@example.test", ""};
  sidebar->set_account(ana);
  EXPECT_TRUE(gtk_widget_get_visible(sidebar->account_box()));
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(sidebar->name_label()))), "Ana & <Léa> Lopez");
  EXPECT_EQ(std::string(adw_avatar_get_text(ADW_AVATAR(sidebar->avatar()))), "Ana & <Léa> Lopez");
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(sidebar->email_label()))), "ana&lea@example.test");

  sidebar->set_badge("chat", "3");
  sidebar->set_badge("notifications", "12");
  sidebar->set_badge("nowhere", "1");  // no such row: nothing
  const auto& entries = sidebar->entries();
  // Entries follow the order checked in the other test: index 1 is "chat", index 0 is "drive",
  // which was given no badge.
  EXPECT_TRUE(gtk_widget_get_visible(entries[1].badge));
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(entries[1].badge))), "3");
  EXPECT_FALSE(gtk_widget_get_visible(entries[0].badge));
  activate_row("drive");
  test::spin_frames();
  EXPECT_FALSE(world->shot("sidebar-account-badges").empty());
  // No value hides the badge; the label widget itself stays and is the same one read before.
  sidebar->set_badge("chat", std::nullopt);
  EXPECT_FALSE(gtk_widget_get_visible(entries[1].badge));

  // Signing out has to hide the whole box, not leave the former name in place.
  sidebar->set_account(std::nullopt);
  EXPECT_FALSE(gtk_widget_get_visible(sidebar->account_box()));
}

}  // namespace
}  // namespace quelt::ui::sidebar
