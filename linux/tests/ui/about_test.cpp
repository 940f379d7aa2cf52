// test-label: gui
#include "ui/about/about.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "support/scoped_env.hpp"
#include "ui/about/update_block.hpp"
#include "ui/ctx.hpp"
#include "ui/preferences/dialog.hpp"
#include "update/updater.hpp"
#include "update/updates.hpp"
#include "support/needs.hpp"

namespace quelt::ui::about {
namespace {

namespace mu = model::update;
using namespace std::chrono_literals;

// Walks the widget tree depth first and compares the whole text of each label, so "0.1.3" does not
// match a label reading "Version 0.1.3". Visibility is not looked at: a hidden label matches too.
bool has_label(GtkWidget* root, const std::string& text) {
  if (GTK_IS_LABEL(root) && text == gtk_label_get_text(GTK_LABEL(root))) return true;
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
    if (has_label(c, text)) return true;
  }
  return false;
}

// Returns the first label in depth-first order that has the style class. Another kind of widget
// with the same class is not returned but searched for labels. The pointer is borrowed from the
// tree.
GtkWidget* label_with_class(GtkWidget* root, const char* style) {
  if (GTK_IS_LABEL(root) && gtk_widget_has_css_class(root, style)) return root;
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
    if (GtkWidget* found = label_with_class(c, style)) return found;
  }
  return nullptr;
}

// What a block shows: its state line (none when hidden), the spinner, the button (none when hidden).
struct Shown {
  // No value means the state line is hidden, while an empty string means it is visible with no
  // text to show.
  std::optional<std::string> title;
  std::string detail;
  bool busy = false;
  std::optional<std::string> button;
  // Read from the style class whether or not the button is visible, so a hidden button can still
  // be "suggested".
  bool suggested = false;
  std::optional<mu::UpdateAction> action;
  bool operator==(const Shown&) const = default;
};

// GoogleTest finds this function by its name and argument type and uses it when an EXPECT_EQ on
// two Shown values fails. A missing title or button prints as "-" and a missing action as -1.
void PrintTo(const Shown& s, std::ostream* os) {
  *os << "{" << s.title.value_or("-") << " | " << s.detail << " | busy " << s.busy << " | "
      << s.button.value_or("-") << " | suggested " << s.suggested << " | action "
      << (s.action ? static_cast<int>(*s.action) : -1) << "}";
}

