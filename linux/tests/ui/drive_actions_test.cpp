// test-label: gui
// The Drive page's reads and buttons over the real facade, with links on a source space "S" of the
// fake drive: reads that collapse, a links read that fails, pauses kept in the settings file across
// a restart, the actions on held work (a refused upload, a stopped link, a held mass deletion), the
// issue's folder opened through the desktop's default application, unlinking, the mode switch and
// adding a folder through the linking dialog.
#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drive/engine/issues.hpp"
#include "drive/link.hpp"
#include "drive/runtime/runtime.hpp"
#include "ffi.hpp"
#include "ffi/facade.hpp"
#include "model/drive.hpp"
#include "model/settings.hpp"
#include "support/fake_drive.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/launch_record.hpp"
#include "support/log_capture.hpp"
#include "support/needs.hpp"
#include "support/page_world.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/ctx.hpp"
#include "ui/drive/page.hpp"
#include "ui/kit.hpp"

namespace quelt::ui::drive {
namespace {

namespace fs = std::filesystem;
namespace engine = quelt::drive::engine;
using namespace std::chrono_literals;
using ffi::drive::DriveLinkState;
using ffi::drive::everything::DriveSyncMode;
using nlohmann::json;
using test::children;
using test::find_label;
using test::Match;
using test::Response;
using IssueKind = engine::IssueKind;
using ffi::drive::DriveIssueKind;

// Common start of the upload addresses of space "S". Tests route POST requests under it to an
// error before any link exists, so that the first upload already meets it.
const std::string kUploads = "/v1/drive/spaces/S/source/uploads";

// The id doubles as the label. "src" must match the source id used in the link targets below, and
// all three rights are granted so that no round is held back for lack of them.
json source_space(const std::string& id) {
  return json{{"kind", "SHARED"}, {"backend", "SOURCE"},
              {"id", id},         {"sourceId", "src"},
              {"label", id},      {"rights", {{"view", true}, {"upload", true}, {"delete", true}}}};
}

// A file written an hour ago: the round sends it at once.
void write_settled(const fs::path& path, std::string_view bytes) {
  // The order matters: writing sets the modification time to now, so it is moved back afterwards.
  test::write_bytes(path, bytes);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// The first button under `root` labelled `label` (its own label or a label child).
GtkWidget* button_labelled(GtkWidget* root, const std::string& label) {
  // Depth first, the widget itself before its children. A button with a custom child has a null
  // label of its own, hence the check; such a button is found through the label inside it.
  if (GTK_IS_BUTTON(root)) {
    const char* own = gtk_button_get_label(GTK_BUTTON(root));
    if (own != nullptr && label == own) return root;
  }
  if (GTK_IS_LABEL(root) && label == gtk_label_get_text(GTK_LABEL(root))) {
    // Climbs from the text to the nearest enclosing button. Text outside any button doesn't count,
    // and the search goes on.
    if (GtkWidget* button = gtk_widget_get_ancestor(root, GTK_TYPE_BUTTON)) return button;
  }
  for (GtkWidget* c : children(root))
    if (GtkWidget* found = button_labelled(c, label)) return found;
  return nullptr;
}

// For icon buttons, which have no text to look for. The result is null when no button carries the
// tooltip.
GtkWidget* button_with_tooltip(GtkWidget* root, const std::string& tooltip) {
  if (GTK_IS_BUTTON(root)) {
    const char* tip = gtk_widget_get_tooltip_text(root);
    if (tip != nullptr && tooltip == tip) return root;
  }
  for (GtkWidget* c : children(root))
    if (GtkWidget* found = button_with_tooltip(c, tooltip)) return found;
  return nullptr;
}

// The root itself counts, and so do subclasses of `type`, because GObject's check is an "is a"
// test.
GtkWidget* first_of_type(GtkWidget* root, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
  for (GtkWidget* c : children(root))
    if (GtkWidget* found = first_of_type(c, type)) return found;
  return nullptr;
}

// Runs the real page and core against a fake drive. Tests call begin, add links, act through the
// page's widgets and then look at both sides: what the page drew and what the core or the service
// holds. The page's two callbacks feed the counters and the last read lists, on which the waiting
// helpers rely.
class DriveActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
    // The home folder outlives a test, so folders with the names used here are removed first.
    // Files left in them would be taken for local work by a new link.
    for (const char* left : {"Quelt", "Partage", "Archives", "Hors suivi", "Ferme"})
      fs::remove_all(test::gui_home() / left);
    world.emplace(1000, 760);
    // The fake drive answers through the world's service, so it is made after the world and
    // dropped before it.
    drive.emplace(world->service());
  }
  void TearDown() override {
    // The world is empty after a skip. Dialogs are closed first, then the page, the drive and the
    // world go in the reverse order of their making.
    if (world) world->close_dialogs();
    page.reset();
    drive.reset();
    world.reset();
  }

  // Organisation "O" ("Ferme") with the source space "S", signed in, and the page shown.
  void begin() {
    // The space and the organisation are in place before signing in, so the core finds them from
    // its first request.
    drive->add_source("S");
    drive->set_spaces_list("O", json::array({source_space("S")}));
    drive->set_organisations("u1", json::array({json{{"id", "O"}, {"label", "Ferme"}}}));
    // An ASSERT inside a helper leaves only the helper, which is why the tests wrap begin in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(world->sign_in());
    open_page();
  }
  // The page, counting its renders and its full reads.
  void open_page() {
    page = DrivePage::create(world->ctx());
    // Called after a full read that succeeded; plain reads and failed ones don't reach it. Both
    // callbacks are set before the page is shown, so no read escapes the counts.
    page->set_on_read([this](const std::vector<DriveLinkInfo>& links, const std::vector<DriveIssueInfo>& issues) {
      ++reads;
      read_links = links;
      read_issues = issues;
    });
    // Counts every drawn read, full or plain, so `renders` can grow while `reads` stays.
    page->set_on_files([this](std::uint32_t) { ++renders; });
    world->show(page->widget());
  }

