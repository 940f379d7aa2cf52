// test-label: gui
// The Drive page in a real window under Xvfb: drawn from hand-built records as the tour draws it (the
// stack for each sync mode, every link state, the activity card and sections, "À régler"), redraws
// that keep their widgets, `scroll`, and over the real facade and the fake drive the header's
// refresh, which wakes every linked folder.
#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ffi.hpp"
#include "ffi/unix_millis.hpp"
#include "fixtures/fixtures.hpp"
#include "model/activity.hpp"
#include "model/drive.hpp"
#include "model/everything.hpp"
#include "support/fake_drive.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/ctx.hpp"
#include "ui/drive.hpp"
#include "ui/drive/page.hpp"
#include "support/needs.hpp"

namespace quelt::ui::drive {
namespace {

using test::find_label;
using test::children;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ffi::drive::DriveLinkProgress;
using ffi::drive::DriveLinkState;
using ffi::drive::DriveTransferInfo;
using ffi::drive::everything::DriveSyncMode;
using nlohmann::json;
using IssueKind = quelt::ffi::drive::DriveIssueKind;

// Hands hand-built link, progress, issue and mode records to a DrivePage and reads the outcome
// back from its GTK widgets, taking many expected texts from the model functions. The fixture
// gives each test a window and a fresh page, and begin() can swap in another page midway. Tree
// walks reach widgets through their parents, and widget addresses compared across two renders tell
// an update in place from a rebuild. The last test instead signs in against the fake drive, adds
// links through the core and counts the requests that reach the service.
GtkWidget* first_of_type(GtkWidget* root, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
  for (GtkWidget* c : children(root))
    if (GtkWidget* found = first_of_type(c, type)) return found;
  return nullptr;
}

// Every widget at or below `root`.
void collect(GtkWidget* root, std::set<GtkWidget*>& out) {
  out.insert(root);
  for (GtkWidget* c : children(root)) collect(c, out);
}
// Widgets are compared by address and without order: equal sets before and after a redraw mean the
// tree still holds the same widgets, though one merely moved within it would not show.
std::set<GtkWidget*> widgets_of(GtkWidget* root) {
  std::set<GtkWidget*> out;
  collect(root, out);
  return out;
}

// GTK getters return null for a text that was never set, and building a std::string from null is
// undefined. Null and the empty string therefore compare as equal in these tests.
std::string text_or_empty(const char* text) {
  return text ? text : "";
}

DriveLinkInfo link(std::string id, std::string remote, DriveLinkState state, bool paused = false) {
  DriveLinkInfo l;
  l.id = std::move(id);
  l.org_id = "org_1";
  l.space_id = "space_1";
  l.target = ffi::drive::DriveTarget{ffi::drive::DriveTarget::Zadedo{"f1"}};
  // Must run before the next line, which moves `remote` away. For "/Clients" the local root
  // becomes Quelt/Clients under the test home.
  l.local_root = (test::gui_home() / "Quelt").string() + remote;
  l.remote_path = std::move(remote);
  l.drive_name = "Ferme & Fils";
  l.state = std::move(state);
  l.synced_at = ffi::unix_millis(std::chrono::system_clock::now() - 90s);
  l.paused = paused;
  return l;
}

// Counts each file and byte left as a download, so the totals agree with the download share. The
// bar's fraction follows from done and left: 400 done and 600 left make 0.4.
DriveLinkProgress progress(std::string link_id, std::uint32_t files, std::uint64_t done, std::uint64_t left) {
  DriveLinkProgress p;
  p.link_id = std::move(link_id);
  p.files_left = files;
  p.downloads_left = files;
  p.bytes_done = done;
  p.bytes_left = left;
  p.download_bytes_left = left;
  return p;
}

// Two calls with the same mode give equal records, which lets the tests build the expected value
// anew instead of keeping the one they passed in.
DriveEverythingInfo everything_in(DriveSyncMode mode) {
  DriveEverythingInfo info;
  info.mode = mode;
  info.base = (test::gui_home() / "Quelt").string();
  return info;
}

class DrivePageTest : public ::testing::Test {
 protected:
  // The order matters: GTK must be running before the window is made, and the page is created from
  // the window's context.
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
    world.emplace(1000, 760);
    demo = fixtures::Fixtures::create();
    begin();
  }
  // Takes things down against the order they were built in: the page uses the world's context and
  // the fake drive its service, so the world goes last. Resetting an empty member does nothing, so
  // tests without a fake drive need no special case.
  void TearDown() override {
    page.reset();
    drive.reset();
    world.reset();
  }
  // Can be called again within a test: the new page replaces the fixture's reference to the old
  // one, and the window then shows the new widget.
  void begin() {
    page = DrivePage::create(world->ctx());
    world->show(page->widget());
  }
  // The stack must have a visible child with a name, since a null name cannot become a string.
  std::string child() const { return gtk_stack_get_visible_child_name(page->stack()); }
  // Waits for the stack's transition so that the picture does not catch two children half blended.
  // The result of the wait is not checked, so a slow transition alone fails no test.
  void shot(const std::string& name) {
    test::spin_until([&] { return !gtk_stack_get_transition_running(page->stack()); });
    test::spin_frames(4);
    world->shot(name);
  }
  // Runs the main loop while it looks, because the toast's label appears under the overlay only
  // once the toast is shown.
  bool toast_shown(const std::string& text) {
    return test::spin_until([&] { return find_label(GTK_WIDGET(world->toasts()), text) != nullptr; }, 30s);
  }
  // The state icon's tinted box and the icon in it.
  static GtkWidget* icon_box(const LinkWidgets& w) { return gtk_widget_get_first_child(w.icon_box); }
  // Sits two levels below `w.icon_box`: that holder's first child carries the tone's CSS class,
  // and the first child of that is the spinner or the image.
  static GtkWidget* icon(const LinkWidgets& w) { return gtk_widget_get_first_child(icon_box(w)); }

