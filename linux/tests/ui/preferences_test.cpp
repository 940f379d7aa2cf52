// test-label: gui
#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash/crash.hpp"
#include "device.hpp"
#include "ffi/facade.hpp"
#include "model/settings.hpp"
#include "net/network.hpp"
#include "pause.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/log_capture.hpp"
#include "support/page_world.hpp"
#include "support/scoped_env.hpp"
#include "ui/about/update_block.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"
#include "ui/preferences/dialog.hpp"
#include "support/needs.hpp"

namespace quelt::ui::preferences {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::settings::Settings;

// ---- Reading the dialog as the user sees it ----

// The groups of a page, in order, without looking inside a group.
void collect_groups(GtkWidget* root, std::vector<GtkWidget*>& out) {
  // Walks depth first, so groups come out in the order they stand on the page, however many
  // wrappers (scrolled window, clamp, box) lie between.
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
    if (ADW_IS_PREFERENCES_GROUP(c)) {
      out.push_back(c);
    } else {
      // Only a widget that is not a group is searched further, so a group nested in another would
      // not be listed.
      collect_groups(c, out);
    }
  }
}

// The label of `row` with the style class (the shown text, markup read).
std::string row_label(GtkWidget* row, const char* style) {
  // A std::function rather than a plain lambda, because the search calls itself by name. It goes
  // depth first and stops at the first label that bears the class.
  std::function<GtkWidget*(GtkWidget*)> find = [&](GtkWidget* w) -> GtkWidget* {
    if (GTK_IS_LABEL(w) && gtk_widget_has_css_class(w, style)) return w;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
      if (GtkWidget* found = find(c)) return found;
    }
    return nullptr;
  };
  GtkWidget* label = find(row);
  // A missing label reads as "", so a comparison fails instead of the test crashing.
  // gtk_label_get_text gives the text after markup is parsed: a title escaped as "Ana &lt;b&gt;"
  // is returned as "Ana <b>".
  return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

// The visible rows of a group, as their shown titles (a button row's label).
std::vector<std::string> row_titles(GtkWidget* group) {
  std::vector<std::string> out;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    // gtk_widget_get_visible reads the widget's own flag, not its parents', so the walk has to
    // stop at a hidden widget to leave out what lies under it.
    if (!gtk_widget_get_visible(w)) return;
    // An action row is also a preferences row, so this test must come first. Its title is read
    // from the label because the title property may hold escaped markup, which is not what the
    // user sees.
    if (ADW_IS_ACTION_ROW(w)) {
      out.push_back(row_label(w, "title"));
      return;
    }
    // Other rows, such as an entry row or a button row, are read from their title property.
    if (ADW_IS_PREFERENCES_ROW(w)) {
      out.push_back(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w)));
      return;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) walk(c);
  };
  // The walk starts at the children, so the visibility of the group itself plays no part.
  for (GtkWidget* c = gtk_widget_get_first_child(group); c; c = gtk_widget_get_next_sibling(c)) walk(c);
  return out;
}

// What a test compares for one group. An empty `name` means the widget was given none.
struct GroupSeen {
  std::string title;
  std::string name;
  std::vector<std::string> rows;
  // Compares title, name and rows, the rows in order, so a whole page can be checked with a single
  // EXPECT_EQ.
  bool operator==(const GroupSeen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints a readable group when a comparison
// fails, where it would otherwise dump bytes.
void PrintTo(const GroupSeen& g, std::ostream* os) {
  *os << "{" << g.title << " #" << g.name << " " << testing::PrintToString(g.rows) << "}";
}

// Takes a snapshot of the page as plain values. It keeps no pointer to a widget, so a snapshot
// taken before a change can be compared with one taken after.
std::vector<GroupSeen> seen(GtkWidget* page) {
  std::vector<GtkWidget*> groups;
  collect_groups(page, groups);
  std::vector<GroupSeen> out;
  for (GtkWidget* g : groups) {
    const char* title = adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(g));
    const char* name = gtk_widget_get_name(g);
    // GTK returns the type name for a widget that was never named, so "AdwPreferencesGroup" is
    // turned into "".
    out.push_back({title ? title : "",
                   ADW_IS_PREFERENCES_GROUP(g) && std::string(name) != "AdwPreferencesGroup" ? name : "",
                   row_titles(g)});
  }
  return out;
}

// Compares with the shown title, so callers pass plain text: "Ana <b> Lopez & fils", not its
// escaped form. Hidden rows are found too, and the first match wins; nullptr when there is none.
GtkWidget* row_titled(GtkWidget* root, const std::string& title) {
  if (ADW_IS_PREFERENCES_ROW(root) && row_label(root, "title") == title) return root;
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
    if (GtkWidget* found = row_titled(c, title)) return found;
  }
  return nullptr;
}

