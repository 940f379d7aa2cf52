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
#include "support/needs.hpp"

namespace quelt::ui::compat {
namespace {

using test::find_label;

namespace fs = std::filesystem;

// Exercises the compatibility widgets in live windows: split views and breakpoints, banners, rows,
// navigation history, dialogs, toasts, and the launching and choosing of folders. A test builds a
// MainWindow or a PlainWindow, acts through the API, signals, key presses or pointer clicks, then
// spins the main loop until the expected state shows. Waiting on a condition matters because GTK
// lays out, animates and answers over several frames, so a check made too early would see the old
// state. Several tests also leave screenshots in one shared directory.
class CompatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
  }
};

// The shell's layout in small: a sidebar beside a page that has its own split view, with the
// breakpoints of the main window.
struct MainWindow {
  // This raw pointer is backed by the reference sunk in the constructor, so it stays valid until
  // the destructor releases it, even if GTK lets the window go first.
  GtkWidget* window = nullptr;
  GtkWidget* toasts = nullptr;
  GtkWidget* sidebar_list = nullptr;
  std::shared_ptr<DialogHost> host;
  std::shared_ptr<NavigationSplitView> outer;
  std::shared_ptr<NavigationSplitView> inner;
  std::shared_ptr<Breakpoints> breakpoints;
  std::unique_ptr<ToolbarView> sidebar_view, channels_view, conversation_view;

  // Builds the tree from the inside out: toolbar views go into pages, pages into split views, the
  // outer view into the dialog host, and the host into the toast overlay. The breakpoints come
  // last because their setters need both split views.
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
    // Both views are told to show their content, so once collapsed they display the content page
    // and not the sidebar.
    inner->set_show_content(true);

    outer = NavigationSplitView::create(NavigationPage::create(sidebar_view->widget(), "Quelt Desktop", "sidebar"),
                                        NavigationPage::create(inner->widget(), "Drive", "page"));
    outer->set_sidebar_width(200, 260);
    outer->set_show_content(true);
    // The list sits inside the outer view's own widget tree. A shared pointer held by its signal
    // handler could keep that view alive through its own child, so the handler holds a weak one.
    std::weak_ptr<NavigationSplitView> weak_outer = outer;
    g_signal_connect_data(sidebar_list, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer data) {
                            if (auto split = static_cast<std::weak_ptr<NavigationSplitView>*>(data)->lock())
                              split->set_show_content(true);
                          }),
                          new std::weak_ptr<NavigationSplitView>(weak_outer),
                          [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<NavigationSplitView>*>(p); },
                          GConnectFlags(0));

    // The nesting decides what is drawn over what: the host wraps the page, and the toast overlay
    // wraps the host, so a toast appears above a dialog as well as above the page.
    host = DialogHost::install(GTK_WINDOW(window), outer->widget());
    toasts = adw_toast_overlay_new();
    adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(toasts), host->widget());
    adw_window_set_content(ADW_WINDOW(window), toasts);

    breakpoints = Breakpoints::attach(GTK_WINDOW(window));
    // The tests rely on these limits being inclusive upper bounds: at 1100 neither applies, at
    // 1000 the wide one does, and at exactly 600 the narrow one does.
    auto wide = breakpoints->add(1040);
    auto narrow = breakpoints->add(600);
    // Makes the getter and setter that a breakpoint needs for one split view. Both hold it weakly,
    // so the breakpoints do not prolong its life; once it is gone the getter answers false and the
    // setter does nothing.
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
    // The narrow breakpoint names the inner view again, so that its own list of setters describes
    // the whole narrow layout: both views collapsed.
    breakpoints->add_bool_setter(narrow, inner_get, inner_set, true);
    breakpoints->add_bool_setter(narrow, outer_get, outer_set, true);

    gtk_window_present(GTK_WINDOW(window));
    // A test starts from a known layout, so the constructor waits for the exact width and then
    // lets frames pass for the breakpoints to act.
    EXPECT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(window) && gtk_widget_get_allocated_width(window) == width; }))
        << "width " << gtk_widget_get_allocated_width(window);
    test::spin_frames();
  }
  ~MainWindow() {
    // Destroy first, then give up our reference; the frame after that lets GTK finish pending work
    // before the members are released.
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(window);
    test::spin_frames(1);
  }

  // Mapped is stricter than visible: a page whose own flag is set but whose parent is hidden does
  // not count as shown.
  bool shows(const std::shared_ptr<NavigationPage>& page) const { return gtk_widget_get_mapped(page->widget()); }
};

