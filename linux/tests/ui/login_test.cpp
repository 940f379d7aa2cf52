// test-label: gui
#include "ui/login.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "support/needs.hpp"

namespace quelt::ui::login {
namespace {

using model::keychain::Card;
using model::keychain::Fix;

// Puts a real login page in a window and checks that the state given to set_state decides which
// widgets are visible, what they say and which button takes the focus. The page reports back
// through callbacks, which here only count or record, so a test sets a state, emits "clicked" on a
// button and reads the fixture's fields. The states are alternatives of one value, and the last
// test checks that value's equality without any widget.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTK has to be running before any widget exists, so this comes ahead of the world and the
    // page.
    QUELT_NEED(test::start_gui(), "no Xvfb");
    world.emplace(1000, 760);
    page = LoginPage::create(Actions{
        .sign_in = [this] { ++signed_in; },
        .fix = [this](Fix fix) { fixes.push_back(fix); },
        .support = [this] { ++support; },
        .cancel = [this] { ++cancelled; },
        .keychain_again = [this](bool c) { again.push_back(c); },
    });
    world->show(page->widget());
  }
  void TearDown() override {
    // The reverse of SetUp: the page goes while the window that shows it still exists.
    page.reset();
    world.reset();
  }

  // Optional, so that the window is built in SetUp once GTK runs, and not together with the
  // fixture object.
  std::optional<test::PageWorld> world;
  std::shared_ptr<LoginPage> page;
  int signed_in = 0;
  int support = 0;
  int cancelled = 0;
  std::vector<Fix> fixes;
  std::vector<bool> again;
};

bool shown(GtkWidget* w) {
  return gtk_widget_get_visible(w);
}
// A button must carry a text label here, as GTK returns null for one without and a std::string
// can't be made from null. For labels GTK returns the text as displayed, so "<jeton> & co"
// compares character for character.
std::string text(GtkWidget* w) {
  if (GTK_IS_BUTTON(w)) return gtk_button_get_label(GTK_BUTTON(w));
  return gtk_label_get_text(GTK_LABEL(w));
}
std::string description(const LoginPage& p) {
  const char* d = adw_status_page_get_description(ADW_STATUS_PAGE(p.status()));
  return d ? d : "";
}

// Shared by the idle, idle-error and keychain rows: an error or a repair offer leaves the
// description alone.
const char* kIdle = "Vos dossiers liés au Drive, vos discussions et QueltAI, même hors ligne.";

