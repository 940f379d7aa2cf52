// test-label: gui
#include <adwaita.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/dbus_session.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/temp_dir.hpp"
#include "ui/compat/banner.hpp"
#include "ui/compat/breakpoints.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/compat/launch.hpp"
#include "ui/compat/navigation.hpp"
#include "ui/compat/rows.hpp"
#include "ui/compat/style.hpp"
#include "ui/compat/toolbar_view.hpp"

namespace quelt::ui::compat {
namespace {

namespace fs = std::filesystem;

class CompatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::start_gui()) GTEST_SKIP() << "no Xvfb";
  }
};

// The shell's layout in small: a sidebar beside a page that has its own split view, with the
// breakpoints of the main window.
struct MainWindow {
  GtkWidget* window = nullptr;
  GtkWidget* toasts = nullptr;
  GtkWidget* sidebar_list = nullptr;
  std::shared_ptr<DialogHost> host;
  std::shared_ptr<NavigationSplitView> outer;
  std::shared_ptr<NavigationSplitView> inner;
  std::shared_ptr<Breakpoints> breakpoints;
  std::unique_ptr<ToolbarView> sidebar_view, channels_view, conversation_view;

  explicit MainWindow(int width) {
    window = adw_window_new();
    g_object_ref_sink(window);
    gtk_window_set_default_size(GTK_WINDOW(window), width, 700);
    // Without decorations the window's width is exactly the size asked for.
    gtk_window_set_decorated(GTK_WINDOW(window), false);

    sidebar_view = std::make_unique<ToolbarView>();
    sidebar_view->add_top_bar(adw_header_bar_new());
    sidebar_list = gtk_list_box_new();
    for (const char* name : {"Drive", "Discussions"}) gtk_list_box_append(GTK_LIST_BOX(sidebar_list), gtk_label_new(name));
    sidebar_view->set_content(sidebar_list);

    channels_view = std::make_unique<ToolbarView>();
    channels_view->add_top_bar(adw_header_bar_new());
    channels_view->set_content(gtk_label_new("Canaux"));
    conversation_view = std::make_unique<ToolbarView>();
    conversation_view->add_top_bar(adw_header_bar_new());
    conversation_view->set_content(gtk_label_new("Conversation"));
    inner = NavigationSplitView::create(NavigationPage::create(channels_view->widget(), "Discussions", "channels"),
                                        NavigationPage::create(conversation_view->widget(), "Conversation", "conversation"));
    inner->set_sidebar_width(260, 340);
    inner->set_show_content(true);

    outer = NavigationSplitView::create(NavigationPage::create(sidebar_view->widget(), "Quelt Desktop", "sidebar"),
                                        NavigationPage::create(inner->widget(), "Drive", "page"));
    outer->set_sidebar_width(200, 260);
    outer->set_show_content(true);
    std::weak_ptr<NavigationSplitView> weak_outer = outer;
    g_signal_connect_data(sidebar_list, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer data) {
                            if (auto split = static_cast<std::weak_ptr<NavigationSplitView>*>(data)->lock())
                              split->set_show_content(true);
                          }),
                          new std::weak_ptr<NavigationSplitView>(weak_outer),
                          [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<NavigationSplitView>*>(p); },
                          GConnectFlags(0));

    host = DialogHost::install(GTK_WINDOW(window), outer->widget());
    toasts = adw_toast_overlay_new();
    adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(toasts), host->widget());
    adw_window_set_content(ADW_WINDOW(window), toasts);

    breakpoints = Breakpoints::attach(GTK_WINDOW(window));
    auto wide = breakpoints->add(1040);
    auto narrow = breakpoints->add(600);
    auto collapse = [](std::shared_ptr<NavigationSplitView> split) {
      std::weak_ptr<NavigationSplitView> weak = split;
      return std::make_pair(std::function<bool()>([weak] { return weak.lock() && weak.lock()->collapsed(); }),
                            std::function<void(bool)>([weak](bool v) {
                              if (auto s = weak.lock()) s->set_collapsed(v);
                            }));
    };
    auto [inner_get, inner_set] = collapse(inner);
    auto [outer_get, outer_set] = collapse(outer);
    breakpoints->add_bool_setter(wide, inner_get, inner_set, true);
    breakpoints->add_bool_setter(narrow, inner_get, inner_set, true);
    breakpoints->add_bool_setter(narrow, outer_get, outer_set, true);

    gtk_window_present(GTK_WINDOW(window));
    EXPECT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(window) && gtk_widget_get_allocated_width(window) == width; }))
        << "width " << gtk_widget_get_allocated_width(window);
    test::spin_frames();
  }
  ~MainWindow() {
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(window);
    test::spin_frames(1);
  }

  bool shows(const std::shared_ptr<NavigationPage>& page) const { return gtk_widget_get_mapped(page->widget()); }
};