  // Optional because a window can be made only after start_gui has succeeded in SetUp.
  std::optional<test::PageWorld> world;
  // Stays empty unless a test fills it; the tests on hand-built records need no server side.
  std::optional<test::FakeDrive> drive;
  fixtures::Fixtures demo;
  std::shared_ptr<DrivePage> page;
};

TEST_F(DrivePageTest, TheStackFollowsTheModeAndWhatThereIsToShow) {
  // A new page has drawn nothing and shows the empty page, both of its buttons but one.
  EXPECT_EQ(child(), "empty");
  EXPECT_TRUE(gtk_widget_get_visible(page->add_button()));
  EXPECT_FALSE(gtk_widget_get_visible(page->empty_everything_button()));
  EXPECT_FALSE(gtk_widget_get_visible(page->card().group()));
  EXPECT_FALSE(gtk_widget_get_visible(page->issues_group()));
  EXPECT_NE(find_label(page->empty_page(), "Aucun dossier lié"), nullptr);
  shot("drive-page-empty");

  // One row of input and what the page must show for it. A `mode` of nullopt means
  // render_everything is not called at all, and a null `shot` means no screenshot.
  struct Case {
    std::optional<DriveSyncMode> mode;
    bool links;
    bool issues;
    const char* child;
    bool add;
    bool everything_button;
    const char* links_title;
    bool mode_group;
    const char* shot;
  };
  // Mode All shows the links child even without a link, Chosen without links falls back to the
  // empty page, and a lone issue is enough to leave it. The row without a mode comes first, before
  // another row has stored one in the context, which outlives each page.
  const Case cases[] = {
      {std::nullopt, false, true, "links", true, false, "Dossiers liés", false, nullptr},
      {DriveSyncMode::Undecided, false, false, "choice", true, false, "Dossiers liés", false,
       "drive-page-choice"},
      {DriveSyncMode::All, false, false, "links", false, false, "Dossiers synchronisés", true, nullptr},
      {DriveSyncMode::Chosen, false, false, "empty", true, true, "Dossiers liés", true,
       "drive-page-empty-chosen"},
      {DriveSyncMode::All, true, false, "links", false, false, "Dossiers synchronisés", true,
       "drive-page-everything"},
      {DriveSyncMode::Chosen, true, false, "links", true, true, "Dossiers liés", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child + std::string(c.links ? " with links" : "") + (c.mode ? "" : " without state"));
    // A fresh page for each row, so that no widget state from the row before can make an
    // expectation pass.
    begin();
    if (c.mode) page->render_everything(everything_in(*c.mode));
    std::vector<DriveLinkInfo> links;
    if (c.links) links.push_back(link("l1", "/Clients", {DriveLinkState::Synced{}}));
    std::vector<DriveIssueInfo> issues;
    // The issue names a link that is not in the list, so the page has something to show although
    // it has no folder.
    if (c.issues) issues.push_back({"l9", "a.pdf", IssueKind::Locked, "verrouillé", std::nullopt});
    page->render(links, issues, {});
    EXPECT_EQ(child(), c.child);
    // gtk_widget_get_visible reads the widget's own flag and ignores its parents and the stack.
    // The buttons thus have an expected value even while another child is on show, as in the
    // choice row.
    EXPECT_EQ(gtk_widget_get_visible(page->add_button()), c.add);
    EXPECT_EQ(gtk_widget_get_visible(page->empty_everything_button()), c.everything_button);
    EXPECT_EQ(text_or_empty(adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(page->links_group()))),
              c.links_title);
    EXPECT_EQ(gtk_widget_get_visible(page->links_group()), c.links);
    EXPECT_EQ(gtk_widget_get_visible(page->mode_group()), c.mode_group);
    // render_everything must both publish the record in the shared context and keep it in the
    // page; the two are read separately.
    if (c.mode) {
      EXPECT_EQ(world->ctx()->everything.get(), everything_in(*c.mode));
      EXPECT_EQ(page->everything_info(), everything_in(*c.mode));
    }
    if (c.mode_group) {
      const auto expected = model::everything::mode_switch(everything_in(*c.mode), home());
      // Stops the test before the optional is dereferenced, should the model offer no switch for
      // this mode.
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(text_or_empty(adw_action_row_get_subtitle(ADW_ACTION_ROW(page->mode_row()))),
                expected->subtitle);
      EXPECT_EQ(text_or_empty(gtk_button_get_label(GTK_BUTTON(page->mode_button()))), expected->button);
    }
    if (c.shot) shot(c.shot);
  }
}