TEST_F(CompatTest, StyleSheetParsesWithoutError) {
  // The return value is compared with 0, the answer for a sheet that loads without a parsing
  // error. Later tests assert the same before they take pictures.
  EXPECT_EQ(load_style(gdk_display_get_default()), 0);
}

// Walks one window through 1100, 1000, 600 and back to 1100. Three panes show at first, then the
// inner sidebar goes, then the outer one too, and at the end all three must be back.
TEST_F(CompatTest, BreakpointsCollapseTheSplitViewsByWidth) {
  MainWindow w(1100);
  EXPECT_FALSE(w.inner->collapsed());
  EXPECT_FALSE(w.outer->collapsed());
  EXPECT_TRUE(w.shows(w.outer->sidebar()) && w.shows(w.inner->sidebar()) && w.shows(w.inner->content()));
  int sidebar_width = gtk_widget_get_width(w.outer->sidebar()->widget());
  EXPECT_GE(sidebar_width, 200);
  EXPECT_LE(sidebar_width, 260);

  ASSERT_TRUE(test::resize_window(GTK_WINDOW(w.window), 1000, 700));
  // The resize and the breakpoint's effect may fall in different frames, so the collapsed flag is
  // awaited before the mapped state of the pages is read.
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
  // With the outer view collapsed its sidebar can no longer be seen, so the content page must
  // offer a way back to it.
  EXPECT_TRUE(gtk_widget_get_visible(w.outer->content()->back_button()));

  // Back to the channel list, then to the sidebar; choosing a row shows the content again.
  EXPECT_TRUE(w.shows(w.inner->content()));
  // Going back happens one level at a time: the inner button uncovers the channel list while the
  // outer page and its back button stay on screen, and the outer button then uncovers the main
  // sidebar.
  gtk_widget_activate(w.inner->content()->back_button());
  ASSERT_TRUE(test::spin_until([&] { return w.shows(w.inner->sidebar()); }));
  EXPECT_TRUE(gtk_widget_get_mapped(w.outer->content()->back_button()));
  gtk_widget_activate(w.outer->content()->back_button());
  ASSERT_TRUE(test::spin_until([&] { return w.shows(w.outer->sidebar()); }));
  EXPECT_FALSE(w.shows(w.outer->content()));
  GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(w.sidebar_list), 1);
  // Emitting the signal runs the handler connected in MainWindow, which asks the outer view for
  // its content, as choosing a row would.
  g_signal_emit_by_name(w.sidebar_list, "row-activated", row);
  ASSERT_TRUE(test::spin_until([&] { return w.shows(w.outer->content()); }));

  ASSERT_TRUE(test::resize_window(GTK_WINDOW(w.window), 1100, 700));
  ASSERT_TRUE(test::spin_until([&] { return !w.inner->collapsed() && !w.outer->collapsed(); }));
  test::spin_frames();
  EXPECT_TRUE(w.shows(w.outer->sidebar()) && w.shows(w.inner->sidebar()) && w.shows(w.inner->content()));
  // At full width the sidebar is in view again, so the back button has to disappear.
  EXPECT_FALSE(gtk_widget_get_visible(w.outer->content()->back_button()));
}

TEST_F(CompatTest, EachBreakpointCrossingAppliesItsSettersOnce) {
  MainWindow w(1100);
  // The count is read after the window has settled, so whatever was applied while it was being
  // built does not enter the difference.
  std::size_t before = w.breakpoints->applications();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(test::resize_window(GTK_WINDOW(w.window), 1000, 700));
    // Each resize is followed by a wait for its effect. Without it, two resizes could merge before
    // the layout runs and a crossing would be missed.
    ASSERT_TRUE(test::spin_until([&] { return w.inner->collapsed(); }));
    ASSERT_TRUE(test::resize_window(GTK_WINDOW(w.window), 1100, 700));
    ASSERT_TRUE(test::spin_until([&] { return !w.inner->collapsed(); }));
  }
  // 100 crossings; leaving the breakpoint undoes, entering applies.
  EXPECT_EQ(w.breakpoints->applications() - before, 50u);
  EXPECT_FALSE(w.outer->collapsed());
}

TEST(CompatSp, ScaleIndependentPixels) {
  // The second argument is a text resolution in 1024ths of a dot per inch, with 96 as the base. At
  // 192 a width of 600 gives 600 * 96 / 192 = 300, and a resolution of 0 leaves the width
  // unchanged.
  EXPECT_DOUBLE_EQ(to_sp(600, 96 * 1024), 600);
  EXPECT_DOUBLE_EQ(to_sp(600, 192 * 1024), 300);
  EXPECT_DOUBLE_EQ(to_sp(600, 0), 600);
}

