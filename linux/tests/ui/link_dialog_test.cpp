// test-label: gui
// The folder-linking dialog in a real window under Xvfb, over the real facade and the fake drive:
// organisations read from the service, places walked with drive_open, folders of the temporary
// home chosen in GTK's own chooser (answered in-process) and linked with drive_add_link.
#include <adwaita.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ffi.hpp"
#include "support/fake_drive.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"
#include "ui/link_dialog/dialog.hpp"
#include "support/needs.hpp"

namespace quelt::ui::link_dialog {
namespace {

using test::find_label;
using test::children;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeDrive;
using test::Match;

// The two sets of rights differ in upload and delete: with kReadOnly a folder can still be linked,
// but the page carries the read-only notice.
const json kAll = {{"view", true}, {"upload", true}, {"delete", true}};
const json kReadOnly = {{"view", true}};
// Rows are looked up by the exact text of their title, so a name parsed as markup or cut short
// would make row_named return null.
const std::string kLongName(500, 'n');
const std::string kMarkupName = "R&D <b>\"devis\"</b>";

// The space is described as a shared one on the service's own backend. A test that needs another
// backend overwrites the field on the returned object.
json space(std::string id, json rights) {
  return json{{"kind", "SHARED"}, {"backend", "QUELT"}, {"id", std::move(id)}, {"rights", std::move(rights)}};
}

// Depth-first search that tests the root before its children, so the outermost and earliest match
// wins. Null when nothing in the tree has the type.
GtkWidget* first_of_type(GtkWidget* root, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
  for (GtkWidget* c : children(root))
    if (GtkWidget* found = first_of_type(c, type)) return found;
  return nullptr;
}

// The label a row shows as its title.
std::string row_title(GtkWidget* row) {
  // The lambda calls itself by name, hence std::function. The "title" style class tells the row's
  // title from its other labels, such as a subtitle.
  std::function<GtkWidget*(GtkWidget*)> title = [&](GtkWidget* w) -> GtkWidget* {
    if (GTK_IS_LABEL(w) && gtk_widget_has_css_class(w, "title")) return w;
    for (GtkWidget* c : children(w))
      if (GtkWidget* found = title(c)) return found;
    return nullptr;
  };
  GtkWidget* label = title(row);
  // A row without a title label gives an empty string, so it cannot match a real name.
  return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

// Tests that a spinner exists in the row, not that it turns or is visible: a spinner merely hidden
// would still count.
bool has_spinner(GtkWidget* row) {
  return first_of_type(row, GTK_TYPE_SPINNER) != nullptr;
}

// The user walks into `folder` in the chooser and accepts it.
void choose(GtkWidget* chooser, const fs::path& folder) {
  // The chooser settles on its first folder (the home) before it takes another.
  EXPECT_EQ(test::chooser_folder(chooser), test::gui_home());
  ASSERT_TRUE(test::choose_in(chooser, folder));
}

// Each test prepares the fake service, calls open_dialog, then walks by activating rows and waits
// with folder_page. The accessors look at the visible page afresh on every call, so their result
// changes after each step; a widget needed later must be kept in a local variable. Linking goes
// through link_to, and its outcome is read from `done`, the toasts and links().
class LinkDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
    world.emplace(1000, 760);
    // The drive is built on the world's service, so the world has to exist first. Signing in comes
    // last, once the service can answer.
    drive.emplace(world->service());
    ASSERT_TRUE(world->sign_in());
  }
  void TearDown() override {
    // SetUp may have ended before the world was made, hence the test. Dialogs close while the
    // service still exists, then the drive goes before the world it was built on.
    if (world) world->close_dialogs();
    drive.reset();
    world.reset();
  }

