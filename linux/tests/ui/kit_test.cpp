// test-label: gui
#include "ui/kit.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/brand.hpp"
#include "ui/composer.hpp"
#include "ui/ctx.hpp"
#include "ui/style.hpp"
#include "support/needs.hpp"

namespace quelt::ui {
namespace {

using test::find_label;

using namespace std::chrono_literals;

// First in the file: it needs a process where no display is open yet.
TEST(KitStyle, NothingIsInstalledWithoutADisplayAndTheSheetsComeWithOne) {
  // A display opened by an earlier test stays for the process, and the first half of this test can
  // only be shown without one, so it skips instead of failing.
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "a display is already open in this process";
  // If this call marked the sheets as loaded, the later call would do nothing, and the colours
  // read before and after it would come out equal.
  load_css();  // no display: nothing, and nothing remembered
  QUELT_NEED(test::start_gui(), "no Xvfb");
  // This label is the probe: its class takes its text colour from the sheets, so a change of
  // colour shows that they have been installed.
  GtkWidget* rates = gtk_label_new("↑ 1,2 Mo/s");
  gtk_widget_add_css_class(rates, "quelt-rates");
  GtkWidget* window = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(window), rates);
  gtk_window_present(GTK_WINDOW(window));
  // The colour is read only once the label is mapped and some frames have passed, so that it is
  // the style in force on screen.
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(rates); }));
  test::spin_frames();
  GdkRGBA before{};
  // GTK marks the style-context calls as deprecated; the guards silence that warning for these
  // reads alone.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_style_context_get_color(gtk_widget_get_style_context(rates), &before);
  load_css();
  test::spin_frames();
  GdkRGBA after{};
  gtk_style_context_get_color(gtk_widget_get_style_context(rates), &after);
  G_GNUC_END_IGNORE_DEPRECATIONS
  EXPECT_FALSE(gdk_rgba_equal(&before, &after));
  // Channels are floats from 0 to 1, so they are scaled and rounded back to bytes: 0x3f is 63,
  // held as about 0.247, and 0.247 × 255 rounds to 63 again.
  EXPECT_EQ(std::lround(after.red * 255), 0x3f);
  EXPECT_EQ(std::lround(after.green * 255), 0x62);
  EXPECT_EQ(std::lround(after.blue * 255), 0x12);
  gtk_window_destroy(GTK_WINDOW(window));
}

// Fixture for the tests that need a display. Each test gets a PageWorld of its own, so windows and
// a dark style set by one test are not carried in its world to the next.
class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
    // Built here and not with the fixture, because the world needs the GUI that the line above
    // starts.
    world.emplace();
  }
  void TearDown() override { world.reset(); }

  // Empty until SetUp has filled it, and emptied again in TearDown; the test bodies dereference it
  // without checking.
  std::optional<test::PageWorld> world;
};

// The widget's style classes but those GTK adds itself, sorted.
std::vector<std::string> classes_of(GtkWidget* widget) {
  // These names depend on a widget's orientation or content, not on the kit. They are dropped from
  // the result, so an expected list must leave them out too.
  static const std::set<std::string> gtk_own = {"vertical", "horizontal", "image-button", "text-button",
                                                "popup"};
  std::vector<std::string> out;
  // GTK returns a newly allocated array that ends with a null pointer, which is what stops the
  // loop; the strings are copied into `out` before the array is freed.
  char** names = gtk_widget_get_css_classes(widget);
  for (char** n = names; n && *n; ++n) {
    if (!gtk_own.contains(*n)) out.emplace_back(*n);
  }
  g_strfreev(names);
  std::sort(out.begin(), out.end());
  return out;
}

// Puts an expected list in the same order as classes_of, so that comparisons ignore the order in
// which classes were added. Taking the vector by value lets callers pass a braced list.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- Small builders ----