  // ---- The core ----

  std::shared_ptr<quelt::drive::runtime::Shared> shared() {
    // Gives direct access to the engine and its queue, for states the facade offers no way to set.
    // Null while signed out, so tests sign in first.
    auto state = ffi::signed_in(*world->ctx()->core());
    return state ? (*state)->drive().shared() : nullptr;
  }
  // `name` in the home linked to the folder "/name" of "S", followed.
  DriveLinkInfo add_link(const std::string& name) {
    // The folder is made on both sides before the link is asked for.
    const fs::path local = test::gui_home() / name;
    fs::create_directories(local);
    drive->source_mkdir("S", "/" + name);
    std::optional<ffi::Outcome<DriveLinkInfo>> added;
    ffi::drive::DriveTarget target{ffi::drive::DriveTarget::Source{"src", "/" + name}};
    world->ctx()->core()->drive_add_link("O", "S", target, local, [&](auto got) { added = std::move(got); });
    EXPECT_TRUE(test::spin_until([&] { return added.has_value(); }));
    if (!added || !*added) {
      // A function that returns a value can't use ASSERT, so the failure is recorded here and an
      // empty info comes back.
      ADD_FAILURE() << "not linked: " << (added ? added->error().debug() : "no answer");
      return {};
    }
    return **added;
  }
  // A link the core knows in its state but follows not: no round ever runs on it.
  std::string add_unfollowed(const std::string& name) {
    // Writes the link straight into the engine's state and goes around drive_add_link, so the
    // running engine isn't told of it. The remote folder isn't created either. Tests use such a
    // link when no round may disturb what they plant, or when the core must refuse to act on it. A
    // failure gives an empty id.
    const fs::path local = test::gui_home() / name;
    fs::create_directories(local);
    auto guard = shared()->engine()->state();
    auto made = quelt::drive::link::Link::create(
        *guard, quelt::drive::link::NewLink{"O", "S", local, quelt::drive::link::Source{"src", "/" + name}},
        "/" + name);
    EXPECT_TRUE(made) << made.error().debug();
    return made ? made->id : "";
  }
  // Waits for the core's own answer, apart from the page. With no answer in time it returns an
  // error, so callers have an Outcome to look at either way.
  ffi::Outcome<std::vector<DriveLinkInfo>> core_read() {
    std::optional<ffi::Outcome<std::vector<DriveLinkInfo>>> out;
    world->ctx()->core()->drive_links([&](auto got) { out = std::move(got); });
    EXPECT_TRUE(test::spin_until([&] { return out.has_value(); }));
    return out ? std::move(*out) : std::unexpected(ffi::QueltError::not_signed_in());
  }
  // A failed read also gives an empty list; use core_read where the difference matters.
  std::vector<DriveLinkInfo> core_links() {
    auto out = core_read();
    return out ? *out : std::vector<DriveLinkInfo>{};
  }
  // Empty when the core doesn't know the id. Tests that dereference the result directly count on
  // the link being there.
  std::optional<DriveLinkInfo> core_link(const std::string& id) {
    for (const auto& l : core_links())
      if (l.id == id) return l;
    return std::nullopt;
  }
  // Polls the core until the link is in `State`. Each poll is itself a read that runs the main
  // loop, so the whole can last a little longer than its 40 s. A link that never appears gives
  // false, like one that stays in another state.
  template <class State>
  bool reaches(const std::string& id) {
    return test::spin_until(
        [&] {
          auto l = core_link(id);
          return l && std::holds_alternative<State>(l->state.value);
        },
        40s);
  }
  // The writes sent to the space: uploads and their steps.
  std::size_t uploads() {
    // Counts any request under the source path that isn't a GET, not uploads alone. Compare it
    // before and after an action rather than with a fixed number.
    std::size_t n = 0;
    for (const auto& r : world->service().requests())
      if (r.method != "GET" && r.path.starts_with("/v1/drive/spaces/S/source/")) ++n;
    return n;
  }

  // ---- The page ----