TEST_F(CompatTest, StyleSheetParsesWithoutError) {
  EXPECT_EQ(load_style(gdk_display_get_default()), 0);
}

TEST_F(CompatTest, BreakpointsCollapseTheSplitViewsByWidth) {
  MainWindow w(1100);
  EXPECT_FALSE(w.inner->collapsed());
  EXPECT_FALSE(w.outer->collapsed());
  EXPECT_TRUE(w.shows(w.outer->sidebar()) && w.shows(w.inner->sidebar()) && w.shows(w.inner->content()));
  int sidebar_width = gtk_widget_get_width(w.outer->sidebar()->widget());
  EXPECT_GE(sidebar_width, 200);
  EXPECT_LE(sidebar_width, 260);

  ASSERT_TRUE(test::resize_window(GTK_WINDOW(w.window), 1000, 700));
  ASSERT_TRUE(test::spin_until([&] { return w.inner->collapsed(); }));
  test::spin_frames();
  EXPECT_FALSE(w.outer->collapsed());
  EXPECT_TRUE(w.shows(w.outer->sidebar()));
  EXPECT_TRUE(w.shows(w.inner->content()));
  EXPECT_FALSE(w.shows(w.inner->sidebar()));

  ASSERT_TRUE(test::resize_window(GTK_WINDOW(w.window), 600, 700));
  ASSERT_TRUE(test::spin_until([&] { return w.outer->collapsed(); }));
  test::spin_frames();
  EXPECT_TRUE(w.inner->collapsed());
  EXPECT_TRUE(w.shows(w.outer->content()));
  EXPECT_FALSE(w.shows(w.outer->sidebar()));
  EXPECT_TRUE(gtk_widget_get_visible(w.outer->content()->back_button()));

  // Back to the channel list, then to the sidebar; choosing a row shows the content again.
  EXPECT_TRUE(w.shows(w.inner->content()));
  gtk_widget_activate(w.inner->content()->back_button());
  ASSERT_TRUE(test::spin_until([&] { return w.shows(w.inner->sidebar()); }));
  EXPECT_TRUE(gtk_widget_get_mapped(w.outer->content()->back_button()));
  gtk_widget_activate(w.outer->content()->back_button());
  ASSERT_TRUE(test::spin_until([&] { return w.shows(w.outer->sidebar()); }));
  EXPECT_FALSE(w.shows(w.outer->content()));
  GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(w.sidebar_list), 1);
  g_signal_emit_by_name(w.sidebar_list, "row-activated", row);
  ASSERT_TRUE(test::spin_until([&] { return w.shows(w.outer->content()); }));

  ASSERT_TRUE(test::resize_window(GTK_WINDOW(w.window), 1100, 700));
  ASSERT_TRUE(test::spin_until([&] { return !w.inner->collapsed() && !w.outer->collapsed(); }));
  test::spin_frames();
  EXPECT_TRUE(w.shows(w.outer->sidebar()) && w.shows(w.inner->sidebar()) && w.shows(w.inner->content()));
  EXPECT_FALSE(gtk_widget_get_visible(w.outer->content()->back_button()));
}

TEST_F(CompatTest, EachBreakpointCrossingAppliesItsSettersOnce) {
  MainWindow w(1100);
  std::size_t before = w.breakpoints->applications();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(test::resize_window(GTK_WINDOW(w.window), 1000, 700));
    ASSERT_TRUE(test::spin_until([&] { return w.inner->collapsed(); }));
    ASSERT_TRUE(test::resize_window(GTK_WINDOW(w.window), 1100, 700));
    ASSERT_TRUE(test::spin_until([&] { return !w.inner->collapsed(); }));
  }
  // 100 crossings; leaving the breakpoint undoes, entering applies.
  EXPECT_EQ(w.breakpoints->applications() - before, 50u);
  EXPECT_FALSE(w.outer->collapsed());
}