TEST_F(CompatTest, BannerShowsItsTitleAsWritten) {
  // The title holds an ampersand and a tag, both special in Pango markup. It has to come through
  // unchanged, with markup turned off on the label.
  auto banner = Banner::create("R&D <b>");
  GtkWidget* label = find_descendant(banner->widget(), GTK_TYPE_LABEL);
  ASSERT_NE(label, nullptr);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "R&D <b>");
  EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
  EXPECT_FALSE(banner->revealed());
  // A banner starts folded, and its button stays hidden until it is given a label.
  EXPECT_FALSE(gtk_widget_get_visible(banner->button()));
  int clicks = 0;
  // The lambda counts through a reference to a local, so the signal must not fire after this
  // test's frame has ended.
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
  // Changes made by code are reported as well, one report per change and in order. A listener that
  // writes the value back must therefore expect to be called again.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));

  auto button = ButtonRow::create("Délier ce dossier…", ButtonLook::Destructive);
  EXPECT_TRUE(gtk_widget_has_css_class(button->widget(), "destructive-action"));
  int activated = 0;
  button->activated.connect([&] { ++activated; });
  GtkWidget* list = gtk_list_box_new();
  // The list is not put in a window, so nothing else would own it. Sinking its floating reference
  // makes the test the owner, and the unref below frees it.
  g_object_ref_sink(list);
  gtk_list_box_append(GTK_LIST_BOX(list), button->widget());
  g_signal_emit_by_name(button->widget(), "activate");  // Enter or Space on the focused row
  EXPECT_EQ(activated, 1);
  g_object_unref(list);

  GtkWidget* search = gtk_search_entry_new();
  g_object_ref_sink(search);
  search_entry_set_placeholder(search, "Rechercher");
  gchar* text = nullptr;
  // g_object_get hands back a newly allocated copy of the string, which is why it is freed after
  // the comparison.
  g_object_get(search, "placeholder-text", &text, nullptr);
  EXPECT_STREQ(text, "Rechercher");
  g_free(text);
  g_object_unref(search);
}

// Follows the stack step by step: a, then a and b, then a after the back button, then a and b
// again, and finally c alone after replace.
TEST_F(CompatTest, NavigationViewKeepsItsHistory) {
  auto view = NavigationView::create();
  auto make = [](const char* tag) {
    // The toolbar view object ends with this call, since just its widget is handed to the page.
    // The page must be able to work from the widget alone.
    auto tv = std::make_shared<ToolbarView>();
    tv->add_top_bar(adw_header_bar_new());
    auto page = NavigationPage::create(tv->widget(), tag, tag);
    return page;
  };
  auto a = make("a"), b = make("b"), c = make("c");
  view->push(a);
  // The first page has nothing beneath it, so it shows no back button; b, pushed on top of it,
  // does.
  EXPECT_FALSE(gtk_widget_get_visible(a->back_button()));
  view->push(b);
  EXPECT_TRUE(gtk_widget_get_visible(b->back_button()));
  EXPECT_EQ(view->visible_page(), b);
  g_signal_emit_by_name(b->back_button(), "clicked");
  EXPECT_EQ(view->visible_page(), a);
  // The root page cannot be popped: the call answers false.
  EXPECT_FALSE(view->pop());
  view->push(b);
  // Replacing drops the whole history and not just the top page. The depth goes from 2 to 1, and c
  // becomes a root without a back button.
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
    // A pixel takes four bytes, and it adds one to the count when any of its first three differ;
    // the fourth is ignored. In a picture of two pixels, i takes the values 0 and 4.
    for (std::size_t i = 0; i < pa.size(); i += 4) diff += pa[i] != pb[i] || pa[i + 1] != pb[i + 1] || pa[i + 2] != pb[i + 2];
  } else {
    diff = static_cast<std::size_t>(-1);
  }
  if (ta) g_object_unref(ta);
  if (tb) g_object_unref(tb);
  return diff;
}

fs::path shots_dir() {
  // When the variable is not set, the pictures go under the current directory. Creating a
  // directory that already exists is no error, so each caller may ask for the path again.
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
  // The two roles differ: the default response is the one the keyboard confirms, and the close
  // response is the one reported when the dialog is dismissed, here by Escape.
  dialog->set_default_response("confirm");
  dialog->set_close_response("cancel");
  return dialog;
}