  // Full reads, one after the other, until `holds`.
  bool read_until(const std::function<bool()>& holds, std::chrono::milliseconds limit = 40s) {
    // Starting at -1 makes the first pass ask for a read whatever `reads` is. After that a new one
    // is asked only when the count has moved: with `reads` at 3, it asks once, waits for 4, then
    // asks again. Asking on every poll would pile up refreshes. A failed read doesn't move the
    // count, so the wait may then run to its limit.
    int asked = -1;
    return test::spin_until(
        [&] {
          // Tested before asking, so nothing is read when the condition already holds. A read may
          // still be under way on return; tests that count afterwards first wait for reading() to
          // be false.
          if (holds()) return true;
          if (reads != asked) {
            asked = reads;
            page->refresh();
          }
          return false;
        },
        limit);
  }
  // One full read asked now, and done.
  bool full_read() {
    // False if the read fails, as `reads` then stays where it was. Waiting for reading() as well
    // covers a follow-up read that was queued meanwhile.
    const int before = reads;
    page->refresh();
    return test::spin_until([&] { return reads > before && !page->reading(); });
  }
  // The pointer leads into `read_issues`, which the next full read replaces. Copy the issue if it
  // is needed after running the loop.
  const DriveIssueInfo* read_issue(DriveIssueKind kind) const {
    for (const auto& issue : read_issues)
      if (issue.kind == kind) return &issue;
    return nullptr;
  }
  // The shown row of the issue on `path` ("Ce dossier lié" for the link itself).
  GtkWidget* issue_row(const std::string& path) const {
    // Looks at the rows now drawn, so it can be null although `read_issues` already has the issue;
    // the tests wait for both.
    for (GtkWidget* row : page->issue_rows()) {
      const char* title = adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row));
      if (title != nullptr && path == title) return row;
    }
    return nullptr;
  }
  // Clicks the entry `label` of the row's "Autres actions" menu.
  void menu_entry(GtkWidget* row, const std::string& label) {
    // The entry is reached through the menu button's popover and clicked by signal, so the menu
    // needn't be opened on screen.
    GtkWidget* menu = first_of_type(row, GTK_TYPE_MENU_BUTTON);
    ASSERT_NE(menu, nullptr);
    GtkWidget* entry = button_labelled(GTK_WIDGET(gtk_menu_button_get_popover(GTK_MENU_BUTTON(menu))), label);
    ASSERT_NE(entry, nullptr) << label;
    g_signal_emit_by_name(entry, "clicked");
  }
  std::shared_ptr<compat::AlertDialog> confirmation() { return world->confirmation(); }
  // The confirmation's heading, body and destructive confirm button.
  void expect_alert(const std::shared_ptr<compat::AlertDialog>& alert, const std::string& heading,
                    const std::string& body, const std::string& label) {
    // The heading is read from the dialog, while the body must be found as a drawn label. The
    // destructive styling is required for each confirmation checked here.
    EXPECT_EQ(alert->heading(), heading);
    EXPECT_NE(find_label(alert->widget(), body), nullptr) << body;
    GtkWidget* confirm = alert->response_button("confirm");
    ASSERT_NE(confirm, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(confirm)), label.c_str());
    EXPECT_TRUE(gtk_widget_has_css_class(confirm, "destructive-action"));
  }
  // Waits until the dialog has left the host; otherwise the next confirmation() could return the
  // one just answered.
  void respond(const std::shared_ptr<compat::AlertDialog>& alert, const std::string& response) {
    alert->respond(response);
    ASSERT_TRUE(test::spin_until([&] { return world->host()->visible_dialog() == nullptr; }));
  }
  bool toast_shown(const std::string& text) {
    return test::spin_until([&] { return find_label(GTK_WIDGET(world->toasts()), text) != nullptr; }, 30s);
  }
  // Whether a toast is on show: the overlay holds more than the dialog host.
  bool any_toast() {
    // The overlay's children are its content, here the dialog host, and the toasts. A child other
    // than the host that contains a label is therefore a toast.
    for (GtkWidget* c : children(GTK_WIDGET(world->toasts())))
      if (c != world->host()->widget() && first_of_type(c, GTK_TYPE_LABEL) != nullptr) return true;
    return false;
  }
  void shot(const std::string& name) {
    test::spin_frames(4);
    world->shot(name);
  }

  // ---- The settings file ----

  fs::path settings_folder() const { return model::settings::settings_folder(world->ctx()->config_dir()); }
  // Saves are written in the background, so waiting writes are finished first. The result is what
  // a restart would find.
  std::vector<std::string> saved_pauses() const {
    world->ctx()->wait_for_writes();
    return model::settings::Settings::load(settings_folder()).paused_links;
  }

  // TearDown empties these in a fixed order and doesn't leave it to the members' destruction.
  std::optional<test::PageWorld> world;
  std::optional<test::FakeDrive> drive;
  std::shared_ptr<DrivePage> page;
  // Full reads that succeeded, counted by `on_read`.
  int reads = 0;
  int renders = 0;
  // What the last successful full read gave. Plain reads leave both lists as they are.
  std::vector<DriveLinkInfo> read_links;
  std::vector<DriveIssueInfo> read_issues;
};

// ---- Reads ----

TEST_F(DriveActionsTest, TenRefreshesBeforeTheLoopRunsGiveTwoFullReads) {
  ASSERT_NO_FATAL_FAILURE(begin());
  const DriveLinkInfo l = add_link("Partage");
  // The first call starts a read and the nine others collapse into a single one after it: 1 + 1 =
  // 2. One follow-up is needed because the read already under way may have missed what the later
  // calls were about.
  for (int i = 0; i < 10; ++i) page->refresh();
  EXPECT_TRUE(page->reading());
  ASSERT_TRUE(test::spin_until([&] { return renders == 2 && !page->reading(); }));
  EXPECT_EQ(reads, 2) << "both reads were full";
  ASSERT_EQ(read_links.size(), 1u);
  EXPECT_EQ(read_links[0].id, l.id);
  // Time for a third read to show itself, if one had been queued.
  test::spin_frames(5);
  EXPECT_EQ(renders, 2);

  // Plain reads during a full one: one more, plain (no `on_read`).
  page->refresh();
  // Ten plain requests during the full read leave one plain read to follow. The full one brings
  // `renders` to 3 and `reads` to 3, the plain one brings `renders` alone to 4.
  for (int i = 0; i < 10; ++i) page->refresh_activity();
  ASSERT_TRUE(test::spin_until([&] { return renders == 4 && !page->reading(); }));
  EXPECT_EQ(reads, 3);
}

