// test-label: gui
// The shell's session flows in this process, over the program's own facade: the fake Quelt service
// on 127.0.0.1 as authorization server and API, the keychain daemon on the private bus keeping the
// saved session, and a browser (a desktop entry of the test home) that follows the authorization
// page to the loopback callback with curl.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/shell.hpp"
#include "keychain.hpp"
#include "keychain/secret_service.hpp"
#include "model/settings.hpp"
#include "platform/notify.hpp"
#include "support/dbus_session.hpp"
#include "support/desktop_world.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/launch_record.hpp"
#include "support/log_capture.hpp"
#include "support/page_world.hpp"
#include "support/scoped_env.hpp"
#include "support/shell_world.hpp"
#include "support/sign_in.hpp"
#include "support/sign_in_routes.hpp"
#include "support/temp_dir.hpp"
#include "ui/login.hpp"
#include "ui/sidebar.hpp"
#include "support/needs.hpp"

namespace quelt::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Response;

constexpr std::uint64_t kStoredExpiry = 1'900'000'000;  // 2030

// The shell tests' own session bus and application, with the keychain daemon on that bus keeping the
// saved session (login keyring unlocked).
test::PrivateBus& bus() { return test::shell_bus(); }
AdwApplication* application() { return test::shell_application(); }

// The notification daemon on that bus, started once when a test first needs it; false without it.
bool notification_daemon() {
  static bool ready = [] {
    setenv("GNOTIFICATION_BACKEND", "freedesktop", 1);
    static test::Child daemon = test::Child::spawn(
        {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
        {{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", bus().address()}});
    return bus().wait_for_name("org.freedesktop.Notifications");
  }();
  return ready;
}

std::string state_of(const ui::login::LoginState& state) {
  if (std::holds_alternative<ui::login::Connecting>(state)) return "connecting";
  if (std::holds_alternative<ui::login::Browser>(state)) return "browser";
  if (std::holds_alternative<ui::login::Keychain>(state)) return "keychain";
  if (std::holds_alternative<ui::login::Prompt>(state)) return "prompt";
  const auto& idle = std::get<ui::login::Idle>(state);
  return "idle: " + idle.error.value_or("");
}

class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::shell_keyring().ready(), "no keychain daemon");
    QUELT_NEED(test::start_gui(), "no display");
    // After the display's own folders are set: each test has its own settings and data.
    api.emplace(kApiVariable, service.base_url());
    config_home.emplace("XDG_CONFIG_HOME", config().string());
    data_home.emplace("XDG_DATA_HOME", (home.path() / "data").string());
    no_appimage.emplace("APPIMAGE", std::nullopt);
    test::route_sign_in(service, R"([{"id":"o2","label":"Ferme des Saules"},{"id":"o1","name":"Atelier Roux"}])");
  }
  void TearDown() override {
    if (!shell) return;
    std::weak_ptr<Shell> gone = shell;
    const std::shared_ptr<ui::Ctx> ctx = shell->ctx();
    test::close_shell(shell);
    // Tasks in flight hold the shell until their reply comes.
    EXPECT_TRUE(test::spin_until([&] { return gone.expired(); }, 40s)) << "the shell outlived its tasks";
    ctx->wait_for_writes();  // and what they handed in before they ended
  }

  fs::path config() const { return home.path() / "config"; }
  // What the settings file holds once the writer wrote every save handed to it.
  model::settings::Settings saved_settings() const {
    if (shell) shell->ctx()->wait_for_writes();
    return model::settings::Settings::load(model::settings::settings_folder(config()));
  }
  // The autostart offer's outcome reached the main loop: the entry was tried before it.
  bool autostart_answered() const {
    return shell->ctx()->settings.read(
        [](const model::settings::Settings& s) { return s.autostart_offered; });
  }
  fs::path autostart_entry() const { return model::settings::autostart_path(config()); }

  void make_shell() {
    shell = Shell::create(application());
    shell->set_session_delays(300ms, 0ms);
    shell->set_flatpak_marker(home.path() / "flatpak-info");
  }

  // The saved session of the fake service in the keychain daemon.
  void save_session(bool with_access) {
    keychain::OsKeychain keyring(bus().address());
    keychain::StoredSession session{service.base_url(), "u1", "r1",
                                    with_access ? std::optional(test::jwt_for("u1")) : std::nullopt, kStoredExpiry};
    ASSERT_TRUE(keyring.save(*keychain::entry_for(service.base_url()), session));
  }

  std::string page() const { return state_of(shell->login()->state()); }
  std::string top() const { return gtk_stack_get_visible_child_name(shell->top()); }
  bool settled() const { return page() != "connecting" && page() != "browser"; }
  std::size_t token_posts() const { return service.requests_to("POST", "/oauth/token").size(); }

  void shot(const std::string& name) {
    shell->present();
    ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->window())); }));
    test::spin_frames(4);
    EXPECT_TRUE(test::save_screenshot(GTK_WIDGET(shell->window()), test::screenshots_dir() / (name + ".png")));
  }

  // Runs the main loop until a timer of `delay` started now has fired: timers of the same priority
  // started before with no longer a delay have fired too.
  static void spin_past(std::chrono::milliseconds delay) {
    bool fired = false;
    g_timeout_add(static_cast<guint>(delay.count()), [](gpointer data) -> gboolean {
      *static_cast<bool*>(data) = true;
      return G_SOURCE_REMOVE;
    }, &fired);
    ASSERT_TRUE(test::spin_until([&] { return fired; }));
  }

  test::TempDir home;
  test::FakeService service;
  std::optional<test::ScopedEnv> api;
  std::optional<test::ScopedEnv> config_home;
  std::optional<test::ScopedEnv> data_home;
  std::optional<test::ScopedEnv> no_appimage;
  std::shared_ptr<Shell> shell;
};