TEST_F(KitTest, BuildersGiveTheirWidgetsTheirLookAndPlace) {
  // The ampersand and the tag are there on purpose: read as markup they would be an error or
  // vanish, so getting the same string back shows that the text is taken literally.
  GtkWidget* label = text("R&D <b> — une phrase assez longue", {"dim-label", "caption"});
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "R&D <b> — une phrase assez longue");
  EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
  EXPECT_TRUE(gtk_label_get_wrap(GTK_LABEL(label)));
  // This mode breaks between words first and inside a word only when the word alone is too wide,
  // so a long file name cannot force the label wider.
  EXPECT_EQ(gtk_label_get_wrap_mode(GTK_LABEL(label)), PANGO_WRAP_WORD_CHAR);
  EXPECT_EQ(gtk_label_get_xalign(GTK_LABEL(label)), 0.0f);
  EXPECT_EQ(classes_of(label), sorted({"dim-label", "caption"}));

  GtkWidget* count = badge();
  // A new badge is hidden and empty. Whoever has a count must set the text and then make the badge
  // visible, as the gallery does.
  EXPECT_FALSE(gtk_widget_get_visible(count));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(count)), "");
  EXPECT_EQ(classes_of(count), sorted({"quelt-badge", "numeric"}));
  EXPECT_EQ(gtk_widget_get_valign(count), GTK_ALIGN_CENTER);

  GtkWidget* plain = button("Lier un dossier…", {"suggested-action", "pill"});
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(plain)), "Lier un dossier…");
  EXPECT_EQ(classes_of(plain), sorted({"suggested-action", "pill"}));
  // Centring keeps the button at its natural height in a taller row, where the default alignment
  // would stretch it.
  EXPECT_EQ(gtk_widget_get_valign(plain), GTK_ALIGN_CENTER);

  GtkWidget* icon = icon_button("folder-open-symbolic", "Ouvrir le dossier");
  EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(icon)), "folder-open-symbolic");
  // With an icon and no label, the tooltip is the only text that tells the user what the button
  // does.
  EXPECT_STREQ(gtk_widget_get_tooltip_text(icon), "Ouvrir le dossier");
  EXPECT_EQ(classes_of(icon), sorted({"flat"}));

  // The neutral tint without a tone; the tone class beside it otherwise.
  struct Tone {
    // An empty optional is passed on as it is and asks for the neutral look.
    std::optional<std::string> tone;
    std::vector<std::string> classes;
  };
  const Tone tones[] = {
      {std::nullopt, {"quelt-state-icon"}},         {"accent", {"quelt-state-icon", "accent"}},
      {"success", {"quelt-state-icon", "success"}}, {"warning", {"quelt-state-icon", "warning"}},
      {"error", {"quelt-state-icon", "error"}},     {"dim", {"quelt-state-icon", "dim"}}};
  for (const auto& t : tones) {
    GtkWidget* image = gtk_image_new_from_icon_name("emblem-ok-symbolic");
    GtkWidget* box = tinted(image, t.tone);
    // A new widget has a floating reference. Sinking it makes the test the owner, so the unref at
    // the end of the loop frees the box together with the image inside it.
    g_object_ref_sink(box);
    EXPECT_EQ(classes_of(box), sorted(t.classes)) << t.tone.value_or("none");
    int w = 0;
    int h = 0;
    gtk_widget_get_size_request(box, &w, &h);
    EXPECT_EQ(w, 36);
    EXPECT_EQ(h, 36);
    EXPECT_EQ(gtk_widget_get_valign(box), GTK_ALIGN_CENTER);
    EXPECT_EQ(gtk_widget_get_parent(image), box);
    EXPECT_EQ(gtk_widget_get_halign(image), GTK_ALIGN_CENTER);
    EXPECT_TRUE(gtk_widget_get_vexpand(image));
    g_object_unref(box);
  }

  GtkWidget* list = boxed_list();
  EXPECT_EQ(gtk_list_box_get_selection_mode(GTK_LIST_BOX(list)), GTK_SELECTION_NONE);
  EXPECT_EQ(classes_of(list), sorted({"boxed-list"}));
  // The section holds its heading first and the given widget right after it; the sibling check
  // below relies on `list` itself being placed there, with no wrapper around it.
  GtkWidget* box = section("Dossiers liés", list);
  GtkWidget* heading = gtk_widget_get_first_child(box);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(heading)), "Dossiers liés");
  EXPECT_EQ(classes_of(heading), sorted({"heading"}));
  EXPECT_EQ(gtk_widget_get_next_sibling(heading), list);
  EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(box)), 8);

  // The page frame: the header bar with the title widget on top, then the content.
  GtkWidget* title = gtk_label_new("Drive");
  GtkWidget* content = gtk_label_new("Contenu");
  auto frame = page(*world->ctx(), title, content);
  EXPECT_TRUE(ADW_IS_HEADER_BAR(frame.header));
  // The pointers are compared, so the frame must use the very widgets it was given.
  EXPECT_EQ(adw_header_bar_get_title_widget(ADW_HEADER_BAR(frame.header)), title);
  EXPECT_EQ(frame.view.content(), content);
  EXPECT_TRUE(gtk_widget_is_ancestor(frame.header, frame.view.widget()));
  world->show(frame.view.widget());
  // Being mapped needs every ancestor to be visible as well, so these two checks show that header
  // and content both really reach the screen.
  EXPECT_TRUE(gtk_widget_get_mapped(frame.header));
  EXPECT_TRUE(gtk_widget_get_mapped(content));
}

TEST_F(KitTest, FindNamedSearchesDepthFirstFromTheWidgetItself) {
  // Returns the widget it names, so that creating and naming fit in one expression.
  auto named = [](GtkWidget* w, const char* name) {
    gtk_widget_set_name(w, name);
    return w;
  };
  // root (link-1)
  //   first box
  //     deep label (link-2)
  //   shallow label (link-2)
  //   other (link-3)
  GtkWidget* root = named(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), "link-1");
  // The test owns the root, and the root owns what is appended to it, so one unref at the end
  // releases the whole tree.
  g_object_ref_sink(root);
  GtkWidget* first = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Shares the root's name: a search that began with the children and skipped the start widget
  // would return this label instead of the root.
  GtkWidget* inner = named(gtk_label_new("dedans"), "link-1");
  GtkWidget* deep = named(gtk_label_new("profond"), "link-2");
  gtk_box_append(GTK_BOX(first), inner);
  gtk_box_append(GTK_BOX(first), deep);
  GtkWidget* shallow = named(gtk_label_new("proche"), "link-2");
  GtkWidget* other = named(gtk_label_new("autre"), "link-3");
  gtk_box_append(GTK_BOX(root), first);
  gtk_box_append(GTK_BOX(root), shallow);
  gtk_box_append(GTK_BOX(root), other);

  // One search: where it starts, the name it looks for, and the widget it must return, or null
  // when there is no match.
  struct Case {
    GtkWidget* from;
    const char* name;
    GtkWidget* expected;
  };
  const Case cases[] = {
      {root, "link-1", root},     // itself, not its descendant of the same name
      {root, "link-2", deep},     // the first in depth-first order
      {root, "link-3", other},    //
      {first, "link-2", deep},    //
      {root, "link-9", nullptr},  //
      {shallow, "link-3", nullptr},
  };
  // For "link-2" from the root, the order is root, first, inner, deep, so deep wins although
  // shallow is nearer the root. From shallow, "link-3" gives null because a search goes down from
  // its start and never across to siblings.
  for (const auto& c : cases) EXPECT_EQ(find_named(c.from, c.name), c.expected) << c.name;
  g_object_unref(root);
}

