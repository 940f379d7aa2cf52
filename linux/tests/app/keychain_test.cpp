// test-label: gui
// test-process: each (its flows do not pass one after another in one process)
// The shell's keychain offer, repair and failure flows, keeping the session in a file, logout and the
// support contact, in this process: the shell's real facade over real keychain daemons on a private
// session bus (gnome-keyring, the fake KDE wallet daemon), its window on the test display, the fake
// Quelt service on 127.0.0.1 for signing in, and a recording desktop entry as the browser.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/shell.hpp"
#include "datadir.hpp"
#include "ffi/facade.hpp"
#include "keychain.hpp"
#include "keychain/secret_service.hpp"
#include "platform/window_handle.hpp"
#include "session.hpp"
#include "session/login.hpp"
#include "support/dbus_session.hpp"
#include "support/fake_kwallet.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/shell_world.hpp"
#include "support/launch_record.hpp"
#include "support/page_world.hpp"
#include "support/scoped_env.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/login.hpp"
#include "ui/style.hpp"
#include "url.hpp"
#include "support/keychain_texts.hpp"
#include "support/needs.hpp"

namespace quelt::app {
namespace {

using namespace quelt::test::keychain_texts;
using namespace std::chrono_literals;
using model::keychain::Fix;
using system_keychain::KeychainAction;
using system_keychain::KeychainProblem;
using system_keychain::KeychainProblemKind;
using system_keychain::KeychainState;

// Expected both as the note on the sign-in page and as the toast when signed in, so the two
// support paths must keep the same wording.
const std::string kCopied = "Résumé copié, collez-le dans la discussion.";
// A safety net only: on a loaded machine under the sanitizers a keychain read can take seconds.
constexpr auto kNet = std::chrono::milliseconds(90'000);

// The session bus and the application live for the whole process, as in the other shell tests.
test::PrivateBus& bus() { return test::shell_bus(); }
AdwApplication* application() { return test::shell_application(); }

// Reads what a button or a label shows. A widget that is not a button is taken for a GtkLabel, and
// a button must have been given a label, since a null label cannot become a std::string.
std::string text_of(GtkWidget* widget) {
  if (GTK_IS_BUTTON(widget)) return gtk_button_get_label(GTK_BUTTON(widget));
  return gtk_label_get_text(GTK_LABEL(widget));
}

// Turns the asynchronous clipboard read into a plain call by running the main loop until the
// callback has filled `text`. An empty result means the read ended without text; "(nothing)" means
// the callback did not come while waiting.
std::string read_clipboard(GtkWidget* widget) {
  std::optional<std::string> text;
  gdk_clipboard_read_text_async(
      gtk_widget_get_clipboard(widget), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Null when the read failed or the clipboard holds no text. It is stored as an empty
        // string, because leaving `text` unset would keep the loop below waiting.
        char* got = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
        *static_cast<std::optional<std::string>*>(data) = got ? got : "";
        // The finish call hands over ownership of the string; g_free accepts null, so the failed
        // read needs no branch.
        g_free(got);
      },
      &text);
  test::spin_until([&] { return text.has_value(); });
  return text.value_or("(nothing)");
}

// Without a newline, find() gives npos and substr() returns the whole text.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Gives each flow a temporary folder, a fake service, at most one keychain daemon of each kind and
// a shell. A test starts the daemon it needs, opens the shell, then drives the sign-in page, the
// banners' callbacks or the shell itself. Waits run the main loop, since repairs, sign-in and page
// changes finish there.
class KeychainFlows : public testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no display");
    application();
    ui::load_css();
  }
  // The shell goes before the daemons, so that it is not left running against a keychain that has
  // just disappeared. Both steps accept a test that stopped early: no shell returns at once, and
  // resetting an empty optional does nothing.
  void TearDown() override {
    close_shell();
    wallet.reset();
    keyring.reset();
  }

