// test-label: gui
// The application's actions on the shell built in this process: the table and its shortcuts, what
// each action opens or asks, the parameters it refuses, quitting with a ready update and restarting
// into it, with the update owner over the fake service's feed and a small script as the AppImage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "ffi/facade.hpp"
#include "keychain.hpp"
#include "net/network.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "support/quiet_listener.hpp"
#include "support/shell_world.hpp"
#include "support/temp_dir.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/preferences/dialog.hpp"
#include "update/relaunch.hpp"
#include "update/updates.hpp"
#include "util/sha256.hpp"
#include "support/needs.hpp"

namespace quelt::app {
namespace {

namespace fs = std::filesystem;
namespace mu = model::update;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The manifest names its AppImage by file name alone, so kAppImage has to sit in the same folder
// as this path for the relative URL to lead to it.
constexpr const char* kFeed = "/linux/stable/manifest.json";
constexpr const char* kAppImage = "/linux/stable/Quelt-0.2.0.AppImage";
constexpr const char* kRefused = "La mise à jour n'a pas pu être installée : elle sera retentée plus tard.";

// An update owner on the main context over a facade of its own that reads the fake service's feed;
// the running "AppImage" is a file of the test's folder. The new version is a script that writes the
// arguments it was started with into `started`.
struct UpdateWorld {
  test::TempDir temp;
  // Built from `temp`, as `started` is, and `next_version` is built from `started`: members are
  // initialised in declaration order, so these four have to stay in this order.
  fs::path target = temp.path() / "app" / "Quelt_Desktop.AppImage";
  fs::path started = temp.path() / "started.txt";
  test::FakeService service;
  std::shared_ptr<ffi::QueltDesktop> desktop;
  // The shell joins the arguments with spaces in `$*`, so a start with no argument still writes a
  // line, "started: " with its trailing space, which tells it from a script that never ran.
  std::string next_version = "#!/bin/sh\necho \"started: $*\" > '" + started.string() + "'\n";

  UpdateWorld() {
    fs::create_directories(target.parent_path());
    test::write_bytes(target, "running");
    ffi::Options options;
    auto store = std::make_shared<keychain::MemoryKeychain>();
    options.session = session::SessionConfig::make(temp.path() / "data", store);
    net::Settings settings;
    // No proxy, so the requests go straight to the fake service whatever the machine running the
    // test has set up.
    settings.proxy = net::ProxyMode::None{};
    options.session.network = net::Network::with(temp.path() / "data", settings, store);
    options.live_events = false;
    auto created = ffi::QueltDesktop::with_options(
        std::move(options), ffi::make_owned<test::QuietListener>(), ui::main_thread());
    if (!created) throw std::runtime_error("no facade");
    desktop = std::make_shared<ffi::QueltDesktop>(std::move(*created));
    // Size and digest are computed from the very bytes served under kAppImage, so the script can
    // be edited without touching the manifest.
    const std::string manifest = R"({"schema":1,"version":"0.2.0","appimage":{"url":"Quelt-0.2.0.AppImage","size":)" +
                                 std::to_string(next_version.size()) + R"(,"sha256":")" +
                                 util::sha256_hex(next_version) + "\"}}";
    service.route("GET", kFeed, test::Response::json(200, manifest));
    service.route("GET", kAppImage, test::Response::text(200, next_version, "application/octet-stream"));
  }
  // The body runs before the members are destroyed: the facade's reference is dropped first, then
  // what is still queued on the main context gets up to two seconds to run while the service and
  // the folder exist.
  ~UpdateWorld() {
    desktop.reset();
    test::spin_until([] { return !g_main_context_pending(nullptr); }, 2s);
  }