TEST_F(CompatTest, AlertDialogAnswersEscapeAndKeyboardConfirm) {
  MainWindow w(1100);
  ASSERT_EQ(load_style(gdk_display_get_default()), 0);
  auto shots = shots_dir();
  // This picture is taken before the dialog exists, as the reference for the comparison below.
  ASSERT_TRUE(test::save_screenshot(w.window, shots / "compat-no-dialog.png"));

  std::vector<std::string> answers;
  auto dialog = confirm_dialog();
  dialog->choose(w.window, [&](const std::string& id) { answers.push_back(id); });
  EXPECT_EQ(w.host->visible_dialog(), dialog);
  // A dialog here is a layer inside the same window and not a window of its own, so the page
  // underneath must be made deaf to the pointer, and must hear it again once the dialog has
  // closed.
  EXPECT_FALSE(gtk_widget_get_can_target(w.outer->widget())) << "the page behind takes no click";
  test::spin_frames();
  ASSERT_TRUE(test::save_screenshot(w.window, shots / "compat-dialog.png"));
  EXPECT_GT(differing_pixels(shots / "compat-no-dialog.png", shots / "compat-dialog.png"), 10000u);

  EXPECT_TRUE(test::press_key(GTK_WINDOW(w.window), GDK_KEY_Escape));
  // Nothing is awaited between the key press and this check, so the answer has to arrive while the
  // key is being handled.
  EXPECT_EQ(answers, std::vector<std::string>{"cancel"});
  EXPECT_EQ(w.host->visible_dialog(), nullptr);
  EXPECT_TRUE(gtk_widget_get_can_target(w.outer->widget()));

  auto second = confirm_dialog();
  second->choose(w.window, [&](const std::string& id) { answers.push_back(id); });
  test::spin_frames();
  // Return acts on the focused widget, so the key is sent once the default response's button holds
  // the focus.
  ASSERT_TRUE(test::spin_until([&] { return gtk_window_get_focus(GTK_WINDOW(w.window)) == second->response_button("confirm"); }));
  EXPECT_TRUE(test::press_key(GTK_WINDOW(w.window), GDK_KEY_Return));
  // A button answers Enter after its short press animation.
  ASSERT_TRUE(test::spin_until([&] { return answers.size() == 2; }));
  // The first dialog's answer must not be repeated, and the second must add exactly one.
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
  // The overlay's children are walked in drawing order, skipping the host; the last one found is
  // taken as the toast.
  for (GtkWidget* c = gtk_widget_get_first_child(w.toasts); c; c = gtk_widget_get_next_sibling(c)) {
    if (c != w.host->widget()) toast_widget = c;
  }
  ASSERT_NE(toast_widget, nullptr);
  // Being the host's direct next sibling proves the order: GTK draws later siblings over earlier
  // ones.
  EXPECT_EQ(gtk_widget_get_prev_sibling(toast_widget), w.host->widget());
  ASSERT_TRUE(test::save_screenshot(w.window, shots_dir() / "compat-dialog-toast.png"));
}

TEST_F(CompatTest, ForceCloseFiresClosedOnceAndReleasesTheDialog) {
  MainWindow w(1100);
  std::weak_ptr<Dialog> weak;
  // Declared outside the block below because the weak pointer registered on the card writes null
  // here when the card is finalized, possibly after the block has ended.
  GtkWidget* card_seen = nullptr;
  int closed = 0;
  {
    auto dialog = Dialog::create("Canaux archivés");
    dialog->set_content_size(420, 480);
    dialog->set_child(gtk_label_new("Aucun canal archivé"));
    // With closing refused, Escape must report an attempt and leave the dialog up. It takes
    // force_close to get past the refusal.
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
    // The second call finds the dialog already closed and must not report it again: the count
    // stays at 1.
    dialog->force_close();
  }
  EXPECT_EQ(closed, 1);
  // The block has dropped the test's own pointer, so an expired weak pointer and a null card show
  // that the host, the handlers and GTK have also let go. This may take some frames, hence the
  // time limit.
  EXPECT_TRUE(test::spin_until([&] { return weak.expired() && card_seen == nullptr; }, std::chrono::seconds(2)));
  EXPECT_EQ(w.host->count(), 0u);
}