  // Sets the answer the dialog gets when it asks for the organisations of user u1. Call it before
  // open_dialog, which triggers that read.
  void organisations(json list) {
    world->service().route("GET", "/v1/users/u1/organisations", test::Response::json(200, list.dump()));
  }
  // Organisation "O" named "Ferme": one writable space, Factures (holding the empty 2024), a name
  // with markup characters and a 500-character one.
  void ferme() {
    organisations(json::array({{{"id", "O"}, {"label", "Ferme"}}}));
    drive->add_org("O");
    factures = drive->add_folder("O", "root", "Factures");
    year = drive->add_folder("O", factures, "2024");
    drive->add_folder("O", "root", kMarkupName);
    drive->add_folder("O", "root", kLongName);
    // A single space makes the top of the drive linkable as a whole; with two, the link button on
    // the top page is disabled.
    drive->set_spaces_list("O", json::array({space("sp1", kAll)}));
  }

  // The callback adds to the fixture's counter, so opening a second dialog in one test continues
  // the same count. The services must be arranged beforehand, because opening starts the reading.
  void open_dialog() {
    ui::link_dialog::open(world->ctx(), std::make_shared<Done>([this] { ++done; }));
    dialog = world->host()->visible_dialog();
    ASSERT_NE(dialog, nullptr);
  }

  // The dialog's child is a stack holding one widget per page. Everything below searches from the
  // visible page only, so pages kept behind it are not matched by mistake.
  GtkWidget* shown() const { return gtk_stack_get_visible_child(GTK_STACK(dialog->child())); }
  AdwWindowTitle* window_title() const {
    return ADW_WINDOW_TITLE(first_of_type(shown(), ADW_TYPE_WINDOW_TITLE));
  }
  std::string title() const { return adw_window_title_get_title(window_title()); }
  std::string subtitle() const { return adw_window_title_get_subtitle(window_title()); }
  GtkWidget* list() const { return first_of_type(shown(), GTK_TYPE_LIST_BOX); }
  // A page without a list, such as the failure page, gives no rows instead of a null to check.
  std::vector<GtkWidget*> rows() const { return list() ? children(list()) : std::vector<GtkWidget*>{}; }
  GtkWidget* row_named(const std::string& name) const {
    for (GtkWidget* row : rows())
      if (row_title(row) == name) return row;
    return nullptr;
  }
  // Null on a page that has no link button, like the list of organisations; folder_page relies on
  // that to tell the two kinds of page apart.
  GtkWidget* link_button() const { return find_named(shown(), "link"); }
  std::string link_label() const {
    GtkWidget* button = link_button();
    return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
  }
  bool back_shown() const {
    // A hidden back button does not count. The visibility read here is the button's own flag,
    // which is enough because the search starts at the page on show.
    std::function<bool(GtkWidget*)> visit = [&](GtkWidget* w) -> bool {
      if (GTK_IS_BUTTON(w) && gtk_widget_get_visible(w)) {
        const char* tip = gtk_widget_get_tooltip_text(w);
        if (tip && std::string(tip) == "Retour") return true;
      }
      for (GtkWidget* c : children(w))
        if (visit(c)) return true;
      return false;
    };
    return visit(shown());
  }
  // Waits for the page titled `page_title` whose link button is there.
  bool folder_page(const std::string& page_title) {
    // The title is compared last: after a row is activated the old page stays up until the answer
    // comes, and its link button is already there. Waiting on the button alone would therefore end
    // too early. False when the page does not come in time.
    return test::spin_until([&] { return shown() && link_button() && title() == page_title; });
  }
  // The window once the dialog's pages have stopped sliding.
  void shot(const std::string& name) {
    if (dialog && dialog->shown()) {
      // The result is ignored on purpose of a picture: a slide that does not end in time still
      // gets its screenshot. A closed dialog is skipped, and the window alone is taken.
      test::spin_until([&] { return !gtk_stack_get_transition_running(GTK_STACK(dialog->child())); });
    }
    test::spin_frames(3);
    world->shot(name);
  }
  // The texts of the toasts on show, for failure messages.
  std::string toast_texts() {
    std::string out;
    for (GtkWidget* c : children(GTK_WIDGET(world->toasts()))) {
      // The toast overlay also contains the window's whole content, which would drown the toast
      // texts.
      if (c == world->host()->widget()) continue;
      for (const auto& line : test::described(c))
        if (line.find("GtkLabel") != std::string::npos) out += line + "\n";
    }
    return out;
  }
  bool toast_shown(const std::string& text) {
    // Toasts follow an answer from the service or the core, so the wait is a long one of 30
    // seconds.
    return test::spin_until([&] { return find_label(GTK_WIDGET(world->toasts()), text) != nullptr; }, 30s);
  }
  std::size_t gets_of(const std::string& path) { return world->service().requests_to("GET", path).size(); }
  std::size_t writes() {
    std::size_t n = 0;
    for (const auto& r : world->service().requests())
      if (r.method != "GET") ++n;
    return n;
  }

