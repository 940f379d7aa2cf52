// test-label: gui
// The sync-everything view in a real window under Xvfb, over the real facade and the fake drive
// through the real sync-everything runner: the choice page, the card, the organisations' switches,
// the lost-access banner and the two mode changes. The test plays the Drive page: it reads the state
// through the facade and hands it to the view, and counts the view's calls for a re-read.
#include <adwaita.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drive/disk.hpp"
#include "ffi.hpp"
#include "support/fake_drive.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "support/temp_dir.hpp"
#include "ui/ctx.hpp"
#include "ui/everything/mode.hpp"
#include "ui/everything/view.hpp"
#include "support/needs.hpp"

namespace quelt::ui::everything {
namespace {

using test::find_label;
using test::children;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ffi::drive::everything::DriveEverythingOrg;
using ffi::drive::everything::DriveEverythingRoom;
using ffi::drive::everything::DriveSyncMode;
using nlohmann::json;

// The tail of a lost organisation's subtitle. The lost-access test checks it with `ends_with`, so
// what the row writes before it is not pinned here.
const std::string kLost = "Plus d'accès : son dossier reste sur cet ordinateur, il n'est plus synchronisé";

// One source space of an organisation, its whole drive.
json source_space(const std::string& id) {
  // `json::array` and the explicit inner `json` keep this a list holding one object, while the
  // `{"key", value}` pairs inside turn into objects by nlohmann's initializer-list rule.
  return json::array({json{{"kind", "SHARED"},
                           {"backend", "SOURCE"},
                           {"id", id},
                           {"sourceId", "src"},
                           {"label", "Drive"},
                           {"rights", {{"view", true}, {"upload", true}, {"delete", true}}}}});
}

// Reads the widget's own flag and the one its parent sets on it, not the ancestors'. A group
// hidden merely because the stack shows the other page would still count as showing, so the checks
// on the groups test what the view itself decided.
bool showing(GtkWidget* widget) {
  return gtk_widget_get_visible(widget) && gtk_widget_get_child_visible(widget);
}

// A row without a subtitle may give a null pointer, which `std::string` must not be built from, so
// it reads as empty.
std::string subtitle(GtkWidget* row) {
  const char* text = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
  return text ? text : "";
}

// A small tmpfs on `at` until the end of the scope; not mounted when this machine refuses.
struct SmallDisk {
  // `at` is moved into `path` first, so the body works from the member alone. A refused mount
  // leaves `mounted` false and the plain directory in place; the caller decides whether to skip.
  explicit SmallDisk(fs::path at) : path(std::move(at)) {
    fs::create_directories(path);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") == 0;
    // Read right after the failed mount, before another call can overwrite `errno`.
    if (!mounted) refusal = std::strerror(errno);
  }
  ~SmallDisk() {
    // A lazy detach takes the mount out of the tree even while a file on it is still open, where a
    // plain unmount would fail as busy.
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  // One owner per mount: a copy would detach the same path a second time.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  fs::path path;
  bool mounted = false;
  std::string refusal;
};

// Each test calls `begin()` first, then `add()` for its organisations. From there `state()` reads
// the core, `draw()` hands a state to the view, and `changes` tells how often the view asked for a
// re-read. The view is not redrawn by the fixture on its own, so a test that expects new widgets
// must go through `redraw()` or `reaches()`.
class EverythingViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
  }
  void TearDown() override {
    // Undoes `begin()` backwards: dialogs first, then the view, then the fake drive, and last the
    // world they were built on. `world` is empty when the test never got as far as `begin()`.
    if (world) world->close_dialogs();
    view.reset();
    drive.reset();
    world.reset();
  }