// Draws nine links in one render. The loop compares each row with what the model functions say,
// then literal values pin down single cases, so that a change in the model cannot move both sides
// unnoticed.
TEST_F(DrivePageTest, EveryLinkStateWithAndWithoutPauseOrProgress) {
  const DriveLinkState stopped{DriveLinkState::Stopped{"Arrêt <b>&</b> \"net\"", IssueKind::AccessLost}};
  std::vector<DriveLinkInfo> links = {
      link("waiting", "/En attente", {DriveLinkState::Waiting{}}),
      link("syncing", "/Synchro", {DriveLinkState::Syncing{}}),
      link("synced", "/Compta <2026> & \"co\"", {DriveLinkState::Synced{}}),
      link("offline", "/Hors ligne", {DriveLinkState::Offline{}}),
      link("stopped", "/Arrêté", stopped),
      link("failed", "/Échec", {DriveLinkState::Failed{"Échec <i>disque</i>"}}),
      link("moving", "/Transferts", {DriveLinkState::Synced{}}),
      link("paused", "/En pause", {DriveLinkState::Synced{}}, true),
      link("paused-moving", "/En pause, transferts", {DriveLinkState::Synced{}}, true),
  };
  DriveActivity activity;
  // Two links have transfers, one running and one paused, which separates the effect of progress
  // from that of the pause.
  activity.links = {progress("moving", 3, 400, 600), progress("paused-moving", 2, 100, 900)};
  page->render(links, {}, activity);
  ASSERT_EQ(page->link_widgets().size(), links.size());
  // Read after render, which takes no time argument, so the texts compared below must stay the
  // same over the short gap between the two.
  const auto now = std::chrono::system_clock::now();

  for (std::size_t i = 0; i < links.size(); ++i) {
    const DriveLinkInfo& l = links[i];
    // Widgets are matched to records by index, which holds because the page keeps the order it was
    // given; the size check above guards the access.
    const LinkWidgets& w = page->link_widgets()[i];
    SCOPED_TRACE(l.id);
    EXPECT_EQ(w.id, l.id);
    const auto [state, tone] = model::drive::state_text(l, now);
    const auto moving = model::activity::link_progress(l, activity);
    // Titles and state lines reach the row escaped, and show as written.
    const auto title = model::drive::link_row(l, now).title;
    EXPECT_EQ(text_or_empty(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w.expander))),
              glib_escape(title));
    EXPECT_NE(find_label(w.expander, title), nullptr);
    // Progress text takes the place of the state text, on a paused link too; the pause affects the
    // spinner but not this line or the bar.
    EXPECT_EQ(text_or_empty(adw_expander_row_get_subtitle(ADW_EXPANDER_ROW(w.expander))),
              moving ? moving->text : state);
    EXPECT_EQ(gtk_widget_get_visible(w.bar), moving.has_value());

    // "moving" is Synced, so its tone is not Busy, yet it spins because it has progress.
    // "paused-moving" has progress as well, but the pause rules the spinner out.
    const bool spins = tone == model::drive::Tone::Busy || (moving && !l.paused);
    if (spins) {
      ASSERT_TRUE(GTK_IS_SPINNER(icon(w)));
      int width = 0;
      int height = 0;
      gtk_widget_get_size_request(icon(w), &width, &height);
      EXPECT_EQ(width, 16);
      EXPECT_EQ(height, 16);
      EXPECT_TRUE(gtk_widget_has_css_class(icon_box(w), "accent"));
      EXPECT_EQ(w.icon_key, "spinner");
    } else {
      ASSERT_TRUE(GTK_IS_IMAGE(icon(w)));
      EXPECT_EQ(text_or_empty(gtk_image_get_icon_name(GTK_IMAGE(icon(w)))),
                model::drive::link_row(l, now).icon);
    }
    const auto [pause_icon, pause_tip] = model::drive::pause_toggle(l.paused);
    EXPECT_EQ(text_or_empty(gtk_button_get_icon_name(GTK_BUTTON(w.pause_button))), pause_icon);
    EXPECT_EQ(text_or_empty(gtk_widget_get_tooltip_text(w.pause_button)), pause_tip);
    EXPECT_EQ(gtk_widget_get_visible(w.sync_row->widget()), !l.paused);
    EXPECT_EQ(text_or_empty(adw_action_row_get_subtitle(ADW_ACTION_ROW(w.local_row))),
              model::drive::short_path(l.local_root, home()));
    EXPECT_NE(find_label(w.remote_row, model::drive::remote_place(l)), nullptr);
  }

  // The cases the rules single out.
  const auto at = [&](const std::string& id) -> const LinkWidgets& {
    // The reference points into the page's own list, so it must not be kept across a render that
    // rebuilds the rows.
    for (const auto& w : page->link_widgets())
      if (w.id == id) return w;
    // There is no reference to return for an unknown id; the exception makes gtest report a
    // failure that carries the id.
    throw std::runtime_error(id);
  };
  EXPECT_EQ(at("syncing").icon_key, "spinner");
  EXPECT_EQ(at("moving").icon_key, "spinner");
  EXPECT_NE(at("paused-moving").icon_key, "spinner") << "a paused link keeps its state icon";
  EXPECT_TRUE(gtk_widget_get_visible(at("paused-moving").bar));
  // 400 bytes done and 600 left: 400 / (400 + 600) = 0.4.
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(at("moving").bar)), 0.4);
  EXPECT_TRUE(gtk_widget_has_css_class(icon_box(at("synced")), "accent"));
  // Looks for each of the three tone classes, since a toneless box must have none rather than just
  // lack the accent.
  for (const char* toneless : {"offline", "paused"}) {
    for (const char* tone : {"accent", "warning", "error"})
      EXPECT_FALSE(gtk_widget_has_css_class(icon_box(at(toneless)), tone)) << toneless << " " << tone;
  }
  EXPECT_EQ(text_or_empty(gtk_button_get_icon_name(GTK_BUTTON(at("paused").pause_button))),
            "media-playback-start-symbolic");
  EXPECT_EQ(text_or_empty(gtk_widget_get_tooltip_text(at("paused").pause_button)),
            "Reprendre la synchronisation");
  EXPECT_FALSE(gtk_widget_get_visible(at("paused").sync_row->widget()));
  EXPECT_NE(find_label(at("stopped").expander, "Arrêt <b>&</b> \"net\""), nullptr);
  shot("drive-page-link-states");

  adw_expander_row_set_expanded(ADW_EXPANDER_ROW(at("paused").expander), true);
  adw_expander_row_set_expanded(ADW_EXPANDER_ROW(at("synced").expander), true);
  DrivePage::scroll(page->links_page(), true);
  shot("drive-page-link-states-open");
}