// The first switch inside the row. The row must exist: a test that passes a title nobody bears
// would hand nullptr on to the search.
GtkWidget* switch_of(GtkWidget* row) {
  return ui::compat::find_descendant(row, GTK_TYPE_SWITCH);
}

// Finds a button by its exact label, hidden or not; the pause test needs "Reprendre" while it is
// still hidden. Toggle buttons are left out because a GtkMenuButton holds one inside, whose label
// is not that of a plain button.
GtkWidget* button_labelled(GtkWidget* root, const std::string& label) {
  if (GTK_IS_BUTTON(root) && !GTK_IS_TOGGLE_BUTTON(root)) {
    // The label is null for a button that shows an icon or a custom child, hence the check before
    // comparing.
    const char* text = gtk_button_get_label(GTK_BUTTON(root));
    if (text && label == text) return root;
  }
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
    if (GtkWidget* found = button_labelled(c, label)) return found;
  }
  return nullptr;
}

// Looks for a label with exactly this text anywhere under `root`. Visibility is not looked at, so
// a match tells that the label exists, not that it is on screen.
bool has_label(GtkWidget* root, const std::string& text) {
  if (GTK_IS_LABEL(root) && text == gtk_label_get_text(GTK_LABEL(root))) return true;
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
    if (has_label(c, text)) return true;
  }
  return false;
}

// ---- Application actions the shell would own ----

class TestActions {
 public:
  // The map is borrowed, not referenced: it has to outlive this object, which is why TearDown
  // resets the actions before the world.
  explicit TestActions(GActionMap* map) : m_map(map) {}
  // The handlers added by the fixture capture it, so they must not stay reachable on the
  // application once the test is over.
  ~TestActions() {
    for (const auto& name : m_names) g_action_map_remove_action(m_map, name.c_str());
  }
  TestActions(const TestActions&) = delete;
  TestActions& operator=(const TestActions&) = delete;

  // `run` gets the string parameter, or "" for an action without one.
  void add(const std::string& name, bool with_string, std::function<void(const std::string&)> run) {
    // The declared parameter type is checked by GLib on activation: with nullptr the action takes
    // no parameter, with the string type it takes a string.
    GSimpleAction* action = g_simple_action_new(name.c_str(), with_string ? G_VARIANT_TYPE_STRING : nullptr);
    using Run = std::function<void(const std::string&)>;
    // A C signal cannot carry a std::function, so the callable is moved into a heap holder passed
    // as user data. The release function goes along as the destroy notify, which ties the holder's
    // life to that of the connection. The leading + turns the lambda into the plain function
    // pointer that G_CALLBACK casts.
    g_signal_connect_data(
        action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
          util::GUserData<Run>::of(data)(parameter ? g_variant_get_string(parameter, nullptr) : "");
        }),
        util::GUserData<Run>::make(std::move(run)), util::GUserData<Run>::release_closure, GConnectFlags(0));
    g_action_map_add_action(m_map, G_ACTION(action));
    // The map holds its own reference. Dropping this one leaves the map as owner, so removing the
    // action later also lets go of its handler.
    g_object_unref(action);
    m_names.push_back(name);
  }

 private:
  GActionMap* m_map;
  std::vector<std::string> m_names;
};