  // The world, signed in, and the view in a box of its own as the Drive page would place it: the
  // banner on top, then the choice page or the two groups.
  void begin(test::PageWorldParts parts = {}) {
    // The folders an earlier test of this process left in the shared home, markers included.
    for (const char* left : {"Quelt", "Sync & <co>", "Ailleurs"}) fs::remove_all(test::gui_home() / left);
    world.emplace(1000, 760, std::move(parts));
    // Built on the world's service, so it can only follow the world.
    drive.emplace(world->service());
    organisations = json::array();
    // Signing in happens with an empty list of organisations in place; `add()` fills it
    // afterwards.
    drive->set_organisations("u1", organisations);
    ASSERT_TRUE(world->sign_in());
    // The callback only counts and draws nothing, so a test can tell a request for a re-read from
    // the redraw that answers it.
    view = EverythingView::create(world->ctx(), [this] { ++changes; });

    GtkWidget* groups = gtk_box_new(GTK_ORIENTATION_VERTICAL, 24);
    test_margins(groups);
    gtk_box_append(GTK_BOX(groups), view->card_group());
    gtk_box_append(GTK_BOX(groups), view->orgs_group());
    GtkWidget* clamp = adw_clamp_new();
    adw_clamp_set_child(ADW_CLAMP(clamp), groups);
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), clamp);
    stack = gtk_stack_new();
    // `draw()` switches between these two page names.
    gtk_stack_add_named(GTK_STACK(stack), view->choice(), "choice");
    gtk_stack_add_named(GTK_STACK(stack), scrolled, "groups");
    gtk_widget_set_vexpand(stack, true);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Outside the stack, so the page being shown has no effect on whether the banner can be seen.
    gtk_box_append(GTK_BOX(box), view->gone_banner()->widget());
    gtk_box_append(GTK_BOX(box), stack);
    world->show(box);
  }
  static void test_margins(GtkWidget* w) {
    gtk_widget_set_margin_top(w, 24);
    gtk_widget_set_margin_bottom(w, 24);
    gtk_widget_set_margin_start(w, 12);
    gtk_widget_set_margin_end(w, 12);
  }

  // An organisation with one source space "S{id}".
  void add(const std::string& id, const std::string& name) {
    // The identifier is derived by prefixing: `o1` gets the source `So1`, the name a test must use
    // to put a file in it. The whole grown list is sent again each time, since `set_organisations`
    // is given the full array.
    drive->add_source("S" + id);
    drive->set_spaces_list(id, source_space("S" + id));
    organisations.push_back(json{{"id", id}, {"label", name}});
    drive->set_organisations("u1", organisations);
  }

  // The core answers through a callback, so the main loop has to turn until `out` is filled. The
  // outer optional means "answered", the inner outcome "answered with a state"; either one missing
  // records a failure and gives back a default state, so the caller's own checks still run.
  ffi::drive::everything::DriveEverythingInfo state() {
    std::optional<ffi::Outcome<ffi::drive::everything::DriveEverythingInfo>> out;
    world->ctx()->core()->drive_everything([&](auto got) { out = std::move(got); });
    EXPECT_TRUE(test::spin_until([&] { return out.has_value(); }));
    if (!out || !*out) {
      ADD_FAILURE() << "no state";
      return {};
    }
    return **out;
  }
  // Shows a state as the Drive page would: the choice page before any choice.
  void draw(const ffi::drive::everything::DriveEverythingInfo& shown) {
    view->render(shown);
    gtk_stack_set_visible_child_name(GTK_STACK(stack),
                                     shown.mode == DriveSyncMode::Undecided ? "choice" : "groups");
  }
  // Returns the very state that was drawn, so a test can compare the widgets with it without a
  // second read, which could already differ.
  ffi::drive::everything::DriveEverythingInfo redraw() {
    auto now = state();
    draw(now);
    return now;
  }
  // Redraws until the state holds, poking the runner now and then: a poke wakes every link too, and
  // one at each read would keep them busy.
  bool reaches(const std::function<bool(const ffi::drive::everything::DriveEverythingInfo&)>& holds) {
    // The counter starts at zero, so the first read pokes at once, then reads 20, 40 and so on. As
    // each read also draws, the view shows the state that satisfied the condition when this
    // returns true.
    int reads = 0;
    return test::spin_until(
        [&] {
          if (reads++ % 20 == 0) world->ctx()->core()->drive_sync_now(std::nullopt);
          return holds(redraw());
        },
        60s);
  }
  // Waits for at least `n`, so it cannot notice a call too many. Tests that need an exact number
  // compare `changes` again after a few more frames.
  bool changed_to(int n) {
    return test::spin_until([&] { return changes >= n; }, 30s);
  }

  bool toast_shown(const std::string& text) {
    return test::spin_until([&] { return find_label(GTK_WIDGET(world->toasts()), text) != nullptr; }, 30s);
  }
  void shot(const std::string& name) {
    test::spin_frames(4);
    world->shot(name);
  }
  std::shared_ptr<compat::AlertDialog> confirmation() { return world->confirmation(); }
  // The chooser as it opened: its texts, and its first folder `opened_at` once it settled there
  // (it takes no other folder before).
  void settled(GtkWidget* chooser, const fs::path& opened_at) {
    // These are non-fatal checks: a wrong title or button still lets the test go on to the folder.
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(chooser))), "Dossier de « Tout synchroniser »");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(
                     gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT))),
                 "Choisir");
    EXPECT_EQ(test::chooser_folder(chooser), opened_at);
  }
  // The user walks into `folder` in the chooser and accepts it; `opened_at` is where it opened.
  void choose(GtkWidget* chooser, const fs::path& folder, const fs::path& opened_at) {
    // A fatal assertion leaves only the helper it stands in, so each step is wrapped here, and
    // callers wrap this one in the same way.
    ASSERT_NO_FATAL_FAILURE(settled(chooser, opened_at));
    ASSERT_TRUE(test::choose_in(chooser, folder));
  }
  // Everything under `base`, through the view, until `count` organisations are shown.
  void everything_in(const fs::path& base, std::size_t count) {
    // Taken before the start, so the wait is for one more call whatever was counted earlier. Used
    // on a fresh view, this leaves `changes` at 1 or more, which later checks must allow for.
    const int before = changes;
    spawn(EverythingView::start(view, base));
    ASSERT_TRUE(changed_to(before + 1));
    // The request for a re-read can come before the core lists the organisations, hence this
    // second wait. It ends on a drawn state, so the switches exist on return.
    ASSERT_TRUE(reaches([count](const auto& s) { return s.organisations.size() == count; }));
  }
  // The user answers the confirmation, which then goes.
  void respond(const std::shared_ptr<compat::AlertDialog>& alert, const std::string& response) {
    alert->respond(response);
    // The next `confirmation()` must not find the dialog just answered.
    ASSERT_TRUE(test::spin_until([&] { return world->host()->visible_dialog() == nullptr; }));
  }
  // Null when the organisation has no row. The pointer is borrowed from the view, and a changed
  // list of organisations rebuilds the rows, so look it up again after such a draw.
  GtkWidget* row_of(const std::string& org_id) {
    for (const auto& [id, row] : view->switches())
      if (id == org_id) return row->widget();
    return nullptr;
  }
  // Unlike `row_of`, this shares ownership of the row. It is null for an unknown organisation, so
  // tests use it only for rows they know are drawn.
  std::shared_ptr<compat::SwitchRow> switch_of(const std::string& org_id) {
    for (const auto& [id, row] : view->switches())
      if (id == org_id) return row;
    return nullptr;
  }

  // Optionals, because all this is built in `begin()` with the parts a test chooses, and taken
  // down in a set order in `TearDown()`.
  std::optional<test::PageWorld> world;
  std::optional<test::FakeDrive> drive;
  std::shared_ptr<EverythingView> view;
  // Borrowed: the window's box holds it once `begin()` has appended it.
  GtkWidget* stack = nullptr;
  // The full list last given to the fake drive, kept so that `add()` can extend it.
  json organisations;
  int changes = 0;
};