TEST_F(DriveActionsTest, ALinksReadThatFailsIsSilentWhenPlainAndAToastWhenFull) {
  ASSERT_NO_FATAL_FAILURE(begin());
  add_link("Partage");
  ASSERT_TRUE(full_read());
  const int drawn = renders;
  {
    // With its table renamed, the query for the links fails. The braces give the state back before
    // the core is asked to read it.
    auto guard = shared()->engine()->state();
    ASSERT_TRUE(guard->execute("ALTER TABLE drive_link RENAME TO drive_link_away"));
  }
  // Asks the core for the same failure, so the expected code and sentence come from the error
  // itself and aren't spelled out here.
  auto failed = core_read();
  ASSERT_FALSE(failed);
  const std::string shown = failed.error().display();

  test::LogCapture logs;
  // A plain read runs without the user asking for it, so its failure goes to the log and what was
  // drawn stays.
  page->read();
  ASSERT_TRUE(test::spin_until([&] { return !page->reading(); }));
  const auto lines = logs.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line == "drive: " + std::string(failed.error().code()); }))
      << logs.text();
  EXPECT_EQ(renders, drawn) << "nothing redrawn";
  EXPECT_FALSE(any_toast());

  // A full read that fails is told to the user, with the error's own sentence.
  page->refresh();
  EXPECT_TRUE(toast_shown(shown));
  ASSERT_TRUE(test::spin_until([&] { return !page->reading(); }));
  EXPECT_EQ(renders, drawn);
  EXPECT_EQ(reads, 1) << "no `on_read` after a failed read";
  {
    // Puts the table back under its name before the fixture is torn down.
    auto guard = shared()->engine()->state();
    ASSERT_TRUE(guard->execute("ALTER TABLE drive_link_away RENAME TO drive_link"));
  }
}

// ---- Pauses ----

TEST_F(DriveActionsTest, PausesInTheSettingsFileArePausedAgainAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(begin());
  // Three ids for three outcomes: `kept` is followed and can be paused, `gone` is removed from the
  // core, and `refused` is in the state but not followed, so the core won't pause it.
  const DriveLinkInfo kept = add_link("Partage");
  const DriveLinkInfo gone = add_link("Archives");
  const std::string refused = add_unfollowed("Hors suivi");
  ASSERT_TRUE(reaches<DriveLinkState::Synced>(kept.id));
  std::optional<ffi::Outcome<void>> removed;
  world->ctx()->core()->drive_remove_link(gone.id, [&](auto got) { removed = std::move(got); });
  ASSERT_TRUE(test::spin_until([&] { return removed.has_value(); }));
  ASSERT_TRUE(*removed);

  // The file a previous run left, read as the program reads it when it starts: the core keeps
  // pauses in memory only, so nothing is paused there.
  model::settings::Settings before_restart;
  before_restart.paused_links = {kept.id, gone.id, refused};
  // Drains the writer first, so that no save still waiting overwrites the file written by hand
  // next.
  world->ctx()->wait_for_writes();
  ASSERT_TRUE(model::settings::Settings::save(before_restart, settings_folder()));
  world->ctx()->settings.set(model::settings::Settings::load(settings_folder()));
  // Confirms the starting point: the pause is in the settings and the core doesn't know of it yet.
  ASSERT_FALSE(core_link(kept.id)->paused);

  test::LogCapture logs(64, spdlog::level::warn);
  // The page restores the pauses during a full read, by comparing the ids in the settings with the
  // links the core returns.
  ASSERT_TRUE(full_read());
  EXPECT_TRUE(core_link(kept.id)->paused);
  // `kept` and `refused`; the removed link is no longer listed, although its id was in the file.
  ASSERT_EQ(read_links.size(), 2u);
  EXPECT_TRUE(read_links[0].paused) << "drawn paused at once";
  EXPECT_EQ(page->links()[0].paused, true);
  // The removed link's id leaves the file; the one the core refused stays for the next read.
  EXPECT_EQ(saved_pauses(), (std::vector<std::string>{kept.id, refused}));
  // The refused pause leaves a warning and keeps its id, so a later read can try again.
  const auto warned = logs.lines();
  EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [](const std::string& line) {
    return line.starts_with("drive: pause not restored (");
  })) << logs.text();
  shot("drive-actions-paused-restored");

  // The pause button resumes at the core and in the file, then pauses again.
  ASSERT_EQ(page->link_widgets()[0].id, kept.id);
  // Noted before the click, so that the wait below is for the read this click causes.
  int before = reads;
  g_signal_emit_by_name(page->link_widgets()[0].pause_button, "clicked");
  EXPECT_FALSE(core_link(kept.id)->paused);
  // Resuming takes out this link's id alone; the refused one isn't touched.
  EXPECT_EQ(saved_pauses(), (std::vector<std::string>{refused}));
  ASSERT_TRUE(test::spin_until([&] { return reads > before && !page->reading(); }));
  EXPECT_FALSE(page->links()[0].paused);

  before = reads;
  g_signal_emit_by_name(page->link_widgets()[0].pause_button, "clicked");
  EXPECT_TRUE(core_link(kept.id)->paused);
  // The id is added at the end, so the order is now the reverse of the one restored above.
  EXPECT_EQ(saved_pauses(), (std::vector<std::string>{refused, kept.id}));
  ASSERT_TRUE(test::spin_until([&] { return reads > before && !page->reading(); }));
  EXPECT_TRUE(page->links()[0].paused);
}