// ---- The overflow menu ----

TEST_F(KitTest, MoreMenuClosesItsPopoverBeforeTheActionRuns) {
  std::vector<std::string> ran;
  // The first action needs the menu button, which exists only after more_menu has taken the items.
  // It captures this variable by reference and reads it when it runs, by which time it has been
  // assigned.
  GtkWidget* menu = nullptr;
  // Three states: empty means that the action never looked, false that the popover was already
  // closed, true that it was still open.
  std::optional<bool> open_during_action;
  std::vector<MenuItem> items;
  items.push_back({"Synchroniser maintenant",
                   [&] {
                     ran.push_back("sync");
                     GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(menu));
                     open_during_action = gtk_widget_get_visible(GTK_WIDGET(popover));
                   },
                   false});
  // The last field set to true gives the entry the "error" class, checked below; the entry above
  // has false and stays plain.
  items.push_back({"Délier ce dossier…", [&] { ran.push_back("unlink"); }, true});
  menu = more_menu("Plus d'actions", std::move(items));
  GtkWidget* empty = more_menu("Rien", {});
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(row, GTK_ALIGN_START);
  gtk_widget_set_margin_top(row, 24);
  gtk_box_append(GTK_BOX(row), menu);
  gtk_box_append(GTK_BOX(row), empty);
  world->show(row);

  EXPECT_EQ(classes_of(menu), sorted({"flat", "circular"}));
  EXPECT_STREQ(gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(menu)), "view-more-symbolic");
  EXPECT_STREQ(gtk_widget_get_tooltip_text(menu), "Plus d'actions");
  EXPECT_TRUE(gtk_widget_get_mapped(empty)) << "a menu without items still shows its button";
  GtkPopover* empty_popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(empty));
  // Even without items the button has a popover with a box in it, so code that looks inside needs
  // no special case for an empty menu.
  ASSERT_NE(empty_popover, nullptr);
  GtkWidget* empty_box = gtk_popover_get_child(empty_popover);
  EXPECT_EQ(gtk_widget_get_first_child(empty_box), nullptr);

  GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(menu));
  EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(popover), "menu"));
  GtkWidget* box = gtk_popover_get_child(popover);
  EXPECT_EQ(gtk_widget_get_margin_top(box), 6);
  EXPECT_EQ(gtk_widget_get_margin_start(box), 6);
  GtkWidget* sync = gtk_widget_get_first_child(box);
  GtkWidget* unlink = gtk_widget_get_next_sibling(sync);
  ASSERT_NE(unlink, nullptr);
  EXPECT_EQ(classes_of(sync), sorted({"flat"}));
  EXPECT_EQ(classes_of(unlink), sorted({"flat", "error"}));
  // The text is in a label set as the button's child, which is what allows it to be aligned to the
  // start as menu entries are.
  GtkWidget* sync_label = gtk_button_get_child(GTK_BUTTON(sync));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(sync_label)), "Synchroniser maintenant");
  EXPECT_EQ(gtk_label_get_xalign(GTK_LABEL(sync_label)), 0.0f);

  gtk_menu_button_popup(GTK_MENU_BUTTON(menu));
  // Opening takes effect over the next turns of the main loop, so the entries cannot be clicked or
  // captured until they are mapped.
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(unlink); }));
  test::spin_frames(5);
  // The popover is a surface of its own.
  EXPECT_TRUE(test::save_screenshot(GTK_WIDGET(popover), test::screenshots_dir() / "kit-more-menu.png"));
  // A real click is tried first. When it cannot be delivered, the signal is emitted directly,
  // which reaches the same handler, so the checks below hold either way.
  if (!test::click_widget(sync)) {
    g_signal_emit_by_name(sync, "clicked");
  }
  ASSERT_TRUE(test::spin_until([&] { return ran.size() == 1; }));
  EXPECT_EQ(ran, std::vector<std::string>{"sync"});
  // The value is dereferenced on the next line, so an action that never set it must stop the test
  // here.
  ASSERT_TRUE(open_during_action.has_value());
  EXPECT_FALSE(*open_during_action) << "the popover closes before the action";

  // Opening the menu again shows that closing it for the first action left it usable.
  gtk_menu_button_popup(GTK_MENU_BUTTON(menu));
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(unlink); }));
  // Emitting a signal runs its handlers before returning, so the result can be checked at once
  // without spinning the loop.
  g_signal_emit_by_name(unlink, "clicked");
  // Sorting leaves this list as it is, so the comparison also checks the order in which the
  // actions ran.
  EXPECT_EQ(ran, sorted({"sync", "unlink"}));
}

