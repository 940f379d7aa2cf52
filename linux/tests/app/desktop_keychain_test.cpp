// test-label: gui
// The real program's keychain flows and logout as the user sees them: its texts read through the
// accessibility bus as a screen reader reads them, the keychain daemon on the private bus with no
// default collection, locked or ready, the fake service as authorization server and API, and a panel
// (the fake status-notifier watcher and host) reading the tray item.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "keychain.hpp"
#include "keychain/secret_service.hpp"
#include "model/settings.hpp"
#include "support/desktop_world.hpp"
#include "support/eventually.hpp"
#include "support/screen_reader.hpp"
#include "support/sign_in.hpp"
#include "support/sign_in_routes.hpp"
#include "support/tray_host.hpp"
#include "support/keychain_texts.hpp"
#include "support/needs.hpp"

namespace quelt::test {
namespace {

using namespace quelt::test::keychain_texts;
using namespace std::chrono_literals;

const std::string kRevoked =
    "Votre session a été révoquée (« Applications connectées » ou mot de passe changé). Reconnectez-vous : vos "
    "fichiers et vos envois en attente sont gardés.";

class DesktopKeychain : public testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(world.ready(), "no Xvfb");
    QUELT_NEED(reader.ready(), "no accessibility bus");
    route_sign_in(world.service());
  }