// ---- Held work ----

TEST_F(DriveActionsTest, ARefusedUploadIsRetriedWithItsToastAndDiscardedOnlyOnceConfirmed) {
  // Routed before the link is made, so every upload of this test is refused with a 403.
  world->service().route("POST", Match::prefix(kUploads), Response::json(403, R"({"error":"FORBIDDEN"})"));
  ASSERT_NO_FATAL_FAILURE(begin());
  const DriveLinkInfo l = add_link("Partage");
  ASSERT_TRUE(reaches<DriveLinkState::Synced>(l.id));
  // The first sync is over, so this file is the only work, and the issue that follows belongs to
  // it.
  write_settled(test::gui_home() / "Partage" / "rapport.txt", "bonjour");
  world->ctx()->core()->drive_sync_now(l.id);
  // Waits for the issue in the data and for its drawn row, as the buttons used below are on the
  // row.
  ASSERT_TRUE(read_until([&] { return read_issue(DriveIssueKind::Refused) && issue_row("rapport.txt"); }));
  // The id names the queued action; without it there would be nothing to follow through the
  // discard.
  ASSERT_TRUE(read_issue(DriveIssueKind::Refused)->action_id);
  shot("drive-actions-refused");

  // "Réessayer": the upload goes again, the toast says so.
  const std::size_t sent = uploads();
  // Taken before the click, as is the number of requests, so that only what the retry causes is
  // counted.
  const int before = reads;
  GtkWidget* retry = button_labelled(issue_row("rapport.txt"), "Réessayer");
  ASSERT_NE(retry, nullptr);
  g_signal_emit_by_name(retry, "clicked");
  EXPECT_TRUE(toast_shown("Nouvel essai demandé."));
  EXPECT_TRUE(test::spin_until([&] { return uploads() > sent; }, 40s));
  ASSERT_TRUE(test::spin_until([&] { return reads > before; }));
  // Cleared so that this toast isn't still on show in the steps that follow.
  world->dismiss_toast();

  // Refused again, then "Abandonner…" declined: nothing asked, nothing redrawn.
  ASSERT_TRUE(read_until([&] {
    // The retry has to be refused as well before going on. The queue must hold one blocked action
    // and the page must show it, since the page may still be drawing the state before the retry.
    auto blocked = shared()->queue().blocked();
    return blocked && blocked->size() == 1 && read_issue(DriveIssueKind::Refused) && issue_row("rapport.txt");
  }));
  // With no read under way, a change of `renders` after the cancel could come only from the
  // cancel.
  ASSERT_TRUE(test::spin_until([&] { return !page->reading(); }));
  // A copy, because later reads replace the list the pointer leads into, and the action's id is
  // compared at the end.
  const DriveIssueInfo refused = *read_issue(DriveIssueKind::Refused);
  const std::size_t sent_again = uploads();
  int drawn = renders;
  ASSERT_NO_FATAL_FAILURE(menu_entry(issue_row("rapport.txt"), "Abandonner…"));
  auto alert = confirmation();
  ASSERT_NE(alert, nullptr);
  expect_alert(alert, "Abandonner cet envoi ?", model::drive::discard_warning(refused), "Abandonner");
  shot("drive-actions-discard");
  ASSERT_NO_FATAL_FAILURE(respond(alert, "cancel"));
  test::spin_frames(5);
  EXPECT_EQ(renders, drawn);
  EXPECT_FALSE(page->reading());
  EXPECT_EQ(uploads(), sent_again) << "nothing sent";
  auto blocked = shared()->queue().blocked();
  ASSERT_TRUE(blocked);
  // Declining leaves the upload where it was, still blocked in the queue.
  EXPECT_EQ(blocked->size(), 1u);

  // Accepted: the queued upload is dropped, the file stays here, the page reads again. (The round
  // the action wakes may plan the file once more: a new action, not the discarded one.)
  drawn = renders;
  const int before_discard = reads;
  ASSERT_NO_FATAL_FAILURE(menu_entry(issue_row("rapport.txt"), "Abandonner…"));
  alert = confirmation();
  ASSERT_NE(alert, nullptr);
  ASSERT_NO_FATAL_FAILURE(respond(alert, "confirm"));
  // Looks for the action's id and not for the file, because the same file may be planned again
  // under a new id.
  const auto discarded = [&] {
    auto now = shared()->queue().blocked();
    return now && std::none_of(now->begin(), now->end(), [&](const auto& a) { return a.id == *refused.action_id; });
  };
  ASSERT_TRUE(test::spin_until(discarded));
  ASSERT_TRUE(test::spin_until([&] { return reads > before_discard && !page->reading(); }));
  EXPECT_GT(renders, drawn);
  // Compared by action id for the same reason: an issue on the same path may belong to a new
  // action.
  ASSERT_TRUE(read_until([&] {
    return std::none_of(read_issues.begin(), read_issues.end(),
                        [&](const DriveIssueInfo& i) { return i.action_id == refused.action_id; });
  }));
  // Discarding gives up the upload, not the user's file.
  EXPECT_TRUE(fs::exists(test::gui_home() / "Partage" / "rapport.txt"));
}