TEST_F(EverythingViewTest, TheChoicePageStartsSyncEverythingInTheChosenFolder) {
  begin();
  add("o1", "Ferme");
  add("o2", "R&D <b>\"devis\"</b>");
  auto first = redraw();
  ASSERT_EQ(first.mode, DriveSyncMode::Undecided);
  const fs::path home = test::gui_home();
  EXPECT_EQ(view->chosen(), home / "Quelt") << "the state's base, drawn first";
  EXPECT_TRUE(gtk_check_button_get_active(GTK_CHECK_BUTTON(view->all_check())));
  EXPECT_EQ(subtitle(view->base_row()), "~/Quelt");
  EXPECT_NE(find_label(view->all_row(), "Chaque organisation dans son dossier : ~/Quelt/<organisation>"),
            nullptr);
  EXPECT_TRUE(gtk_widget_get_sensitive(view->base_row()));
  // The groups sit on the page that is not shown, yet must also be hidden by the view itself.
  EXPECT_FALSE(showing(view->orgs_group()));
  EXPECT_FALSE(showing(view->card_group()));
  EXPECT_FALSE(view->gone_banner()->revealed());
  shot("everything-choice");

  // "Dossier" follows "Tout synchroniser".
  gtk_widget_activate(view->chosen_check());
  EXPECT_TRUE(gtk_check_button_get_active(GTK_CHECK_BUTTON(view->chosen_check())));
  EXPECT_FALSE(gtk_widget_get_sensitive(view->base_row()));
  gtk_widget_activate(view->all_check());
  EXPECT_TRUE(gtk_check_button_get_active(GTK_CHECK_BUTTON(view->all_check())));
  EXPECT_TRUE(gtk_widget_get_sensitive(view->base_row()));

  // Another folder, its name written with markup characters: shown as written, nothing asked yet.
  const fs::path wanted = home / "Sync & <co>";
  g_signal_emit_by_name(view->change_button(), "clicked");
  GtkWidget* chooser = test::open_chooser();
  ASSERT_NE(chooser, nullptr);
  test::spin_frames(3);
  EXPECT_TRUE(test::save_screenshot(chooser, test::screenshots_dir() / "everything-chooser.png"));
  // The chooser opens on the parent of the proposed folder: for `~/Quelt` that is the home.
  ASSERT_NO_FATAL_FAILURE(choose(chooser, wanted, home));
  ASSERT_TRUE(test::spin_until([&] { return view->chosen() == wanted; }));
  // Looks for the label as displayed, not the property: a lone `&` is invalid markup, so a row
  // parsing its subtitle as markup would not show this text even with the right property.
  EXPECT_NE(find_label(view->base_row(), "~/Sync & <co>"), nullptr);
  // Picking a folder is local to the view: no re-read is requested, and the core still reports no
  // choice until "Continuer".
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(state().mode, DriveSyncMode::Undecided);
  // A later state keeps the folder the user chose.
  redraw();
  EXPECT_EQ(view->chosen(), wanted);
  EXPECT_NE(find_label(view->base_row(), "~/Sync & <co>"), nullptr);
  shot("everything-choice-folder");

  // "Continuer": sync-everything there.
  g_signal_emit_by_name(view->continue_button(), "clicked");
  ASSERT_TRUE(changed_to(1));
  auto now = state();
  EXPECT_EQ(now.mode, DriveSyncMode::All);
  EXPECT_EQ(now.base, wanted.string());
  // Both conditions are needed: the list can be complete while the room is still being checked,
  // and the card goes once receiving has started.
  ASSERT_TRUE(reaches([](const auto& s) { return s.organisations.size() == 2 && s.started; }));
  EXPECT_TRUE(showing(view->orgs_group()));
  EXPECT_FALSE(showing(view->card_group())) << "receiving runs: no card";
  EXPECT_NE(find_label(view->orgs_group(), "Chaque organisation dans son dossier de ~/Sync & <co>."),
            nullptr);
  ASSERT_EQ(view->switches().size(), 2u);
  EXPECT_NE(find_label(view->orgs_group(), "R&D <b>\"devis\"</b>"), nullptr) << "the name as written";
  for (const auto& [id, row] : view->switches()) {
    EXPECT_TRUE(row->active()) << id;
    EXPECT_TRUE(gtk_widget_get_sensitive(row->widget())) << id;
  }
  EXPECT_EQ(subtitle(row_of("o1")), "~/Sync & <co>/Ferme");
  EXPECT_NE(find_label(row_of("o1"), "~/Sync & <co>/Ferme"), nullptr) << "shown as written";
  EXPECT_EQ(view->chosen(), wanted);
  shot("everything-organisations");
}