// A desktop entry made the default for https and folders records what it was given.
TEST_F(CompatTest, LaunchersOpenAddressesAndFoldersWithTheDefaultApplication) {
  test::PrivateBus bus;  // GIO may talk to a session bus when launching
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto record = test::gui_home() / "opened.txt";
  auto script = test::gui_home() / "record.sh";
  // The script appends its first argument as one line, so the file keeps each launch in order and
  // shows exactly what the application received.
  test::write_bytes(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  auto apps = test::gui_home() / ".local/share/applications";
  fs::create_directories(apps);
  test::write_bytes(apps / "quelt-test-open.desktop",
                    "[Desktop Entry]\nType=Application\nName=Record\nExec=" + script.string() +
                        " %u\nMimeType=x-scheme-handler/https;inode/directory;\n");
  // Sets the desktop entry written above as the default for both kinds, so that GIO does not pick
  // another application installed on the machine.
  test::write_bytes(test::gui_home() / ".config/mimeapps.list",
                    "[Default Applications]\nx-scheme-handler/https=quelt-test-open.desktop\n"
                    "inode/directory=quelt-test-open.desktop\n");

  // Returns the finished lines only: text after the last newline is left out, so a record still
  // being written is not mistaken for a complete one. For example, "a\nb" gives just "a".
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
  // Success means the application was launched, not that its script has finished. The file is
  // therefore awaited separately, after the callback.
  ASSERT_TRUE(test::spin_until([&] { return lines().size() == 1; }));
  EXPECT_EQ(lines()[0], "https://quelt.example/aide?x=1&y=%20");

  // The space and the percent sign would both show a missing or doubled escape, because they
  // change when a path is turned into an address and back.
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
  // Finding the prefix at position 0 tells an address from a plain path. An address is decoded
  // first, so that both forms can be compared with the folder.
  if (given.rfind("file://", 0) == 0) {
    gchar* path = g_filename_from_uri(given.c_str(), nullptr, nullptr);
    ASSERT_NE(path, nullptr) << given;
    given = path;
    g_free(path);
  }
  EXPECT_EQ(fs::path(given), folder);

  // A scheme without a handler must still call back, with an error; the record must stay at two
  // lines.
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
  // The page is chosen by name before the dialog is presented, and the choice must survive
  // presenting: "sync" is shown although "general" was added first.
  dialog->set_visible_page("sync");
  ASSERT_TRUE(dialog->present(w.window));
  EXPECT_EQ(dialog->visible_page(), "sync");
  // This toast goes to the dialog itself and not to the window's overlay.
  dialog->add_toast(adw_toast_new("Proxy appliqué"));
  test::spin_frames();
  ASSERT_TRUE(test::save_screenshot(w.window, shots_dir() / "compat-preferences.png"));
  dialog->close();
  EXPECT_FALSE(dialog->shown());
}

// Handlers on the display's settings listening to the overlay-scrolling setting.
int overlay_scrolling_handlers(GtkSettings* settings) {
  guint notify = 0;
  GQuark detail = 0;
  // Splits the name into the signal's id and the property's quark, so the search below matches
  // handlers of this one property and not every notify handler.
  g_signal_parse_name("notify::gtk-overlay-scrolling", G_OBJECT_TYPE(settings), &notify, &detail, true);
  std::vector<gulong> found;
  const auto match = GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DETAIL | G_SIGNAL_MATCH_UNBLOCKED);
  // The search returns the first match that is not blocked. Blocking each one found makes the next
  // round move on, and the loop ends at id 0. With two handlers it finds, blocks and keeps two
  // ids, then stops.
  while (gulong id = g_signal_handler_find(settings, match, notify, detail, nullptr, nullptr, nullptr)) {
    g_signal_handler_block(settings, id);
    found.push_back(id);
  }
  // Each handler was blocked once and is unblocked once, so the settings are left as they were
  // found.
  for (gulong id : found) g_signal_handler_unblock(settings, id);
  return static_cast<int>(found.size());
}

// Each page scrolls: once the dialog is gone its scrolled window listens no more, and the setting
// can change without reaching a freed widget.
TEST_F(CompatTest, AClosedPreferencesDialogLeavesNoHandlerOnTheSettings) {
  MainWindow w(1100);
  GtkSettings* settings = gtk_settings_get_default();
  // Other widgets may listen to the same setting, so the final count is compared with this one and
  // not with zero.
  const int before = overlay_scrolling_handlers(settings);
  // Three rounds make a handler left behind by each dialog add up in the final count.
  for (int i = 0; i < 3; ++i) {
    GtkWidget* card = nullptr;
    {
      auto dialog = PreferencesDialog::create("Préférences");
      dialog->add_page(adw_preferences_page_new(), "general", "Général", "preferences-system-symbolic");
      ASSERT_TRUE(dialog->present(w.window));
      test::spin_frames(2);
      card = dialog->widget();
      g_object_add_weak_pointer(G_OBJECT(card), reinterpret_cast<gpointer*>(&card));
      dialog->close();
    }
    // The card must really be finalized before the next round, since its scrolled window gives up
    // its handler as it goes away.
    ASSERT_TRUE(test::spin_until([&] { return card == nullptr; }, std::chrono::seconds(5)));
  }
  EXPECT_EQ(overlay_scrolling_handlers(settings), before);
  gboolean overlay = false;
  g_object_get(settings, "gtk-overlay-scrolling", &overlay, nullptr);
  // Changing the setting and putting it back sends two notifications to whoever still listens, and
  // leaves the value as it was for later tests.
  g_object_set(settings, "gtk-overlay-scrolling", !overlay, nullptr);
  g_object_set(settings, "gtk-overlay-scrolling", overlay, nullptr);
}

}  // namespace
}  // namespace quelt::ui::compat