  // An owner with 0.2.0 downloaded, verified and staged; none when that failed.
  std::shared_ptr<update::Updates> staged() {
    // The running version is given as 0.1.3, below the 0.2.0 of the feed, so the check finds
    // something to download.
    auto updater = *update::Updater::create(target, service.url(kFeed), *update::Version::parse("0.1.3"));
    auto updates = update::Updates::start(
        desktop, updater, [](const mu::UpdateState&) {}, update::Schedule{1h, 6h, 20ms});
    updates->ask();
    // The wait ends when the check does, whatever its outcome; the state is compared afterwards,
    // so a failed download or a refused digest gives null and the caller's ASSERT stops the test
    // there.
    if (!test::spin_until([&] { return !updates->checks().running; }, 60s)) return nullptr;
    if (updates->state() != mu::UpdateState(mu::Ready{"0.2.0"})) return nullptr;
    return updates;
  }
  // What the started script wrote; empty until it ran.
  std::string started_line() const { return fs::exists(started) ? test::read_bytes(started) : ""; }
};

class ActionsTest : public testing::Test {
 protected:
  // Settings left by an earlier test are removed before the shell is built, and the restart
  // record, which outlives a shell, is emptied so that a test reads only what it caused.
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no display");
    fs::remove_all(test::core_settings_file());
    world = std::make_unique<test::ShellWorld>();
    (void)update::RESTART.take();
  }
  void TearDown() override {
    // `world` is null when SetUp stopped for want of a display, and its shell is null once a test
    // has dropped it.
    if (world && world->shell()) {
      if (auto host = ui::compat::DialogHost::of(GTK_WIDGET(shell().window()))) {
        while (auto dialog = host->visible_dialog()) dialog->force_close();
      }
    }
    // The shell goes before the settings file is removed, so the next test starts without one.
    world.reset();
    (void)update::RESTART.take();
    fs::remove_all(test::core_settings_file());
  }

  // Dereferences without a check: not to be called after `world->drop()`.
  Shell& shell() { return *world->shell(); }
  Lines toasts() { return test::toast_titles(shell().ctx()->toasts()); }
  std::shared_ptr<ui::compat::Dialog> dialog() {
    auto host = ui::compat::DialogHost::of(GTK_WIDGET(shell().window()));
    return host ? host->visible_dialog() : nullptr;
  }

  // The dialog on show when it is the preferences.
  std::shared_ptr<ui::compat::PreferencesDialog> preferences() {
    // The title is the only proof of the dialog's type, since the static cast checks nothing:
    // another dialog bearing this title would be misread, and a changed title makes this return
    // null.
    auto shown = dialog();
    if (!shown || shown->title() != "Préférences") return nullptr;
    return std::static_pointer_cast<ui::compat::PreferencesDialog>(shown);
  }

  std::unique_ptr<test::ShellWorld> world;
};

TEST_F(ActionsTest, TheElevenActionsAreEnabledWithTwoShortcuts) {
  auto* group = G_ACTION_GROUP(test::shell_application());
  struct Case {
    const char* name;
    const char* parameter;  // null: none
    Lines accels;
  };
  const Case cases[] = {
      {"sync", nullptr, {}},
      {"preferences", nullptr, {"<Control>comma"}},
      {"transfer-limits", nullptr, {}},
      {"logout", nullptr, {}},
      {"about", nullptr, {}},
      {"quit", nullptr, {"<Control>q"}},
      {"update-restart", nullptr, {}},
      {"update-check", nullptr, {}},
      {"notifications-resume", nullptr, {}},
      {"notifications-pause", "s", {}},
      {"open-target", "s", {}},
  };
  // Filled from the table and compared at the end with the whole list of the application, so an
  // action added without a row here fails the test as surely as a missing one.
  std::set<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expected.insert(c.name);
    ASSERT_TRUE(g_action_group_has_action(group, c.name));
    EXPECT_TRUE(g_action_group_get_action_enabled(group, c.name));
    // Null for an action without a parameter, read here as an empty string. The type string is not
    // null-terminated, hence the explicit length.
    const GVariantType* type = g_action_group_get_action_parameter_type(group, c.name);
    EXPECT_EQ(type != nullptr ? std::string(g_variant_type_peek_string(type), g_variant_type_get_string_length(type))
                              : std::string(),
              c.parameter != nullptr ? c.parameter : "");
    gchar** accels =
        gtk_application_get_accels_for_action(GTK_APPLICATION(test::shell_application()), (std::string("app.") + c.name).c_str());
    Lines got;
    // The array ends with a null entry and is empty for an action without a shortcut; the strings
    // are copied before it is freed.
    for (gchar** a = accels; *a != nullptr; ++a) got.emplace_back(*a);
    g_strfreev(accels);
    EXPECT_EQ(got, c.accels);
  }
  gchar** names = g_action_group_list_actions(group);
  std::set<std::string> listed;
  for (gchar** n = names; *n != nullptr; ++n) listed.insert(*n);
  g_strfreev(names);
  EXPECT_EQ(listed, expected);
}