// ---- The composer ----

struct ComposerCase {
  const char* name;
  guint keyval;
  GdkModifierType state;
  // Whether the key must send the draft; the same value says whether the key must be consumed.
  bool sends;
};

// Hands a key straight to the composer's own key controller, which needs neither keyboard focus
// nor real input. Returns whether the handler consumed the key. When no controller has the
// expected name, it records a failure and returns false.
gboolean press(GtkTextView* view, guint keyval, GdkModifierType state) {
  GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(view));
  gboolean handled = false;
  bool found = false;
  // Getting an item from the model returns a new reference, so each controller is released at the
  // end of its turn, whether or not it is the one sought.
  for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
    auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
    const char* name = gtk_event_controller_get_name(controller);
    if (name && std::string(name) == "quelt-composer-keys") {
      found = true;
      // The arguments follow the signal's signature: key value, hardware key code (not used here,
      // so 0), modifiers, and last the address that receives the handler's answer.
      g_signal_emit_by_name(controller, "key-pressed", keyval, 0u, state, &handled);
    }
    g_object_unref(controller);
  }
  g_object_unref(controllers);
  EXPECT_TRUE(found);
  return handled;
}

// Reads the whole buffer without changing it, unlike take_text, which empties it. GTK returns an
// allocated copy, which is freed once it is in the string.
std::string buffer_text(GtkTextView* view) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter a;
  GtkTextIter b;
  gtk_text_buffer_get_bounds(buffer, &a, &b);
  gchar* raw = gtk_text_buffer_get_text(buffer, &a, &b, true);
  std::string out = raw;
  g_free(raw);
  return out;
}

void set_text(GtkTextView* view, const std::string& text) {
  // The length is in bytes, not characters: "é" is one character but counts as 2 in UTF-8.
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), text.c_str(), static_cast<int>(text.size()));
}

TEST_F(KitTest, ComposerSendsOnReturnWhateverModifiersButShift) {
  int sent = 0;
  auto c = composer("Écrire un message…", "Envoyer", nullptr, [&] { ++sent; });
  world->show(c.root);
  const ComposerCase cases[] = {
      {"Return", GDK_KEY_Return, GdkModifierType(0), true},
      {"keypad Enter", GDK_KEY_KP_Enter, GdkModifierType(0), true},
      {"Control+Return", GDK_KEY_Return, GDK_CONTROL_MASK, true},
      {"Alt+Return", GDK_KEY_Return, GDK_ALT_MASK, true},
      {"Shift+Return", GDK_KEY_Return, GDK_SHIFT_MASK, false},
      {"Shift+keypad Enter", GDK_KEY_KP_Enter, GDK_SHIFT_MASK, false},
      {"Control+Shift+Return", GDK_KEY_Return, GdkModifierType(GDK_SHIFT_MASK | GDK_CONTROL_MASK), false},
      {"a", GDK_KEY_a, GdkModifierType(0), false},
      {"Tab", GDK_KEY_Tab, GdkModifierType(0), false},
  };
  for (const auto& k : cases) {
    // Counting from here keeps the cases independent: the first four bring `sent` to 4, and
    // Shift+Return must then leave it at 4, a difference of 0.
    int before = sent;
    gboolean consumed = press(c.view, k.keyval, k.state);
    EXPECT_EQ(sent - before, k.sends ? 1 : 0) << k.name;
    // A key that is not consumed goes on to the text view, which is how Shift+Return gets its line
    // break and "a" its letter. A consumed Return must not go on, or it would leave a break behind
    // the sent text.
    EXPECT_EQ(static_cast<bool>(consumed), k.sends) << k.name << ": only a send is consumed";
  }
  // Tab then moves the focus on to the next widget, so keyboard users are not held in the text
  // field.
  EXPECT_FALSE(gtk_text_view_get_accepts_tab(c.view));

  // The button sends too.
  int before = sent;
  if (!test::click_widget(c.send)) g_signal_emit_by_name(c.send, "clicked");
  ASSERT_TRUE(test::spin_until([&] { return sent == before + 1; }));
}