TEST(CompatSp, ScaleIndependentPixels) {
  EXPECT_DOUBLE_EQ(to_sp(600, 96 * 1024), 600);
  EXPECT_DOUBLE_EQ(to_sp(600, 192 * 1024), 300);
  EXPECT_DOUBLE_EQ(to_sp(600, 0), 600);
}

TEST_F(CompatTest, BannerShowsItsTitleAsWritten) {
  auto banner = Banner::create("R&D <b>");
  GtkWidget* label = find_descendant(banner->widget(), GTK_TYPE_LABEL);
  ASSERT_NE(label, nullptr);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "R&D <b>");
  EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
  EXPECT_FALSE(banner->revealed());
  EXPECT_FALSE(gtk_widget_get_visible(banner->button()));
  int clicks = 0;
  banner->button_clicked.connect([&] { ++clicks; });
  banner->set_button_label("Compris");
  banner->set_revealed(true);
  EXPECT_TRUE(gtk_widget_get_visible(banner->button()));
  g_signal_emit_by_name(banner->button(), "clicked");
  EXPECT_EQ(clicks, 1);
}

TEST_F(CompatTest, RowsReportProgrammaticAndUserChanges) {
  auto row = SwitchRow::create("<i>Org</i> & co", "");
  std::vector<bool> seen;
  row->active_changed.connect([&](bool v) { seen.push_back(v); });
  row->set_active(true);
  row->set_active(false);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));

  auto button = ButtonRow::create("Délier ce dossier…", ButtonLook::Destructive);
  EXPECT_TRUE(gtk_widget_has_css_class(button->widget(), "destructive-action"));
  int activated = 0;
  button->activated.connect([&] { ++activated; });
  GtkWidget* list = gtk_list_box_new();
  g_object_ref_sink(list);
  gtk_list_box_append(GTK_LIST_BOX(list), button->widget());
  g_signal_emit_by_name(button->widget(), "activate");  // Enter or Space on the focused row
  EXPECT_EQ(activated, 1);
  g_object_unref(list);

  GtkWidget* search = gtk_search_entry_new();
  g_object_ref_sink(search);
  search_entry_set_placeholder(search, "Rechercher");
  gchar* text = nullptr;
  g_object_get(search, "placeholder-text", &text, nullptr);
  EXPECT_STREQ(text, "Rechercher");
  g_free(text);
  g_object_unref(search);
}

TEST_F(CompatTest, NavigationViewKeepsItsHistory) {
  auto view = NavigationView::create();
  auto make = [](const char* tag) {
    auto tv = std::make_shared<ToolbarView>();
    tv->add_top_bar(adw_header_bar_new());
    auto page = NavigationPage::create(tv->widget(), tag, tag);
    return page;
  };
  auto a = make("a"), b = make("b"), c = make("c");
  view->push(a);
  EXPECT_FALSE(gtk_widget_get_visible(a->back_button()));
  view->push(b);
  EXPECT_TRUE(gtk_widget_get_visible(b->back_button()));
  EXPECT_EQ(view->visible_page(), b);
  g_signal_emit_by_name(b->back_button(), "clicked");
  EXPECT_EQ(view->visible_page(), a);
  EXPECT_FALSE(view->pop());
  view->push(b);
  view->replace({c});
  EXPECT_EQ(view->depth(), 1u);
  EXPECT_EQ(view->visible_page(), c);
  EXPECT_FALSE(gtk_widget_get_visible(c->back_button()));
}

std::size_t differing_pixels(const fs::path& a, const fs::path& b) {
  GdkTexture* ta = gdk_texture_new_from_filename(a.c_str(), nullptr);
  GdkTexture* tb = gdk_texture_new_from_filename(b.c_str(), nullptr);
  std::size_t diff = 0;
  if (ta && tb && gdk_texture_get_width(ta) == gdk_texture_get_width(tb)) {
    int w = gdk_texture_get_width(ta), h = gdk_texture_get_height(ta);
    std::vector<guchar> pa(static_cast<std::size_t>(w * h * 4)), pb(pa.size());
    gdk_texture_download(ta, pa.data(), static_cast<gsize>(w * 4));
    gdk_texture_download(tb, pb.data(), static_cast<gsize>(w * 4));
    for (std::size_t i = 0; i < pa.size(); i += 4) diff += pa[i] != pb[i] || pa[i + 1] != pb[i + 1] || pa[i + 2] != pb[i + 2];
  } else {
    diff = static_cast<std::size_t>(-1);
  }
  if (ta) g_object_unref(ta);
  if (tb) g_object_unref(tb);
  return diff;
}