namespace quelt::ui::compat {
namespace {

// A bare window around `child`, shown.
struct PlainWindow {
  GtkWidget* window = nullptr;

  // Takes the child into a new window and returns once it is mapped and some frames have passed.
  // Unlike MainWindow it does not insist on an exact width, so its tests compare positions inside
  // the window only.
  explicit PlainWindow(GtkWidget* child, int width = 600, int height = 400) {
    window = adw_window_new();
    g_object_ref_sink(window);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_set_decorated(GTK_WINDOW(window), false);
    adw_window_set_content(ADW_WINDOW(window), child);
    gtk_window_present(GTK_WINDOW(window));
    EXPECT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(window); }));
    test::spin_frames();
  }
  ~PlainWindow() {
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(window);
    test::spin_frames(1);
  }
};

GtkWidget* boxed_list() {
  GtkWidget* list = gtk_list_box_new();
  // Without selection a click can only activate a row, which is what the row tests count.
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
  gtk_widget_add_css_class(list, "boxed-list");
  // Aligned to the top, the list keeps its natural height and its rows are not stretched over the
  // window.
  gtk_widget_set_valign(list, GTK_ALIGN_START);
  gtk_widget_set_margin_top(list, 24);
  gtk_widget_set_margin_start(list, 24);
  gtk_widget_set_margin_end(list, 24);
  return list;
}

TEST_F(CompatTest, ButtonRowAnswersARealClickAndEnterOnceAndShowsItsTitleAsWritten) {
  ASSERT_EQ(load_style(gdk_display_get_default()), 0);
  auto row = ButtonRow::create("R&D <b> — Délier", ButtonLook::Suggested);
  row->set_start_icon("user-trash-symbolic");
  auto off = ButtonRow::create("Indisponible");
  // The insensitive row has its own counter, so a click that wrongly reaches it can be told from
  // one on the live row.
  gtk_widget_set_sensitive(off->widget(), false);
  int activated = 0;
  int off_activated = 0;
  row->activated.connect([&] { ++activated; });
  off->activated.connect([&] { ++off_activated; });
  GtkWidget* list = boxed_list();
  gtk_list_box_append(GTK_LIST_BOX(list), row->widget());
  gtk_list_box_append(GTK_LIST_BOX(list), off->widget());
  PlainWindow w(list);

  GtkWidget* label = find_label(row->widget(), "R&D <b> — Délier");
  ASSERT_NE(label, nullptr) << "the title shows as written";
  EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
  EXPECT_TRUE(gtk_widget_has_css_class(row->widget(), "suggested-action"));
  ASSERT_TRUE(test::save_screenshot(w.window, shots_dir() / "compat-button-rows.png"));

  // The click goes through the X server and not through a signal emission, so it also tests hit
  // testing and the gestures of both the row and the list.
  QUELT_NEED(test::click_widget(row->widget()), "no X test extension");
  // Waiting for at least one and then letting five more frames pass gives a second, unwanted
  // activation time to show; an exact wait would stop at the first.
  ASSERT_TRUE(test::spin_until([&] { return activated >= 1; }));
  test::spin_frames(5);
  EXPECT_EQ(activated, 1) << "one click, one activation";
  ASSERT_TRUE(test::click_widget(off->widget()));
  // Something to wait for after the click on the disabled row: a click on the live one.
  ASSERT_TRUE(test::click_widget(row->widget()));
  ASSERT_TRUE(test::spin_until([&] { return activated == 2; }));
  test::spin_frames(3);
  EXPECT_EQ(off_activated, 0);

  gtk_widget_grab_focus(row->widget());
  ASSERT_TRUE(test::press_key(GTK_WINDOW(w.window), GDK_KEY_Return));
  // The third activation comes from the keyboard: one by click, another by click after the
  // disabled row, and this one by Return.
  EXPECT_EQ(activated, 3);
}