TEST_F(LoginTest, EachStateShowsItsTextsAndButtons) {
  // The state of a new page, before any set_state.
  EXPECT_EQ(page->state(), LoginState(Connecting{}));
  struct Case {
    const char* name;
    LoginState state;
    const char* description;
    bool busy;
    std::optional<std::string> error;
    bool cancel;
  };
  // One page runs through the rows in order, so each row also checks that the one before left
  // nothing behind: "browser" follows "idle-error" and expects the error label empty and hidden
  // again.
  const Case cases[] = {
      {"connecting", Connecting{}, "Connexion…", true, std::nullopt, false},
      {"idle", Idle{}, kIdle, false, std::nullopt, false},
      {"idle-error", Idle{"Connexion refusée : <jeton> & co"}, kIdle, false,
       "Connexion refusée : <jeton> & co", false},
      {"browser", Browser{},
       "Terminez la connexion dans votre navigateur et choisissez les organisations que Quelt Desktop pourra "
       "voir.",
       true, std::nullopt, true},
      {"keychain",
       Keychain{Card{"Aucun trousseau n'est créé sur ce bureau.", std::nullopt},
                "Quelt Desktop garde votre session chiffrée.", std::nullopt, Fix::Create},
       kIdle, false, "Aucun trousseau n'est créé sur ce bureau.", false},
      {"prompt", Prompt{}, "Répondez à la demande du système…", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    page->set_state(c.state);
    EXPECT_EQ(page->state(), c.state) << c.name;
    EXPECT_EQ(description(*page), c.description) << c.name;
    EXPECT_EQ(shown(page->spinner()), c.busy) << c.name;
    EXPECT_EQ(shown(page->sign_in_button()), !c.busy) << c.name;
    EXPECT_EQ(shown(page->browser_hint()), !c.busy) << c.name;
    EXPECT_EQ(shown(page->cancel_button()), c.cancel) << c.name;
    EXPECT_EQ(shown(page->error_label()), c.error.has_value()) << c.name;
    // The label's container must go too, or an empty frame would stay on the page.
    EXPECT_EQ(shown(gtk_widget_get_parent(page->error_label())), c.error.has_value()) << c.name;
    EXPECT_EQ(text(page->error_label()), c.error.value_or("")) << c.name;
    const bool keychain = std::holds_alternative<Keychain>(c.state);
    EXPECT_EQ(shown(page->repair_button()), keychain) << c.name;
    EXPECT_EQ(gtk_widget_has_css_class(page->sign_in_button(), "suggested-action"), !keychain) << c.name;
    // Hidden even in the keychain row: its card has no details, so the message goes to the error
    // label instead.
    EXPECT_FALSE(shown(page->card())) << c.name;
    EXPECT_FALSE(shown(page->support_button())) << c.name;
    EXPECT_FALSE(shown(page->hint_label())) << c.name;
    EXPECT_EQ(shown(page->lead_label()), keychain) << c.name;
    if (keychain) {
      EXPECT_EQ(text(page->repair_button()), "Créer le trousseau");
      EXPECT_EQ(text(page->lead_label()), "Quelt Desktop garde votre session chiffrée.");
    }
    // Busy states hide the sign-in button, so the focus is checked only for the others. It may
    // arrive some main loop turns later, hence the wait.
    if (!c.busy) {
      GtkWidget* focus = keychain ? page->repair_button() : page->sign_in_button();
      EXPECT_TRUE(test::spin_until([&] { return gtk_window_get_focus(world->window()) == focus; })) << c.name;
    }
    test::spin_frames();
    EXPECT_FALSE(world->shot(std::string("login-") + c.name).empty());
  }
}

TEST_F(LoginTest, AKeychainCardKeepsItsExpanderForTheSameDetailsAndCollapsesForNewOnes) {
  // With details present the message moves from the error label to the card. The lead is absent
  // and the hint present, the opposite of the keychain row above.
  Keychain failed{Card{"Le trousseau a refusé la session.", "org.freedesktop.DBus.Error: <refus> & co"},
                  std::nullopt, "Puis relancez Quelt Desktop.", Fix::Unlock};
  page->set_state(failed);
  EXPECT_TRUE(shown(page->card()));
  EXPECT_TRUE(shown(page->support_button()));
  EXPECT_TRUE(shown(page->expander()));
  EXPECT_FALSE(shown(page->error_label()));
  EXPECT_FALSE(shown(page->lead_label()));
  EXPECT_TRUE(shown(page->hint_label()));
  EXPECT_EQ(text(page->hint_label()), "Puis relancez Quelt Desktop.");
  EXPECT_EQ(text(page->card_label()), "Le trousseau a refusé la session.");
  EXPECT_EQ(text(page->details_label()), "org.freedesktop.DBus.Error: <refus> & co");
  EXPECT_EQ(text(page->repair_button()), "Réessayer");
  ASSERT_TRUE(
      test::spin_until([&] { return gtk_window_get_focus(world->window()) == page->repair_button(); }));

  // The user opens the details; the same card again keeps them open.
  gtk_expander_set_expanded(GTK_EXPANDER(page->expander()), true);
  page->set_state(failed);
  EXPECT_TRUE(gtk_expander_get_expanded(GTK_EXPANDER(page->expander())));
  // The note appears because the card is on screen; the same call under Idle further down shows
  // nothing.
  page->support_copied();
  EXPECT_TRUE(shown(page->copied_label()));
  test::spin_frames();
  EXPECT_FALSE(world->shot("login-keychain-details").empty());

  // The repair button asks for the card's repair.
  g_signal_emit_by_name(page->repair_button(), "clicked");
  g_signal_emit_by_name(page->support_button(), "clicked");
  EXPECT_EQ(fixes, std::vector<Fix>{Fix::Unlock});
  EXPECT_EQ(support, 1);

  // New details: collapsed, and every state change hides the copied note.
  auto other = failed;
  other.card.details = "timeout";
  page->set_state(other);
  EXPECT_FALSE(gtk_expander_get_expanded(GTK_EXPANDER(page->expander())));
  EXPECT_FALSE(shown(page->copied_label()));

  // Empty details: card and support, no expander.
  other.card.details = "";
  page->set_state(other);
  EXPECT_TRUE(shown(page->card()));
  EXPECT_TRUE(shown(page->support_button()));
  EXPECT_FALSE(shown(page->expander()));
  EXPECT_EQ(text(page->repair_button()), "Réessayer");

  // No card shown: the copied note stays hidden.
  page->set_state(Idle{});
  page->support_copied();
  EXPECT_FALSE(shown(page->copied_label()));
  Keychain locked{Card{"Le trousseau est verrouillé.", std::nullopt}, std::nullopt, std::nullopt,
                  Fix::Unlock};
  page->set_state(locked);
  EXPECT_EQ(text(page->repair_button()), "Déverrouiller");
  EXPECT_FALSE(shown(page->expander()));
}

// Prompt and Browser share one cancel button, and the state picks the callback:
// keychain_again(false) for the first, cancel for the second. Checking both counters after each
// click shows that neither click reaches the other callback.
TEST_F(LoginTest, CancelInThePromptGoesBackToTheKeychainPage) {
  page->set_state(Prompt{});
  g_signal_emit_by_name(page->cancel_button(), "clicked");
  EXPECT_EQ(again, std::vector<bool>{false});
  EXPECT_EQ(cancelled, 0);
  page->set_state(Browser{});
  g_signal_emit_by_name(page->cancel_button(), "clicked");
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(again.size(), 1u);
  page->set_state(Idle{});
  g_signal_emit_by_name(page->sign_in_button(), "clicked");
  EXPECT_EQ(signed_in, 1);
}

// Two states are equal when they hold the same alternative with equal fields. Each change below
// touches one field of a copy, so a field left out of the comparison would show up.
TEST(LoginState, EqualFieldByField) {
  EXPECT_EQ(LoginState(Idle{}), LoginState(Idle{}));
  EXPECT_NE(LoginState(Idle{}), LoginState(Idle{"x"}));
  EXPECT_NE(LoginState(Browser{}), LoginState(Prompt{}));
  Keychain a{Card{"m", "d"}, "l", "h", Fix::Create};
  auto b = a;
  EXPECT_EQ(LoginState(a), LoginState(b));
  b.fix = Fix::Unlock;
  EXPECT_NE(LoginState(a), LoginState(b));
  b = a;
  b.hint.reset();
  EXPECT_NE(LoginState(a), LoginState(b));
}

}  // namespace
}  // namespace quelt::ui::login