  // Clicks the link button, answers the chooser with `folder`; true when the chooser asked as it
  // should.
  void link_to(const fs::path& folder, const std::string& name) {
    // Emitting the signal runs the button's handlers as a click would, without needing a pointer
    // position. The ASSERTs here leave only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop their own test too.
    g_signal_emit_by_name(link_button(), "clicked");
    GtkWidget* chooser = test::open_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(chooser))),
              "Dossier de cet ordinateur pour « " + name + " »");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(
                     gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT))),
                 "Lier");
    test::spin_frames(3);
    EXPECT_TRUE(test::save_screenshot(chooser, test::screenshots_dir() / "link-dialog-chooser.png"));
    choose(chooser, folder);
  }
  std::shared_ptr<compat::AlertDialog> confirmation() { return world->confirmation(); }
  std::vector<ffi::drive::DriveLinkInfo> links() {
    // Two layers: the optional is empty until the core has answered, and the Outcome inside tells
    // a list from an error.
    std::optional<ffi::Outcome<std::vector<ffi::drive::DriveLinkInfo>>> out;
    world->ctx()->core()->drive_links([&](auto got) { out = std::move(got); });
    EXPECT_TRUE(test::spin_until([&] { return out.has_value(); }));
    // A timeout or an error also comes back as an empty list. Only the timeout is reported as a
    // failure here.
    if (!out || !*out) return {};
    return **out;
  }
  fs::path home_folder(const std::string& name) {
    // Folders are made under the temporary home, where the chooser starts. One that exists already
    // is kept with its contents.
    const fs::path path = test::gui_home() / name;
    fs::create_directories(path);
    return path;
  }

  // Optional because both can only be built in SetUp, after the GUI has started.
  std::optional<test::PageWorld> world;
  std::optional<FakeDrive> drive;
  // This is an owning reference: a test that checks the dialog is freed must reset it first.
  std::shared_ptr<compat::Dialog> dialog;
  std::string factures;
  std::string year;
  // Counts runs of the completion callback, which is expected once per successful link and not on
  // cancel, refusal or plain closing.
  int done = 0;
};