TEST_F(EverythingViewTest, ChoosingMyFoldersSetsChosenAndHidesTheGroups) {
  begin();
  add("o1", "Ferme");
  redraw();
  gtk_widget_activate(view->chosen_check());
  g_signal_emit_by_name(view->continue_button(), "clicked");
  ASSERT_TRUE(changed_to(1));
  auto now = redraw();
  EXPECT_EQ(now.mode, DriveSyncMode::Chosen);
  EXPECT_FALSE(showing(view->orgs_group()));
  EXPECT_FALSE(showing(view->card_group()));
  EXPECT_FALSE(view->gone_banner()->revealed());
  // An absence can only be checked after giving a toast the time to appear.
  test::spin_frames(3);
  EXPECT_EQ(find_label(GTK_WIDGET(world->toasts()), "Liez maintenant les dossiers de votre choix."), nullptr)
      << "no toast on this path";
}

TEST_F(EverythingViewTest, ASwitchTurnedOffReachesTheCoreOnceAndARedrawNever) {
  begin();
  add("o1", "Ferme");
  add("o2", "Moulin");
  ASSERT_NO_FATAL_FAILURE(everything_in(test::gui_home() / "Quelt", 2));
  ASSERT_EQ(view->switches().size(), 2u);
  // Kept to prove below that an ordinary redraw updates these widgets in place instead of
  // replacing them.
  GtkWidget* ferme = row_of("o1");
  GtkWidget* moulin = row_of("o2");
  // Starting sync-everything has already been counted, so the switch is measured from here.
  const int before = changes;

  // The user turns Moulin off.
  switch_of("o2")->set_active(false);
  ASSERT_TRUE(changed_to(before + 1));
  // Leaves time for a second call to show up, which `changed_to` would have let through.
  test::spin_frames(5);
  EXPECT_EQ(changes, before + 1) << "once";
  auto now = redraw();
  ASSERT_EQ(now.organisations.size(), 2u);
  EXPECT_TRUE(now.organisations[0].included);
  EXPECT_FALSE(now.organisations[1].included);
  EXPECT_EQ(row_of("o1"), ferme) << "the same rows, updated";
  EXPECT_EQ(row_of("o2"), moulin);
  EXPECT_FALSE(switch_of("o2")->active());
  EXPECT_EQ(subtitle(moulin), "~/Quelt/Moulin · Non synchronisée : son dossier reste sur cet ordinateur");

  // Drawing a state that moves both switches asks nothing of the core.
  auto moved = now;
  // The copy contradicts the core on both rows, so drawing it moves both switches by program. If
  // the view took that for the user's doing, it would send the opposite of the core's settings
  // back to it.
  moved.organisations[0].included = false;
  moved.organisations[1].included = true;
  draw(moved);
  EXPECT_FALSE(switch_of("o1")->active());
  EXPECT_TRUE(switch_of("o2")->active());
  test::spin_frames(10);
  EXPECT_EQ(changes, before + 1);
  const auto read_back = state();
  ASSERT_EQ(read_back.organisations.size(), 2u);
  EXPECT_TRUE(read_back.organisations[0].included) << "the core's state read back unchanged";
  EXPECT_FALSE(read_back.organisations[1].included);

  // A changed list rebuilds every row: reordered, then one more.
  auto reordered = now;
  // Same two organisations in another order: this alone counts as a changed list, and the row for
  // `o2` becomes a new widget.
  std::swap(reordered.organisations[0], reordered.organisations[1]);
  draw(reordered);
  ASSERT_EQ(view->switches().size(), 2u);
  EXPECT_EQ(view->switches()[0].first, "o2");
  EXPECT_NE(view->switches()[0].second->widget(), moulin);
  auto more = now;
  DriveEverythingOrg nobody;
  // Known to the drawn state but never added to the drive, so the core has to refuse it.
  nobody.org_id = "nobody";
  nobody.name = "Inconnue";
  nobody.path = (test::gui_home() / "Quelt" / "Inconnue").string();
  more.organisations.push_back(nobody);
  draw(more);
  ASSERT_EQ(view->switches().size(), 3u);
  test::spin_frames(5);
  EXPECT_EQ(changes, before + 1);

  // The core refuses: its sentence, and the switch stays where the user put it.
  switch_of("nobody")->set_active(false);
  EXPECT_TRUE(toast_shown("Organisation inconnue."));
  EXPECT_FALSE(switch_of("nobody")->active());
  // A refused switch asks for no re-read; the toast is the whole answer.
  EXPECT_EQ(changes, before + 1);
}