TEST_F(DrivePageTest, ANewActivityWithTheSameKeysKeepsEveryRowAndWhatIsExpanded) {
  // Fills the holder with default settings first, so that `network->second` below has a value to
  // change.
  world->ctx()->network.set(std::pair(ffi::SessionPersistence{}, ffi::NetworkSettings{}));
  auto network = world->ctx()->network.get();
  network->second.upload_limit = 2'000'000;
  world->ctx()->network.set(network);
  std::vector<std::uint32_t> files;
  page->set_on_files([&](std::uint32_t n) { files.push_back(n); });

  page->render(demo.activity_links, {}, demo.activity);
  // The callback has run once, with the record's files_left, by the time render returns.
  ASSERT_EQ(files, std::vector<std::uint32_t>{demo.activity.files_left});
  EXPECT_TRUE(gtk_widget_get_visible(page->card().group()));
  EXPECT_TRUE(gtk_widget_get_visible(page->card().limit()));
  EXPECT_EQ(text_or_empty(gtk_label_get_text(GTK_LABEL(page->card().limit()))),
            *model::activity::limit_label(2'000'000, std::nullopt));
  EXPECT_EQ(text_or_empty(gtk_actionable_get_action_name(GTK_ACTIONABLE(page->card().limits_button()))),
            "app.transfer-limits");
  EXPECT_EQ(text_or_empty(gtk_widget_get_tooltip_text(page->card().limits_button())), "Limiter le débit");
  // Guards against an empty demo, with which the comparisons of rows below would pass without
  // checking anything.
  ASSERT_FALSE(page->queued().rows().empty());
  ASSERT_FALSE(page->running().rows().empty());
  EXPECT_TRUE(gtk_widget_get_visible(page->running().group()));
  shot("drive-page-activity");

  // The user opens a folder's row and the waiting list; transfers move on.
  GtkWidget* first = page->link_widgets().front().expander;
  adw_expander_row_set_expanded(ADW_EXPANDER_ROW(first), true);
  adw_expander_row_set_expanded(ADW_EXPANDER_ROW(page->queued().expander()), true);
  adw_expander_row_set_expanded(ADW_EXPANDER_ROW(page->finished().expander()), true);
  test::spin_frames(2);
  // Taken after the rows were expanded and two frames drawn, so that widgets brought in by the
  // expanding are not mistaken for ones built by the redraw.
  const auto before = widgets_of(page->widget());

  DriveActivity later = demo.activity;
  // Moves the numbers and leaves ids and order alone. The step is a quarter of the size, capped at
  // the size: 90 of 100 would become 115 and is held at 100.
  for (auto& t : later.transfers) t.done = std::min(t.size, t.done + t.size / 4);
  for (auto& p : later.links) p.bytes_done += 1'000'000;
  page->render(demo.activity_links, {}, later);
  test::spin_frames(2);

  EXPECT_EQ(widgets_of(page->widget()), before) << "no widget built or dropped";
  EXPECT_EQ(page->link_widgets().front().expander, first);
  EXPECT_TRUE(adw_expander_row_get_expanded(ADW_EXPANDER_ROW(first)));
  EXPECT_TRUE(adw_expander_row_get_expanded(ADW_EXPANDER_ROW(page->queued().expander())));
  const auto shown = model::activity::page(later, std::chrono::system_clock::now());
  ASSERT_EQ(page->running().rows().size(), shown.running.size());
  for (std::size_t i = 0; i < shown.running.size(); ++i) {
    // The rows are pairs, and the second half holds the widgets. They follow the order of the
    // model's list, so the index serves both.
    const RowWidgets& w = page->running().rows()[i].second;
    EXPECT_EQ(text_or_empty(adw_action_row_get_subtitle(ADW_ACTION_ROW(w.row))), shown.running[i].subtitle);
    if (shown.running[i].progress) {
      EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w.bar)), *shown.running[i].progress);
    }
  }
  // The second render reports again although files_left did not change, so whoever listens must
  // accept the same number twice.
  EXPECT_EQ(files.size(), 2u);
  DrivePage::scroll(page->links_page(), true);
  shot("drive-page-activity-lists");

  // Other keys: the section's rows are built anew, the more-row stays last.
  DriveActivity fewer = later;
  // One entry listed against a total of 250 leaves 249 unlisted, which is what makes the model
  // give a text for the more-row.
  fewer.queued.resize(1);
  fewer.queued_total = 250;
  page->render(demo.activity_links, {}, fewer);
  const auto cut = model::activity::page(fewer, std::chrono::system_clock::now());
  ASSERT_TRUE(cut.queued_more.has_value());
  EXPECT_EQ(page->queued().rows().size(), 1u);
  EXPECT_NE(gtk_widget_get_parent(page->queued().more_row()), nullptr);
  EXPECT_EQ(text_or_empty(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(page->queued().more_row()))),
            glib_escape(*cut.queued_more));
  // The row built anew must go in before the more-row. Were it simply appended, the more-row would
  // come first and this sibling would be null.
  EXPECT_EQ(gtk_widget_get_next_sibling(page->queued().rows()[0].second.row), page->queued().more_row());

  // Nothing left: every section and the card hide, the more-row leaves.
  page->render(demo.activity_links, {}, {});
  EXPECT_FALSE(gtk_widget_get_visible(page->card().group()));
  EXPECT_FALSE(gtk_widget_get_visible(page->queued().group()));
  EXPECT_FALSE(gtk_widget_get_visible(page->running().group()));
  // A null parent shows that the more-row was taken out of the list and not just hidden. It can be
  // asked because the widget itself lives on.
  EXPECT_EQ(gtk_widget_get_parent(page->queued().more_row()), nullptr);
  EXPECT_EQ(files.back(), 0u);
}