TEST_F(LinkDialogTest, OneOrganisationOpensOnItsDriveThenWalksDown) {
  ferme();
  open_dialog();
  EXPECT_EQ(dialog->title(), "Ajouter un dossier");
  ASSERT_TRUE(folder_page("Ferme"));
  // Opening the dialog also fills the shared list of organisations in the context.
  EXPECT_EQ(world->ctx()->organisations.get(), (std::vector<ffi::OrganisationInfo>{{"O", "Ferme"}}));
  // No organisation page before it, so no way back.
  EXPECT_EQ(subtitle(), "");
  EXPECT_FALSE(back_shown());
  EXPECT_NE(find_label(shown(), "Ferme"), nullptr) << "the trail";
  EXPECT_EQ(link_label(), "Lier tout « Ferme »…");
  EXPECT_TRUE(gtk_widget_get_sensitive(link_button()));
  // Names show as written, markup characters and length included.
  ASSERT_NE(row_named("Factures"), nullptr);
  EXPECT_NE(row_named(kMarkupName), nullptr);
  EXPECT_NE(row_named(kLongName), nullptr);
  EXPECT_EQ(rows().size(), 3u);
  shot("link-dialog-top");

  // The step runs with the list insensitive and a spinner on its row (the answer comes from the
  // main loop, later); a second activation meanwhile is ignored.
  const std::string factures_path = "/v1/organisations/O/drive/folders/" + factures;
  // The row and its list are kept because row_named and list will look at the Factures page after
  // the step, while the checks further down are about the page left behind.
  GtkWidget* row = row_named("Factures");
  GtkWidget* walked = list();
  gtk_widget_activate(row);
  // Checked without running the main loop in between: the list must be locked by the activation
  // itself, or a quick second click could start another walk.
  EXPECT_FALSE(gtk_widget_get_sensitive(walked));
  EXPECT_TRUE(has_spinner(row));
  gtk_widget_activate(row_named(kMarkupName));
  EXPECT_FALSE(has_spinner(row_named(kMarkupName)));

  ASSERT_TRUE(folder_page("Factures"));
  EXPECT_EQ(subtitle(), "Ferme");
  EXPECT_TRUE(back_shown());
  EXPECT_NE(find_label(shown(), "Ferme › Factures"), nullptr);
  EXPECT_EQ(link_label(), "Lier « Factures »…");
  EXPECT_EQ(gets_of(factures_path), 1u);
  // The id of the markup folder was not kept, so its reads are found by exclusion: any folder GET
  // that is neither Factures nor the root.
  std::size_t markup_gets = 0;
  for (const auto& r : world->service().requests())
    if (r.method == "GET" && r.path.starts_with("/v1/organisations/O/drive/folders/") &&
        r.path != factures_path && r.path != "/v1/organisations/O/drive/folders/root")
      ++markup_gets;
  EXPECT_EQ(markup_gets, 0u) << "the second activation was ignored";
  // Back on the top page the walked list is usable again and its spinner gone.
  EXPECT_TRUE(gtk_widget_get_sensitive(walked));
  EXPECT_FALSE(has_spinner(row));
  shot("link-dialog-folder");

  gtk_widget_activate(row_named("2024"));
  ASSERT_TRUE(folder_page("2024"));
  // An empty folder still has one row, a placeholder that cannot be activated, so the count is 1
  // and not 0.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(row_title(rows()[0]), "Pas de sous-dossier");
  EXPECT_FALSE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(rows()[0])));
  EXPECT_NE(find_label(shown(), "Ferme › Factures › 2024"), nullptr);
  EXPECT_EQ(link_label(), "Lier « 2024 »…");
  shot("link-dialog-empty");

  dialog->close();
  EXPECT_FALSE(dialog->shown());
  EXPECT_EQ(done, 0);
}