TEST_F(EverythingViewTest, LostAccessShowsADisabledSwitchAndTheBannerUntilUnderstood) {
  begin();
  add("o1", "Ferme");
  add("o2", "Moulin");
  ASSERT_NO_FATAL_FAILURE(everything_in(test::gui_home() / "Quelt", 2));

  // Only this organisation's list of spaces answers 403. The wait compares the whole `gone` list,
  // which holds names and not identifiers, so losing Ferme as well would not satisfy it.
  drive->set_spaces_status("o2", 403);
  ASSERT_TRUE(reaches([](const auto& s) { return s.gone == std::vector<std::string>{"Moulin"}; }));
  GtkWidget* moulin = row_of("o2");
  ASSERT_NE(moulin, nullptr);
  EXPECT_FALSE(gtk_widget_get_sensitive(moulin));
  EXPECT_FALSE(switch_of("o2")->active());
  EXPECT_TRUE(subtitle(moulin).ends_with(kLost)) << subtitle(moulin);
  EXPECT_TRUE(gtk_widget_get_sensitive(row_of("o1")));
  EXPECT_EQ(subtitle(row_of("o1")), "~/Quelt/Ferme") << "the other organisation untouched";
  EXPECT_TRUE(view->gone_banner()->revealed());
  EXPECT_EQ(
      view->gone_banner()->title(),
      "Vous n'avez plus accès au Drive de « Moulin » : son dossier reste sur cet ordinateur, il n'est plus "
      "synchronisé.");
  EXPECT_EQ(view->gone_banner()->button_label(), "Compris");
  shot("everything-gone");

  // "Compris": hidden at once, then no longer gone at the core.
  g_signal_emit_by_name(view->gone_banner()->button(), "clicked");
  // Checked without turning the main loop: the banner hides inside the click's own handler, before
  // the core has answered.
  EXPECT_FALSE(view->gone_banner()->revealed());
  ASSERT_TRUE(test::spin_until([&] { return state().gone.empty(); }, 30s));
  auto now = redraw();
  EXPECT_FALSE(view->gone_banner()->revealed());
  // Acknowledging empties `gone`, which drives the banner, but does not bring the access back, so
  // the row stays disabled.
  EXPECT_FALSE(gtk_widget_get_sensitive(row_of("o2"))) << "still without access";
  // The one call is from starting sync-everything in `everything_in`.
  EXPECT_EQ(changes, 1) << "telling calls for no re-read";
}