TEST_F(DriveActionsTest, ResumingAStoppedLinkSyncsItWithoutAToast) {
  ASSERT_NO_FATAL_FAILURE(begin());
  const DriveLinkInfo l = add_link("Partage");
  ASSERT_TRUE(reaches<DriveLinkState::Synced>(l.id));
  {
    // Marks the link as stopped directly in the state. The guard is released at the closing brace,
    // before the engine is called again.
    auto guard = shared()->engine()->state();
    ASSERT_TRUE(engine::set_stopped(*guard, l.id, IssueKind::AccessLost));
  }
  // The empty path means the link itself, which the page shows as "Ce dossier lié".
  ASSERT_TRUE(shared()->engine()->issue(l.id, "", IssueKind::AccessLost, std::string(engine::kAccessLostText)));
  // Wakes the link, so that its reported state catches up with what was planted.
  world->ctx()->core()->drive_sync_now(l.id);
  ASSERT_TRUE(reaches<DriveLinkState::Stopped>(l.id));
  ASSERT_TRUE(read_until([&] { return read_issue(DriveIssueKind::AccessLost) && issue_row("Ce dossier lié"); }));
  shot("drive-actions-stopped");

  const int before = reads;
  GtkWidget* resume = button_labelled(issue_row("Ce dossier lié"), "Reprendre");
  ASSERT_NE(resume, nullptr);
  g_signal_emit_by_name(resume, "clicked");
  // Asks the core and not the page, so it shows that the resume really let a round run to its end.
  EXPECT_TRUE(reaches<DriveLinkState::Synced>(l.id));
  ASSERT_TRUE(test::spin_until([&] { return reads > before && !page->reading(); }));
  // The issue goes as well, without any step from the user beyond the resume.
  ASSERT_TRUE(read_until([&] { return !read_issue(DriveIssueKind::AccessLost); }));
  // Unlike a retry, a resume isn't announced; the link's changed state is what the user sees.
  EXPECT_FALSE(any_toast());
}

TEST_F(DriveActionsTest, AHeldMassDeletionConfirmedIsCarriedOutAtTheService) {
  ASSERT_NO_FATAL_FAILURE(begin());
  const DriveLinkInfo l = add_link("Partage");
  ASSERT_TRUE(reaches<DriveLinkState::Synced>(l.id));
  const fs::path file = test::gui_home() / "Partage" / "rapport.txt";
  write_settled(file, "bonjour");
  world->ctx()->core()->drive_sync_now(l.id);
  // The file must have reached the service first: only a synced file can give a deletion to hold.
  // It is also the link's single file, so removing it removes everything.
  ASSERT_TRUE(test::spin_until([&] { return drive->source_tree("S").count("/Partage/rapport.txt") == 1; }, 40s));

  // Every synced file deleted here at once: held until the user confirms.
  fs::remove(file);
  world->ctx()->core()->drive_sync_now(l.id);
  ASSERT_TRUE(read_until([&] { return read_issue(DriveIssueKind::MassDeletion) && issue_row("Ce dossier lié"); }));
  // Copied because the warning text is built from it after further reads have replaced the list.
  const DriveIssueInfo held = *read_issue(DriveIssueKind::MassDeletion);
  // The deletion's watcher batch may start a round at any moment: pause the link with its button and
  // let a round under way end, so that the round the resume starts is the one that sees the
  // confirmation.
  ASSERT_TRUE(test::spin_until([&] { return !page->reading(); }));
  int before = reads;
  g_signal_emit_by_name(page->link_widgets()[0].pause_button, "clicked");
  // Both conditions are needed: a paused link may still be finishing a round that began before the
  // click.
  ASSERT_TRUE(test::spin_until([&] {
    auto now = core_link(l.id);
    return now && now->paused && !std::holds_alternative<DriveLinkState::Syncing>(now->state.value);
  }));
  ASSERT_TRUE(test::spin_until([&] { return reads > before && !page->reading(); }));

  before = reads;
  GtkWidget* confirm = button_labelled(issue_row("Ce dossier lié"), "Confirmer la suppression…");
  ASSERT_NE(confirm, nullptr);
  g_signal_emit_by_name(confirm, "clicked");
  auto alert = confirmation();
  ASSERT_NE(alert, nullptr);
  expect_alert(alert, "Confirmer la suppression ?", model::drive::confirm_deletions_warning(held), "Supprimer");
  shot("drive-actions-mass-deletion");
  ASSERT_NO_FATAL_FAILURE(respond(alert, "confirm"));
  ASSERT_TRUE(test::spin_until([&] { return reads > before && !page->reading(); }));
  // Confirming records the decision but doesn't lift the pause; the link waits for its button.
  EXPECT_TRUE(page->links()[0].paused);
  g_signal_emit_by_name(page->link_widgets()[0].pause_button, "clicked");
  EXPECT_FALSE(core_link(l.id)->paused);
  // With the folder watched, the deletion goes with the link's timed round, up to 30 s later.
  EXPECT_TRUE(
      test::spin_until([&] { return drive->source_tree("S").count("/Partage/rapport.txt") == 0; }, 90s));
  EXPECT_TRUE(read_until([&] { return !read_issue(DriveIssueKind::MassDeletion); }));
}

// ---- Opening an issue's folder ----