TEST_F(LinkDialogTest, TwoOrganisationsAPlaceWithoutFolderAndAReadOnlyDrive) {
  // The second label is two spaces. Its row shows it as written, while the page opened from it
  // falls back to the title "Drive".
  organisations(json::array({{{"id", "O"}, {"label", "Ferme"}}, {{"id", "R"}, {"label", "  "}}}));
  // Two spaces: the top itself cannot be linked.
  drive->add_org("O");
  drive->add_folder("O", "root", "Commun");
  drive->add_source("S");
  drive->source_mkdir("S", "/Archives");
  // Starts as a copy of an ordinary space, then is pointed at a source. The top page must merge
  // both: Commun comes from the organisation's drive, Archives from the source.
  json sourced = space("S", kAll);
  sourced["backend"] = "SOURCE";
  sourced["sourceId"] = "src";
  drive->set_spaces_list("O", json::array({space("sp1", kAll), sourced}));
  // A blank name and only the right to view.
  drive->add_org("R");
  drive->add_folder("R", "root", "Tarifs");
  drive->set_spaces_list("R", json::array({space("spr", kReadOnly)}));

  open_dialog();
  ASSERT_TRUE(test::spin_until([&] { return title() == "Organisation"; }));
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(row_title(rows()[0]), "Ferme");
  EXPECT_EQ(row_title(rows()[1]), "  ");
  EXPECT_EQ(link_button(), nullptr);
  EXPECT_FALSE(back_shown());
  shot("link-dialog-organisations");

  // Kept to compare addresses after going back: the same widget means the page was retained, where
  // a rebuilt one would look alike but differ.
  GtkWidget* organisation_page = shown();
  gtk_widget_activate(rows()[0]);
  ASSERT_TRUE(folder_page("Ferme"));
  EXPECT_TRUE(back_shown());
  EXPECT_EQ(link_label(), "Choisissez un de vos dossiers");
  EXPECT_FALSE(gtk_widget_get_sensitive(link_button()));
  // Matching on the signal id alone finds any handler of "clicked", whatever its function or data;
  // 0 means none is connected. Being insensitive is not proof enough, since a signal can still be
  // emitted by code.
  EXPECT_EQ(g_signal_handler_find(link_button(), G_SIGNAL_MATCH_ID,
                                  g_signal_lookup("clicked", GTK_TYPE_BUTTON), 0, nullptr, nullptr, nullptr),
            0u)
      << "no handler without a folder";
  EXPECT_NE(row_named("Commun"), nullptr);
  EXPECT_NE(row_named("Archives"), nullptr);
  shot("link-dialog-no-folder");

  // Back, as the user would: the organisation page as it was, nothing rebuilt.
  GtkWidget* back = nullptr;
  // Walks the whole page without stopping early, and leaves `back` null if no visible button has
  // the tooltip.
  std::function<void(GtkWidget*)> find_back = [&](GtkWidget* w) {
    const char* tip = GTK_IS_BUTTON(w) ? gtk_widget_get_tooltip_text(w) : nullptr;
    if (tip && std::string(tip) == "Retour" && gtk_widget_get_visible(w)) back = w;
    for (GtkWidget* c : children(w)) find_back(c);
  };
  find_back(shown());
  ASSERT_NE(back, nullptr);
  g_signal_emit_by_name(back, "clicked");
  ASSERT_TRUE(test::spin_until([&] { return shown() == organisation_page; }));
  gtk_widget_activate(rows()[1]);
  ASSERT_TRUE(folder_page("Drive"));
  EXPECT_EQ(link_label(), "Lier tout « Drive »…");
  // Read-only does not prevent linking: the button stays usable and the notice warns that local
  // changes will not be sent.
  EXPECT_TRUE(gtk_widget_get_sensitive(link_button()));
  EXPECT_NE(
      find_label(shown(),
                 "Lecture seule : vos changements dans ce dossier ne seront pas envoyés (gardés à part, "
                 "signalés dans « À régler »)."),
      nullptr);
  shot("link-dialog-read-only");
}

TEST_F(LinkDialogTest, ALevelThatCannotBeReadIsAToastOnTheSamePage) {
  ferme();
  open_dialog();
  ASSERT_TRUE(folder_page("Ferme"));
  const std::string path = "/v1/organisations/O/drive/folders/" + factures;
  // One fault is answered with an HTTP status, the other loses its answer. Both must unlock the
  // list and leave the page in place.
  for (auto fault : {FakeDrive::Fault::refuse(500, "BOOM"), FakeDrive::Fault::lose_answer()}) {
    drive->fault("GET", Match::exact(path), fault);
    GtkWidget* row = row_named("Factures");
    // The count carries over from one pass to the next, so each pass compares with its own start.
    // At least one more is accepted, not exactly one, which leaves room for repeated requests.
    const std::size_t before = gets_of(path);
    gtk_widget_activate(row);
    // Activation locks the list at once, so its becoming sensitive again marks the end of the
    // step.
    ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_sensitive(list()); }));
    EXPECT_GE(gets_of(path), before + 1);
    EXPECT_FALSE(has_spinner(row));
    EXPECT_EQ(title(), "Ferme") << "same page";
    EXPECT_FALSE(back_shown());
    // Only the status fault has a sentence fixed by this test; the lost answer is checked by its
    // effects on the page.
    if (fault.kind == FakeDrive::Fault::Kind::Status) {
      EXPECT_TRUE(toast_shown("Réponse inattendue du serveur : dossier du Drive : HTTP 500."));
      shot("link-dialog-level-failed");
      world->dismiss_toast();
    }
  }
  // The next try goes through.
  gtk_widget_activate(row_named("Factures"));
  ASSERT_TRUE(folder_page("Factures"));
}