TEST_F(ActionsTest, SyncAsksAndSaysSoEvenSignedOut) {
  world->activate("sync");
  EXPECT_EQ(toasts(), Lines{"Synchronisation demandée."});
}

TEST_F(ActionsTest, ThePreferencesOpenOnTheirFirstOrSecondPage) {
  world->show();
  ASSERT_TRUE(test::type_with_control(shell().window(), GDK_KEY_comma));
  // A typed key goes through the main loop, so the dialog is waited for; below, `activate` opens
  // it before returning and no wait is needed.
  ASSERT_TRUE(test::spin_until([&] { return dialog() != nullptr; }));
  auto first = preferences();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->visible_page(), ui::preferences::kGeneralPage);
  // Closed and waited out, or the check on the second page could read this first dialog again.
  first->force_close();
  ASSERT_TRUE(test::spin_until([&] { return dialog() == nullptr; }));

  world->activate("transfer-limits");
  auto second = preferences();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->visible_page(), ui::preferences::kNetworkPage);
  test::spin_frames();
  EXPECT_TRUE(test::save_screenshot(GTK_WIDGET(shell().window()), test::screenshots_dir() / "actions-transfer-limits.png"));
}

TEST_F(ActionsTest, AboutOpensItsDialogAndLogoutSignedOutDoesNothing) {
  world->activate("logout");
  // Frames are run before checking that nothing came, to give a late dialog or toast time to show.
  test::spin_frames();
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(toasts(), Lines{});
  world->activate("about");
  auto about = dialog();
  ASSERT_TRUE(about);
  EXPECT_EQ(about->title(), "À propos");
}

TEST_F(ActionsTest, TargetsThatAreNoTargetsDoNothing) {
  // Near misses of real targets: a capital in "Drive", a trailing space in "drive ", nothing after
  // the colon in "channel:". "drive" itself is accepted, so matching has to be exact.
  for (const char* text : {"", "Drive", "drive ", "channel:", "notification", "nowhere"}) {
    world->activate("open-target", g_variant_new_string(text));
  }
  test::spin_frames();
  EXPECT_EQ(toasts(), Lines{});
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_STREQ(gtk_stack_get_visible_child_name(shell().top()), "login");
}

TEST_F(ActionsTest, WithoutAnUpdateOwnerRestartAndCheckDoNothing) {
  world->activate("update-check");
  world->activate("update-restart");
  test::spin_frames();
  EXPECT_EQ(toasts(), Lines{});
  EXPECT_FALSE(update::RESTART.take().has_value());
}

TEST_F(ActionsTest, TheUserCheckGoesToTheOwner) {
  UpdateWorld updates_world;
  // Same owner as `staged()` makes, but without its `ask()`: here the action alone may start the
  // check.
  auto updater =
      *update::Updater::create(updates_world.target, updates_world.service.url(kFeed), *update::Version::parse("0.1.3"));
  auto updates = update::Updates::start(
      updates_world.desktop, updater, [](const mu::UpdateState&) {}, update::Schedule{1h, 6h, 20ms});
  shell().ctx()->updates.set(updates);
  world->activate("update-check");
  // Read with no wait, as the check has to be running by the time the action returns.
  EXPECT_TRUE(updates->checks().running);
  ASSERT_TRUE(test::spin_until([&] { return !updates->checks().running; }, 60s));
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Ready{"0.2.0"}));
}