std::string shown_text(GtkWidget* row, const char* style) {
  GtkWidget* label = label_with_class(row, style);
  return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

// Reads the widgets, not the model. For a hidden state line or button the texts still held by the
// widgets are left out, so title and button stay without a value and detail stays empty. The style
// class and the action are read in every case.
Shown shown(const UpdateBlock& block) {
  Shown out;
  if (gtk_widget_get_visible(block.row())) {
    out.title = shown_text(block.row(), "title");
    out.detail = shown_text(block.row(), "subtitle");
  }
  out.busy = gtk_widget_get_visible(block.spinner());
  if (gtk_widget_get_visible(block.button_row())) {
    out.button = adw_preferences_row_get_title(ADW_PREFERENCES_ROW(block.button_row()));
  }
  out.suggested = gtk_widget_has_css_class(block.button_row(), "suggested-action");
  out.action = block.action();
  return out;
}

class AboutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
    // The update block only offers checks to an AppImage.
    appimage.emplace("APPIMAGE", (test::gui_home() / "Quelt_Desktop.AppImage").string());
    // Created once APPIMAGE is set; the assertion below then stops the test at once if the context
    // did not take the install for an AppImage, since the expected texts and buttons are those of
    // that kind.
    world.emplace(1000, 760);
    ASSERT_EQ(world->ctx()->install().kind(), install::Install::AppImage);
    // Application actions under the two names the tests expect the buttons to use. Activating one
    // appends its name to `activated`, which gives the tests the order of the clicks and starts no
    // check or restart.
    for (const char* name : {"update-check", "update-restart"}) {
      GSimpleAction* action = g_simple_action_new(name, nullptr);
      g_signal_connect(
          action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
            static_cast<std::vector<std::string>*>(data)->push_back(g_action_get_name(G_ACTION(a)));
          }),
          &activated);
      g_action_map_add_action(G_ACTION_MAP(world->ctx()->app()), G_ACTION(action));
      // The action map took its own reference, so the one from g_simple_action_new is given back
      // here.
      g_object_unref(action);
    }
  }
  // GoogleTest also runs this after a SetUp that was skipped or failed, so each member may still
  // be empty. The dialogs go before the world they were opened in, and the actions go while
  // `activated`, which their handlers write to, still exists.
  void TearDown() override {
    if (about) about->force_close();
    if (preferences) preferences->force_close();
    about.reset();
    preferences.reset();
    if (world) {
      g_action_map_remove_action(G_ACTION_MAP(world->ctx()->app()), "update-check");
      g_action_map_remove_action(G_ACTION_MAP(world->ctx()->app()), "update-restart");
    }
    world.reset();
    appimage.reset();
  }

  // The state is stored before the redraw because render_updates takes no argument and works from
  // the context.
  void show_state(mu::UpdateState state) {
    world->ctx()->update.set(std::move(state));
    world->ctx()->render_updates();
    test::spin_frames();
  }
  // The context keeps weak pointers, and those whose block is gone are skipped, so this can return
  // fewer blocks than update_blocks has entries. The returned vector keeps its blocks alive as
  // long as it exists.
  std::vector<std::shared_ptr<UpdateBlock>> blocks() const {
    std::vector<std::shared_ptr<UpdateBlock>> out;
    for (const auto& weak : world->ctx()->update_blocks.get()) {
      if (auto block = weak.lock()) out.push_back(std::move(block));
    }
    return out;
  }

  std::optional<test::ScopedEnv> appimage;
  std::optional<test::PageWorld> world;
  std::vector<std::string> activated;
  std::shared_ptr<compat::Dialog> about;
  std::shared_ptr<compat::PreferencesDialog> preferences;
};

TEST_F(AboutTest, ShowsTheIdentityTheLinksTheVersionsAndEachUpdateState) {
  about = open(world->ctx());
  ASSERT_TRUE(about->shown());
  EXPECT_EQ(about->title(), "À propos");
  GtkWidget* root = about->widget();
  EXPECT_TRUE(has_label(root, "Quelt Desktop"));
  EXPECT_TRUE(has_label(root, "Version 0.1.3"));
  EXPECT_TRUE(has_label(root, "Vos dossiers liés au Drive, vos discussions et QueltAI, même hors ligne."));
  EXPECT_TRUE(has_label(root, "Site web"));
  EXPECT_TRUE(has_label(root, "Aide et contact"));
  GtkWidget* versions = label_with_class(root, "caption");
  ASSERT_NE(versions, nullptr);
  const std::string text = gtk_label_get_text(GTK_LABEL(versions));
  // The core's version is what follows the first line break. Without a line break, find gives
  // npos, npos + 1 wraps to 0 and the whole text is compared.
  EXPECT_EQ(text.substr(text.find('\n') + 1), ffi::core_version());
  EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(versions)));
  ASSERT_EQ(blocks().size(), 1u);

  struct Case {
    const char* shot;
    mu::UpdateState state;
    Shown expected;
  };
  const std::vector<Case> cases = {
      {"idle",
       mu::Idle{},
       {std::nullopt, "", false, "Rechercher les mises à jour", false, mu::UpdateAction::Check}},
      {"checking",
       mu::Checking{},
       {"Recherche des mises à jour…", "", true, std::nullopt, false, std::nullopt}},
      {"downloading", mu::Downloading{"0.2.0", 42}, {}},
      {"up-to-date",
       mu::UpToDate{"0.1.3"},
       {"Vous avez la dernière version (0.1.3)", "", false, std::nullopt, false, std::nullopt}},
      {"failed",
       mu::Failed{"Le serveur des mises à jour ne répond pas (HTTP 503) : réessayez plus tard."},
       {}},
      {"ready", mu::Ready{"0.2.0"}, {}},
      {"blocked", mu::Blocked{"Le dossier de l'AppImage n'est pas modifiable."}, {}},
  };
  for (const auto& c : cases) {
    show_state(c.state);
    const Shown now = shown(*blocks().front());
    // Where the table leaves the texts to the model, the block shows the model's view.
    const auto view = mu::view(install::Install::AppImage, c.state);
    // A row written as {} has neither title nor button and skips this exact comparison;
    // "downloading", "failed", "ready" and "blocked" are such rows.
    if (c.expected.title || c.expected.button) {
      EXPECT_EQ(now, c.expected) << c.shot;
    }
    // These checks run for the spelt-out rows as well, so the table and the model's view cannot
    // drift apart unnoticed.
    EXPECT_EQ(now.title, view.title) << c.shot;
    EXPECT_EQ(now.busy, view.busy) << c.shot;
    EXPECT_EQ(now.button.has_value(), view.button.has_value()) << c.shot;
    if (view.button) {
      EXPECT_EQ(now.button, view.button->label) << c.shot;
    }
    world->shot(std::string("about-update-") + c.shot);
  }
}