TEST_F(LinkDialogTest, AFolderHoldingOnlyAHiddenFileAsksBeforeLinking) {
  ferme();
  const fs::path local = home_folder("Factures de la ferme");
  // A hidden file is enough to make the folder count as non-empty, even though a user may not see
  // it in the chooser.
  test::write_bytes(local / ".hidden", "x");
  open_dialog();
  ASSERT_TRUE(folder_page("Ferme"));
  gtk_widget_activate(row_named("Factures"));
  ASSERT_TRUE(folder_page("Factures"));
  // Observes the dialog without owning it, for the check at the end that it has been freed.
  std::weak_ptr<compat::Dialog> weak = dialog;

  // Declined: nothing reaches the service, the dialog stays as it was.
  ASSERT_NO_FATAL_FAILURE(link_to(local, "Factures"));
  auto alert = confirmation();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->heading(), "Ce dossier contient déjà des fichiers");
  EXPECT_NE(find_label(alert->widget(),
                       "Les fichiers identiques des deux côtés sont gardés tels quels ; ceux qui "
                       "diffèrent sont gardés en deux versions. Rien n'est supprimé."),
            nullptr);
  GtkWidget* confirm = alert->response_button("confirm");
  ASSERT_NE(confirm, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(confirm)), "Lier quand même");
  EXPECT_TRUE(gtk_widget_has_css_class(confirm, "suggested-action"));
  EXPECT_FALSE(gtk_widget_has_css_class(confirm, "destructive-action"));
  shot("link-dialog-confirm");
  // Taken after the question is up, so any request sent because of the refusal would raise the
  // count.
  const std::size_t requests = world->service().request_count();
  alert->respond("cancel");
  ASSERT_TRUE(test::spin_until([&] { return world->host()->visible_dialog() == dialog; }));
  // A few more frames give a wrongly started link the time to show itself before the count is
  // compared.
  test::spin_frames(5);
  EXPECT_EQ(world->service().request_count(), requests);
  EXPECT_TRUE(dialog->shown());
  EXPECT_TRUE(links().empty());

  // Accepted: linked, the dialog closed, its toast, `done` once.
  ASSERT_NO_FATAL_FAILURE(link_to(local, "Factures"));
  alert = confirmation();
  ASSERT_NE(alert, nullptr);
  alert->respond("confirm");
  ASSERT_TRUE(test::spin_until([&] { return done == 1; }));
  EXPECT_FALSE(dialog->shown());
  EXPECT_TRUE(toast_shown("« Factures » est lié : la synchronisation commence."));
  const auto linked = links();
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].org_id, "O");
  EXPECT_EQ(linked[0].space_id, "sp1");
  // The target holds the folder's id, whereas remote_path is the readable path; both must describe
  // the Factures folder that was on show.
  EXPECT_EQ(linked[0].target, (ffi::drive::DriveTarget{ffi::drive::DriveTarget::Zadedo{factures}}));
  EXPECT_EQ(linked[0].local_root, local.string());
  EXPECT_EQ(linked[0].remote_path, "/Factures");
  shot("link-dialog-linked");
  // The link syncs: the remote sub-folder arrives.
  EXPECT_TRUE(test::spin_until([&] { return fs::is_directory(local / "2024"); }, 40s));

  // Closed and no task left: nothing keeps the dialog or its flow.
  dialog.reset();
  EXPECT_TRUE(test::spin_until([&] { return weak.expired(); }));
  EXPECT_EQ(done, 1);
}