TEST_F(KitTest, ComposerReturnSendsAndShiftReturnBreaksTheLineWithRealKeys) {
  std::vector<std::string> sent;
  // The callback needs the view, but the composer that creates it is built from that callback. The
  // variable is captured by reference and filled in just after, before any key can arrive.
  GtkTextView* view = nullptr;
  auto c = composer("Écrire un message…", "Envoyer", nullptr, [&] { sent.push_back(take_text(view)); });
  view = c.view;
  world->show(c.root);
  // Synthesised keys go to whatever has the focus, so the view must take it before the first one
  // is typed.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  QUELT_NEED(test::type_keys(world->window(), {GDK_KEY_a}), "no X test extension");
  // The first letter doubles as a probe: if it never arrives, the display gives this window no
  // focus and the rest would fail for reasons unrelated to the composer.
  if (!test::spin_until([&] { return buffer_text(view) == "a"; }, 5s)) GTEST_SKIP() << "no keyboard focus";
  // The last argument holds Shift down for this key.
  ASSERT_TRUE(test::type_keys(world->window(), {GDK_KEY_Return}, true));
  ASSERT_TRUE(test::type_keys(world->window(), {GDK_KEY_b}));
  // Waiting for the exact text also makes sure that both keys were handled before the check that
  // nothing was sent.
  ASSERT_TRUE(test::spin_until([&] { return buffer_text(view) == "a\nb"; }, 5s)) << buffer_text(view);
  EXPECT_TRUE(sent.empty()) << "Shift+Return does not send";
  ASSERT_TRUE(test::type_keys(world->window(), {GDK_KEY_KP_Enter}));
  ASSERT_TRUE(test::spin_until([&] { return sent.size() == 1; }, 5s));
  EXPECT_EQ(sent[0], "a\nb");
  // The callback emptied the buffer through take_text while the key was being handled. Had the key
  // then gone on to the view, the buffer would now hold "\n".
  EXPECT_EQ(buffer_text(view), "") << "the key was consumed: no line break left behind";
}

TEST_F(KitTest, ComposerPlaceholderShowsExactlyWhileTheDraftIsEmpty) {
  GtkWidget* attach = gtk_button_new_from_icon_name("mail-attachment-symbolic");
  auto c = composer("Écrire à QueltAI…", "Envoyer", attach, [] {});
  world->show(c.root);
  GtkWidget* placeholder = find_label(c.root, "Écrire à QueltAI…");
  ASSERT_NE(placeholder, nullptr);
  // The placeholder lies over the text field; not being a target lets clicks through it, so they
  // still place the cursor.
  EXPECT_FALSE(gtk_widget_get_can_target(placeholder));
  EXPECT_TRUE(gtk_widget_has_css_class(placeholder, "dim-label"));
  EXPECT_TRUE(gtk_widget_get_visible(placeholder));
  // This role marks the label as decoration, so that screen readers pass over it.
  EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(placeholder)),
            GTK_ACCESSIBLE_ROLE_PRESENTATION);

  // Only the empty string counts as empty: spaces and a lone line break hide the placeholder too.
  // The empty draft comes twice, each time after text, so coming back is checked as well as going
  // away.
  const std::pair<const char*, bool> drafts[] = {
      {"   ", false}, {"", true}, {"\n", false}, {"é", false}, {"", true}};
  for (const auto& [draft, shown] : drafts) {
    set_text(c.view, draft);
    EXPECT_EQ(gtk_widget_get_visible(placeholder), shown) << "\"" << draft << "\"";
  }

  // take_text gives the draft and empties the buffer; an empty one gives "".
  set_text(c.view, "Bonjour\nà tous ");
  // Nothing is trimmed: the line break and the space at the end both come back.
  EXPECT_EQ(take_text(c.view), "Bonjour\nà tous ");
  EXPECT_EQ(buffer_text(c.view), "");
  EXPECT_TRUE(gtk_widget_get_visible(placeholder));
  EXPECT_EQ(take_text(c.view), "");
  EXPECT_EQ(buffer_text(c.view), "");

  // The leading widget, the frame and the send button, in order, along the bottom.
  GtkWidget* row = gtk_widget_get_parent(attach);
  EXPECT_EQ(gtk_widget_get_first_child(row), attach);
  EXPECT_EQ(gtk_widget_get_last_child(row), c.send);
  EXPECT_TRUE(gtk_widget_has_css_class(gtk_widget_get_next_sibling(attach), "quelt-composer-frame"));
  // Aligned to the end, the buttons stay level with the last line while the text field grows
  // upwards.
  EXPECT_EQ(gtk_widget_get_valign(attach), GTK_ALIGN_END);
  EXPECT_EQ(gtk_widget_get_valign(c.send), GTK_ALIGN_END);
  EXPECT_EQ(classes_of(c.send), sorted({"suggested-action", "circular"}));
  // Up to 600 pixels the composer takes all the width it is given; beyond that it grows more
  // slowly, until it stops at 820.
  EXPECT_EQ(adw_clamp_get_maximum_size(ADW_CLAMP(c.root)), 820);
  EXPECT_EQ(adw_clamp_get_tightening_threshold(ADW_CLAMP(c.root)), 600);
}