TEST_F(CompatTest, ExpanderRowSuffixesSitInItsHeaderAndTakeTheirOwnClicks) {
  GtkWidget* expander = adw_expander_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(expander), "Organisations");
  GtkWidget* inner = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(inner), "Ferme des Trois Chênes");
  adw_expander_row_add_row(ADW_EXPANDER_ROW(expander), inner);
  GtkWidget* suffix = gtk_button_new_from_icon_name("view-refresh-symbolic");
  gtk_widget_set_valign(suffix, GTK_ALIGN_CENTER);
  int clicks = 0;
  // The unary plus turns the lambda, which captures nothing, into the plain function pointer that
  // the callback macro casts. The counter travels as the data pointer.
  g_signal_connect(suffix, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer data) { ++*static_cast<int*>(data); }), &clicks);
  expander_row_add_suffix(expander, suffix);
  GtkWidget* list = boxed_list();
  gtk_list_box_append(GTK_LIST_BOX(list), expander);
  PlainWindow w(list);

  // Shown while the row is folded, at the header's end, beside the title.
  EXPECT_TRUE(gtk_widget_get_mapped(suffix));
  // The inner row is unmapped while the expander is folded, so a suffix that is mapped at this
  // moment cannot be sitting among the folded rows.
  EXPECT_FALSE(gtk_widget_get_mapped(inner));
  graphene_rect_t bounds;
  ASSERT_TRUE(gtk_widget_compute_bounds(suffix, expander, &bounds));
  EXPECT_GT(bounds.origin.x, static_cast<float>(gtk_widget_get_width(expander)) / 2);
  GtkWidget* title = find_label(expander, "Organisations");
  ASSERT_NE(title, nullptr);
  graphene_rect_t title_bounds;
  ASSERT_TRUE(gtk_widget_compute_bounds(title, expander, &title_bounds));
  // The suffix starts above the title's bottom and ends below the title's top, so their vertical
  // ranges overlap: they share the header line.
  EXPECT_LT(bounds.origin.y, title_bounds.origin.y + title_bounds.size.height);
  EXPECT_GT(bounds.origin.y + bounds.size.height, title_bounds.origin.y);
  ASSERT_TRUE(test::save_screenshot(w.window, shots_dir() / "compat-expander-suffix.png"));

  QUELT_NEED(test::click_widget(suffix), "no X test extension");
  ASSERT_TRUE(test::spin_until([&] { return clicks == 1; }));
  test::spin_frames(3);
  // The header also unfolds on a click, so a click on the suffix that passed through would leave
  // the row expanded.
  EXPECT_FALSE(adw_expander_row_get_expanded(ADW_EXPANDER_ROW(expander)))
      << "the suffix's click stays its own";
}

TEST_F(CompatTest, ActionRowSubtitleBecomesSelectableAndBack) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), "Dossier local");
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), "/home/élise/Quelt Drive");
  GtkWidget* list = boxed_list();
  gtk_list_box_append(GTK_LIST_BOX(list), row);
  PlainWindow w(list);
  // The labels are found by their text, once the row is in a window; both pointers belong to the
  // row and are not released here.
  GtkWidget* subtitle = find_label(row, "/home/élise/Quelt Drive");
  GtkWidget* title = find_label(row, "Dossier local");
  ASSERT_NE(subtitle, nullptr);
  ASSERT_NE(title, nullptr);
  EXPECT_FALSE(gtk_label_get_selectable(GTK_LABEL(subtitle)));
  // Making the subtitle selectable must leave the title as it is, and the call must be reversible.
  action_row_set_subtitle_selectable(row, true);
  EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(subtitle)));
  EXPECT_FALSE(gtk_label_get_selectable(GTK_LABEL(title))) << "only the subtitle";
  action_row_set_subtitle_selectable(row, false);
  EXPECT_FALSE(gtk_label_get_selectable(GTK_LABEL(subtitle)));
}