TEST_F(LinkDialogTest, AnEmptyFolderLinksAtOnceAndAFolderAlreadyLinkedIsRefusedWithTheDialogOpen) {
  ferme();
  const fs::path local = home_folder("Ferme vide");
  open_dialog();
  ASSERT_TRUE(folder_page("Ferme"));
  gtk_widget_activate(row_named("Factures"));
  ASSERT_TRUE(folder_page("Factures"));
  gtk_widget_activate(row_named("2024"));
  ASSERT_TRUE(folder_page("2024"));
  ASSERT_NO_FATAL_FAILURE(link_to(local, "2024"));
  // Closed while the core links: the link still finishes, with its toast and `done`.
  dialog->close();
  // No confirmation is answered here: had an empty folder raised one, `done` would stay at 0 and
  // this wait would fail.
  ASSERT_TRUE(test::spin_until([&] { return done == 1; }));
  EXPECT_TRUE(toast_shown("« 2024 » est lié : la synchronisation commence."));
  ASSERT_EQ(links().size(), 1u);

  // The same folder again, from the top: refused, the dialog stays for another choice.
  open_dialog();
  ASSERT_TRUE(folder_page("Ferme"));
  ASSERT_NO_FATAL_FAILURE(link_to(local, "Ferme"));
  // The folder holds the link's marker now: it asks first.
  if (auto alert = confirmation()) alert->respond("confirm");
  GtkWidget* refusal = nullptr;
  ASSERT_TRUE(test::spin_until(
      [&] {
        // Matched on the start of the sentence only, which leaves its remaining words free.
        std::function<GtkWidget*(GtkWidget*)> find = [&](GtkWidget* w) -> GtkWidget* {
          if (GTK_IS_LABEL(w) && std::string(gtk_label_get_text(GTK_LABEL(w)))
                                     .starts_with("Ce dossier est déjà dans une liaison"))
            return w;
          for (GtkWidget* c : children(w))
            if (GtkWidget* f = find(c)) return f;
          return nullptr;
        };
        // The assignment keeps the label found while its null test decides whether to go on
        // waiting.
        return (refusal = find(GTK_WIDGET(world->toasts()))) != nullptr;
      },
      20s));
  EXPECT_TRUE(dialog->shown());
  EXPECT_EQ(done, 1);
  EXPECT_EQ(links().size(), 1u);
  shot("link-dialog-refused");
}

// Places served by the test itself, answered at once.
using Places = std::map<std::string, ffi::drive::DrivePlace>;
// Stands in for the real browsing. The key is the organisation alone for its top, as in "A", or
// the organisation and folder id, as in "A/un". Arguments are taken by value so that they live in
// the coroutine's own frame.
Task<Browsed> canned(std::shared_ptr<Places> places, std::string organisation_id,
                     std::optional<ffi::drive::DriveNode> node) {
  std::string key = organisation_id;
  // Only targets of this kind are expected; std::get throws on another one.
  if (node) key += "/" + std::get<ffi::drive::DriveTarget::Zadedo>(node->target.value).folder_id;
  auto found = places->find(key);
  // An unlisted place is an error whose text reaches the user: organisation B has no entry, so its
  // toast reads "Inconnu : B".
  if (found == places->end()) co_return std::unexpected(std::string("Inconnu : ") + key);
  co_return found->second;
}

ffi::drive::DriveNode node(std::string space, std::string folder, bool can_upload = true) {
  return {std::move(space), ffi::drive::DriveTarget{ffi::drive::DriveTarget::Zadedo{std::move(folder)}},
          can_upload};
}