TEST_F(ActionsTest, RestartingInstallsTheUpdateAndRelaunchesItInTheBackgroundWhenHidden) {
  // Hidden comes first because both passes share one shell, and `show()` leaves its window visible
  // for the second.
  for (const bool visible : {false, true}) {
    SCOPED_TRACE(visible);
    // A new world for each pass: the first one replaces the target and leaves a "started" file
    // that would satisfy the second at once.
    UpdateWorld updates_world;
    auto updates = updates_world.staged();
    ASSERT_TRUE(updates);
    shell().ctx()->updates.set(updates);
    if (visible) world->show();
    world->activate("update-restart");
    EXPECT_EQ(test::read_bytes(updates_world.target), updates_world.next_version);
    EXPECT_EQ(toasts(), Lines{});
    // Taking empties the record, so it is put back below for `restart_if_asked` to find.
    auto recorded = update::RESTART.take();
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->program, updates_world.target);
    EXPECT_EQ(recorded->args, visible ? Lines{} : Lines{"--background"});
    // What the program does once its main loop has ended.
    update::RESTART.set(*recorded);
    update::restart_if_asked();
    // The script runs as a process of its own, so its file appears some time after the call
    // returns.
    ASSERT_TRUE(test::spin_until([&] { return !updates_world.started_line().empty(); }, 30s));
    EXPECT_EQ(updates_world.started_line(), visible ? "started: \n" : "started: --background\n");
    // The shell outlives this pass, so it lets go of the owner before `updates_world` is
    // destroyed.
    shell().ctx()->updates.set(nullptr);
  }
}

TEST_F(ActionsTest, ARefusedInstallSaysItWillBeTriedAgainAndTheProgramRunsOn) {
  UpdateWorld updates_world;
  auto updates = updates_world.staged();
  ASSERT_TRUE(updates);
  // The staged file no longer matches what the feed announced.
  const fs::path kept = updates_world.target.parent_path() / ".Quelt_Desktop.AppImage.update-0.2.0";
  // Proves the name is right: otherwise the write below would create an unrelated file and leave
  // the staged one intact.
  ASSERT_TRUE(fs::exists(kept));
  test::write_bytes(kept, "#!/bin/sh\necho altered\n");
  shell().ctx()->updates.set(updates);
  world->activate("update-restart");
  EXPECT_EQ(toasts(), Lines{kRefused});
  // A refusal leaves the running file as it was and records no restart.
  EXPECT_EQ(test::read_bytes(updates_world.target), "running");
  EXPECT_FALSE(update::RESTART.take().has_value());
  world->show();
  EXPECT_TRUE(test::save_screenshot(GTK_WIDGET(shell().window()), test::screenshots_dir() / "actions-restart-refused.png"));
}

TEST_F(ActionsTest, ControlQWithAReadyUpdateInstallsItWithoutARelaunch) {
  UpdateWorld updates_world;
  auto updates = updates_world.staged();
  ASSERT_TRUE(updates);
  shell().ctx()->updates.set(updates);
  world->show();
  ASSERT_TRUE(test::type_with_control(shell().window(), GDK_KEY_q));
  ASSERT_TRUE(test::spin_until([&] { return test::read_bytes(updates_world.target) == updates_world.next_version; }));
  // The target was first written as plain bytes, so this bit has to come from the install; without
  // it the new version could not be started.
  EXPECT_EQ(fs::status(updates_world.target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(update::RESTART.take().has_value());
}

TEST_F(ActionsTest, ActionsAfterTheShellIsGoneDoNothing) {
  // The actions belong to the application, which outlives the shell, so they can still be
  // activated with no window or context behind them.
  world->drop();
  for (const char* name : {"sync", "preferences", "transfer-limits", "logout", "about", "quit", "update-restart",
                           "update-check", "notifications-resume"}) {
    world->activate(name);
  }
  world->activate("notifications-pause", g_variant_new_string("hour"));
  world->activate("open-target", g_variant_new_string("drive"));
  test::spin_frames();
  // No settings file means that neither the pause nor the resume saved anything.
  EXPECT_FALSE(fs::exists(test::core_settings_file()));
  EXPECT_FALSE(update::RESTART.take().has_value());
}

}  // namespace
}  // namespace quelt::app