TEST_F(AboutTest, TwoBlocksAreRedrawnTogetherAndTheButtonDoesWhatItLastShowed) {
  about = open(world->ctx());
  preferences = preferences::open_at(
      world->ctx(), [] {}, preferences::Page::General);
  ASSERT_EQ(blocks().size(), 2u);

  show_state(mu::Failed{"Impossible de joindre le serveur."});
  for (const auto& block : blocks()) {
    EXPECT_EQ(block->action(), mu::UpdateAction::Check);
    EXPECT_FALSE(gtk_widget_has_css_class(block->button_row(), "suggested-action"));
  }
  // Goes through the block's own method; the later activations go through the signal of the row.
  // Both must end in the application action.
  blocks()[0]->activate();
  EXPECT_EQ(activated, std::vector<std::string>{"update-check"});

  show_state(mu::Ready{"0.2.0"});
  EXPECT_EQ(shown(*blocks()[0]), shown(*blocks()[1]));
  for (const auto& block : blocks()) {
    EXPECT_EQ(block->action(), mu::UpdateAction::Restart);
    EXPECT_TRUE(gtk_widget_has_css_class(block->button_row(), "suggested-action"));
  }
  // Activated as the user would: the row's own signal.
  g_signal_emit_by_name(blocks()[1]->button_row(), "activate");
  EXPECT_EQ(activated, (std::vector<std::string>{"update-check", "update-restart"}));
  world->shot("about-and-preferences-ready");

  // Going from Ready back to Idle shows that a redraw also takes the "suggested-action" style off
  // and replaces the Restart action, which the next activation confirms: the list ends check,
  // restart, check.
  show_state(mu::Idle{});
  for (const auto& block : blocks()) {
    EXPECT_EQ(block->action(), mu::UpdateAction::Check);
    EXPECT_FALSE(gtk_widget_has_css_class(block->button_row(), "suggested-action"));
  }
  g_signal_emit_by_name(blocks()[1]->button_row(), "activate");
  EXPECT_EQ(activated.back(), "update-check");
}

