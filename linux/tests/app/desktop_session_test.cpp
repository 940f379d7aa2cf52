// test-label: gui
// The real program's session at start and from its window: a saved session restored at start in
// the background, and a sign-in through the default browser (a desktop entry of the temporary home
// that follows the authorization page to the loopback callback with curl); the keychain daemon on
// the private bus keeps the session, the fake service is authorization server and API.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "keychain.hpp"
#include "keychain/secret_service.hpp"
#include "model/settings.hpp"
#include "support/desktop_world.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/launch_record.hpp"
#include "support/sign_in.hpp"
#include "support/sign_in_routes.hpp"
#include "support/needs.hpp"

namespace quelt::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The world with the keychain daemon and the service's sign-in and organisations routes.
class DesktopSession : public testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(world.ready(), "no Xvfb");
    keyring.emplace(world.bus(), world.home(), std::optional<std::string>("test-password"));
    QUELT_NEED(keyring->ready(), "no keychain daemon");
    test::route_sign_in(world.service());
  }

  fs::path config() const { return world.home() / ".config"; }
  model::settings::Settings settings() const {
    return model::settings::Settings::load(model::settings::settings_folder(config()));
  }
  // The signed-in state ends with the organisations saved.
  bool signed_in() const { return !settings().organisations.empty(); }
  std::string expected_exec() const { return model::settings::exec_line(std::nullopt, DesktopWorld::program()); }

  DesktopWorld world;
  std::optional<GnomeKeyring> keyring;
};

TEST_F(DesktopSession, ASavedSessionIsRestoredAtStartWithoutShowingTheWindow) {
  keychain::OsKeychain store(world.bus().address());
  keychain::StoredSession saved{world.service().base_url(), "u1", "r1", jwt_for("u1"), 1'900'000'000};
  ASSERT_TRUE(store.save(*keychain::entry_for(world.service().base_url()), saved));

  auto first = world.launch({"--background"});
  ASSERT_TRUE(eventually([&] { return signed_in(); }, 60s)) << first->err();
  EXPECT_FALSE(world.window_mapped()) << "a start in the background stays there";
  EXPECT_EQ(world.service().requests_to("POST", "/oauth/token").size(), 1u);
  // The first sign-in starts the program with the session, in the background.
  const std::string entry = read_bytes(model::settings::autostart_path(config()));
  EXPECT_NE(entry.find("\nExec=" + expected_exec() + "\n"), std::string::npos) << entry;
  // The offer's keys are saved once the entry's outcome is back, perhaps after the organisations.
  EXPECT_TRUE(eventually([&] { return settings().autostart_offered; }, 60s));

  auto show = world.launch({});
  ASSERT_TRUE(show->wait_exit().has_value());
  auto window = world.wait_for_window();
  ASSERT_TRUE(window.has_value()) << first->err();
  EXPECT_FALSE(world.shot(*window, "desktop-restored").empty());
  EXPECT_TRUE(first->running()) << first->err();
}

TEST_F(DesktopSession, SigningInThroughTheBrowserEndsInTheMainView) {
  LaunchRecord browser(world.home(), "browser", true);
  auto first = world.launch({});
  auto window = world.wait_for_window();
  ASSERT_TRUE(window.has_value()) << first->err();
  // Nothing saved: the idle page, whose sign-in button takes the focus. A key pressed before the
  // page got there is pressed again; once the browser step shows, the button is gone.
  bool opened = false;
  for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
    ASSERT_TRUE(world.press_key(*window, XK_Return)) << "no X test extension";
    opened = eventually([&] { return !browser.lines().empty(); }, 3s);
  }
  ASSERT_TRUE(opened) << first->err();
  ASSERT_TRUE(eventually([&] { return signed_in(); }, 60s)) << first->err();
  EXPECT_EQ(browser.lines().size(), 1u);
  EXPECT_EQ(browser.lines()[0].rfind(world.service().url("/authorize?"), 0), 0u) << browser.lines()[0];
  EXPECT_TRUE(world.window_mapped());
  const std::string entry = read_bytes(model::settings::autostart_path(config()));
  EXPECT_NE(entry.find("\nExec=" + expected_exec() + "\n"), std::string::npos) << entry;
  EXPECT_TRUE(eventually([&] { return settings().autostart && settings().autostart_offered; }, 60s));
  // Kept by the keychain daemon for the next start.
  keychain::OsKeychain store(world.bus().address());
  auto kept = store.load(*keychain::entry_for(world.service().base_url()));
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->has_value());
  EXPECT_FALSE(world.shot(*window, "desktop-signed-in").empty());
}

}  // namespace
}  // namespace quelt::test