TEST_F(CompatTest, AlertDialogShowsItsExtraChildAndChooseAnswersOnce) {
  MainWindow w(1100);
  ASSERT_EQ(load_style(gdk_display_get_default()), 0);
  auto dialog = confirm_dialog();
  GtkWidget* entry = gtk_entry_new();
  gtk_editable_set_text(GTK_EDITABLE(entry), "Photos");
  dialog->set_extra_child(entry);
  std::vector<std::string> chosen;
  std::vector<std::string> responses;
  // The same dialog is watched in two ways, by the signal and by the callback given to choose.
  // Each must report the answer once.
  dialog->response.connect([&](const std::string& id) { responses.push_back(id); });
  dialog->choose(w.window, [&](const std::string& id) { chosen.push_back(id); });
  test::spin_frames();
  EXPECT_TRUE(gtk_widget_is_ancestor(entry, dialog->widget()));
  EXPECT_TRUE(gtk_widget_get_mapped(entry));
  graphene_rect_t entry_bounds;
  graphene_rect_t button_bounds;
  ASSERT_TRUE(gtk_widget_compute_bounds(entry, dialog->widget(), &entry_bounds));
  ASSERT_TRUE(
      gtk_widget_compute_bounds(dialog->response_button("confirm"), dialog->widget(), &button_bounds));
  // Both rectangles are taken relative to the dialog's own widget, so their vertical positions can
  // be compared directly.
  EXPECT_LT(entry_bounds.origin.y, button_bounds.origin.y) << "the extra child sits above the responses";
  ASSERT_TRUE(test::save_screenshot(w.window, shots_dir() / "compat-alert-extra-child.png"));

  QUELT_NEED(test::click_widget(dialog->response_button("confirm")), "no X test extension");
  ASSERT_TRUE(test::spin_until([&] { return chosen.size() == 1; }));
  // The dialog has already answered "confirm", so this late response must reach neither of the two
  // listeners.
  dialog->respond("cancel");
  test::spin_frames();
  EXPECT_EQ(chosen, std::vector<std::string>{"confirm"});
  EXPECT_EQ(responses, std::vector<std::string>{"confirm"});
  EXPECT_EQ(w.host->visible_dialog(), nullptr);

  // Taking the extra child away leaves no trace of it.
  auto plain = confirm_dialog();
  GtkWidget* other = gtk_label_new("En plus");
  plain->set_extra_child(other);
  // Passing null removes the child set just before. The label may be freed by then, so it is
  // looked up by its text and not through the old pointer.
  plain->set_extra_child(nullptr);
  ASSERT_TRUE(plain->present(w.window));
  test::spin_frames();
  EXPECT_EQ(find_label(plain->widget(), "En plus"), nullptr);
  plain->force_close();
}

TEST_F(CompatTest, ChooseFolderGivesTheChosenFolderOrNone) {
  MainWindow w(900);
  auto start = test::gui_home() / "Documents";
  // The name has spaces, a percent sign, an apostrophe and an accent, so the path must pass
  // through the chooser without being escaped or cut.
  auto wanted = test::gui_home() / "Mes dossiers 100%" / "Photos d'été";
  fs::create_directories(start);
  fs::create_directories(wanted);
  std::vector<std::optional<fs::path>> answers;
  // Both calls share this callback. The vector's size tells how many answers have come, and an
  // empty optional stands for a cancelled choice.
  auto answer = [&](std::optional<fs::path> p) { answers.push_back(std::move(p)); };

  choose_folder(GTK_WINDOW(w.window), "Choisir le dossier local", "Choisir", start, answer);
  GtkWidget* chooser = test::open_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choisir le dossier local");
  // Being transient for the main window ties the chooser to it, so the window manager can keep it
  // above its parent.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(w.window));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  GFile* current = nullptr;
  // The chooser settles on its folder once it has loaded it.
  test::spin_until(
      [&] { return (current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser))) != nullptr; },
      std::chrono::seconds(10));
  ASSERT_NE(current, nullptr);
  gchar* current_path = g_file_get_path(current);
  EXPECT_EQ(fs::path(current_path), start);
  g_free(current_path);
  g_object_unref(current);
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_NE(accept, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(accept)), "Choisir");
  test::spin_frames(5);
  ASSERT_TRUE(test::save_screenshot(chooser, shots_dir() / "compat-choose-folder.png"));
  // The user walks into the folder and accepts it.
  GFile* file = g_file_new_for_path(wanted.c_str());
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), file, nullptr));
  ASSERT_TRUE(test::spin_until([&] {
    GFile* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    bool there = now != nullptr && g_file_equal(now, file);
    // Here each poll may receive a new reference, so it is dropped before the comparison's result
    // is returned.
    if (now != nullptr) g_object_unref(now);
    return there;
  }));
  g_object_unref(file);
  // The response is sent once the chooser reports the wanted folder; sent earlier, it could still
  // give the starting one.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(test::spin_until([&] { return answers.size() == 1; }));
  // This has to be a fatal check, because reading an empty optional on the next line would be
  // undefined behaviour.
  ASSERT_TRUE(answers[0].has_value());
  EXPECT_EQ(*answers[0], wanted);

  // The second call gives no starting folder and is cancelled. The callback must still run, this
  // time without a path.
  choose_folder(GTK_WINDOW(w.window), "Choisir le dossier local", "Choisir", std::nullopt, answer);
  chooser = test::open_chooser();
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(test::spin_until([&] { return answers.size() == 2; }));
  EXPECT_FALSE(answers[1].has_value());
}

}  // namespace
}  // namespace quelt::ui::compat
