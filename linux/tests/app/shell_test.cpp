// test-label: gui
// The shell's window, built in this process on the test display: what it holds at start, the
// sidebar's badges, the breakpoints and the page changes.
#include "app/shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "support/dbus_session.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "support/scoped_env.hpp"
#include "support/shell_world.hpp"
#include "ui/assistant/page.hpp"
#include "ui/chat/page.hpp"
#include "ui/drive/page.hpp"
#include "ui/login.hpp"
#include "ui/notifications/page.hpp"
#include "ui/sidebar.hpp"
#include "support/needs.hpp"

namespace quelt::app {
namespace {

// The session bus and the application live for the whole process, as in the page tests.
AdwApplication* shell_test_application() {
  // Built on the first call and never deleted, so no destructor runs at exit while GIO may still
  // hold its connection. The address goes into the environment before the application registers,
  // because GIO looks there for the session bus.
  static test::PrivateBus* bus = [] {
    auto* b = new test::PrivateBus();
    setenv("DBUS_SESSION_BUS_ADDRESS", b->address().c_str(), 1);
    return b;
  }();
  // If registering fails, the throw leaves this static uninitialised, so the next test's call
  // tries again instead of using a half-made application.
  static AdwApplication* app = [] {
    (void)bus;
    // Non-unique, so the application runs on its own and never hands its activation to another
    // instance with the same id.
    AdwApplication* a = adw_application_new("fr.queltapp.Desktop.ShellTest", G_APPLICATION_NON_UNIQUE);
    // Registering runs the application's startup, where libadwaita is initialised; it has to
    // happen before a Shell builds its widgets.
    if (!g_application_register(G_APPLICATION(a), nullptr, nullptr)) throw std::runtime_error("not registered");
    return a;
  }();
  return app;
}

AdwHeaderBar* header_of(GtkWidget* root) {
  return ADW_HEADER_BAR(ui::compat::find_descendant(root, ADW_TYPE_HEADER_BAR));
}

// Each test gets its own Shell on the one shared application, so a test can count on the start
// state that the first test below checks.
class ShellTest : public testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no display");
    // This object lasts only until SetUp returns, so Shell::create has to read the variable on the
    // next line; the first test checks that the shell kept the value.
    test::ScopedEnv api(kApiVariable, "http://127.0.0.1:1/api");
    shell = Shell::create(shell_test_application());
  }
  void TearDown() override { test::close_shell(shell); }

  // Shows the window without decorations, so that its width is exactly what is asked.
  void show(int width) {
    gtk_window_set_decorated(shell->window(), false);
    // The default size must be set before the window is presented, since it decides the size of
    // the first showing.
    gtk_window_set_default_size(shell->window(), width, 700);
    shell->present();
    // A failure here leaves only show(), and the calling test goes on. Both conditions are waited
    // for because being mapped does not by itself mean the width asked for has been allocated.
    ASSERT_TRUE(test::spin_until([&] {
      return gtk_widget_get_mapped(GTK_WIDGET(shell->window())) &&
             gtk_widget_get_allocated_width(GTK_WIDGET(shell->window())) == width;
    }));
    test::spin_frames();
  }

  // The text of a row's badge, or nullopt when it is hidden, so a hidden badge is told apart from
  // one with empty text.
  std::optional<std::string> badge(const std::string& name) {
    for (const auto& entry : shell->sidebar()->entries()) {
      if (entry.name != name) continue;
      // This reads the badge's own flag, not whether its parents are on screen, so it works
      // although the window is not presented.
      if (!gtk_widget_get_visible(entry.badge)) return std::nullopt;
      return gtk_label_get_text(GTK_LABEL(entry.badge));
    }
    // The failure is recorded because nullopt is also what tests expect of a hidden badge; a
    // misspelt name would otherwise pass.
    ADD_FAILURE() << "no row " << name;
    return std::nullopt;
  }

  // The page name carried by the selected row's widget name, or an empty string when no row is
  // selected.
  std::string selected_row() {
    GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(shell->sidebar()->list()));
    return row != nullptr ? gtk_widget_get_name(GTK_WIDGET(row)) : "";
  }

  std::shared_ptr<Shell> shell;
};