  // A failed ASSERT only leaves this helper, not the test that called it, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. The same holds for the other helpers here that assert.
  void open_shell() {
    // The override ends with this function, so it covers the creation of the shell and its first
    // frames, but nothing a test does later.
    test::ScopedEnv api(kApiVariable, service.base_url());
    shell = Shell::create(application());
    gtk_window_set_decorated(shell->window(), false);
    gtk_window_set_default_size(shell->window(), 720, 760);
    shell->present();
    // Being mapped comes before being drawn; the frames that follow let the layout settle before
    // widgets are examined.
    ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->window())); }, kNet));
    test::spin_frames();
  }
  void close_shell() {
    if (!shell) return;
    if (auto host = ui::compat::DialogHost::of(GTK_WIDGET(shell->window()))) {
      // Dialogs can be stacked: the top one is closed, a frame runs so that the host can take it
      // away, and the host is asked again until it shows none.
      while (auto top = host->visible_dialog()) {
        top->close();
        test::spin_frames(1);
      }
    }
    test::close_shell(shell);
  }

  // gnome-keyring: with a password its login collection is the default, unlocked; without, there is
  // no default collection.
  void start_keyring(std::optional<std::string> password) {
    // emplace() destroys a daemon held from before, then starts the new one. The password decides
    // the state the shell will find, as described above.
    keyring.emplace(bus(), home.path() / "keyring", password);
    ASSERT_TRUE(keyring->ready());
  }
  void start_wallet(test::FakeKWalletOptions options) { wallet.emplace(bus().address(), std::move(options)); }

  ffi::QueltDesktop& core() { return *shell->ctx()->core(); }
  ui::login::LoginPage& page() { return *shell->login(); }
  // Null unless the page shows a keychain card. The pointer leads into the page's current state,
  // so it must be asked for again after a state change rather than kept.
  const ui::login::Keychain* card() { return std::get_if<ui::login::Keychain>(&page().state()); }
  // True while the page waits for the user's answer to the system, between the click on the repair
  // button and its outcome.
  bool prompting() { return std::holds_alternative<ui::login::Prompt>(page().state()); }

  // The offer for the keychain as it is now, as "Annuler" of the prompt asks for it.
  void offer_again() {
    // The page is put in the prompt state first because the wait below ends when it leaves that
    // state; from another state it would end before the shell had answered. Any state other than
    // the prompt ends it, so tests that need a card check for one afterwards.
    page().set_state(ui::login::Prompt{});
    shell->keychain_page_again(false);
    ASSERT_TRUE(test::spin_until([&] { return !prompting(); }, kNet));
    test::spin_frames();
  }
  // Returns at once if a card is already up. A test expecting a new card must first have the page
  // in another state, as the repair button's click or an explicit Prompt does.
  void wait_for_card() {
    ASSERT_TRUE(test::spin_until([&] { return card() != nullptr; }, kNet));
    test::spin_frames();
  }
  // Runs a few frames first so that the picture shows the latest state. A picture that cannot be
  // saved fails the test without stopping it.
  void shot(const std::string& name) {
    test::spin_frames();
    EXPECT_TRUE(test::save_screenshot(GTK_WIDGET(shell->window()), test::screenshots_dir() / (name + ".png")));
  }

  // A toast showing exactly `text`, once shown.
  bool toast_shown(const std::string& text) {
    // Looks through the labels of the whole window, not only the toasts, so the text must not also
    // stand elsewhere on the page. When it never appears, the call takes the full 90 seconds
    // before returning false.
    return test::spin_until([&] { return test::find_label(GTK_WIDGET(shell->window()), text) != nullptr; }, kNet);
  }

  // The browser sign-in of the facade, the recorded browser visiting the address it opened; the account
  // then goes into the context as the shell's signed-in state would put it.
  bool sign_in() {
    // The discovery answer names the fake service itself as issuer and points the authorization
    // address back to it, so the whole exchange stays on the local service.
    service.route("GET", std::string(session::kMetadataPath),
                  test::Response::json(200, R"({"issuer":")" + service.base_url() +
                                                R"(","authorization_endpoint":")" + service.url("/authorize") +
                                                R"("})"));
    // Plays the user who agrees at once: the browser is sent back to the redirect address it came
    // with, carrying the code c1 and the same state. The state is encoded again because param() is
    // read as a value and here it goes into a query.
    service.route("GET", "/authorize", [](const test::RecordedRequest& r) {
      const auto redirect = r.param("redirect_uri").value_or("");
      const auto state = r.param("state").value_or("");
      return test::Response::empty(302).with_header("Location",
                                                    redirect + "?code=c1&state=" + url::form_urlencode(state));
    });
    service.route("POST", "/oauth/token", test::Response::json(200, test::token_json(test::jwt_for("u1"), "r1")));
    test::LaunchRecord opened("sign-in");
    test::Browser browser(home.path() / "browser");
    std::optional<ffi::Outcome<ffi::AccountInfo>> answer;
    // The login call returns before the sign-in ends. Its callback runs from the main loop, which
    // the two waits below keep turning: first for the address handed to the browser, then for the
    // outcome.
    core().login(service.base_url(), [&answer](ffi::Outcome<ffi::AccountInfo> out) { answer = std::move(out); });
    if (!test::spin_until([&] { return !opened.lines().empty(); })) return false;
    browser.visit({opened.lines().front()});
    if (!test::spin_until([&] { return answer.has_value(); }, 60s)) return false;
    // Two layers: `answer` says whether the callback has run, `*answer` whether the sign-in
    // succeeded, and `**answer` is the account.
    if (!*answer) {
      ADD_FAILURE() << answer->error().debug();
      return false;
    }
    // The login went straight to the facade, not through the sign-in page, so the context has to
    // be told here. The page's own state is not set by this helper.
    shell->ctx()->account.set(**answer);
    return true;
  }

  // Members are destroyed in reverse order, so the folder outlives the daemons and the shell that
  // use files in it.
  test::TempDir home;
  test::FakeService service;
  std::optional<test::GnomeKeyring> keyring;
  std::optional<test::FakeKWallet> wallet;
  std::shared_ptr<Shell> shell;
};