TEST_F(EverythingViewTest, ASmallDiskShowsTheErrorCardAndAnotherFolderStartsThere) {
  // Declared before `small`, so destroyed after it: the tmpfs is detached before the directory it
  // sits on goes away.
  test::TempDir disks;
  const fs::path small_root = disks.path() / "petit";
  auto small = std::make_shared<SmallDisk>(small_root);
  if (!small->mounted) GTEST_SKIP() << "mounting a tmpfs was refused: " << small->refusal;
  test::PageWorldParts parts;
  // The small disk as it is; anywhere else a roomy one, whatever this machine's disk holds.
  parts.room = [small_root](const fs::path& path) -> Result<::quelt::drive::disk::Room> {
    // A plain comparison of text: `petit/Quelt` begins with the small disk's path and gets the
    // real figures, while a path in the home gets the roomy ones.
    if (path.native().starts_with(small_root.native())) return ::quelt::drive::disk::room_of(path);
    return ::quelt::drive::disk::Room{1'000'000'000'000, 1'000'000'000'000};
  };
  begin(std::move(parts));
  add("o1", "Ferme");
  // The file alone would fit: 200,000 bytes against 16 MiB, which is 16,777,216. The shortage
  // expected below therefore comes from more than the file's own size.
  drive->source_put("So1", "/facture.pdf", std::string(200'000, 'x'));
  ASSERT_NO_FATAL_FAILURE(everything_in(small_root / "Quelt", 1));
  ASSERT_TRUE(reaches(
      [](const auto& s) { return std::holds_alternative<DriveEverythingRoom::Short>(s.room.value); }));
  // The state drawn last: the figures move while the link counts.
  ASSERT_TRUE(view->info().has_value());
  // A copy, so the title and the text are compared with one and the same state. A new `state()`
  // could carry other figures than the card does.
  const auto now = *view->info();
  ASSERT_TRUE(now.shortage.has_value());
  EXPECT_TRUE(showing(view->card_group()));
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(view->card_title()))), *now.shortage);
  // The text is the core's detail, when there is one, followed by the view's fixed advice.
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(view->card_text()))),
            now.detail.value_or("") +
                " Rien n'a été téléchargé. Choisissez un autre dossier (un autre disque), ou décochez des "
                "organisations.");
  EXPECT_TRUE(showing(view->other_folder()));
  EXPECT_FALSE(showing(view->card_spinner()));
  EXPECT_TRUE(gtk_widget_has_css_class(view->card(), "quelt-tone-error"));
  EXPECT_FALSE(gtk_widget_has_css_class(view->card(), "quelt-tone-accent"));
  EXPECT_FALSE(fs::exists(small_root / "Quelt" / "Ferme" / "facture.pdf")) << "nothing received";
  shot("everything-no-room");

  // Another folder, on a roomy disk: sync-everything starts there at once.
  const int before = changes;
  g_signal_emit_by_name(view->other_folder(), "clicked");
  GtkWidget* chooser = test::open_chooser();
  ASSERT_NE(chooser, nullptr);
  const fs::path roomy = test::gui_home() / "Ailleurs";
  // Opens on the small disk's root, the parent of the current base `petit/Quelt`.
  ASSERT_NO_FATAL_FAILURE(choose(chooser, roomy, small_root));
  ASSERT_TRUE(changed_to(before + 1));
  EXPECT_EQ(state().base, roomy.string());
  EXPECT_EQ(view->chosen(), roomy);
  ASSERT_TRUE(reaches([](const auto& s) { return s.started; }));
  EXPECT_FALSE(showing(view->card_group()));
  // The file lands in base, then organisation name, then its path in the source. Receiving goes on
  // after `started`, hence a wait of its own.
  EXPECT_TRUE(test::spin_until([&] { return fs::exists(roomy / "Ferme" / "facture.pdf"); }, 60s));
}