TEST_F(KitTest, ComposerGrowsToAHundredAndSixtyPixelsThenScrolls) {
  auto c = composer("Écrire un message…", "Envoyer", nullptr, [] {});
  GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* spacer = gtk_label_new("Conversation");
  // The spacer takes up the free height, so the composer keeps the height it asks for; without it,
  // the window's size could distort the measurements.
  gtk_widget_set_vexpand(spacer, true);
  gtk_box_append(GTK_BOX(holder), spacer);
  gtk_box_append(GTK_BOX(holder), c.root);
  world->show(holder);
  // The view may sit under several containers, so the walk goes up until it meets a scrolled
  // window. It ends with null at the top of the tree, which the assertion catches.
  GtkWidget* scroller = gtk_widget_get_parent(GTK_WIDGET(c.view));
  while (scroller && !GTK_IS_SCROLLED_WINDOW(scroller)) scroller = gtk_widget_get_parent(scroller);
  ASSERT_NE(scroller, nullptr);
  int one_line = gtk_widget_get_height(scroller);
  EXPECT_GT(one_line, 0);
  EXPECT_LT(one_line, 60);

  std::string many;
  // Thirty lines, each ending in a break, make 31 with the last empty one, far more than 160
  // pixels can show.
  for (int i = 0; i < 30; ++i) many += "ligne " + std::to_string(i) + "\n";
  set_text(c.view, many);
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_height(scroller) > one_line; }));
  test::spin_frames(3);
  // The two bounds together show that the field went up to its limit and stopped there; the 10
  // pixels between them leave room for rounding and padding.
  EXPECT_LE(gtk_widget_get_height(scroller), 160);
  EXPECT_GE(gtk_widget_get_height(scroller), 150);
  GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  // The upper value is the height of all the text and the page size is the part in view, so a
  // larger upper value means that the remainder can be scrolled to.
  EXPECT_GT(gtk_adjustment_get_upper(v), gtk_adjustment_get_page_size(v)) << "the rest scrolls";
  EXPECT_FALSE(world->shot("kit-composer-tall").empty());
}

// ---- Style sheets ----

int parse_errors(std::string_view sheet) {
  GtkCssProvider* provider = gtk_css_provider_new();
  int errors = 0;
  // Connected before loading, because the errors are emitted while the sheet is being parsed.
  g_signal_connect(provider, "parsing-error",
                   G_CALLBACK(+[](GtkCssProvider*, GtkCssSection* section, GError* error, gpointer data) {
                     ++*static_cast<int*>(data);
                     gchar* where = gtk_css_section_to_string(section);
                     ADD_FAILURE() << where << ": " << (error ? error->message : "");
                     g_free(where);
                   }),
                   &errors);
  // A string view need not end with a null byte, so its length is passed along.
  gtk_css_provider_load_from_data(provider, sheet.data(), static_cast<gssize>(sheet.size()));
  g_object_unref(provider);
  return errors;
}