fs::path shots_dir() {
  const char* bin = std::getenv("QUELT_TEST_BIN_DIR");
  fs::path dir = fs::path(bin ? bin : ".") / "screenshots";
  fs::create_directories(dir);
  return dir;
}

std::shared_ptr<AlertDialog> confirm_dialog() {
  auto dialog = AlertDialog::create("Délier « Photos » ?", "Les fichiers restent sur cet ordinateur.");
  dialog->add_response("cancel", "Annuler");
  dialog->add_response("confirm", "Délier");
  dialog->set_response_look("confirm", ResponseLook::Destructive);
  dialog->set_default_response("confirm");
  dialog->set_close_response("cancel");
  return dialog;
}

TEST_F(CompatTest, AlertDialogAnswersEscapeAndKeyboardConfirm) {
  MainWindow w(1100);
  ASSERT_EQ(load_style(gdk_display_get_default()), 0);
  auto shots = shots_dir();
  ASSERT_TRUE(test::save_screenshot(w.window, shots / "compat-no-dialog.png"));

  std::vector<std::string> answers;
  auto dialog = confirm_dialog();
  dialog->choose(w.window, [&](const std::string& id) { answers.push_back(id); });
  EXPECT_EQ(w.host->visible_dialog(), dialog);
  EXPECT_FALSE(gtk_widget_get_can_target(w.outer->widget())) << "the page behind takes no click";
  test::spin_frames();
  ASSERT_TRUE(test::save_screenshot(w.window, shots / "compat-dialog.png"));
  EXPECT_GT(differing_pixels(shots / "compat-no-dialog.png", shots / "compat-dialog.png"), 10000u);

  EXPECT_TRUE(test::press_key(GTK_WINDOW(w.window), GDK_KEY_Escape));
  EXPECT_EQ(answers, std::vector<std::string>{"cancel"});
  EXPECT_EQ(w.host->visible_dialog(), nullptr);
  EXPECT_TRUE(gtk_widget_get_can_target(w.outer->widget()));

  auto second = confirm_dialog();
  second->choose(w.window, [&](const std::string& id) { answers.push_back(id); });
  test::spin_frames();
  ASSERT_TRUE(test::spin_until([&] { return gtk_window_get_focus(GTK_WINDOW(w.window)) == second->response_button("confirm"); }));
  EXPECT_TRUE(test::press_key(GTK_WINDOW(w.window), GDK_KEY_Return));
  // A button answers Enter after its short press animation.
  ASSERT_TRUE(test::spin_until([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"cancel", "confirm"}));
}

TEST_F(CompatTest, ToastIsDrawnAboveADialog) {
  MainWindow w(1100);
  ASSERT_EQ(load_style(gdk_display_get_default()), 0);
  auto dialog = confirm_dialog();
  dialog->present(w.window);
  adw_toast_overlay_add_toast(ADW_TOAST_OVERLAY(w.toasts), adw_toast_new("Dossier lié"));
  test::spin_frames(20);
  // The toast's widget sits after the dialog host among the overlay's children: drawn above it.
  GtkWidget* toast_widget = nullptr;
  for (GtkWidget* c = gtk_widget_get_first_child(w.toasts); c; c = gtk_widget_get_next_sibling(c)) {
    if (c != w.host->widget()) toast_widget = c;
  }
  ASSERT_NE(toast_widget, nullptr);
  EXPECT_EQ(gtk_widget_get_prev_sibling(toast_widget), w.host->widget());
  ASSERT_TRUE(test::save_screenshot(w.window, shots_dir() / "compat-dialog-toast.png"));
}

TEST_F(CompatTest, ForceCloseFiresClosedOnceAndReleasesTheDialog) {
  MainWindow w(1100);
  std::weak_ptr<Dialog> weak;
  GtkWidget* card_seen = nullptr;
  int closed = 0;
  {
    auto dialog = Dialog::create("Canaux archivés");
    dialog->set_content_size(420, 480);
    dialog->set_child(gtk_label_new("Aucun canal archivé"));
    dialog->set_can_close(false);
    int attempts = 0;
    dialog->close_attempt.connect([&] { ++attempts; });
    dialog->closed.connect([&] { ++closed; });
    ASSERT_TRUE(dialog->present(w.window));
    card_seen = dialog->widget();
    g_object_add_weak_pointer(G_OBJECT(card_seen), reinterpret_cast<gpointer*>(&card_seen));
    test::press_key(GTK_WINDOW(w.window), GDK_KEY_Escape);
    EXPECT_EQ(attempts, 1) << "a refused close keeps the dialog";
    EXPECT_EQ(w.host->visible_dialog(), dialog);
    weak = dialog;
    dialog->force_close();
    dialog->force_close();
  }
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(test::spin_until([&] { return weak.expired() && card_seen == nullptr; }, std::chrono::seconds(2)));
  EXPECT_EQ(w.host->count(), 0u);
}