// Plays the part of the shell around the dialog: it supplies the pause and resume actions and the
// sign-out callback, and records how often and with what they were called. Tests change settings
// or the account first, then call open(), then drive the widgets.
class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the world is built, since widgets need a display.
    QUELT_NEED(test::start_gui(), "no Xvfb");
    world.emplace(1000, 760);
    actions.emplace(G_ACTION_MAP(world->ctx()->app()));
    auto core = world->ctx()->core();
    actions->add("notifications-pause", true, [this, core](const std::string& target) {
      // Recorded as received, before it is translated, so a test can check the exact target the
      // menu item carries.
      pauses.push_back(target);
      // "hour" and "morning" are matched by name; any other target falls through to UntilResumed.
      const auto choice = target == "hour"      ? pause::PauseChoice::OneHour
                          : target == "morning" ? pause::PauseChoice::UntilMorning
                                                : pause::PauseChoice::UntilResumed;
      ASSERT_TRUE(core->notifications_pause(choice));
    });
    actions->add("notifications-resume", false, [this, core](const std::string&) {
      ++resumes;
      ASSERT_TRUE(core->notifications_resume());
    });
  }
  // The order matters: the dialog goes while its context is still alive, then the actions while
  // the application still has them, then the world. The null check serves a test that opened no
  // dialog.
  void TearDown() override {
    if (dialog) dialog->force_close();
    dialog.reset();
    actions.reset();
    world.reset();
  }

  // Reads `flatpak` at the time of the call, so a test that changes it does so first. Frames are
  // spun so that the layout is done before positions are read or a picture is taken. Reopening
  // replaces the held dialog; the tests close the earlier one beforehand.
  void open(Page page = Page::General) {
    dialog = open_at(
        world->ctx(), [this] { ++logouts; }, page, flatpak);
    ASSERT_TRUE(dialog->shown());
    test::spin_frames();
  }
  // Asks the stack by page name rather than for its visible child, so it works whichever page is
  // shown.
  GtkWidget* general() const {
    return gtk_stack_get_child_by_name(GTK_STACK(dialog->stack()), std::string(kGeneralPage).c_str());
  }
  GtkWidget* row(const std::string& title) const { return row_titled(general(), title); }
  // Looked up by group name because the row's title changes while a pause runs. The row is fetched
  // anew on each call.
  GtkWidget* pause_row() const {
    GtkWidget* group = find_named(general(), "pause");
    return group ? ui::compat::find_descendant(group, ADW_TYPE_ACTION_ROW) : nullptr;
  }
  // What the files hold once the writer wrote every save handed to it.
  Settings saved() const {
    // A save is handed to a writer and done later; reading without this wait could return the
    // state before the last change.
    world->ctx()->wait_for_writes();
    return Settings::load(model::settings::settings_folder(world->ctx()->config_dir()));
  }
  fs::path settings_file() const {
    // Waiting first makes a missing file mean that no save was pending, not that one was still on
    // its way.
    world->ctx()->wait_for_writes();
    return model::settings::settings_folder(world->ctx()->config_dir()) / "settings.json";
  }
  // Waits for the writer to have written the autostart switch's entry, then for its outcome to
  // reach the settings on the main loop.
  void switched(bool on) const {
    // The two waits cover two stages: the write itself, then the outcome carried back to the main
    // loop. A failed ASSERT here leaves this helper only; the test that called it goes on.
    world->ctx()->wait_for_writes();
    ASSERT_TRUE(test::spin_until([&] { return world->ctx()->settings.get().autostart == on; }));
  }
  fs::path autostart_entry() const { return model::settings::autostart_path(world->ctx()->config_dir()); }
  // Spins until a toast with exactly this text appears, and returns false if the wait runs out.
  bool toast_shows(const std::string& text) {
    return test::spin_until([&] {
      for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(world->toasts())); c;
           c = gtk_widget_get_next_sibling(c)) {
        // The page host is a child of the same toast widget. It is skipped so that a label on the
        // page cannot pass for a toast.
        if (c != world->host()->widget() && has_label(c, text)) return true;
      }
      return false;
    });
  }

  // Optional so that it is built in SetUp, after the display has started, and destroyed at a
  // chosen point in TearDown.
  std::optional<test::PageWorld> world;
  std::optional<TestActions> actions;
  std::vector<std::string> pauses;
  int resumes = 0;
  int logouts = 0;
  // A path that does not exist, so tests run as outside Flatpak unless they point it at a real
  // file before opening.
  fs::path flatpak = "/nonexistent/.flatpak-info";
  // Shared so that the last test can watch it through a weak_ptr and tell whether something else
  // still holds it.
  std::shared_ptr<compat::PreferencesDialog> dialog;
};

// In the order shown. The first is the master switch; the rest are the kinds it governs, which a
// test takes as the slice from begin() + 1.
const std::vector<std::string> kNotificationRows = {"Notifications sur cet ordinateur", "Notifications Quelt",
                                                    "Nouveaux messages", "Réponses de QueltAI",
                                                    "Synchronisation du Drive"};