// These states are made by hand and only drawn; the core stays without a choice throughout. That
// allows figures and pauses which would be hard to bring about for real.
TEST_F(EverythingViewTest, CardsFollowTheState) {
  begin();
  auto shown = state();
  shown.mode = DriveSyncMode::All;
  shown.base = (test::gui_home() / "Quelt").string();
  DriveEverythingOrg ferme;
  ferme.org_id = "o1";
  ferme.name = "Ferme";
  ferme.path = shown.base + "/Ferme";
  // The figures show the rounding of the texts: 1234 is written with a narrow no-break space, and
  // 38,000,000,000 bytes become 38 Go, counted in thousands. "Au moins" goes with `preparing`,
  // while the count may still grow.
  ferme.files = 1'234;
  ferme.bytes = 38'000'000'000;
  ferme.preparing = true;
  shown.organisations = {ferme};
  shown.files = 1'234;
  shown.bytes = 38'000'000'000;
  shown.preparing = true;
  shown.free = 120'000'000'000;
  shown.room.value = DriveEverythingRoom::Preparing{};
  draw(shown);
  EXPECT_TRUE(showing(view->card_group()));
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(view->card_title()))),
            "Préparation de la synchronisation…");
  EXPECT_EQ(
      std::string(gtk_label_get_text(GTK_LABEL(view->card_text()))),
      "Au moins 1\u202f234 fichiers · 38 Go à recevoir. Il reste 120 Go sur ce disque. Les téléchargements "
      "commencent dès que la place nécessaire est vérifiée.");
  EXPECT_TRUE(showing(view->card_spinner()));
  EXPECT_FALSE(showing(view->other_folder()));
  EXPECT_TRUE(gtk_widget_has_css_class(view->card(), "quelt-tone-accent"));
  EXPECT_EQ(subtitle(row_of("o1")), "~/Quelt/Ferme · au moins 1\u202f234 fichiers · 38 Go");
  shot("everything-card-preparing");

  // `preparing` stays set here, on the state and on the organisation, so this also shows that
  // `started` takes precedence: the row drops its figures, and the preparing card does not return
  // once the pause is over.
  shown.started = true;
  // One sentence from the core feeds both labels: the part before the colon becomes the title, and
  // the rest becomes the text with its first letter raised, "il reste" turning into "Il reste".
  shown.paused =
      "Réceptions en pause : il reste 1 Go sur ce disque et Quelt en garde 2 Go libres. Elles reprendront "
      "d'elles-mêmes dès qu'il y aura de la place. Les envois continuent.";
  draw(shown);
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(view->card_title()))), "Réceptions en pause");
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(view->card_text()))),
            "Il reste 1 Go sur ce disque et Quelt en garde 2 Go libres. Elles reprendront d'elles-mêmes dès "
            "qu'il y "
            "aura de la place. Les envois continuent.");
  EXPECT_FALSE(showing(view->card_spinner()));
  EXPECT_TRUE(gtk_widget_has_css_class(view->card(), "quelt-tone-warning"));
  // The same card is reused between states, so the former tone has to be removed, not just the new
  // one added.
  EXPECT_FALSE(gtk_widget_has_css_class(view->card(), "quelt-tone-accent"));
  EXPECT_EQ(subtitle(row_of("o1")), "~/Quelt/Ferme") << "receiving: the folder only";
  shot("everything-card-held");

  shown.paused.reset();
  draw(shown);
  EXPECT_FALSE(showing(view->card_group()));
  shown.mode = DriveSyncMode::Chosen;
  shown.gone = {"Moulin", "Scierie"};
  draw(shown);
  EXPECT_FALSE(showing(view->orgs_group()));
  // The two names in `gone` would call for the banner in the other mode.
  EXPECT_FALSE(view->gone_banner()->revealed()) << "only in mode All";
  EXPECT_EQ(changes, 0);
}

TEST_F(EverythingViewTest, ARefusedBaseIsTheCoresToastAndChangesNothing) {
  begin();
  add("o1", "Ferme");
  redraw();
  // A relative path, passed straight to `start` because the chooser could not produce one.
  spawn(EverythingView::start(view, "Sync"));
  EXPECT_TRUE(toast_shown("Choisissez un dossier de cet ordinateur."));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(state().mode, DriveSyncMode::Undecided);
}