// With 250 bytes done of 100 the plain ratio would be 2.5, and the row must show 1.0. The card and
// the folder row are held only to the upper bound.
TEST_F(DrivePageTest, ATransferPastItsSizeShowsAFullBar) {
  DriveActivity activity;
  DriveTransferInfo t;
  t.id = 1;
  t.link_id = "l1";
  t.path = "a & <b>.pdf";
  t.size = 100;
  t.done = 250;
  activity.transfers.push_back(t);
  activity.files_left = 1;
  activity.links = {progress("l1", 1, 250, 0)};
  page->render({link("l1", "/Clients", {DriveLinkState::Synced{}})}, {}, activity);
  ASSERT_EQ(page->running().rows().size(), 1u);
  const RowWidgets& row = page->running().rows()[0].second;
  EXPECT_TRUE(gtk_widget_get_visible(row.bar));
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(row.bar)), 1.0);
  EXPECT_LE(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(page->card().bar())), 1.0);
  EXPECT_LE(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(page->link_widgets()[0].bar)), 1.0);
  const auto shown = model::activity::transfer_row(t);
  EXPECT_NE(find_label(row.row, shown.title), nullptr) << "the name shows as written";
}

TEST_F(DrivePageTest, AnEqualIssueListLeavesTheIssueRowsUntouched) {
  std::vector<DriveIssueInfo> issues = demo.issues;
  // Markup characters in both path and detail, so that a text parsed as markup, or escaped once
  // too often, would not be found as written.
  issues.push_back(
      {"l1", "R&D/<devis> \"v2\".pdf", IssueKind::Locked, "ouvert <ailleurs> & verrouillé", std::nullopt});
  // An empty path covers an issue that names no file.
  issues.push_back({"l1", "", IssueKind::MassDeletion, "12 suppressions", std::nullopt});
  page->render(demo.links, issues, {});
  ASSERT_EQ(page->issue_rows().size(), issues.size());
  EXPECT_TRUE(gtk_widget_get_visible(page->issues_group()));
  EXPECT_EQ(text_or_empty(adw_preferences_group_get_description(ADW_PREFERENCES_GROUP(page->issues_group()))),
            glib_escape(model::drive::issues_visible(issues.size())));

  for (std::size_t i = 0; i < issues.size(); ++i) {
    SCOPED_TRACE(i);
    GtkWidget* row = page->issue_rows()[i];
    const auto shown = model::drive::issue_row(issues[i]);
    EXPECT_EQ(text_or_empty(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row))),
              glib_escape(shown.title));
    EXPECT_EQ(text_or_empty(adw_action_row_get_subtitle(ADW_ACTION_ROW(row))), shown.text);
    EXPECT_NE(find_label(row, shown.text), nullptr) << "shown as written";
    EXPECT_EQ(adw_action_row_get_subtitle_lines(ADW_ACTION_ROW(row)), 4);
    const bool opens =
        std::holds_alternative<model::drive::IssueAction::OpenFolder>(shown.actions.front().value);
    if (opens) {
      // The search goes depth first and a menu button contains a toggle button, itself a
      // GtkButton. The check therefore relies on the first action's button standing before the
      // menu in the row.
      GtkWidget* b = first_of_type(row, GTK_TYPE_BUTTON);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(text_or_empty(gtk_widget_get_tooltip_text(b)), "Ouvrir le dossier");
    } else {
      EXPECT_NE(find_label(row, std::string(shown.actions.front().label())), nullptr);
    }
    GtkWidget* menu = first_of_type(row, GTK_TYPE_MENU_BUTTON);
    // The first action has its own button, so a menu is there only when further actions remain.
    EXPECT_EQ(menu != nullptr, shown.actions.size() > 1);
    if (menu) {
      EXPECT_EQ(text_or_empty(gtk_widget_get_tooltip_text(menu)), "Autres actions");
    }
  }
  shot("drive-page-issues");

  // A copy, since the page's own list changes once the rows are rebuilt.
  const std::vector<GtkWidget*> rows = page->issue_rows();
  const auto before = widgets_of(page->issues_group());
  // Passes a separate vector with equal contents, so the page must compare by value to see that
  // nothing changed.
  page->render(demo.links, std::vector<DriveIssueInfo>(issues), {});
  EXPECT_EQ(page->issue_rows(), rows);
  EXPECT_EQ(widgets_of(page->issues_group()), before);

  // One field of one issue differs: the rows are built anew.
  issues[1].detail += ".";
  page->render(demo.links, issues, {});
  ASSERT_EQ(page->issue_rows().size(), issues.size());
  // The change was in issue 1, yet row 0 is a new widget too: one difference rebuilds the whole
  // list.
  EXPECT_NE(page->issue_rows()[0], rows[0]);

  page->render(demo.links, {}, {});
  EXPECT_TRUE(page->issue_rows().empty());
  EXPECT_FALSE(gtk_widget_get_visible(page->issues_group()));
}