TEST_F(PreferencesTest, SignedOutShowsNeitherDeviceNorAccountAndBuildingWritesNothing) {
  open();
  EXPECT_EQ(dialog->title(), "Préférences");
  EXPECT_EQ(dialog->visible_page(), kGeneralPage);
  EXPECT_STREQ(adw_preferences_page_get_title(ADW_PREFERENCES_PAGE(general())), "Général");
  // The full page when signed out, group by group: there is no device, account or sign-out group,
  // and the notifications group ends at the Drive row.
  const std::vector<GroupSeen> expected = {
      {"Général", "", {"Démarrer avec la session", "Envoyer les rapports de plantage à Quelt"}},
      {"Notifications", "notifications", kNotificationRows},
      {"", "pause", {"Mettre les notifications en pause"}},
      {"Mise à jour", "updates", {"Version de développement : pas de mise à jour automatique."}},
  };
  EXPECT_EQ(seen(general()), expected);
  EXPECT_EQ(find_named(general(), "logout"), nullptr);
  // Guards against a switch handler firing while its initial state is being set, which would save
  // settings the user never touched.
  EXPECT_FALSE(fs::exists(settings_file())) << "building writes nothing";
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(switch_of(row("Démarrer avec la session")))))
      << "the entry, not the key (true by default), decides";
  world->shot("preferences-general-signed-out");

  // A sign-in while the dialog is open changes none of its groups.
  ASSERT_TRUE(world->sign_in());
  test::spin_frames();
  // The groups are chosen when the dialog is built. The new account shows at the next opening.
  EXPECT_EQ(seen(general()), expected);

  // Asked for, the second page is shown first.
  dialog->force_close();
  open(Page::Network);
  EXPECT_EQ(dialog->visible_page(), kNetworkPage);
  EXPECT_STREQ(adw_preferences_page_get_title(ADW_PREFERENCES_PAGE(
                   gtk_stack_get_visible_child(GTK_STACK(dialog->stack())))),
               "Synchronisation et réseau");
}