TEST_F(ShellTest, StartsOnTheSignInPageWithTheDrivePageBehind) {
  EXPECT_STREQ(gtk_window_get_title(shell->window()), "Quelt Desktop");
  EXPECT_STREQ(gtk_window_get_icon_name(shell->window()), "fr.queltapp.Desktop");
  int width = 0;
  int height = 0;
  // This gives the size that was set, not an allocated one, so it can be read before the window is
  // shown.
  gtk_window_get_default_size(shell->window(), &width, &height);
  EXPECT_EQ(std::pair(width, height), std::pair(1040, 720));
  gtk_widget_get_size_request(GTK_WIDGET(shell->window()), &width, &height);
  EXPECT_EQ(std::pair(width, height), std::pair(360, 480));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shell->window())));  // the command line presents it

  EXPECT_STREQ(gtk_stack_get_visible_child_name(shell->top()), "login");
  EXPECT_TRUE(std::holds_alternative<ui::login::Connecting>(shell->login()->state()));
  std::vector<std::string> names;
  // Names are gathered in child order, so the comparison checks the order of the pages as well as
  // which ones exist.
  for (GtkWidget* page : test::children(GTK_WIDGET(shell->pages())))
    names.emplace_back(gtk_stack_page_get_name(gtk_stack_get_page(shell->pages(), page)));
  EXPECT_EQ(names, (std::vector<std::string>{"drive", "chat", "assistant", "notifications"}));
  EXPECT_STREQ(gtk_stack_get_visible_child_name(shell->pages()), "drive");
  EXPECT_EQ(shell->content()->title(), "Drive");
  EXPECT_EQ(shell->content()->tag(), "page");
  EXPECT_EQ(selected_row(), "drive");
  EXPECT_TRUE(shell->split()->show_content());
  EXPECT_EQ(shell->api(), "http://127.0.0.1:1/api");
  EXPECT_FALSE(shell->ctx()->account.get().has_value());
  EXPECT_TRUE(shell->ctx()->online.get());
}

TEST_F(ShellTest, TheMainMenuHasItsFiveSections) {
  GMenuModel* menu = shell->menu();
  std::vector<std::vector<std::pair<std::string, std::string>>> sections;
  for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
    // The link comes with a reference of its own, released at the end of the round. It is null for
    // an item that is not a section.
    GMenuModel* section = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SECTION);
    ASSERT_NE(section, nullptr);
    // Added before the items are read, so an empty section still takes its place in the
    // comparison.
    auto& items = sections.emplace_back();
    for (int j = 0; j < g_menu_model_get_n_items(section); ++j) {
      gchar* label = nullptr;
      gchar* action = nullptr;
      g_menu_model_get_item_attribute(section, j, G_MENU_ATTRIBUTE_LABEL, "s", &label);
      g_menu_model_get_item_attribute(section, j, G_MENU_ATTRIBUTE_ACTION, "s", &action);
      items.emplace_back(label, action);
      g_free(label);
      g_free(action);
    }
    g_object_unref(section);
  }
  using Items = std::vector<std::pair<std::string, std::string>>;
  // The fourth section is the update section, empty until update_changed reports a ready update.
  // Empty sections keep their place, which matters to code that finds them by index.
  EXPECT_EQ(sections, (std::vector<Items>{
                          {{"Synchroniser maintenant", "app.sync"}},
                          {{"Préférences", "app.preferences"},
                           {"Se déconnecter…", "app.logout"},
                           {"À propos de Quelt Desktop", "app.about"}},
                          {},
                          {},
                          {{"Quitter", "app.quit"}},
                      }));
  // Compared by pointer: the button must hold this very model, so that later changes to a section
  // show in it.
  EXPECT_EQ(gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(shell->sidebar()->menu_button())), menu);
}

TEST_F(ShellTest, BadgesShowTheDriveFilesAndTheUnreadNotifications) {
  struct DriveCase {
    std::uint32_t files;
    std::optional<std::string> shown;
  };
  // The drive count is not capped, so 1500 shows in full. The zero in the middle checks that the
  // badge hides after being shown, and the 1 that it comes back.
  for (const DriveCase& c : {DriveCase{1500, "1500"}, DriveCase{0, std::nullopt}, DriveCase{1, "1"}}) {
    ffi::drive::DriveActivity activity;
    activity.files_left = c.files;
    shell->drive()->render({}, {}, activity);
    EXPECT_EQ(badge("drive"), c.shown) << c.files;
  }
  struct CountCase {
    std::int64_t count;
    std::optional<std::string> shown;
  };
  // 99 is the last count shown as it is, and 150 becomes "99+". Zero and negative counts hide the
  // badge; each follows a visible one, so the hiding is a real change.
  for (const CountCase& c : {CountCase{150, "99+"}, CountCase{0, std::nullopt}, CountCase{99, "99"},
                             CountCase{-3, std::nullopt}}) {
    shell->notifications()->set_count(c.count);
    EXPECT_EQ(badge("notifications"), c.shown) << c.count;
  }
  EXPECT_EQ(badge("chat"), std::nullopt);
}