TEST_F(EverythingViewTest, AChoiceWithoutALocalPathIsRefusedAndKeepsTheFolder) {
  begin();
  redraw();
  // Nothing was chosen yet, so this is the base proposed by the first drawn state.
  const auto before = view->chosen();
  g_signal_emit_by_name(view->change_button(), "clicked");
  GtkWidget* chooser = test::open_chooser();
  ASSERT_NE(chooser, nullptr);
  // Must come before the folder is changed, as the chooser ignores another folder until it has
  // settled.
  ASSERT_NO_FATAL_FAILURE(settled(chooser, test::gui_home()));
  // A folder GIO can list but that is on no disk of this computer.
  GFile* remote = g_file_new_for_uri("resource:///org/gtk/libgtk/");
  const bool set = gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), remote, nullptr);
  const bool there = set && test::spin_until(
                                [&] {
                                  // Each call hands over a new reference, released on every round.
                                  // It can be null while the chooser has no current folder.
                                  GFile* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
                                  const bool same = now != nullptr && g_file_equal(now, remote);
                                  if (now != nullptr) g_object_unref(now);
                                  return same;
                                },
                                30s);
  // Released before the skip, so both ways out of the test have given it back.
  g_object_unref(remote);
  if (!there) GTEST_SKIP() << "the chooser does not open resource folders";
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_TRUE(toast_shown("Choisissez un dossier de cet ordinateur."));
  EXPECT_EQ(view->chosen(), before);
  EXPECT_EQ(changes, 0);
}

TEST_F(EverythingViewTest, TheModeChangesGoBothWaysAndADeclinedOneDoesNothing) {
  begin();
  add("o1", "Ferme");
  ASSERT_NO_FATAL_FAILURE(everything_in(test::gui_home() / "Quelt", 1));
  int cancelled = 0;
  int done = 0;
  // The counters are captured by reference and run on through the whole test, so `done` reaches 1
  // with the first confirmed change and 2 with the second.
  auto on_cancel = [&] { ++cancelled; };
  auto on_done = [&] { ++done; };

  // Declined: `on_cancel` only.
  spawn(switch_to_chosen(world->ctx(), "~/Quelt", on_cancel, on_done));
  auto alert = confirmation();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->heading(), "Choisir vos dossiers ?");
  EXPECT_NE(
      find_label(alert->widget(),
                 "Les dossiers de ~/Quelt restent sur cet ordinateur, avec leurs fichiers, mais ne sont plus "
                 "synchronisés. Vous pourrez ensuite lier les dossiers de votre choix."),
      nullptr);
  GtkWidget* confirm = alert->response_button("confirm");
  ASSERT_NE(confirm, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(confirm)), "Choisir mes dossiers");
  // Styled as an ordinary suggestion: the folders and their files stay on the computer, so nothing
  // is destroyed.
  EXPECT_TRUE(gtk_widget_has_css_class(confirm, "suggested-action"));
  EXPECT_FALSE(gtk_widget_has_css_class(confirm, "destructive-action"));
  shot("everything-switch-to-chosen");
  ASSERT_NO_FATAL_FAILURE(respond(alert, "cancel"));
  ASSERT_TRUE(test::spin_until([&] { return cancelled == 1; }));
  // Leaves room for a wrongly called `on_done` to run before its count is checked.
  test::spin_frames(5);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(state().mode, DriveSyncMode::All);

  // Confirmed: chosen folders, the toast, `on_done`.
  spawn(switch_to_chosen(world->ctx(), "~/Quelt", on_cancel, on_done));
  alert = confirmation();
  ASSERT_NE(alert, nullptr);
  ASSERT_NO_FATAL_FAILURE(respond(alert, "confirm"));
  ASSERT_TRUE(test::spin_until([&] { return done == 1; }));
  EXPECT_TRUE(toast_shown("Liez maintenant les dossiers de votre choix."));
  // The overlay shows one toast at a time, so this one is removed to let the next appear without
  // waiting behind it.
  world->dismiss_toast();
  EXPECT_EQ(cancelled, 1);
  auto now = redraw();
  EXPECT_EQ(now.mode, DriveSyncMode::Chosen);
  EXPECT_FALSE(showing(view->orgs_group()));

  // Back to everything, at once, in the same base.
  spawn(switch_to_everything(world->ctx(), now.base, on_done));
  ASSERT_TRUE(test::spin_until([&] { return done == 2; }));
  EXPECT_TRUE(toast_shown("Tout le Drive va être synchronisé."));
  world->dismiss_toast();
  EXPECT_EQ(redraw().mode, DriveSyncMode::All);
  EXPECT_EQ(state().base, (test::gui_home() / "Quelt").string());

  // A base the core refuses: its sentence, nothing else.
  spawn(switch_to_everything(world->ctx(), "relatif", on_done));
  EXPECT_TRUE(toast_shown("Choisissez un dossier de cet ordinateur."));
  test::spin_frames(5);
  // The refused change calls neither callback, so both counts stay where the earlier steps left
  // them.
  EXPECT_EQ(done, 2);
  EXPECT_EQ(cancelled, 1);
}

}  // namespace
}  // namespace quelt::ui::everything