TEST_F(AboutTest, AViewDrawsOnlyWhatItHolds) {
  about = open(world->ctx());
  // Views are passed straight to this block, with no state going through the context, so that
  // titles, spinner and button can be combined freely.
  auto block = blocks().front();

  // No title: the state line goes, the spinner and the button stay; the label shows as written.
  block->render(mu::UpdateView{
      std::nullopt, std::nullopt,
      mu::UpdateButton{"Redémarrer pour la 0.2.0 <bêta> & co", mu::UpdateAction::Restart}, true});
  EXPECT_EQ(shown(*block), (Shown{std::nullopt, "", true, "Redémarrer pour la 0.2.0 <bêta> & co", true,
                                  mu::UpdateAction::Restart}));
  // The title read by `shown` is the string held by the row. This looks at the label that draws
  // it, where "<bêta>" or "&" would be lost or changed if the text were read as markup.
  EXPECT_TRUE(has_label(block->button_row(), "Redémarrer pour la 0.2.0 <bêta> & co"));

  // Markup characters in the state line are shown, not read.
  block->render(mu::UpdateView{"Version <0.2.0> & co prête", "Détail <i>", std::nullopt, false});
  // `suggested` is still expected to be true: the style from the Restart view above stays on the
  // row while it is hidden. The action, in contrast, is cleared.
  EXPECT_EQ(shown(*block),
            (Shown{"Version <0.2.0> & co prête", "Détail <i>", false, std::nullopt, true, std::nullopt}));
  // No button, no action: a click already on its way does nothing.
  g_signal_emit_by_name(block->button_row(), "activate");
  EXPECT_TRUE(activated.empty());
}

TEST_F(AboutTest, ClosingForgetsAShownOutcomeAndClosedBlocksLeaveAtTheNextRender) {
  const auto target = world->root() / "Quelt_Desktop.AppImage";
  test::write_bytes(target, "running");
  auto updater = update::Updater::create(target, world->service().url("/linux/stable/manifest.json"),
                                         *update::Version::parse("0.1.3"));
  ASSERT_TRUE(updater);
  // The callback is kept by the Updates object, which the context holds further down. A shared
  // pointer captured there would make the two keep each other alive.
  std::weak_ptr<Ctx> weak = world->ctx();
  auto updates = update::Updates::start(
      world->ctx()->core(), *updater,
      [weak](const mu::UpdateState& state) {
        if (auto ctx = weak.lock()) {
          ctx->update.set(state);
          ctx->render_updates();
        }
      },
      update::Schedule{std::chrono::hours(1), std::chrono::hours(6), 250ms});
  ASSERT_TRUE(updates);
  world->ctx()->updates.set(updates);

  about = open(world->ctx());
  preferences = preferences::open_at(
      world->ctx(), [] {}, preferences::Page::General);
  // The blocks are checked right after the change with no turn of the main loop between, so the
  // report reaches the callback and redraws them before `change` returns.
  updates->change([](mu::Checks& checks) { checks.shown = mu::UpToDate{"0.1.3"}; });
  for (const auto& block : blocks()) EXPECT_EQ(shown(*block).title, "Vous avez la dernière version (0.1.3)");

  // Closing one dialog puts the shared state back to Idle, so the block in the preferences, still
  // open, loses the outcome as well.
  about->close();
  EXPECT_EQ(world->ctx()->update.get(), mu::UpdateState(mu::Idle{}));
  ASSERT_EQ(blocks().size(), 2u) << "the closed dialog is still held here";
  for (const auto& block : blocks()) EXPECT_EQ(shown(*block).button, "Rechercher les mises à jour");

  preferences->close();
  about.reset();
  preferences.reset();
  // Counts the raw weak entries, unlike blocks(), which would skip these two because nothing holds
  // their dialogs any more. The next render brings the count from 2 to 0.
  EXPECT_EQ(world->ctx()->update_blocks.get().size(), 2u) << "dead entries stay until the next render";
  world->ctx()->render_updates();
  EXPECT_TRUE(world->ctx()->update_blocks.get().empty());
  // Ends the context's hold on the Updates object before the local updater and the fixture's world
  // go.
  world->ctx()->updates.set(nullptr);
}

}  // namespace
}  // namespace quelt::ui::about