TEST_F(DriveActionsTest, OpenFolderOpensTheIssuesFolderOrTheLinksRootOrNothing) {
  ASSERT_NO_FATAL_FAILURE(begin());
  // Set up before the first click, so that every folder opened from here on is recorded.
  test::LaunchRecord opened("drive");
  // No round runs on an unfollowed link, so the issues planted below stay as they are.
  const std::string id = add_unfollowed("Partage");
  const fs::path root = test::gui_home() / "Partage";
  fs::create_directories(root / "Docs" / "2025");
  struct Case {
    std::string path;
    fs::path folder;
  };
  // The cases cover a folder that exists, one that doesn't, and a file directly in the link. The
  // last two both lead to the link's root.
  const std::vector<Case> cases = {
      {"Docs/2025/devis.pdf", root / "Docs" / "2025"},
      {"Vieux/parti.pdf", root},  // its folder is gone
      {"racine.txt", root},
  };
  for (const Case& c : cases)
    ASSERT_TRUE(shared()->engine()->issue(id, c.path, IssueKind::Locked, "ouvert dans une autre application"));
  ASSERT_TRUE(full_read());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    GtkWidget* row = issue_row(cases[i].path);
    ASSERT_NE(row, nullptr) << cases[i].path;
    GtkWidget* open = button_with_tooltip(row, "Ouvrir le dossier");
    ASSERT_NE(open, nullptr);
    g_signal_emit_by_name(open, "clicked");
    // Waits for each launch before the next click, so entry i of the record belongs to case i.
    ASSERT_TRUE(test::spin_until([&] { return opened.folders().size() == i + 1; })) << cases[i].path;
    EXPECT_EQ(opened.folders()[i], cases[i].folder) << cases[i].path;
  }

  // An issue whose link is gone opens nothing: the next one opened is the only one recorded.
  page->act(DriveIssueInfo{"link_parti", "Docs/a.pdf", DriveIssueKind::Locked, "x", std::nullopt},
            model::drive::IssueAction{model::drive::IssueAction::OpenFolder{}});
  // Opened right after the issue with the unknown link. Waiting for this launch gives the earlier
  // one time to appear if it had wrongly been made.
  page->act(DriveIssueInfo{id, "racine.txt", DriveIssueKind::Locked, "x", std::nullopt},
            model::drive::IssueAction{model::drive::IssueAction::OpenFolder{}});
  ASSERT_TRUE(test::spin_until([&] { return opened.folders().size() == cases.size() + 1; }));
  test::spin_frames(5);
  // Three cases and one more: a folder opened for the unknown link would make it five.
  EXPECT_EQ(opened.folders().size(), cases.size() + 1);
  EXPECT_EQ(opened.folders().back(), root);
  EXPECT_EQ(reads, 1) << "opening reads nothing";
}

// ---- Unlinking ----

TEST_F(DriveActionsTest, UnlinkingAFolderWithOnePendingChangeSaysSoAndKeepsEveryFile) {
  // With a 503 the upload stays pending and isn't held as refused, which gives the one waiting
  // change this test needs.
  world->service().route("POST", Match::prefix(kUploads), Response::json(503, R"({"error":"UNAVAILABLE"})"));
  ASSERT_NO_FATAL_FAILURE(begin());
  const DriveLinkInfo l = add_link("Partage");
  ASSERT_TRUE(reaches<DriveLinkState::Synced>(l.id));
  // Placed on the service side, so that the same round has a file to bring down while the upload
  // fails.
  drive->source_put("S", "/Partage/ici.txt", "distant");
  const fs::path waiting = test::gui_home() / "Partage" / "attente.txt";
  write_settled(waiting, "pas encore parti");
  world->ctx()->core()->drive_sync_now(l.id);
  // Waits for both directions: the upload is counted as pending, and the remote file is here.
  ASSERT_TRUE(read_until([&] {
    return read_links.size() == 1 && read_links[0].pending == 1 &&
           fs::exists(test::gui_home() / "Partage" / "ici.txt");
  }));
  ASSERT_TRUE(test::spin_until([&] { return !page->reading(); }));
  // The end of the text depends on the pending count; with 1 it is in the singular.
  const std::string body =
      "La synchronisation de « Partage » s'arrête. Les fichiers restent sur cet ordinateur et dans le Drive. 1 "
      "changement encore en attente pour ce dossier ne partira pas : le fichier reste ici.";

  // Declined: nothing changes, nothing is read.
  int drawn = renders;
  // Activating the row opens the confirmation; nothing is unlinked before the answer.
  gtk_widget_activate(page->link_widgets()[0].unlink_row->widget());
  auto alert = confirmation();
  ASSERT_NE(alert, nullptr);
  expect_alert(alert, "Délier ce dossier ?", body, "Délier");
  shot("drive-actions-unlink");
  ASSERT_NO_FATAL_FAILURE(respond(alert, "cancel"));
  test::spin_frames(5);
  EXPECT_EQ(renders, drawn);
  // Asked of the core, since an unchanged page alone wouldn't prove that the link is still there.
  EXPECT_EQ(core_links().size(), 1u);

  gtk_widget_activate(page->link_widgets()[0].unlink_row->widget());
  alert = confirmation();
  ASSERT_NE(alert, nullptr);
  ASSERT_NO_FATAL_FAILURE(respond(alert, "confirm"));
  EXPECT_TRUE(toast_shown("Dossier délié : ses fichiers restent des deux côtés."));
  ASSERT_TRUE(test::spin_until([&] { return page->links().empty() && !page->reading(); }));
  EXPECT_TRUE(core_links().empty());
  // Both files are compared by content: the one that was never sent and the one that came down.
  EXPECT_EQ(test::read_bytes(waiting), "pas encore parti");
  EXPECT_EQ(test::read_bytes(test::gui_home() / "Partage" / "ici.txt"), "distant");
  EXPECT_EQ(drive->source_tree("S").count("/Partage/ici.txt"), 1u);
  // Without links and without a chosen mode, the page goes back to offering the choice.
  EXPECT_EQ(gtk_stack_get_visible_child_name(page->stack()), std::string("choice")) << "no mode chosen yet";
  shot("drive-actions-unlinked");
}