TEST_F(PreferencesTest, SignedInShowsTheDeviceTheAccountAndSignOut) {
  world->service().route("GET", "/v1/users/u1", test::Response::json(200, R"({"id":"u1"})"));
  ASSERT_TRUE(world->sign_in());
  auto account = *world->ctx()->account.get();
  // Names with markup characters: a row that passed them on unescaped would show something else or
  // nothing, and the expected "Ana <b> Lopez & fils" would not match.
  account.first_name = "Ana <b>";
  account.last_name = "Lopez & fils";
  world->ctx()->account.set(account);
  ASSERT_TRUE(world->ctx()->core()->device_name());
  open();
  auto groups = seen(general());
  // An ASSERT, because the lines below index up to 6. Seven is the four signed-out groups plus the
  // device, the account and the sign-out.
  ASSERT_EQ(groups.size(), 7u);
  // Signed in, the notifications group gains one row, at its end.
  EXPECT_EQ(groups[1].rows.back(), "Choisir les notifications de mon compte");
  EXPECT_EQ(groups[4], (GroupSeen{"Cet ordinateur", "", {"Nom de l'appareil"}}));
  EXPECT_EQ(groups[5], (GroupSeen{"Compte", "", {"Ana <b> Lopez & fils"}}));
  EXPECT_EQ(groups[6], (GroupSeen{"", "", {"Se déconnecter…"}}));
  GtkWidget* entry = ui::compat::find_descendant(general(), ADW_TYPE_ENTRY_ROW);
  EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(entry)), *world->ctx()->core()->device_name());
  GtkWidget* avatar = ui::compat::find_descendant(row("Ana <b> Lopez & fils"), ADW_TYPE_AVATAR);
  ASSERT_NE(avatar, nullptr);
  EXPECT_EQ(adw_avatar_get_size(ADW_AVATAR(avatar)), 40);
  EXPECT_STREQ(adw_avatar_get_text(ADW_AVATAR(avatar)), "Ana <b> Lopez & fils");
  EXPECT_TRUE(adw_avatar_get_show_initials(ADW_AVATAR(avatar)));
  EXPECT_EQ(row_label(row("Ana <b> Lopez & fils"), "subtitle"), account.email);
  EXPECT_TRUE(gtk_widget_has_css_class(find_named(general(), "logout"), "destructive-action"));
  world->shot("preferences-general-signed-in");

  // The tour's scrolling: the named group comes up to 12 pixels under the top, as far as the
  // page goes.
  GtkWidget* scrolled = gtk_widget_get_ancestor(find_named(general(), "pause"), GTK_TYPE_SCROLLED_WINDOW);
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
  // The page has to start unscrolled: the offsets measured below count as positions in the content
  // only while the value is 0.
  ASSERT_EQ(gtk_adjustment_get_value(adjustment), 0);
  // The y is relative to the scrolled window, so it changes as the page moves. The -1000 start
  // value keeps a failed computation from looking like a plausible position.
  auto top_of = [&](const char* name) {
    graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
    graphene_point_t at = GRAPHENE_POINT_INIT(-1000, -1000);
    EXPECT_TRUE(gtk_widget_compute_point(find_named(general(), name), scrolled, &origin, &at));
    return at.y;
  };
  // Measured before any scrolling, so this is the group's distance from the top of the content,
  // and pause_at - 12 is the value that would put it 12 pixels under the edge.
  const double pause_at = top_of("pause");
  scroll_to(dialog->widget(), "notifications");
  // The scroll does not finish within the call: wait for it to begin, then let frames settle
  // before measuring.
  ASSERT_TRUE(test::spin_until([&] { return gtk_adjustment_get_value(adjustment) > 0; }));
  test::spin_frames();
  EXPECT_NEAR(top_of("notifications"), 12, 1);
  // The largest value the adjustment can take. With an upper of 1200 and a page size of 700 it is
  // 500: a group at 640 asks for 628 and gets 500, while one at 400 gets its 388.
  const double bottom = gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
  scroll_to(dialog->widget(), "pause");
  ASSERT_TRUE(test::spin_until(
      [&] { return std::abs(gtk_adjustment_get_value(adjustment) - std::min(pause_at - 12, bottom)) < 1; }));
  world->shot("preferences-general-signed-in-scrolled");
  // A name nobody bears moves nothing.
  const double before = gtk_adjustment_get_value(adjustment);
  scroll_to(dialog->widget(), "nobody");
  // The condition is never true, so this spins for the full half second and gives an unwanted
  // scroll time to show.
  test::spin_until([] { return false; }, 500ms);
  EXPECT_EQ(gtk_adjustment_get_value(adjustment), before);
}

TEST_F(PreferencesTest, UnderFlatpakTheCrashReportsAreTheOnlyGeneralRow) {
  // Here the file does exist, and it is set before open(), which passes the path on. The row that
  // starts Quelt with the session must then be gone.
  flatpak = world->root() / ".flatpak-info";
  test::write_bytes(flatpak, "[Application]\n");
  open();
  EXPECT_EQ(seen(general()).front(),
            (GroupSeen{"Général", "", {"Envoyer les rapports de plantage à Quelt"}}));
}