TEST_F(DrivePageTest, AnotherListOfIdsRebuildsTheFolderRows) {
  page->render(demo.links, {}, {});
  const auto kept = page->link_widgets();
  ASSERT_EQ(kept.size(), demo.links.size());
  // Same ids, other contents: the same rows.
  auto changed = demo.links;
  // Pausing changes what the row shows but not the id, so the same widgets are updated and the
  // sync row is hidden in place.
  changed[0].paused = true;
  page->render(changed, {}, {});
  EXPECT_EQ(page->link_widgets().front().expander, kept.front().expander);
  EXPECT_FALSE(gtk_widget_get_visible(page->link_widgets().front().sync_row->widget()));
  // Another order: rebuilt, in the new order.
  std::vector<DriveLinkInfo> swapped = {demo.links[1], demo.links[0]};
  page->render(swapped, {}, {});
  ASSERT_EQ(page->link_widgets().size(), 2u);
  EXPECT_EQ(page->link_widgets()[0].id, demo.links[1].id);
  // `kept[1]` was the row of this same folder. It is not reused: another order of ids counts as
  // another list.
  EXPECT_NE(page->link_widgets()[0].expander, kept[1].expander);
  // Two children in the parent mean that the old rows were removed and not left beside the new
  // ones.
  EXPECT_EQ(children(gtk_widget_get_parent(page->link_widgets()[0].expander)).size(), 2u);
  EXPECT_EQ(page->links(), swapped);
}