// ---- Mode and folders ----

TEST_F(DriveActionsTest, TheModeButtonSwitchesBothWaysAndDoesNothingBeforeAChoice) {
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_TRUE(full_read());
  ASSERT_EQ(page->everything_info()->mode, DriveSyncMode::Undecided);
  // Before a choice there is no mode to switch from, so the call must neither ask, nor tell, nor
  // read.
  page->switch_mode();
  test::spin_frames(5);
  EXPECT_EQ(world->host()->visible_dialog(), nullptr);
  EXPECT_FALSE(any_toast());
  EXPECT_FALSE(page->reading());

  const std::string base = (test::gui_home() / "Quelt").string();
  std::optional<ffi::Outcome<void>> started;
  // Started at the core, not through the page, so a full read is needed before the page knows the
  // mode.
  world->ctx()->core()->drive_everything_start(base, [&](auto got) { started = std::move(got); });
  ASSERT_TRUE(test::spin_until([&] { return started.has_value(); }));
  ASSERT_TRUE(*started) << started->error().debug();
  ASSERT_TRUE(full_read());
  ASSERT_EQ(page->everything_info()->mode, DriveSyncMode::All);

  // Everything → chosen folders: asked first, with the base as shown.
  int before = reads;
  // This direction stops the syncing of folders, so it asks first. The text names the base in its
  // short form, "~/Quelt".
  gtk_widget_activate(page->mode_button());
  auto alert = confirmation();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->heading(), "Choisir vos dossiers ?");
  EXPECT_NE(find_label(alert->widget(),
                       "Les dossiers de ~/Quelt restent sur cet ordinateur, avec leurs fichiers, mais ne sont "
                       "plus synchronisés. Vous pourrez ensuite lier les dossiers de votre choix."),
            nullptr);
  ASSERT_NO_FATAL_FAILURE(respond(alert, "confirm"));
  EXPECT_TRUE(toast_shown("Liez maintenant les dossiers de votre choix."));
  // The mode is looked at after the read that follows the switch, as the page takes it from there.
  ASSERT_TRUE(test::spin_until([&] { return reads > before && !page->reading(); }));
  EXPECT_EQ(page->everything_info()->mode, DriveSyncMode::Chosen);
  // Cleared so that the toast of the switch back is the next one on show.
  world->dismiss_toast();

  // Chosen folders → everything, at once.
  before = reads;
  // No dialog is answered here: going to everything takes effect without a question.
  page->switch_mode();
  EXPECT_TRUE(toast_shown("Tout le Drive va être synchronisé."));
  ASSERT_TRUE(test::spin_until([&] { return reads > before && !page->reading(); }));
  EXPECT_EQ(page->everything_info()->mode, DriveSyncMode::All);
}

TEST_F(DriveActionsTest, AFolderLinkedThroughTheDialogReadsThePageOnce) {
  // Organisation "O" with a writable drive holding "Factures".
  drive->add_org("O");
  // This test doesn't use begin, because it needs an organisation's own drive with a folder in it
  // and not a source space.
  drive->add_folder("O", "root", "Factures");
  drive->set_spaces_list("O", json::array({json{{"kind", "SHARED"},
                                                {"backend", "QUELT"},
                                                {"id", "sp1"},
                                                {"rights", {{"view", true}, {"upload", true}, {"delete", true}}}}}));
  drive->set_organisations("u1", json::array({json{{"id", "O"}, {"label", "Ferme"}}}));
  ASSERT_TRUE(world->sign_in());
  open_page();
  const fs::path local = test::gui_home() / "Ferme";
  // Must exist before the chooser opens, since it is picked there as an existing folder.
  fs::create_directories(local);

  const int before = reads;
  gtk_widget_activate(page->add_button());
  std::shared_ptr<compat::Dialog> dialog;
  ASSERT_TRUE(test::spin_until([&] { return (dialog = world->host()->visible_dialog()) != nullptr; }));
  GtkWidget* link = nullptr;
  // The dialog loads its content first, so the button is looked up anew at each poll. It is
  // clicked once it is both usable and on screen.
  ASSERT_TRUE(test::spin_until([&] {
    link = find_named(dialog->widget(), "link");
    return link != nullptr && gtk_widget_get_sensitive(link) && gtk_widget_get_mapped(link);
  }));
  g_signal_emit_by_name(link, "clicked");
  GtkWidget* chooser = test::open_chooser();
  ASSERT_NE(chooser, nullptr);
  // The chooser starts in the home folder, which contains the folder to pick.
  EXPECT_EQ(test::chooser_folder(chooser), test::gui_home());
  ASSERT_TRUE(test::choose_in(chooser, local));
  // Exactly one more read, not at least one: a second would mean that the linking and the dialog's
  // end each refreshed the page.
  ASSERT_TRUE(test::spin_until([&] { return reads == before + 1 && !page->reading(); }, 40s));
  ASSERT_EQ(read_links.size(), 1u);
  EXPECT_EQ(read_links[0].local_root, local.string());
  // A few more frames, so that a late second read would still be caught by the check below.
  test::spin_frames(5);
  EXPECT_EQ(reads, before + 1);
}

}  // namespace
}  // namespace quelt::ui::drive