// A desktop entry made the default for https and folders records what it was given.
TEST_F(CompatTest, LaunchersOpenAddressesAndFoldersWithTheDefaultApplication) {
  test::PrivateBus bus;  // GIO may talk to a session bus when launching
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto record = test::gui_home() / "opened.txt";
  auto script = test::gui_home() / "record.sh";
  test::write_bytes(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  auto apps = test::gui_home() / ".local/share/applications";
  fs::create_directories(apps);
  test::write_bytes(apps / "quelt-test-open.desktop",
                    "[Desktop Entry]\nType=Application\nName=Record\nExec=" + script.string() +
                        " %u\nMimeType=x-scheme-handler/https;inode/directory;\n");
  test::write_bytes(test::gui_home() / ".config/mimeapps.list",
                    "[Default Applications]\nx-scheme-handler/https=quelt-test-open.desktop\n"
                    "inode/directory=quelt-test-open.desktop\n");

  auto lines = [&] {
    std::vector<std::string> out;
    std::string all = test::read_bytes(record);
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(all.substr(start, nl - start));
    return out;
  };

  MainWindow w(800);
  int done = 0;
  bool ok = false;
  open_uri(w.window, "https://quelt.example/aide?x=1&y=%20", [&](Result<void> r) {
    ok = r.has_value();
    ++done;
  });
  ASSERT_TRUE(test::spin_until([&] { return done == 1; }));
  EXPECT_TRUE(ok);
  ASSERT_TRUE(test::spin_until([&] { return lines().size() == 1; }));
  EXPECT_EQ(lines()[0], "https://quelt.example/aide?x=1&y=%20");

  auto folder = test::gui_home() / "Mes dossiers 100%";
  fs::create_directories(folder);
  open_folder(w.window, folder, [&](Result<void> r) {
    ok = r.has_value();
    ++done;
  });
  ASSERT_TRUE(test::spin_until([&] { return done == 2; }));
  EXPECT_TRUE(ok);
  ASSERT_TRUE(test::spin_until([&] { return lines().size() == 2; }));
  // GIO hands a local file to a %u entry as its path.
  std::string given = lines()[1];
  if (given.rfind("file://", 0) == 0) {
    gchar* path = g_filename_from_uri(given.c_str(), nullptr, nullptr);
    ASSERT_NE(path, nullptr) << given;
    given = path;
    g_free(path);
  }
  EXPECT_EQ(fs::path(given), folder);

  open_uri(w.window, "quelt-nowhere://x", [&](Result<void> r) {
    ok = r.has_value();
    ++done;
  });
  ASSERT_TRUE(test::spin_until([&] { return done == 3; }));
  EXPECT_FALSE(ok);
  test::spin_frames();
  EXPECT_EQ(lines().size(), 2u) << "nothing opened";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace quelt::ui::compat

namespace quelt::ui::compat {
namespace {

TEST_F(CompatTest, PreferencesDialogShowsNamedPagesAndItsOwnToasts) {
  MainWindow w(1100);
  auto dialog = PreferencesDialog::create("Préférences");
  GtkWidget* general = adw_preferences_page_new();
  GtkWidget* sync = adw_preferences_page_new();
  dialog->add_page(general, "general", "Général", "preferences-system-symbolic");
  dialog->add_page(sync, "sync", "Synchronisation et réseau", "folder-remote-symbolic");
  dialog->set_visible_page("sync");
  ASSERT_TRUE(dialog->present(w.window));
  EXPECT_EQ(dialog->visible_page(), "sync");
  dialog->add_toast(adw_toast_new("Proxy appliqué"));
  test::spin_frames();
  ASSERT_TRUE(test::save_screenshot(w.window, shots_dir() / "compat-preferences.png"));
  dialog->close();
  EXPECT_FALSE(dialog->shown());
}

}  // namespace
}  // namespace quelt::ui::compat