TEST_F(PreferencesTest, EachSwitchIsSavedAndTheMasterGovernsTheKinds) {
  Settings start;
  // Chosen before opening because the dialog takes its initial switch states from the settings.
  start.notifications = false;
  start.notify_messages = false;
  start.crash_reports = false;
  world->ctx()->settings.set(start);
  // A process-wide flag that another test may have left on. It is set to agree with crash_reports,
  // so a later change can come only from the switch.
  crash::ENABLED.store(false);
  open();
  const std::vector<std::string> kinds(kNotificationRows.begin() + 1, kNotificationRows.end());
  for (const auto& title : kinds) {
    // The master being off greys the kinds without altering them: just below, "Notifications
    // Quelt" still shows on and "Nouveaux messages" still shows off.
    EXPECT_FALSE(gtk_widget_get_sensitive(row(title))) << title;
  }
  EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(switch_of(row("Notifications Quelt")))));
  EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(switch_of(row("Nouveaux messages")))));
  world->shot("preferences-general-master-off");

  // The switch's handler runs inside this call, so sensitivity is checked right after, with no
  // spinning.
  gtk_switch_set_active(GTK_SWITCH(switch_of(row("Notifications sur cet ordinateur"))), true);
  for (const auto& title : kinds) EXPECT_TRUE(gtk_widget_get_sensitive(row(title))) << title;
  EXPECT_TRUE(saved().notifications);
  EXPECT_FALSE(saved().notify_messages) << "the kinds keep their states";

  struct Case {
    std::string title;
    // A pointer to member ties each title to the field it must change, so a switch wired to the
    // wrong key fails in its own case.
    bool Settings::*key;
  };
  const std::vector<Case> cases = {
      {"Notifications Quelt", &Settings::notify_quelt},
      {"Nouveaux messages", &Settings::notify_messages},
      {"Réponses de QueltAI", &Settings::notify_assistant},
      {"Synchronisation du Drive", &Settings::notify_drive},
      {"Envoyer les rapports de plantage à Quelt", &Settings::crash_reports},
  };
  for (const auto& c : cases) {
    GtkSwitch* toggle = GTK_SWITCH(switch_of(row(c.title)));
    // Flips whatever is shown, so the switch really changes and its handler runs. "Nouveaux
    // messages" goes from off to on, "Notifications Quelt" from on to off.
    const bool now = !gtk_switch_get_active(toggle);
    gtk_switch_set_active(toggle, now);
    // Checked both in the file and in memory: the running application reads the second, the next
    // start the first.
    EXPECT_EQ(saved().*c.key, now) << c.title;
    EXPECT_EQ(world->ctx()->settings.get().*c.key, now) << c.title;
  }
  // Crash reports started off and were flipped once in the loop, so consent must be on here; the
  // next lines check the way back.
  EXPECT_TRUE(crash::ENABLED.load()) << "the core's consent follows the switch";
  gtk_switch_set_active(GTK_SWITCH(switch_of(row("Envoyer les rapports de plantage à Quelt"))), false);
  EXPECT_FALSE(crash::ENABLED.load());

  gtk_switch_set_active(GTK_SWITCH(switch_of(row("Notifications sur cet ordinateur"))), false);
  for (const auto& title : kinds) EXPECT_FALSE(gtk_widget_get_sensitive(row(title))) << title;
  EXPECT_FALSE(saved().notifications);
}

TEST_F(PreferencesTest, AutostartWritesTheEntryAndAFailedWriteStillRecordsTheSwitch) {
  // The space in the path makes the Exec line depend on correct quoting.
  const std::string appimage = "/opt/Quelt Desktop/Quelt-0.1.3.AppImage";
  test::ScopedEnv env("APPIMAGE", appimage);
  // Off in the key as in the entry, so the key turning on tells the outcome came back.
  world->ctx()->settings.update([](Settings& s) { s.autostart = false; });
  open();
  GtkSwitch* toggle = GTK_SWITCH(switch_of(row("Démarrer avec la session")));

  // The writer is busy with an earlier write: the switch returns at once and its entry waits.
  std::promise<void> release;
  // A shared_future can be copied, so the job captures it by value.
  auto held = release.get_future().share();
  std::promise<void> started;
  world->ctx()->write_in_order([&started, held] {
    started.set_value();
    held.wait();
  });
  // Waits until the blocking job is actually running. From here on, whatever the switch hands to
  // the writer has to queue behind it.
  started.get_future().wait();
  gtk_switch_set_active(toggle, true);
  EXPECT_FALSE(fs::exists(autostart_entry())) << "written by the writer, after what it was given before";
  // The key follows the outcome of the write, not the click, so it is still off while the entry
  // waits.
  EXPECT_FALSE(world->ctx()->settings.get().autostart);
  // Has to come before switched(), which waits for the writer: the other way round, the test would
  // wait for ever.
  release.set_value();
  switched(true);
  const std::string entry = test::read_bytes(autostart_entry());
  // The newlines on both sides require a complete line, so a longer command that merely contains
  // the expected one does not pass.
  EXPECT_NE(entry.find("\nExec=" + model::settings::exec_line(fs::path(appimage), "/unused") + "\n"),
            std::string::npos)
      << entry;
  EXPECT_TRUE(saved().autostart);

  gtk_switch_set_active(toggle, false);
  switched(false);
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_FALSE(saved().autostart);

  // The next opening shows the entry: present after a switch on.
  gtk_switch_set_active(toggle, true);
  // Waits before closing, so that the next dialog finds the entry on disk.
  switched(true);
  dialog->force_close();
  open();
  EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(switch_of(row("Démarrer avec la session")))));
  gtk_switch_set_active(GTK_SWITCH(switch_of(row("Démarrer avec la session"))), false);
  switched(false);

  // The autostart folder is a file: the entry cannot be written.
  fs::remove_all(autostart_entry().parent_path());
  test::write_bytes(autostart_entry().parent_path(), "not a folder");
  // Starts before the switch is moved, so that the line logged by the failure is captured.
  test::LogCapture logs;
  gtk_switch_set_active(GTK_SWITCH(switch_of(row("Démarrer avec la session"))), true);
  EXPECT_TRUE(toast_shows("Le démarrage avec la session n'a pas pu être changé."));
  switched(true);
  EXPECT_TRUE(saved().autostart) << "the key takes the switch's state anyway";
  bool logged = false;
  // rfind with position 0 looks only at the start of the line, which makes it a prefix test.
  for (const auto& line : logs.lines()) logged = logged || line.rfind("autostart: ", 0) == 0;
  EXPECT_TRUE(logged) << logs.text();
  world->shot("preferences-autostart-failed");
}