TEST_F(DrivePageTest, TheButtonsOfAFolderNoLongerLinkedDoNothing) {
  page->render({link("gone", "/Parti", {DriveLinkState::Synced{}})}, {}, {});
  // Copied by value, because the next render replaces the element this would otherwise refer to.
  const LinkWidgets old = page->link_widgets().front();
  // The user's click lands after a redraw that dropped the folder.
  g_object_ref(old.pause_button);
  // The next render drops the old rows from the page. The extra references keep these widgets
  // alive so that signals can still be sent to them.
  g_object_ref(old.local_row);
  g_object_ref(old.sync_row->widget());
  page->render({link("other", "/Autre", {DriveLinkState::Synced{}})}, {}, {});
  ASSERT_NE(page->link_widgets().front().expander, old.expander);
  // No expectation follows these signals: the test passes when the handlers return without harm,
  // though the id they were made for is no longer in the list.
  g_signal_emit_by_name(old.pause_button, "clicked");
  g_signal_emit_by_name(old.local_row, "activated");
  old.sync_row->activated.emit();
  old.unlink_row->activated.emit();
  // And once the page itself is gone.
  page.reset();
  // The handlers are still connected to the widgets kept alive here, so they must also cope with
  // the page object having gone.
  g_signal_emit_by_name(old.pause_button, "clicked");
  old.sync_row->activated.emit();
  test::spin_frames(2);
  // Gives back the three references taken above; without this the widgets would leak.
  g_object_unref(old.pause_button);
  g_object_unref(old.local_row);
  g_object_unref(old.sync_row->widget());
}

TEST_F(DrivePageTest, ScrollMovesTheFirstScrolledWindowBelowTheWidgetOnly) {
  std::vector<DriveLinkInfo> many;
  // Thirty folders, with the demo's issues and activity, make the content taller than the window.
  for (int i = 0; i < 30; ++i)
    many.push_back(
        link("l" + std::to_string(i), "/Dossier " + std::to_string(i), {DriveLinkState::Synced{}}));
  page->render(many, demo.issues, demo.activity);
  shot("drive-page-many");
  GtkWidget* scrolled = first_of_type(page->links_page(), GTK_TYPE_SCROLLED_WINDOW);
  ASSERT_NE(scrolled, nullptr);
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
  // If the content fitted, top and bottom would be the same position and the checks below would
  // prove nothing.
  ASSERT_GT(gtk_adjustment_get_upper(adjustment), gtk_adjustment_get_page_size(adjustment));

  DrivePage::scroll(page->links_page(), true);
  // The adjustment holds the top edge of the visible part, so its largest value is the full height
  // less one page: 2000 high with 700 visible would give 1300.
  EXPECT_DOUBLE_EQ(gtk_adjustment_get_value(adjustment),
                   gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment));
  shot("drive-page-scrolled");
  // A widget with no scrolled window below it: nothing moves, not even a window beside or above it.
  DrivePage::scroll(page->link_widgets().front().pause_button, false);
  // The button lies inside the scrolled window and the call asks for the top. A search that went
  // upwards would have brought the value to 0.
  EXPECT_GT(gtk_adjustment_get_value(adjustment), 0);
  DrivePage::scroll(page->links_page(), false);
  EXPECT_DOUBLE_EQ(gtk_adjustment_get_value(adjustment), 0);
}