TEST_F(ShellTest, BreakpointsFoldTheDiscussionsThenTheSidebar) {
  struct Case {
    int width;
    bool chat_collapsed;
    bool main_collapsed;
  };
  // Step by step, as a window manager's resize goes: unfolded, the discussions are wider than 600.
  show(1200);
  // What signing in shows, to look at the layout.
  gtk_stack_set_visible_child_name(shell->top(), "main");
  // The discussions fold between 1100 and 1000 and the sidebar between 700 and 600, checked both
  // narrowing and widening. The last case must stay at 600, since the screenshot and the steps
  // after the loop need the folded layout.
  for (const Case& c : {Case{1200, false, false}, Case{1000, true, false}, Case{600, true, true},
                        Case{700, true, false}, Case{1100, false, false}, Case{1000, true, false},
                        Case{600, true, true}}) {
    SCOPED_TRACE(c.width);
    ASSERT_TRUE(test::resize_window(shell->window(), c.width, 700));
    // Both flags are waited for together, as the folds may settle after the resize itself.
    EXPECT_TRUE(test::spin_until([&] {
      return shell->chat()->split()->collapsed() == c.chat_collapsed &&
             shell->split()->collapsed() == c.main_collapsed;
    }));
    // The window's buttons once, at the outer edges; every side has them when folded.
    EXPECT_EQ(adw_header_bar_get_show_end_title_buttons(header_of(shell->sidebar()->page()->widget())),
              c.main_collapsed);
    EXPECT_EQ(adw_header_bar_get_show_start_title_buttons(header_of(shell->drive()->widget())), c.main_collapsed);
    // The discussion's header follows the main split, not the chat's own: at 1000 the chat is
    // folded but the sidebar is still beside it, so no start buttons are expected.
    EXPECT_EQ(adw_header_bar_get_show_start_title_buttons(header_of(shell->chat()->content()->widget())),
              c.main_collapsed);
  }
  EXPECT_TRUE(test::save_screenshot(GTK_WIDGET(shell->window()), test::screenshots_dir() / "shell-600.png"));
  // Folded, the sidebar shows alone once the user goes back; choosing a page shows that page.
  shell->split()->set_show_content(false);
  test::spin_frames();
  EXPECT_TRUE(gtk_widget_get_visible(shell->sidebar()->page()->widget()));
  EXPECT_FALSE(gtk_widget_get_visible(shell->content()->widget()));
  // Goes through the sidebar's row rather than show_page, so the link from row to page is tested
  // too.
  shell->sidebar()->activate("notifications");
  test::spin_frames();
  EXPECT_TRUE(shell->split()->show_content());
  EXPECT_TRUE(gtk_widget_get_visible(shell->content()->widget()));
  EXPECT_STREQ(gtk_stack_get_visible_child_name(shell->pages()), "notifications");
  EXPECT_EQ(shell->content()->title(), "Notifications");
  ASSERT_TRUE(test::resize_window(shell->window(), 1200, 700));
  EXPECT_TRUE(test::spin_until([&] { return !shell->split()->collapsed(); }));
  EXPECT_TRUE(test::save_screenshot(GTK_WIDGET(shell->window()), test::screenshots_dir() / "shell-1200.png"));
}

TEST_F(ShellTest, ShowingAPageTitlesTheContentAndSelectsItsRow) {
  struct Case {
    std::string page;
    std::string title;
  };
  // Drive is already shown at the start, so it comes after other pages to be a real change. Ending
  // on chat gives the unknown name below a page other than the default to leave alone.
  for (const Case& c : {Case{"chat", "Discussions"}, Case{"assistant", "QueltAI"},
                        Case{"notifications", "Notifications"}, Case{"drive", "Drive"}, Case{"chat", "Discussions"}}) {
    // Reset in each round; otherwise the check below would pass on the value left by the start or
    // the previous page.
    shell->split()->set_show_content(false);
    shell->show_page(c.page);
    EXPECT_STREQ(gtk_stack_get_visible_child_name(shell->pages()), c.page.c_str());
    EXPECT_EQ(shell->content()->title(), c.title);
    EXPECT_EQ(selected_row(), c.page);
    EXPECT_TRUE(shell->split()->show_content());
  }
  // A name of no page changes nothing.
  shell->show_page("settings");
  EXPECT_STREQ(gtk_stack_get_visible_child_name(shell->pages()), "chat");
  EXPECT_EQ(selected_row(), "chat");
}

TEST_F(ShellTest, ClosingOnlyHidesTheWindow) {
  // The window has to be realised first, because gtk_window_close does nothing on one that is not.
  show(1040);
  gtk_window_close(shell->window());
  test::spin_frames();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shell->window())));
  EXPECT_TRUE(shell->background_told());
  // The same window must map again, which shows that closing did not destroy it.
  shell->present();
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->window())); }));
}

}  // namespace
}  // namespace quelt::app