TEST_F(SessionTest, ASavedSessionRestoresIntoTheMainViewWithoutPresentingTheWindow) {
  save_session(true);
  make_shell();
  shell->restore();
  EXPECT_EQ(page(), "connecting");
  EXPECT_EQ(top(), "login");
  ASSERT_TRUE(test::spin_until([&] { return top() == "main"; }, 30s)) << page();

  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shell->window()))) << "a start in the background stays there";
  const auto account = shell->ctx()->account.get();
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->id, "u1");
  EXPECT_EQ(account->email, "ana@example.org");
  EXPECT_TRUE(gtk_widget_get_visible(shell->sidebar()->account_box()));

  // The organisations land in the context and, in the server's order, in the settings file.
  using Known = model::settings::KnownOrganisation;
  const std::vector<Known> expected{{"o2", "Ferme des Saules"}, {"o1", "Atelier Roux"}};
  ASSERT_TRUE(test::spin_until([&] { return saved_settings().organisations == expected; }, 30s));
  EXPECT_EQ(shell->ctx()->organisations.get(),
            (std::vector<ffi::OrganisationInfo>{{"o2", "Ferme des Saules"}, {"o1", "Atelier Roux"}}));

  // The first sign-in starts the program with the session, from this executable, in the background.
  std::error_code ignored;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ignored);
  ASSERT_TRUE(test::spin_until([&] { return autostart_answered(); }, 30s));
  const std::string entry = test::read_bytes(autostart_entry());
  EXPECT_NE(entry.find("\nExec=" + model::settings::exec_line(std::nullopt, executable) + "\n"), std::string::npos)
      << entry;
  EXPECT_NE(entry.find(" --background\n"), std::string::npos);
  EXPECT_TRUE(saved_settings().autostart);
  EXPECT_TRUE(saved_settings().autostart_offered);
  shot("session-restored");

  // Signing out: the sign-in page, idle, with nobody in the sidebar; the window stays shown.
  shell->signed_out(std::nullopt);
  EXPECT_EQ(page(), "idle: ");
  EXPECT_EQ(top(), "login");
  EXPECT_FALSE(shell->ctx()->account.get().has_value());
  EXPECT_FALSE(gtk_widget_get_visible(shell->sidebar()->account_box()));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell->window())));
  shell->signed_out(std::string(Shell::kRevokedSentence));
  EXPECT_EQ(page(), std::string("idle: ") + Shell::kRevokedSentence);
  shot("session-signed-out-revoked");

  // Signing in again writes no autostart entry: it was offered once.
  fs::remove(autostart_entry());
  shell->restore();
  ASSERT_TRUE(test::spin_until([&] { return top() == "main"; }, 30s)) << page();
  EXPECT_FALSE(fs::exists(autostart_entry()));
}