TEST_F(PreferencesTest, APauseChosenFromTheMenuShowsThenResumeEndsItAtOnce) {
  open();
  GtkWidget* group = find_named(general(), "pause");
  // Both buttons exist from the start, and a pause only swaps which one is visible. The pointers
  // can therefore be kept for the whole test.
  GtkWidget* choose = ui::compat::find_descendant(group, GTK_TYPE_MENU_BUTTON);
  GtkWidget* resume = button_labelled(group, "Reprendre");
  ASSERT_NE(resume, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(choose));
  EXPECT_FALSE(gtk_widget_get_visible(resume));
  EXPECT_TRUE(gtk_widget_has_css_class(resume, "suggested-action"));

  // The user opens the menu and picks "1 heure".
  gtk_menu_button_popup(GTK_MENU_BUTTON(choose));
  GtkWidget* popover = GTK_WIDGET(gtk_menu_button_get_popover(GTK_MENU_BUTTON(choose)));
  // The item is activated only once the popover is on screen, as it would be for a user.
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(popover); }));
  std::function<GtkWidget*(GtkWidget*)> item = [&](GtkWidget* w) -> GtkWidget* {
    // GtkModelButton is private to GTK and has no cast macro, so its type is looked up by name.
    // The popover already exists by now, so the type is registered.
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, g_type_from_name("GtkModelButton")) && has_label(w, "1 heure"))
      return w;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
      if (GtkWidget* found = item(c)) return found;
    }
    return nullptr;
  };
  ASSERT_TRUE(has_label(popover, "Jusqu'à demain matin"));
  ASSERT_TRUE(has_label(popover, "Jusqu'à ce que je les réactive"));
  GtkWidget* hour = item(popover);
  ASSERT_NE(hour, nullptr);
  // Goes the whole way round: the menu item activates the application action, whose handler
  // records "hour" and pauses the core, and the row then redraws.
  gtk_widget_activate(hour);
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_visible(resume); }));
  EXPECT_EQ(pauses, std::vector<std::string>{"hour"});
  const auto pause = world->ctx()->core()->notifications_paused();
  ASSERT_TRUE(pause);
  // The title is compared with the core's own label, because its text depends on the time of day.
  EXPECT_EQ(row_label(pause_row(), "title"), pause->label);
  EXPECT_EQ(row_label(pause_row(), "subtitle"),
            "Rien n'est perdu : ce qui arrive reste dans la cloche, sans être rejoué.");
  EXPECT_FALSE(gtk_widget_get_visible(choose));
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(
      GTK_SCROLLED_WINDOW(gtk_widget_get_ancestor(group, GTK_TYPE_SCROLLED_WINDOW)));
  scroll_to(dialog->widget(), "pause");
  EXPECT_TRUE(test::spin_until([&] { return gtk_adjustment_get_value(adjustment) > 0; }));
  world->shot("preferences-paused");

  // "Reprendre": the action, and the row drawn again before the click returns.
  g_signal_emit_by_name(resume, "clicked");
  EXPECT_EQ(resumes, 1);
  EXPECT_EQ(row_label(pause_row(), "title"), "Mettre les notifications en pause");
  EXPECT_TRUE(gtk_widget_get_visible(choose));
  EXPECT_FALSE(gtk_widget_get_visible(resume));
}