// Browsing is answered from a map, but linking still goes through the core and the fake service.
// That lets the dialog display a folder which the core then refuses.
TEST_F(LinkDialogTest, OpenWithFollowsRowsByIndexAndIsFreedOnceClosed) {
  // A space of the service whose folders this account cannot see.
  drive->add_org("A");
  const std::string deux = drive->add_folder("A", "root", "Deux");
  // Without the right to view, the space is out of this account's reach, which is what makes the
  // core refuse the link.
  drive->set_space("hidden", json{{"rights", {{"view", false}}}});
  auto places = std::make_shared<Places>();
  (*places)["A"] = {
      "/", {{"Un", "/Un", node("s", "un")}, {"Deux", "/Deux", node("hidden", deux)}}, node("s", "root")};
  (*places)["A/" + deux] = {"/Deux", {}, node("hidden", deux)};
  auto browse =
      std::make_shared<Browse>([places](std::string organisation_id, std::optional<ffi::drive::DriveNode> n) {
        return canned(places, std::move(organisation_id), std::move(n));
      });
  // The opener takes the index of a row on the current page, so the same number means something
  // else after each step: 1 is Beta among the organisations, then Deux inside Alpha.
  auto [opened, opener] = open_with(world->ctx(), {{"A", "Alpha"}, {"B", "Beta"}}, browse);
  dialog = opened;
  ASSERT_TRUE(test::spin_until([&] { return title() == "Organisation"; }));
  (*opener)(99);
  // An index past the last row must be ignored; the frames let a wrong page change appear before
  // the title is read.
  test::spin_frames(3);
  EXPECT_EQ(title(), "Organisation");
  (*opener)(1);
  EXPECT_TRUE(toast_shown("Inconnu : B"));
  EXPECT_EQ(title(), "Organisation");
  world->dismiss_toast();
  (*opener)(0);
  ASSERT_TRUE(folder_page("Alpha"));
  (*opener)(1);
  ASSERT_TRUE(folder_page("Deux"));
  (*opener)(99);
  test::spin_frames(3);
  EXPECT_EQ(title(), "Deux");

  // The core refuses the folder: its sentence, and the dialog stays.
  ASSERT_NO_FATAL_FAILURE(link_to(home_folder("Deux ici"), "Deux"));
  // The list of requests is built only if the check fails, since the streamed message is not
  // evaluated otherwise.
  EXPECT_TRUE(toast_shown("Ce dossier du Drive n'est pas dans vos accès.")) << toast_texts() << [&] {
    std::string all;
    for (const auto& r : world->service().requests()) all += r.method + " " + r.target + "\n";
    return all;
  }();
  EXPECT_TRUE(dialog->shown());

  std::weak_ptr<compat::Dialog> weak = dialog;
  dialog->close();
  dialog.reset();
  // `opened` and `dialog` own the same object, so both must be released before it can expire. The
  // opener is still held and must therefore not own the dialog, and calling it afterwards must do
  // nothing.
  opened.reset();
  EXPECT_TRUE(test::spin_until([&] { return weak.expired(); }));
  (*opener)(0);  // nothing left to open
}

TEST_F(LinkDialogTest, WhatCannotBeReadShowsTheFailurePage) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> message;  // none: whatever the core says
  };
  // The cases share one world and run in order. The stopped service comes last because the cases
  // before it need a service that answers.
  const std::vector<Case> cases = {
      {"none", [&] { organisations(json::array()); },
       "Aucune organisation n'est accessible à Quelt Desktop."},
      {"top",
       [&] {
         organisations(json::array({{{"id", "O"}, {"label", "Ferme"}}}));
         drive->add_org("O");
         drive->set_spaces_list("O", json::array({space("sp1", kAll)}));
         // A prefix match also covers requests whose path goes on after this one.
         drive->fault("GET", Match::prefix("/v1/organisations/O/drive/spaces"),
                      FakeDrive::Fault::refuse(500, "BOOM"));
       },
       std::nullopt},
      {"stopped", [&] { world->service().stop(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    open_dialog();
    ASSERT_TRUE(
        test::spin_until([&] { return first_of_type(shown(), ADW_TYPE_STATUS_PAGE) != nullptr; }, 60s));
    auto* status = ADW_STATUS_PAGE(first_of_type(shown(), ADW_TYPE_STATUS_PAGE));
    // The three causes share one title and icon; only the description tells them apart.
    EXPECT_STREQ(adw_status_page_get_title(status), "Le Drive ne répond pas");
    EXPECT_STREQ(adw_status_page_get_icon_name(status), "network-offline-symbolic");
    // No place was reached, so the page keeps the dialog's own title.
    EXPECT_EQ(title(), "Ajouter un dossier");
    const std::string description = adw_status_page_get_description(status);
    EXPECT_FALSE(description.empty());
    if (c.message) {
      EXPECT_NE(find_label(shown(), *c.message), nullptr);
    }
    shot("link-dialog-failed-" + c.name);
    // Closed before the next case, so that open_dialog finds the new dialog as the visible one.
    dialog->close();
  }
}

}  // namespace
}  // namespace quelt::ui::link_dialog