TEST_F(SessionTest, EachRestoreOutcomeEndsOnTheSignInPageWithItsSentence) {
  make_shell();
  // No retry during the table: a slow step must not see the deferred restore run again.
  shell->set_session_delays(std::chrono::hours(1), 0ms);
  struct Case {
    std::string name;
    std::optional<bool> saved_with_access;  // none: nothing saved
    std::optional<Response> token_answer;
    std::optional<std::string> sentence;
    std::string expected;  // the page
  };
  const Case cases[] = {
      {"nothing saved", std::nullopt, std::nullopt, std::nullopt, "idle: "},
      {"nothing saved, after the keychain repair", std::nullopt, std::nullopt,
       "Trousseau prêt : votre session y est gardée.", "idle: Trousseau prêt : votre session y est gardée."},
      {"revoked", true, Response::json(400, R"({"error":"invalid_grant"})"), "dropped",
       std::string("idle: ") + Shell::kRevokedSentence},
      {"the server out of reach", false, Response::drop(), "dropped",
       std::string("idle: ") + Shell::kOfflineSentence},
      {"the server failing", false, Response::json(503, "{}"), "dropped",
       "idle: Le serveur Quelt est momentanément indisponible : réessayez dans un moment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keychain::OsKeychain keyring(bus().address());
    ASSERT_TRUE(keyring.wipe(*keychain::entry_for(service.base_url())));
    if (c.saved_with_access) save_session(*c.saved_with_access);
    if (c.token_answer) service.enqueue("POST", "/oauth/token", *c.token_answer);
    shell->restore_saying(c.sentence);
    EXPECT_EQ(page(), "connecting");
    ASSERT_TRUE(test::spin_until([&] { return settled(); }, 30s));
    EXPECT_EQ(top(), "login");
    EXPECT_FALSE(shell->ctx()->account.get().has_value());
    EXPECT_EQ(page(), c.expected);
    EXPECT_EQ(shell->restore_deferred(), c.name == "the server out of reach");
    if (c.name == "revoked") shot("session-revoked");
    if (c.name == "the server out of reach") {
      shot("session-offline");
      // Tried again at once by hand: the flag goes, so the timer finds nothing to do.
      service.enqueue("POST", "/oauth/token", Response::json(503, "{}"));
      shell->restore();
      EXPECT_FALSE(shell->restore_deferred());
      ASSERT_TRUE(test::spin_until([&] { return settled(); }, 30s));
    }
    if (c.name == "the server failing") shot("session-server-failing");
  }
}

TEST_F(SessionTest, ARestoreDeferredForLackOfTheServerIsTriedAgainOnceByItsTimer) {
  save_session(false);
  make_shell();
  service.enqueue("POST", "/oauth/token", Response::drop());
  shell->restore();
  ASSERT_TRUE(test::spin_until([&] { return settled(); }, 30s));
  EXPECT_EQ(page(), std::string("idle: ") + Shell::kOfflineSentence);
  EXPECT_TRUE(shell->restore_deferred());
  // The shortened timer restores again, and this time the server answers.
  ASSERT_TRUE(test::spin_until([&] { return top() == "main"; }, 30s)) << page();
  EXPECT_EQ(token_posts(), 2u);
  EXPECT_FALSE(shell->restore_deferred());

}

TEST_F(SessionTest, TheNetworksReturnRestoresAtOnceAndTheTimerThenDoesNothing) {
  save_session(false);
  make_shell();
  service.enqueue("POST", "/oauth/token", Response::drop());
  shell->restore();
  ASSERT_TRUE(test::spin_until([&] { return settled(); }, 30s));
  ASSERT_TRUE(shell->restore_deferred());
  // What the network watch does when the network comes back with a restore deferred.
  shell->restore();
  EXPECT_FALSE(shell->restore_deferred());
  ASSERT_TRUE(test::spin_until([&] { return top() == "main"; }, 30s)) << page();
  spin_past(600ms);
  EXPECT_EQ(token_posts(), 2u);
  EXPECT_EQ(top(), "main");
}

TEST_F(SessionTest, ARetryTimerThatOutlivesTheShellDoesNothing) {
  save_session(false);
  make_shell();
  service.enqueue("POST", "/oauth/token", Response::drop());
  shell->restore();
  ASSERT_TRUE(test::spin_until([&] { return shell->restore_deferred(); }, 30s));
  std::weak_ptr<Shell> gone = shell;
  gtk_window_destroy(shell->window());
  shell.reset();
  ASSERT_TRUE(test::spin_until([&] { return gone.expired(); }, 30s));
  spin_past(600ms);
  EXPECT_EQ(token_posts(), 1u);
}

TEST_F(SessionTest, SigningInThroughTheBrowserPresentsTheMainView) {
  test::LaunchRecord browser(test::gui_home(), "sign-in", true);
  make_shell();
  shell->restore();
  ASSERT_TRUE(test::spin_until([&] { return settled(); }, 30s));
  EXPECT_EQ(page(), "idle: ");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shell->window())));

  g_signal_emit_by_name(shell->login()->sign_in_button(), "clicked");
  EXPECT_EQ(page(), "browser");
  ASSERT_TRUE(test::spin_until([&] { return top() == "main"; }, 30s)) << page();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell->window()))) << "a sign-in brings the window forward";
  ASSERT_EQ(browser.lines().size(), 1u);
  EXPECT_EQ(browser.lines()[0].rfind(service.url("/authorize?"), 0), 0u) << browser.lines()[0];
  EXPECT_EQ(shell->ctx()->account.get()->id, "u1");
  // Kept by the keychain daemon: the next start restores it.
  keychain::OsKeychain keyring(bus().address());
  auto kept = keyring.load(*keychain::entry_for(service.base_url()));
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->refresh_token, "r2");
  ASSERT_TRUE(test::spin_until([&] { return !saved_settings().organisations.empty(); }, 30s));
  shot("session-signed-in");
}