// ---- Offers ----

TEST_F(KeychainFlows, TheOfferFollowsTheStateAndTheService) {
  struct Case {
    const char* name;
    // A function rather than a ready daemon, so that a keychain starts only when its turn in the
    // loop comes and the cases do not meet on the shared bus.
    std::function<void()> start;
    std::string message;
    // For the lead and the hint, nullopt means more than an empty text: the label itself must be
    // hidden.
    std::optional<std::string> lead;
    std::optional<std::string> hint;
    std::string button;
  };
  test::FakeKWalletOptions no_wallet;
  no_wallet.wallet_listed = false;
  no_wallet.wallet_open = false;
  // Only wallet_open differs from the defaults here. A closed wallet that is still listed counts
  // as locked, while the one above, not listed either, counts as having no default keychain.
  test::FakeKWalletOptions closed;
  closed.wallet_open = false;
  const Case cases[] = {
      {"gnome-keyring-no-default", [this] { start_keyring(std::nullopt); }, kNoDefault, kGnomeTip,
       std::nullopt, "Créer le trousseau"},
      {"gnome-keyring-locked",
       [this] {
         start_keyring("test-password");
         // The login collection starts unlocked when there is a password, so it must be locked
         // after the start to reach the state this case is about.
         keyring->lock_login();
       },
       kLocked, std::nullopt, kUnlockHint, "Déverrouiller"},
      {"kwallet-no-wallet", [this, no_wallet] { start_wallet(no_wallet); }, kNoDefault, kKWalletTip,
       std::nullopt, "Créer le trousseau"},
      {"kwallet-closed", [this, closed] { start_wallet(closed); }, kLocked, std::nullopt, kUnlockHint,
       "Déverrouiller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.start());
    ASSERT_NO_FATAL_FAILURE(open_shell());
    ASSERT_NO_FATAL_FAILURE(offer_again());
    ASSERT_NE(card(), nullptr);
    EXPECT_EQ(card()->card.message, c.message);
    EXPECT_EQ(card()->lead, c.lead);
    EXPECT_EQ(card()->hint, c.hint);
    // No details: the message goes to the error line, the button says what it does.
    EXPECT_EQ(text_of(page().error_label()), c.message);
    EXPECT_FALSE(gtk_widget_get_visible(page().card()));
    EXPECT_EQ(text_of(page().repair_button()), c.button);
    // For kwallet-closed, the lead is nullopt and its label hidden, while the hint is kUnlockHint
    // and its label visible; kwallet-no-wallet is the other way round.
    EXPECT_EQ(gtk_widget_get_visible(page().lead_label()), c.lead.has_value());
    EXPECT_EQ(gtk_widget_get_visible(page().hint_label()), c.hint.has_value());
    shot(std::string("keychain-offer-") + c.name);
    // Same order as in TearDown, done for each case so that the next one finds neither the
    // previous shell nor its daemon.
    close_shell();
    wallet.reset();
    keyring.reset();
  }
}

// Calls the offer directly with an absent keychain, so the page depends on just two inputs: the
// error passed in and the problem the core remembers.
TEST_F(KeychainFlows, WithoutAKeychainTheOfferIsTheSignInPageOrTheRememberedFailure) {
  ASSERT_NO_FATAL_FAILURE(open_shell());
  core().set_keychain_problem(std::nullopt);
  shell->offer_keychain(KeychainState::Absent, std::nullopt);
  EXPECT_EQ(page().state(), ui::login::LoginState(ui::login::Idle{}));
  shell->offer_keychain(KeychainState::Absent, "Connexion impossible.");
  EXPECT_EQ(page().state(), ui::login::LoginState(ui::login::Idle{"Connexion impossible."}));

  const auto problem = KeychainProblem::make(KeychainAction::Create, KeychainProblemKind::Failed, "no service");
  // The call after this repeats the previous one, with the same state and error. Only the
  // remembered problem is new, so it alone turns the plain error into a card, and its message
  // takes the place of the one passed in.
  core().set_keychain_problem(problem);
  shell->offer_keychain(KeychainState::Absent, "Connexion impossible.");
  ASSERT_NE(card(), nullptr);
  EXPECT_EQ(card()->card.message, problem.message);
  EXPECT_EQ(card()->card.details, problem.detail);
  EXPECT_EQ(card()->fix, Fix::Create);
  // A failure card offers to try again; a first offer for the same fix says "Créer le trousseau".
  EXPECT_EQ(text_of(page().repair_button()), "Réessayer");
  EXPECT_TRUE(gtk_widget_get_visible(page().card()));
  EXPECT_TRUE(gtk_widget_get_visible(page().support_button()));
  // The remembered problem is shown only with an error: a plain offer stays the sign-in page.
  shell->offer_keychain(KeychainState::Absent, std::nullopt);
  EXPECT_EQ(page().state(), ui::login::LoginState(ui::login::Idle{}));
}

TEST_F(KeychainFlows, ARestoreTheKeychainRefusesGoesStraightToTheOffer) {
  ASSERT_NO_FATAL_FAILURE(start_keyring("test-password"));
  // A second client on the same bus, used to put a session in the keychain before the shell
  // exists.
  keychain::OsKeychain saved(bus().address());
  keychain::StoredSession session{service.base_url(), "u1", "r1", test::jwt_for("u1"), 1'900'000'000};
  // Must come before the lock, while the collection can still be written. The entry is derived
  // from the service's address, the same one the shell is given, so the restore looks for this
  // session.
  ASSERT_TRUE(saved.save(*keychain::entry_for(service.base_url()), session));
  keyring->lock_login();
  ASSERT_NO_FATAL_FAILURE(open_shell());
  // Every text the page's error line takes, with the state the page is in at that moment.
  struct Seen {
    ui::login::LoginPage* page;
    std::vector<std::string> states;
  } seen{&page(), {}};
  // The swapped connection passes `seen` as the callback's first argument. Watching each change
  // matters because an error shown for a moment on the idle page would be gone by the time the
  // final card is checked.
  const gulong watch = g_signal_connect_swapped(
      page().error_label(), "notify::label", G_CALLBACK(+[](Seen* seen) {
        const auto& state = seen->page->state();
        seen->states.push_back(std::holds_alternative<ui::login::Idle>(state) ? "idle" : "other");
      }),
      &seen);

  shell->restore();
  ASSERT_NO_FATAL_FAILURE(wait_for_card());
  // The handler points at a local variable, while the label lives until the shell is closed in
  // TearDown, after this function has returned.
  g_signal_handler_disconnect(page().error_label(), watch);
  EXPECT_EQ(card()->card.message, kLocked);
  EXPECT_EQ(card()->hint, kUnlockHint);
  EXPECT_EQ(text_of(page().repair_button()), "Déverrouiller");
  // From "Connexion…" to the offer: never the idle page with the keychain's error in between.
  EXPECT_EQ(std::count(seen.states.begin(), seen.states.end(), "idle"), 0);
  shot("keychain-restore-locked");
}

// ---- Repairs from the sign-in page ----

TEST_F(KeychainFlows, APromptLeftOpenKeepsTheWindowWorkingAndAnnulerBringsTheOfferBack) {
  test::FakeKWalletOptions options;
  options.wallet_open = false;
  // The wallet keeps the open request unanswered until release_open(), which leaves time to
  // examine the page during the prompt.
  options.hold_open = true;
  ASSERT_NO_FATAL_FAILURE(start_wallet(options));
  ASSERT_NO_FATAL_FAILURE(open_shell());
  ASSERT_NO_FATAL_FAILURE(offer_again());
  ASSERT_NE(card(), nullptr);
  // A copy, since state() refers to the page's current state and would change with the click.
  const ui::login::LoginState offer = page().state();
  // Cleared so that a problem seen at the end can only come from this repair.
  core().set_keychain_problem(std::nullopt);

  g_signal_emit_by_name(page().repair_button(), "clicked");
  EXPECT_TRUE(prompting());  // at once, before the repair task runs
  ASSERT_TRUE(test::spin_until([&] { return wallet->held_opens() == 1; }));
  // The wallet's window belongs to the main window.
  const std::string handle = platform::window_handle(shell->window());
  ASSERT_TRUE(handle.starts_with("x11:")) << handle;
  // The handle is "x11:" followed by the window's number in hexadecimal. For "x11:1e00007",
  // dropping four characters leaves 1e00007, which is 31457287, the number the wallet must have
  // received.
  EXPECT_EQ(wallet->last_window(), std::stoll(handle.substr(4), nullptr, 16));
  EXPECT_TRUE(gtk_widget_get_visible(page().cancel_button()));
  shot("keychain-prompt");

  // The main loop keeps turning while the wallet's window is open.
  bool ticked = false;
  // The timeout can only fire from the main loop, so a repair that blocked this thread would keep
  // the flag false.
  g_timeout_add_once(10, +[](gpointer flag) { *static_cast<bool*>(flag) = true; }, &ticked);
  ASSERT_TRUE(test::spin_until([&] { return ticked; }));

  // The wallet still holds its request here: the offer has to come back without waiting for the
  // wallet to answer.
  g_signal_emit_by_name(page().cancel_button(), "clicked");
  ASSERT_TRUE(test::spin_until([&] { return card() != nullptr; }));
  EXPECT_EQ(page().state(), offer);

  // The late outcome changes nothing on the page.
  wallet->release_open(7);
  // The remembered problem is the sign that the late outcome has arrived. Comparing the page
  // before that would pass without having tested anything.
  ASSERT_TRUE(test::spin_until([&] { return core().keychain_last_problem().has_value(); }));
  test::spin_frames(5);
  EXPECT_EQ(page().state(), offer);
}

TEST_F(KeychainFlows, ADismissedRepairShowsTheRememberedProblemWithItsDetails) {
  test::FakeKWalletOptions options;
  options.wallet_open = false;
  options.handle = -1;  // the user closed the wallet's window
  ASSERT_NO_FATAL_FAILURE(start_wallet(options));
  ASSERT_NO_FATAL_FAILURE(open_shell());
  ASSERT_NO_FATAL_FAILURE(offer_again());
  g_signal_emit_by_name(page().repair_button(), "clicked");
  EXPECT_TRUE(prompting());
  ASSERT_NO_FATAL_FAILURE(wait_for_card());

  // The expected texts are taken from the core rather than written out, because the rule under
  // test is that the card repeats what the core remembers.
  const auto problem = core().keychain_last_problem();
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(card()->card.message, problem->message);
  EXPECT_EQ(card()->card.details, problem->detail);
  EXPECT_EQ(card()->fix, Fix::Unlock);
  EXPECT_EQ(card()->hint, kUnlockHint);
  EXPECT_EQ(text_of(page().repair_button()), "Réessayer");
  EXPECT_EQ(text_of(page().card_label()), problem->message);
  EXPECT_TRUE(gtk_widget_get_visible(page().expander()));
  EXPECT_EQ(text_of(page().details_label()), problem->detail);
  EXPECT_TRUE(gtk_widget_get_visible(page().support_button()));
  // Opened only for the picture, so that the details are visible in it.
  gtk_expander_set_expanded(GTK_EXPANDER(page().expander()), true);
  shot("keychain-failed-dismissed");
}

TEST_F(KeychainFlows, ABusErrorShowsTheProblemTheCoreRemembered) {
  test::FakeKWalletOptions options;
  options.wallet_open = false;
  ASSERT_NO_FATAL_FAILURE(start_wallet(options));
  ASSERT_NO_FATAL_FAILURE(open_shell());
  ASSERT_NO_FATAL_FAILURE(offer_again());
  // Set after the offer, which needs the wallet to answer normally. The count covers many calls,
  // so a repair that asks more than once goes on being refused.
  wallet->refuse_next(100, "org.freedesktop.DBus.Error.AccessDenied");
  g_signal_emit_by_name(page().repair_button(), "clicked");
  ASSERT_NO_FATAL_FAILURE(wait_for_card());
  const auto problem = core().keychain_last_problem();
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(card()->card.message, problem->message);
  // This is the general message the next test gets from an error with nothing remembered; seeing
  // it here would mean the core's own problem had been passed over.
  EXPECT_NE(card()->card.message, "Le trousseau du système n'a pas répondu : réessayez.");
  EXPECT_EQ(text_of(page().repair_button()), "Réessayer");
}

TEST_F(KeychainFlows, WithNothingRememberedTheFailureCardNamesTheStateAfter) {
  ASSERT_NO_FATAL_FAILURE(start_keyring(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(open_shell());
  struct Case {
    Fix fix;
    std::optional<ffi::QueltError> error;
    std::string message;
  };
  const Case cases[] = {
      {Fix::Create, std::nullopt, "Le trousseau n'est pas prêt : réessayez."},
      {Fix::Create, ffi::QueltError(ffi::ErrorKind::Keychain, "Le trousseau du système n'a pas répondu : réessayez."),
       "Le trousseau du système n'a pas répondu : réessayez."},
  };
  for (const auto& c : cases) {
    // A remembered problem would supply the card's text, so it is cleared before each case to
    // leave only the error or the state to choose from.
    core().set_keychain_problem(std::nullopt);
    // Without this the second case would find the first one's card still up, and wait_for_card()
    // would return before the new one was made.
    page().set_state(ui::login::Prompt{});
    shell->keychain_failed(c.fix, c.error);
    ASSERT_NO_FATAL_FAILURE(wait_for_card());
    EXPECT_EQ(card()->card.message, c.message);
    // The keyring was started without a password, so detection after the failed repair still finds
    // no default collection.
    EXPECT_EQ(card()->card.details, "state after: NoDefault");
    EXPECT_EQ(card()->fix, Fix::Create);
    EXPECT_EQ(card()->hint, kGnomeTip);  // the detection found gnome-keyring
    EXPECT_EQ(text_of(page().repair_button()), "Réessayer");
    // Shown only: the core remembers nothing new.
    EXPECT_FALSE(core().keychain_last_problem().has_value());
  }
  shot("keychain-failed-not-ready");
}

TEST_F(KeychainFlows, ARepairThatEndsReadyHandsOverToTheRestore) {
  ASSERT_NO_FATAL_FAILURE(start_keyring(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(open_shell());
  ASSERT_NO_FATAL_FAILURE(offer_again());
  ASSERT_EQ(card()->fix, Fix::Create);
  // The user's answer to the system: the service's session collection becomes the default one.
  GError* error = nullptr;
  // The alias "default" is pointed at the session collection, which gives the service a default
  // without any window to answer. The offer on the page dates from before this, so its button
  // still asks for a creation.
  GVariant* aliased = g_dbus_connection_call_sync(
      bus().connection(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "SetAlias", g_variant_new("(so)", "default", "/org/freedesktop/secrets/collection/session"), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // The message is read only when the call failed, which is when GLib has set the error.
  ASSERT_NE(aliased, nullptr) << error->message;
  g_variant_unref(aliased);

  auto notices = shell->ctx()->notices();
  // Given a value by hand so that its disappearance after the repair can be seen; an empty state
  // would satisfy the wait straight away.
  notices->state = KeychainState::NoDefault;
  g_signal_emit_by_name(page().repair_button(), "clicked");
  EXPECT_TRUE(prompting());
  // The banners' state is forgotten once the repair ended.
  ASSERT_TRUE(test::spin_until([&] { return !notices->state.has_value(); }));
  // No failure card: the restore takes the page from here, with nothing saved to restore yet.
  const ui::login::LoginState ready(ui::login::Idle{"Trousseau prêt : votre session y est gardée."});
  EXPECT_TRUE(test::spin_until([&] { return page().state() == ready; }));
  EXPECT_FALSE(core().keychain_last_problem().has_value());
}

// ---- Signed in: the banners' repair, keeping the session, logout ----

TEST_F(KeychainFlows, SignedInABannerRepairEndsInAToastAndLeavesTheSignInPageAlone) {
  ASSERT_NO_FATAL_FAILURE(start_keyring(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(open_shell());
  ASSERT_TRUE(sign_in());
  // Copied before the repair, to be compared once the toast has shown that the repair is over.
  const ui::login::LoginState before = page().state();
  GError* error = nullptr;
  // Done after the sign-in on purpose: the account arrives while there is no default collection,
  // and the keychain becomes ready only for the repair.
  GVariant* aliased = g_dbus_connection_call_sync(
      bus().connection(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "SetAlias", g_variant_new("(so)", "default", "/org/freedesktop/secrets/collection/session"), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(aliased, nullptr) << error->message;
  g_variant_unref(aliased);

  shell->ctx()->notices()->on_fix(Fix::Create);
  EXPECT_TRUE(toast_shown("Trousseau prêt : votre session y est gardée."));
  // A ready keychain is not enough: the session obtained before the repair must not be left
  // unsaved either.
  EXPECT_FALSE(core().session_unsaved());
  EXPECT_EQ(page().state(), before);
}

TEST_F(KeychainFlows, SignedInADismissedBannerRepairToastsTheRememberedProblem) {
  test::FakeKWalletOptions options;
  options.wallet_open = false;
  options.handle = -1;
  ASSERT_NO_FATAL_FAILURE(start_wallet(options));
  ASSERT_NO_FATAL_FAILURE(open_shell());
  ASSERT_TRUE(sign_in());
  shell->ctx()->notices()->on_fix(Fix::Unlock);
  // The core remembers the problem before the toast is looked for, because the toast's expected
  // text comes from it.
  ASSERT_TRUE(test::spin_until([&] { return core().keychain_last_problem().has_value(); }));
  const auto problem = core().keychain_last_problem();
  EXPECT_TRUE(toast_shown(problem->message));
  // Checked once the right toast is up, so the outcome has already reached the window and a
  // general cancellation message would not be missed for being early.
  EXPECT_EQ(test::find_label(GTK_WIDGET(shell->window()), "Demande annulée."), nullptr);
}

TEST_F(KeychainFlows, KeepingTheSessionOnThisComputerSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start_keyring(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(open_shell());
  ASSERT_TRUE(sign_in());
  shell->ctx()->notices()->on_keep();
  EXPECT_TRUE(toast_shown(
      "Session gardée sur cet ordinateur : vous resterez connecté au prochain démarrage, même hors ligne. "
      "Préférences › Synchronisation et réseau pour l'oublier."));
  std::string settings = test::read_bytes(datadir::default_data_root() / "settings.json");
  // Spaces and newlines are dropped so that the search does not depend on how the file is laid
  // out: `"sessionFile": true` becomes `"sessionFile":true`.
  std::erase_if(settings, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_NE(settings.find(R"("sessionFile":true)"), std::string::npos) << settings;
  shot("keychain-session-kept");
  // Back to the keychain, so that nothing of this test stays in the data folder.
  std::optional<ffi::Outcome<void>> back;
  // The change is asynchronous, so the test stays until the answer comes; leaving earlier could
  // close the shell with the setting still on.
  core().set_session_file(false, [&back](ffi::Outcome<void> out) { back = std::move(out); });
  ASSERT_TRUE(test::spin_until([&] { return back.has_value(); }));
}

TEST_F(KeychainFlows, LogoutAsksFirstThenForgetsTheSavedSessionEvenWhenTheServerIsOutOfReach) {
  ASSERT_NO_FATAL_FAILURE(start_keyring("test-password"));
  ASSERT_NO_FATAL_FAILURE(open_shell());
  // Nobody signed in: nothing to ask.
  shell->ask_logout();
  test::spin_frames(5);
  auto host = ui::compat::DialogHost::of(GTK_WIDGET(shell->window()));
  ASSERT_TRUE(host);
  EXPECT_EQ(host->visible_dialog(), nullptr);

  ASSERT_TRUE(sign_in());
  ASSERT_FALSE(core().session_unsaved());
  // Reads the keychain through its own client, so the checks below rest on what is really stored
  // and not on what the shell believes.
  keychain::OsKeychain saved(bus().address());
  const auto entry = keychain::entry_for(service.base_url());
  ASSERT_TRUE(entry);
  auto stored = saved.load(*entry);
  // Two checks in one: the read succeeded, and it found an entry. A failed read must not pass for
  // a missing session.
  ASSERT_TRUE(stored && stored->has_value());

  // Waits for the logout question and returns it, or null if it does not appear. The style class
  // is checked before the cast, because the host returns a general dialog and the static cast
  // verifies nothing.
  auto confirmation = [&]() -> std::shared_ptr<ui::compat::AlertDialog> {
    std::shared_ptr<ui::compat::AlertDialog> alert;
    test::spin_until([&] {
      auto top = host->visible_dialog();
      if (!top || !gtk_widget_has_css_class(top->widget(), "quelt-alert")) return false;
      alert = std::static_pointer_cast<ui::compat::AlertDialog>(top);
      return true;
    });
    return alert;
  };

  // Cancelled: still signed in, the session still saved.
  shell->ask_logout();
  auto asked = confirmation();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->heading(), "Se déconnecter ?");
  EXPECT_EQ(text_of(asked->response_button("confirm")), "Se déconnecter");
  EXPECT_TRUE(gtk_widget_has_css_class(asked->response_button("confirm"), "destructive-action"));
  shot("logout-confirmation");
  asked->respond("cancel");
  // The dialog disappearing only shows that the answer was taken. The frames after it give a
  // wrongly started logout the chance to show before the session is checked.
  ASSERT_TRUE(test::spin_until([&] { return host->visible_dialog() == nullptr; }));
  test::spin_frames(5);
  EXPECT_TRUE(ffi::signed_in(core()));
  stored = saved.load(*entry);
  ASSERT_TRUE(stored && stored->has_value());

  // Confirmed with the server out of reach: the revocation fails, the session goes all the same.
  service.route("POST", "/oauth/revoke", test::Response::empty(503));
  shell->ask_logout();
  asked = confirmation();
  ASSERT_TRUE(asked);
  asked->respond("confirm");
  ASSERT_TRUE(test::spin_until([&] { return !ffi::signed_in(core()); }));
  // Polled because the entry may be removed after the account is gone. A read that fails does not
  // end the wait: only a successful one that finds no entry does.
  EXPECT_TRUE(test::spin_until([&] {
    stored = saved.load(*entry);
    return stored && !stored->has_value();
  }));
}

// ---- Support ----

TEST_F(KeychainFlows, SupportFromTheSignInPageCopiesTheSummaryAndShowsTheNote) {
  ASSERT_NO_FATAL_FAILURE(start_keyring(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(open_shell());
  // NAME and PRETTY_NAME differ on purpose: the summary below must contain "Quelt OS 12", which
  // only the latter gives.
  test::write_bytes(home.path() / "os-release", "NAME=\"Quelt OS\"\nPRETTY_NAME=\"Quelt OS 12\"\nID=debian\n");
  shell->set_os_release(home.path() / "os-release");
  // The colon-separated list appears in the summary with a slash, so "ubuntu:GNOME" and "x11" give
  // "ubuntu/GNOME (x11)".
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  test::ScopedEnv session_type("XDG_SESSION_TYPE", "x11");
  test::LaunchRecord opened("support");

  // The support button shows on a failure card.
  page().set_state(ui::login::Prompt{});
  shell->keychain_failed(Fix::Create, std::nullopt);
  ASSERT_NO_FATAL_FAILURE(wait_for_card());
  g_signal_emit_by_name(page().support_button(), "clicked");
  // The visible note marks the end of the copy, so the clipboard is read only after it.
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_visible(page().copied_label()); }));
  EXPECT_EQ(text_of(page().copied_label()), kCopied);

  const std::string summary = read_clipboard(GTK_WIDGET(shell->window()));
  EXPECT_EQ(first_line(summary), "Demande d'aide depuis Quelt Desktop");
  EXPECT_NE(summary.find("\nSystème : Linux, Quelt OS 12, ubuntu/GNOME (x11)\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\nTrousseau : aucun trousseau par défaut (NoDefault)\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\nService de trousseau : GNOME Keyring\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\nSession : non connecté"), std::string::npos) << summary;
  ASSERT_TRUE(test::spin_until([&] { return opened.lines().size() == 1; }));
  EXPECT_NE(opened.lines().front().find("&locale=fr"), std::string::npos);
  // Nobody is signed in, so the address opened must carry no user details.
  EXPECT_EQ(opened.lines().front().find("user_email"), std::string::npos);
  shot("support-copied-sign-in-page");
}

// With neither a release file nor the two desktop variables, the system line keeps "Linux" and
// says the desktop is unknown, without empty commas or brackets for the missing parts.
TEST_F(KeychainFlows, SupportWithoutOsReleaseNorDesktopStillNamesLinux) {
  ASSERT_NO_FATAL_FAILURE(open_shell());
  shell->set_os_release(home.path() / "missing");
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  test::ScopedEnv session_type("XDG_SESSION_TYPE", std::nullopt);
  test::LaunchRecord opened("support-bare");
  // The sign-in page shows no support button: no note.
  page().set_state(ui::login::Idle{});
  shell->contact_support();
  // No note appears here to wait for, so the opened address serves as the sign that the request
  // went through before the clipboard is read.
  ASSERT_TRUE(test::spin_until([&] { return opened.lines().size() == 1; }));
  const std::string summary = read_clipboard(GTK_WIDGET(shell->window()));
  EXPECT_NE(summary.find("\nSystème : Linux, bureau inconnu\n"), std::string::npos) << summary;
  EXPECT_FALSE(gtk_widget_get_visible(page().copied_label()));
}

// Goes through the banners' callback, as a signed-in user would, so the confirmation is a toast
// and not the note of the sign-in page.
TEST_F(KeychainFlows, SupportWhileSignedInNamesTheSessionAndTheUser) {
  ASSERT_NO_FATAL_FAILURE(start_keyring("test-password"));
  ASSERT_NO_FATAL_FAILURE(open_shell());
  ASSERT_TRUE(sign_in());
  test::LaunchRecord opened("support-signed-in");
  shell->ctx()->notices()->on_support();
  EXPECT_TRUE(toast_shown(kCopied));
  ASSERT_TRUE(test::spin_until([&] { return opened.lines().size() == 1; }));
  // The values are percent-encoded for a query: "@" becomes %40 and, in the nickname, the space
  // becomes %20 and not "+".
  EXPECT_NE(opened.lines().front().find("&user_email=ana%40example.org"), std::string::npos) << opened.lines().front();
  EXPECT_NE(opened.lines().front().find("&user_nickname=Ana%20Lopez"), std::string::npos) << opened.lines().front();
  const std::string summary = read_clipboard(GTK_WIDGET(shell->window()));
  EXPECT_EQ(first_line(summary), "Demande d'aide depuis Quelt Desktop");
  // The keyring was started with a password and so has an unlocked default collection, which is
  // why the session is reported as kept in the keychain.
  EXPECT_NE(summary.find("\nSession : connecté, session dans le trousseau"), std::string::npos) << summary;
}

}  // namespace
}  // namespace quelt::app