TEST_F(PreferencesTest, APauseRunningOutWhileOpenShowsByItself) {
  const std::int64_t now = std::time(nullptr);
  // The pause is set on the network object directly, past the application action, so no handler of
  // the test takes part.
  auto network = world->ctx()->core()->session_config().network;
  // Began a minute ago and ends in an hour, so it is in force when the dialog opens.
  ASSERT_TRUE(network->set_notifications_pause(pause::Pause{now - 60, now + 3600}));
  open();
  GtkWidget* resume = button_labelled(find_named(general(), "pause"), "Reprendre");
  EXPECT_TRUE(gtk_widget_get_visible(resume));
  EXPECT_NE(row_label(pause_row(), "title"), "Mettre les notifications en pause");
  // The pause runs out while the dialog is open; nothing but the row's own timer redraws it.
  ASSERT_TRUE(network->set_notifications_pause(pause::Pause{now - 60, now - 1}));
  // A long limit, because the redraw comes at the timer's own pace.
  ASSERT_TRUE(test::spin_until(
      [&] { return row_label(pause_row(), "title") == "Mettre les notifications en pause"; }, 30s));
  EXPECT_FALSE(gtk_widget_get_visible(resume));
}

TEST_F(PreferencesTest, TheDeviceNameIsSentAsTypedAndARefusalIsAToast) {
  ASSERT_TRUE(world->sign_in());
  open();
  GtkWidget* entry = ui::compat::find_descendant(general(), ADW_TYPE_ENTRY_ROW);
  gtk_editable_set_text(GTK_EDITABLE(entry), "");
  // Emitted by hand in place of the user pressing the row's apply button; setting the text alone
  // sends nothing.
  g_signal_emit_by_name(entry, "apply");
  // The expected text comes from the same check and error conversion, so rewording the message
  // does not break the test.
  const std::string refusal = ffi::QueltError::from(device::check_name("").error()).display();
  EXPECT_TRUE(toast_shows(refusal)) << "the core refuses the empty name: " << refusal;
  // A refused name stays as typed, for the user to correct, and is not replaced by the former one.
  EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(entry)), std::string());
  // Clears the refusal so that the next search concerns the second message alone.
  world->dismiss_toast();

  gtk_editable_set_text(GTK_EDITABLE(entry), "Poste de l'atelier");
  g_signal_emit_by_name(entry, "apply");
  EXPECT_TRUE(toast_shows("Nom de l'appareil enregistré."));
  EXPECT_EQ(*world->ctx()->core()->device_name(), "Poste de l'atelier");
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "Poste de l'atelier");
}

TEST_F(PreferencesTest, SignOutClosesTheDialogThenCallsOnce) {
  ASSERT_TRUE(world->sign_in());
  open();
  GtkWidget* logout = find_named(general(), "logout");
  g_signal_emit_by_name(logout, "activate");
  EXPECT_FALSE(dialog->shown());
  EXPECT_EQ(logouts, 1);
  // The fixture still holds the closed dialog, so the row can be activated again. The count must
  // stay at 1: two quick activations may not sign out twice.
  g_signal_emit_by_name(logout, "activate");
  EXPECT_EQ(logouts, 1);
}

TEST_F(PreferencesTest, AClosedDialogIsFreedWithItsPauseRowAndUpdateBlock) {
  // The count spans the whole process, so the test compares with its starting value rather than
  // with 0.
  const std::size_t before = pause_rows_alive();
  open();
  std::weak_ptr<compat::PreferencesDialog> weak = dialog;
  EXPECT_EQ(pause_rows_alive(), before + 1);
  EXPECT_EQ(world->ctx()->update_blocks.get().size(), 1u);
  dialog->close();
  // Drops the fixture's reference after closing. If a callback owned by the dialog had captured a
  // shared_ptr to it, the cycle would keep it alive and the next check would fail.
  dialog.reset();
  EXPECT_TRUE(weak.expired()) << "nothing the dialog owns holds it";
  // The row may be freed a little later than the dialog object, once the main loop has run, hence
  // the wait.
  ASSERT_TRUE(test::spin_until([&] { return pause_rows_alive() == before; }));
  // The list is read after a render pass; the test does not require the block to have left it any
  // sooner.
  world->ctx()->render_updates();
  EXPECT_TRUE(world->ctx()->update_blocks.get().empty());
}

}  // namespace
}  // namespace quelt::ui::preferences