TEST_F(SessionTest, CancellingTheBrowserStepSaysSo) {
  test::LaunchRecord browser(test::gui_home(), "sign-in-left", false);
  make_shell();
  shell->restore();
  ASSERT_TRUE(test::spin_until([&] { return settled(); }, 30s));
  g_signal_emit_by_name(shell->login()->sign_in_button(), "clicked");
  ASSERT_TRUE(test::spin_until([&] { return browser.lines().size() == 1; }, 30s));
  EXPECT_EQ(page(), "browser");
  shot("session-browser");
  g_signal_emit_by_name(shell->login()->cancel_button(), "clicked");
  ASSERT_TRUE(test::spin_until([&] { return settled(); }, 30s));
  EXPECT_EQ(page(), "idle: Connexion annulée.");
  EXPECT_EQ(top(), "login");
  shot("session-cancelled");
}

TEST_F(SessionTest, TheAutostartOfferIsMadeOnceOutsideFlatpak) {
  make_shell();
  struct Case {
    std::string name;
    bool flatpak;
    bool blocked;  // the autostart folder is a file
    std::optional<std::string> appimage;
    bool offered_before;
  };
  const Case cases[] = {
      {"inside Flatpak", true, false, std::nullopt, false},
      {"an AppImage", false, false, "/opt/Quelt Desktop.AppImage", false},
      {"offered already", false, false, std::nullopt, true},
      {"the folder blocked", false, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config());
    fs::remove(home.path() / "flatpak-info");
    if (c.flatpak) test::write_bytes(home.path() / "flatpak-info", "[Application]\nname=fr.queltapp.Desktop\n");
    if (c.blocked) {
      fs::create_directories(config());
      test::write_bytes(autostart_entry().parent_path(), "not a folder");
    }
    model::settings::Settings before;
    before.autostart = false;
    before.autostart_offered = c.offered_before;
    shell->ctx()->settings.set(before);
    test::ScopedEnv appimage("APPIMAGE", c.appimage);
    test::LogCapture logs;

    shell->offer_autostart();
    const bool offer = !c.flatpak && !c.offered_before;
    if (!offer) {
      shell->ctx()->wait_for_writes();
      EXPECT_FALSE(fs::exists(autostart_entry()));
      EXPECT_FALSE(fs::exists(model::settings::settings_folder(config()) / "settings.json")) << "nothing saved";
      EXPECT_EQ(shell->ctx()->settings.get(), before);
      continue;
    }
    ASSERT_TRUE(test::spin_until([&] { return autostart_answered(); }, 30s));
    EXPECT_TRUE(saved_settings().autostart);
    EXPECT_TRUE(saved_settings().autostart_offered) << "not offered again, even after a failure";
    if (c.blocked) {
      EXPECT_NE(logs.text().find("autostart: "), std::string::npos) << logs.text();
      continue;
    }
    const std::string entry = test::read_bytes(autostart_entry());
    EXPECT_NE(entry.find("\nExec=\"/opt/Quelt Desktop.AppImage\" --background\n"), std::string::npos) << entry;
  }
}