// The text colour that results from all the sheets now in force, as opposed to what any one of
// them asks for.
GdkRGBA colour_of(GtkWidget* widget) {
  GdkRGBA rgba{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_style_context_get_color(gtk_widget_get_style_context(widget), &rgba);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return rgba;
}

test::Rgb rgb_of(GdkRGBA c) {
  return {static_cast<int>(std::lround(c.red * 255)), static_cast<int>(std::lround(c.green * 255)),
          static_cast<int>(std::lround(c.blue * 255))};
}

TEST_F(KitTest, StyleSheetsParseAndTheAccentFollowsTheDarkStyle) {
  EXPECT_EQ(parse_errors(base_sheet()), 0);
  EXPECT_EQ(parse_errors(dark_sheet()), 0);

  // Accent-coloured text: #3f6212 on the light ground, #a3e635 on the dark one.
  GtkWidget* rates = text("↑ 1,2 Mo/s", {"quelt-rates"});
  world->show(rates);
  EXPECT_TRUE(test::near(rgb_of(colour_of(rates)), {0x3f, 0x62, 0x12}, 1));
  // Both directions are checked on the same label, so the sheets must follow the style while
  // widgets are alive, not just when they are created.
  world->set_dark(true);
  EXPECT_TRUE(test::near(rgb_of(colour_of(rates)), {0xa3, 0xe6, 0x35}, 1));
  world->set_dark(false);
  EXPECT_TRUE(test::near(rgb_of(colour_of(rates)), {0x3f, 0x62, 0x12}, 1));
  load_css();  // once only: a second call adds nothing
  world->set_dark(true);
  EXPECT_TRUE(test::near(rgb_of(colour_of(rates)), {0xa3, 0xe6, 0x35}, 1));
}

// ---- The brand mark ----

// The mark drawn at `width` × `height` into an image, read back at (x, y).
struct Drawn {
  // Owned by this object and destroyed with it, so a Drawn must not be copied.
  cairo_surface_t* surface;
  explicit Drawn(GdkPaintable* paintable, int width, int height) {
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
    // This call uses up the snapshot and returns null if nothing was drawn; the image then stays
    // fully transparent, as cairo creates it.
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (node) {
      cairo_t* cr = cairo_create(surface);
      gsk_render_node_draw(node, cr);
      cairo_destroy(cr);
      gsk_render_node_unref(node);
    }
    // Cairo may hold back drawing, so it must be flushed before the pixel memory is read directly.
    cairo_surface_flush(surface);
  }
  ~Drawn() { cairo_surface_destroy(surface); }
  // Colour (not premultiplied) and alpha.
  std::pair<test::Rgb, int> at(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    std::uint32_t word;
    // Rows are `stride` bytes apart and a pixel takes 4 bytes: in an image 200 wide with a stride
    // of 800, pixel (100, 80) begins at byte 80 × 800 + 400 = 64400. The word is in native byte
    // order with alpha at the top, so shifts work on any machine.
    std::memcpy(&word, data + y * stride + 4 * x, 4);
    int a = static_cast<int>(word >> 24);
    // Cairo stores colours multiplied by alpha, and this undoes it: 66 at alpha 128 gives 66 × 255
    // / 128 = 131. At alpha 255 the value is unchanged, and alpha 0 is answered with 0 to avoid
    // dividing by zero.
    auto un = [a](std::uint32_t v) {
      return a == 0 ? 0 : static_cast<int>(v * 255 / static_cast<std::uint32_t>(a));
    };
    return {{un((word >> 16) & 0xff), un((word >> 8) & 0xff), un(word & 0xff)}, a};
  }
};

TEST_F(KitTest, TheBrandMarkIsSquareCentredAndFollowsTheStyle) {
  brand::BrandMark* mark = brand::brand_mark_new(64);
  GdkPaintable* paintable = GDK_PAINTABLE(mark);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(mark), "QueltBrandMark");
  EXPECT_EQ(gdk_paintable_get_intrinsic_width(paintable), 64);
  EXPECT_EQ(gdk_paintable_get_intrinsic_height(paintable), 64);
  // No flag is set, so the mark promises neither fixed contents nor a fixed size, and whoever
  // shows it must listen for its invalidation signals.
  EXPECT_EQ(gdk_paintable_get_flags(paintable), GdkPaintableFlags(0));
  EXPECT_FALSE(brand::brand_mark_dark(mark));

  // 200 × 100: a square of 100 at x 50; the stem runs down x = 32/64 of it, the right leaf is up right.
  auto check = [&](test::Rgb stem, test::Rgb leaf) {
    // Drawn afresh on each call, so the pixels show the style at that moment.
    Drawn d(paintable, 200, 100);
    // The square starts at x 50 and is 100 wide, so the stem is at 50 + 100 × 32 / 64 = 100.
    auto [stem_colour, stem_alpha] = d.at(100, 80);
    EXPECT_EQ(stem_alpha, 255);
    EXPECT_TRUE(test::near(stem_colour, stem, 2))
        << stem_colour.red << "," << stem_colour.green << "," << stem_colour.blue;
    auto [leaf_colour, leaf_alpha] = d.at(50 + 70, 30);
    EXPECT_EQ(leaf_alpha, 255);
    EXPECT_TRUE(test::near(leaf_colour, leaf, 2))
        << leaf_colour.red << "," << leaf_colour.green << "," << leaf_colour.blue;
    // The square covers x 50 to 150, so 30 and 170 both fall outside it and must stay transparent.
    EXPECT_EQ(d.at(30, 50).second, 0) << "nothing left of the square";
    EXPECT_EQ(d.at(170, 50).second, 0) << "nothing right of the square";
  };
  check({0x36, 0x53, 0x14}, {0x84, 0xcc, 0x16});

  int invalidated = 0;
  g_signal_connect(mark, "invalidate-contents",
                   G_CALLBACK(+[](GdkPaintable*, gpointer data) { ++*static_cast<int*>(data); }),
                   &invalidated);
  // A mark that is gone is forgotten by the style manager.
  brand::BrandMark* gone = brand::brand_mark_new(24);
  g_object_unref(gone);
  // `gone` has been freed by now, so this switch would call into a dead object if the style
  // manager still had it on its list.
  world->set_dark(true);
  EXPECT_TRUE(brand::brand_mark_dark(mark));
  // At least one, since a single switch may announce itself more than once; without any, a widget
  // would go on showing the old colours.
  EXPECT_GE(invalidated, 1);
  check({0xe8, 0xf5, 0xd0}, {0xa3, 0xe6, 0x35});
  world->set_dark(false);
  check({0x36, 0x53, 0x14}, {0x84, 0xcc, 0x16});
  g_object_unref(mark);
}

TEST_F(KitTest, TheBrandImageShowsTheMarkInTheWindowLightAndDark) {
  GtkWidget* image = brand::brand_image(128);
  EXPECT_EQ(gtk_image_get_pixel_size(GTK_IMAGE(image)), 128);
  EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(image)), GTK_ACCESSIBLE_ROLE_PRESENTATION);
  ASSERT_TRUE(QUELT_IS_BRAND_MARK(gtk_image_get_paintable(GTK_IMAGE(image))));
  // Centred, the image keeps its natural size instead of filling the window, which the position
  // worked out below depends on.
  gtk_widget_set_halign(image, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(image, GTK_ALIGN_CENTER);
  world->show(image);
  graphene_rect_t bounds;
  ASSERT_TRUE(gtk_widget_compute_bounds(image, GTK_WIDGET(world->window()), &bounds));
  // The stem at x 32/64, y 50/64 of the 128-pixel mark.
  int x = static_cast<int>(bounds.origin.x + bounds.size.width / 2);
  // The mark is centred in the height of the image, and 50/64 of 128 is 100. With bounds exactly
  // 128 high, the point is 100 pixels below the top edge.
  int y = static_cast<int>(bounds.origin.y + (bounds.size.height - 128) / 2 + 100);
  auto light = world->shot("kit-brand-light");
  ASSERT_FALSE(light.empty());
  auto stem = test::pixel(light, x, y);
  ASSERT_TRUE(stem);
  EXPECT_TRUE(test::near(*stem, {0x36, 0x53, 0x14})) << stem->red << "," << stem->green << "," << stem->blue;
  world->set_dark(true);
  auto dark = world->shot("kit-brand-dark");
  ASSERT_FALSE(dark.empty());
  // The same point serves again, as a change of style alters colours but not the layout.
  stem = test::pixel(dark, x, y);
  ASSERT_TRUE(stem);
  EXPECT_TRUE(test::near(*stem, {0xe8, 0xf5, 0xd0})) << stem->red << "," << stem->green << "," << stem->blue;
}