// ---- Over the real facade ----

json source_space(const std::string& id) {
  // The id serves as label too, and the source id "src" is the one the links below name as their
  // target.
  return json{{"kind", "SHARED"}, {"backend", "SOURCE"},
              {"id", id},         {"sourceId", "src"},
              {"label", id},      {"rights", {{"view", true}, {"upload", true}, {"delete", true}}}};
}

TEST_F(DrivePageTest, TheHeaderRefreshWakesEveryLinkAndSaysSo) {
  // The fake drive answers on the world's service. Spaces and organisations are set up before the
  // sign-in, so they are in place when the client first asks.
  drive.emplace(world->service());
  drive->add_source("S1");
  drive->add_source("S2");
  drive->set_spaces_list("O", json::array({source_space("S1"), source_space("S2")}));
  drive->set_organisations("u1", json::array({json{{"id", "O"}, {"label", "Ferme"}}}));
  ASSERT_TRUE(world->sign_in());

  for (const std::string space : {"S1", "S2"}) {
    const fs::path local = test::gui_home() / ("Lien " + space);
    // Clears what an earlier run may have left, so that each link starts from an empty folder.
    fs::remove_all(local);
    fs::create_directories(local);
    std::optional<ffi::Outcome<DriveLinkInfo>> added;
    ffi::drive::DriveTarget target{ffi::drive::DriveTarget::Source{"src", "/"}};
    world->ctx()->core()->drive_add_link("O", space, target, local,
                                         [&](auto got) { added = std::move(got); });
    // The answer arrives through the main loop, so the loop has to run until the callback has
    // filled `added`.
    ASSERT_TRUE(test::spin_until([&] { return added.has_value(); }));
    ASSERT_TRUE(*added) << added->error().display();
  }
  // Each round begins by reading its space's changes or listing its top.
  const auto pulls = [&](const std::string& space) {
    // Counts requests by path prefix for one space, so the two links can be told apart.
    const std::string base = "/v1/drive/spaces/" + space + "/source/";
    std::size_t n = 0;
    for (const auto& r : world->service().requests())
      if (r.method == "GET" && (r.path.starts_with(base + "changes") || r.path.starts_with(base + "list")))
        ++n;
    return n;
  };
  const auto links = [&] {
    std::optional<ffi::Outcome<std::vector<DriveLinkInfo>>> out;
    world->ctx()->core()->drive_links([&](auto got) { out = std::move(got); });
    test::spin_until([&] { return out.has_value(); });
    // No answer and an error both end as an empty list, which the caller cannot tell from having
    // no links.
    return out && *out ? **out : std::vector<DriveLinkInfo>{};
  };
  const auto settled = [&] {
    const auto now = links();
    // The size test is needed because all_of is true for an empty list, which is also what a
    // failed query gives.
    return now.size() == 2 && std::all_of(now.begin(), now.end(), [](const DriveLinkInfo& l) {
             return std::holds_alternative<DriveLinkState::Synced>(l.state.value);
           });
  };
  ASSERT_TRUE(test::spin_until(settled, 60s));
  page->render(links(), {}, {});
  // The counts are taken once both links are Synced, so that requests of the first round do not
  // pass for an effect of the refresh.
  const std::size_t s1 = pulls("S1");
  const std::size_t s2 = pulls("S2");
  // A count above zero shows that the prefixes match real requests; with a wrong one the wait
  // below could never succeed.
  ASSERT_GT(s1, 0u);
  ASSERT_GT(s2, 0u);

  gtk_widget_activate(page->refresh_button());
  EXPECT_TRUE(toast_shown("Synchronisation demandée."));
  // Both counts must rise above their own start, so waking one link alone is not enough. On a
  // timeout the message prints the two counts.
  EXPECT_TRUE(test::spin_until([&] { return pulls("S1") > s1 && pulls("S2") > s2; }, 60s))
      << pulls("S1") << " " << pulls("S2");
  shot("drive-page-refreshed");
}

}  // namespace
}  // namespace quelt::ui::drive