TEST_F(SessionTest, AFailedOrganisationsReadKeepsWhatTheSettingsKnew) {
  model::settings::Settings known;
  known.organisations = {{"o9", "Ancienne ferme"}};
  ASSERT_TRUE(model::settings::Settings::save(known, model::settings::settings_folder(config())));
  service.route("GET", "/v1/users/u1/organisations", Response::drop());
  save_session(true);
  make_shell();
  test::LogCapture logs;
  shell->restore();
  ASSERT_TRUE(test::spin_until([&] { return top() == "main"; }, 30s)) << page();
  ASSERT_TRUE(test::spin_until([&] { return logs.text().find("organisations: ") != std::string::npos; }, 30s));
  EXPECT_NE(logs.text().find("organisations: NETWORK"), std::string::npos) << logs.text();
  EXPECT_EQ(saved_settings().organisations, known.organisations);
  EXPECT_EQ(shell->ctx()->organisations.get(), (std::vector<ffi::OrganisationInfo>{{"o9", "Ancienne ferme"}}));
}

}  // namespace
}  // namespace quelt::app

namespace quelt::app {
namespace {

TEST_F(SessionTest, OnX11ASignInSendsNoNotice) {
  QUELT_NEED(notification_daemon(), "no notification daemon");
  test::LaunchRecord browser(test::gui_home(), "sign-in-x11", true);
  make_shell();
  shell->login()->set_state(ui::login::Idle{});
  g_signal_emit_by_name(shell->login()->sign_in_button(), "clicked");
  ASSERT_TRUE(test::spin_until([&] { return top() == "main"; }, 30s)) << page();
  spin_past(50ms);  // the notice's shortened wait is over
  // Sent after it on the same connection: once the daemon has this one, it had the other first.
  platform::notify::send(G_APPLICATION(application()),
                         model::events::Notice{.id = "probe",
                                               .title = "Sonde",
                                               .body = "",
                                               .target = model::events::Target{model::events::Target::Home{}},
                                               .kind = model::events::NoticeKind::Account});
  std::vector<std::string> titles;
  ASSERT_TRUE(test::spin_until([&] {
    titles = test::notified_titles(bus().connection());
    return std::find(titles.begin(), titles.end(), "Sonde") != titles.end();
  }));
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Connecté à Quelt"), 0) << testing::PrintToString(titles);
}

}  // namespace
}  // namespace quelt::app