// ---- Every kit widget, light and dark ----

GtkWidget* gallery(Ctx& ctx) {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_widget_set_margin_top(column, 18);
  gtk_widget_set_margin_start(column, 24);
  gtk_widget_set_margin_end(column, 24);

  GtkWidget* list = boxed_list();
  struct Row {
    const char* icon;
    std::optional<std::string> tone;
    const char* title;
    // Null leaves the row's badge as it was created, hidden and empty.
    const char* count;
  };
  const Row rows[] = {{"folder-symbolic", std::nullopt, "Documents (neutre)", nullptr},
                      {"emblem-synchronizing-symbolic", "accent", "Photos d'été — envoi en cours", "3"},
                      {"emblem-ok-symbolic", "success", "Factures — à jour", nullptr},
                      {"dialog-warning-symbolic", "warning", "R&D <b> — en pause", "12"},
                      {"dialog-error-symbolic", "error", "Devis — à régler", "1"},
                      {"network-offline-symbolic", "dim", "Archives — hors ligne", nullptr}};
  for (const auto& r : rows) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_top(row, 6);
    gtk_widget_set_margin_bottom(row, 6);
    gtk_widget_set_margin_start(row, 12);
    gtk_widget_set_margin_end(row, 6);
    gtk_box_append(GTK_BOX(row), tinted(gtk_image_new_from_icon_name(r.icon), r.tone));
    GtkWidget* title = text(r.title);
    // The title takes the spare width, which lines up the badge and the buttons at the end of
    // every row.
    gtk_widget_set_hexpand(title, true);
    gtk_box_append(GTK_BOX(row), title);
    GtkWidget* count = badge();
    if (r.count) {
      gtk_label_set_text(GTK_LABEL(count), r.count);
      gtk_widget_set_visible(count, true);
    }
    gtk_box_append(GTK_BOX(row), count);
    gtk_box_append(GTK_BOX(row), icon_button("folder-open-symbolic", "Ouvrir le dossier"));
    // The list is moved into the menu, so each row has to build its own.
    std::vector<MenuItem> items;
    items.push_back({"Synchroniser maintenant", [] {}, false});
    items.push_back({"Délier ce dossier…", [] {}, true});
    gtk_box_append(GTK_BOX(row), more_menu("Plus d'actions", std::move(items)));
    gtk_list_box_append(GTK_LIST_BOX(list), row);
  }
  gtk_box_append(GTK_BOX(column), section("Dossiers liés", list));

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_append(GTK_BOX(buttons), button("Lier un dossier…", {"suggested-action", "pill"}));
  gtk_box_append(GTK_BOX(buttons), button("Tout synchroniser", {"pill"}));
  gtk_box_append(GTK_BOX(buttons), button("Délier", {"destructive-action"}));
  gtk_box_append(GTK_BOX(buttons), brand::brand_image(48));
  GtkWidget* brand_line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_append(GTK_BOX(brand_line), brand::brand_image(24));
  GtkWidget* name = gtk_label_new("Quelt");
  gtk_widget_add_css_class(name, "heading");
  gtk_widget_add_css_class(name, "quelt-brand");
  gtk_box_append(GTK_BOX(brand_line), name);
  gtk_box_append(GTK_BOX(buttons), brand_line);
  gtk_box_append(GTK_BOX(column), section("Boutons", buttons));
  gtk_box_append(GTK_BOX(column),
                 text("Un texte qui se replie : les fichiers restent sur cet ordinateur, même hors ligne.",
                      {"dim-label"}));
  GtkWidget* rates = text("↑ 1,2 Mo/s  ↓ 350 ko/s", {"quelt-rates"});
  gtk_box_append(GTK_BOX(column), rates);

  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The column takes the spare height, which keeps the composer at the bottom of the page.
  gtk_widget_set_vexpand(column, true);
  gtk_box_append(GTK_BOX(body), column);
  auto c = composer("Écrire un message…", "Envoyer",
                    gtk_button_new_from_icon_name("mail-attachment-symbolic"), [] {});
  gtk_box_append(GTK_BOX(body), c.root);
  GtkWidget* title = adw_window_title_new("Galerie", "Tous les éléments du kit");
  auto frame = page(ctx, title, body);
  adw_header_bar_pack_end(ADW_HEADER_BAR(frame.header), icon_button("view-refresh-symbolic", "Actualiser"));
  // `frame` ends with this function, so the widget needs a reference that does not depend on it.
  g_object_ref(frame.view.widget());
  return frame.view.widget();
}

TEST_F(KitTest, GalleryOfEveryWidgetLightAndDark) {
  GtkWidget* root = gallery(*world->ctx());
  world->show(root);
  // Released only after the window has taken the page in; before that, this could have been the
  // last reference.
  g_object_unref(root);
  // The test asks only that a picture was produced; how the widgets look is left to whoever opens
  // it.
  EXPECT_FALSE(world->shot("kit-gallery-light").empty());
  world->set_dark(true);
  EXPECT_FALSE(world->shot("kit-gallery-dark").empty());
}

}  // namespace
}  // namespace quelt::ui