  // gnome-keyring: with a password its login collection is the default, unlocked; without, there is
  // no default collection.
  void start_keyring(std::optional<std::string> password) {
    keyring.emplace(world.bus(), world.home() / "keyring", password);
    ASSERT_TRUE(keyring->ready());
  }
  std::string entry() { return *keychain::entry_for(world.service().base_url()); }
  void save_session() {
    keychain::OsKeychain store(world.bus().address());
    keychain::StoredSession saved{world.service().base_url(), "u1", "r1", jwt_for("u1"), 1'900'000'000};
    ASSERT_TRUE(store.save(entry(), saved));
  }
  std::unique_ptr<Launch> launch() { return world.launch({}, ScreenReader::environment()); }
  void shot(const std::string& name) {
    auto window = world.wait_for_window();
    ASSERT_TRUE(window.has_value());
    EXPECT_FALSE(world.shot(*window, name).empty());
  }
  // A walk of the window may fail halfway while the program is busy: asked again until it clicks.
  bool press(const std::string& label) {
    return eventually([&] { return reader.press(label); }, 60s);
  }
  std::string texts() {
    std::string out;
    for (const auto& text : reader.texts()) out += text + "\n";
    return out;
  }

  DesktopWorld world;
  ScreenReader reader{world};
  std::optional<GnomeKeyring> keyring;
};

TEST_F(DesktopKeychain, WithoutADefaultCollectionTheRestoreOffersToCreateItAndTheRepairHandsBack) {
  ASSERT_NO_FATAL_FAILURE(start_keyring(std::nullopt));
  auto program = launch();
  ASSERT_TRUE(reader.wait_for(kNoDefault)) << texts() << program->err();
  EXPECT_TRUE(reader.shows(kGnomeTip)) << texts();
  EXPECT_TRUE(reader.shows("Créer le trousseau")) << texts();
  EXPECT_FALSE(reader.shows(kUnlockHint)) << texts();
  ASSERT_NO_FATAL_FAILURE(shot("desktop-keychain-no-default"));

  // The user's answer to the system: the session collection becomes the default one.
  GError* error = nullptr;
  GVariant* aliased = g_dbus_connection_call_sync(
      world.bus().connection(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "SetAlias",
      g_variant_new("(so)", "default", "/org/freedesktop/secrets/collection/session"), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(aliased, nullptr) << error->message;
  g_variant_unref(aliased);
  ASSERT_TRUE(press("Créer le trousseau")) << texts();
  // Ready: the restore takes over, with nothing saved yet, and says why the keychain is there.
  ASSERT_TRUE(reader.wait_for(kReady)) << texts() << program->err();
  EXPECT_TRUE(reader.wait_for(kNoDefault, false)) << texts();
  EXPECT_TRUE(reader.shows("Se connecter avec Quelt")) << texts();
  ASSERT_NO_FATAL_FAILURE(shot("desktop-keychain-ready"));
  EXPECT_TRUE(program->running()) << program->err();
}

TEST_F(DesktopKeychain, ASavedSessionInALockedKeychainOffersToUnlockIt) {
  ASSERT_NO_FATAL_FAILURE(start_keyring("test-password"));
  ASSERT_NO_FATAL_FAILURE(save_session());
  keyring->lock_login();
  auto program = launch();
  ASSERT_TRUE(reader.wait_for(kLocked)) << texts() << program->err();
  EXPECT_TRUE(reader.shows(kUnlockHint)) << texts();
  EXPECT_TRUE(reader.shows("Déverrouiller")) << texts();
  EXPECT_FALSE(reader.shows(kGnomeTip)) << texts();
  ASSERT_NO_FATAL_FAILURE(shot("desktop-keychain-locked"));
  // Nobody signed in: nothing reached the token endpoint.
  EXPECT_TRUE(world.service().requests_to("POST", "/oauth/token").empty());
}

// The tray's first line, as a panel reads it; empty while it cannot be read.
std::string tray_line(TrayHost& host, const std::string& item) {
  try {
    const auto entries = host.menu(item);
    return entries.empty() ? "" : entries.front().label;
  } catch (const std::exception&) {
    return "";
  }
}

TEST_F(DesktopKeychain, AConfirmedLogoutShowsTheSignInPageAndATraySignedOutNotRevoked) {
  ASSERT_NO_FATAL_FAILURE(start_keyring("test-password"));
  ASSERT_NO_FATAL_FAILURE(save_session());
  FakeWatcher watcher(world.bus().address());
  TrayHost host(world.bus().address());
  auto program = launch();
  ASSERT_TRUE(watcher.wait_for_registrations(1, 300s)) << program->err();
  const std::string item = watcher.registrations().front().service;
  // Signed in once the organisations are saved.
  const auto settings = [&] {
    return model::settings::Settings::load(model::settings::settings_folder(world.home() / ".config"));
  };
  ASSERT_TRUE(eventually([&] { return !settings().organisations.empty(); }, 120s)) << program->err();
  ASSERT_TRUE(eventually([&] { return tray_line(host, item) != "Non connecté" && !tray_line(host, item).empty(); },
                         120s));

  GError* error = nullptr;
  GVariant* activated = g_dbus_connection_call_sync(
      world.bus().connection(), "fr.queltapp.Desktop", "/fr/queltapp/Desktop", "org.gtk.Actions", "Activate",
      g_variant_new("(s@av@a{sv})", "logout", g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(activated, nullptr) << error->message;
  g_variant_unref(activated);
  ASSERT_TRUE(reader.wait_for("Se déconnecter ?")) << texts() << program->err();
  ASSERT_NO_FATAL_FAILURE(shot("desktop-logout-question"));
  ASSERT_TRUE(press("Se déconnecter")) << texts();

  // The session is gone from the keychain, the sign-in page shows with no sentence, the tray says
  // signed out, not revoked.
  keychain::OsKeychain store(world.bus().address());
  EXPECT_TRUE(eventually([&] {
    auto kept = store.load(entry());
    return kept && !kept->has_value();
  }, 120s));
  EXPECT_TRUE(eventually([&] { return tray_line(host, item) == "Non connecté"; }, 120s)) << tray_line(host, item);
  EXPECT_TRUE(reader.wait_for("Se déconnecter ?", false)) << texts();
  EXPECT_TRUE(reader.shows("Se connecter avec Quelt")) << texts();
  EXPECT_FALSE(reader.shows(kRevoked)) << texts();
  ASSERT_NO_FATAL_FAILURE(shot("desktop-logged-out"));
  EXPECT_TRUE(program->running()) << program->err();
}

}  // namespace
}  // namespace quelt::test
