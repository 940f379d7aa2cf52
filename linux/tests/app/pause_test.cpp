// test-label: gui
// The notification pause as the shell shows it: the main menu's pause section, the toast of a new
// pause and the tray item's pause line, read by a host on a private bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "model/pause.hpp"
#include "support/dbus_session.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "support/shell_world.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"
#include "support/needs.hpp"

namespace quelt::app {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const Lines kOffers{
    "Mettre les notifications en pause ▸",
    "  1 heure → app.notifications-pause('hour')",
    "  Jusqu'à demain matin → app.notifications-pause('morning')",
    "  Jusqu'à ce que je les réactive → app.notifications-pause('resumed')",
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class PauseTest : public testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no display");
    // Each test starts with the pause it writes, or none.
    std::filesystem::remove_all(test::core_settings_file());
  }
  void TearDown() override {
    world.reset();
    tray_host.reset();
    watcher.reset();
    std::filesystem::remove_all(test::core_settings_file());
  }

  // The shell, with a tray item served on a bus of the test's own.
  void build() {
    world.reset();
    redraws = 0;
    world = std::make_unique<test::ShellWorld>();
    auto [tx, rx] = platform::channel::unbounded<platform::tray::TrayCommand>();
    commands.emplace(std::move(rx));
    platform::tray::SpawnOptions options;
    options.bus_address = bus.address();
    options.flatpak_info = dir.path() / "no-flatpak-info";
    auto tray = platform::tray::TrayHandle::spawn({"Non connecté", {}, 0}, tx, options);
    ASSERT_TRUE(tray.has_value());
    ASSERT_TRUE(watcher->wait_for_registrations(++trays));
    item = watcher->registrations().back().service;
    shell().use_tray(std::move(*tray));
    g_signal_connect(section(), "items-changed", G_CALLBACK(+[](GMenuModel*, int, int, int, gpointer data) {
                       ++*static_cast<int*>(data);
                     }),
                     &redraws);
  }

  Shell& shell() { return *world->shell(); }
  GMenuModel* section() { return test::menu_section(shell().menu(), 2); }
  Lines lines() { return test::menu_lines(section()); }
  Lines toasts() { return test::toast_titles(shell().ctx()->toasts()); }

  // The tray menu's labels, and the layout's revision: it moves with every publication.
  Lines tray_lines() {
    Lines out;
    for (const auto& entry : tray_host->menu(item)) out.push_back(entry.label);
    return out;
  }
  std::uint32_t tray_revision() {
    std::uint32_t revision = 0;
    tray_host->menu(item, &revision);
    return revision;
  }
  bool tray_has(const std::string& label) {
    auto all = tray_lines();
    return std::find(all.begin(), all.end(), label) != all.end();
  }

  // The toast on show is the only one left.
  bool toasts_settle_on(const Lines& wanted) {
    return test::spin_until([&] { return toasts() == wanted; });
  }

  std::string resume_label() {
    auto pause = shell().ctx()->core()->notifications_paused();
    return pause ? model::pause::resume_label(*pause) : "";
  }

  test::TempDir dir;
  test::PrivateBus bus;
  std::unique_ptr<test::FakeWatcher> watcher = std::make_unique<test::FakeWatcher>(bus.address());
  std::unique_ptr<test::TrayHost> tray_host = std::make_unique<test::TrayHost>(bus.address());
  std::unique_ptr<test::ShellWorld> world;
  std::optional<platform::channel::Receiver<platform::tray::TrayCommand>> commands;
  std::string item;
  int redraws = 0;
  std::size_t trays = 0;
};

TEST_F(PauseTest, TheFirstCheckDrawsTheOffersAndAnUnchangedOneDrawsNothing) {
  build();
  EXPECT_EQ(lines(), Lines{});  // nothing drawn before the first check
  EXPECT_FALSE(shell().pause_now().has_value());
  EXPECT_EQ(lines(), kOffers);
  EXPECT_GT(redraws, 0);
  EXPECT_TRUE(tray_has("1 heure"));

  const int drawn = redraws;
  const std::uint32_t revision = tray_revision();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(shell().pause_now().has_value());
  EXPECT_EQ(redraws, drawn);
  EXPECT_EQ(tray_revision(), revision);
  EXPECT_EQ(toasts(), Lines{});
}

TEST_F(PauseTest, AnHourPauseShowsItsResumeEntryToastAndTrayLineUntilResumed) {
  build();
  shell().pause_now();
  world->show();
  world->activate("notifications-pause", g_variant_new_string("hour"));

  auto pause = shell().ctx()->core()->notifications_paused();
  ASSERT_TRUE(pause.has_value());
  ASSERT_TRUE(pause->until.has_value());
  EXPECT_NEAR(static_cast<double>(*pause->until - now_seconds()), 3600.0, 60.0);
  // "En pause jusqu'à 15:30" gives "… (en pause jusqu'à 15:30)" and "Notifications en pause jusqu'à 15:30."
  ASSERT_EQ(pause->label.rfind("En pause jusqu", 0), 0u) << pause->label;
  const std::string lowered = "e" + pause->label.substr(1);
  EXPECT_EQ(lines(), Lines{"Reprendre les notifications (" + lowered + ") → app.notifications-resume"});
  EXPECT_EQ(toasts(), Lines{"Notifications " + lowered + "."});
  EXPECT_TRUE(tray_has("Reprendre les notifications (" + lowered + ")"));
  EXPECT_FALSE(tray_has("1 heure"));
  test::spin_frames();
  EXPECT_TRUE(test::save_screenshot(GTK_WIDGET(shell().window()), test::screenshots_dir() / "pause-toast.png"));

  world->activate("notifications-resume");
  EXPECT_FALSE(shell().ctx()->core()->notifications_paused().has_value());
  EXPECT_EQ(lines(), kOffers);
  EXPECT_TRUE(toasts_settle_on({}));
  EXPECT_TRUE(tray_has("1 heure"));
  EXPECT_FALSE(tray_has("Reprendre les notifications (" + lowered + ")"));
}

TEST_F(PauseTest, ANewPauseDismissesTheLastToastAndTheSameLabelRedrawsNothing) {
  build();
  shell().pause_now();
  shell().pause_notifications(pause::PauseChoice::OneHour);
  const Lines first = toasts();
  ASSERT_EQ(first.size(), 1u);

  shell().pause_notifications(pause::PauseChoice::UntilResumed);
  const std::string label = "Reprendre les notifications (en pause jusqu'à ce que vous les réactiviez)";
  EXPECT_EQ(lines(), Lines{label + " → app.notifications-resume"});
  EXPECT_TRUE(toasts_settle_on({"Notifications en pause jusqu'à ce que vous les réactiviez."}));

  // The same pause again: a fresh toast in place of the last, the menu and the tray left alone.
  const int drawn = redraws;
  const std::uint32_t revision = tray_revision();
  world->activate("notifications-pause", g_variant_new_string("resumed"));
  EXPECT_EQ(redraws, drawn);
  EXPECT_EQ(tray_revision(), revision);
  EXPECT_TRUE(tray_has(label));
  EXPECT_TRUE(toasts_settle_on({"Notifications en pause jusqu'à ce que vous les réactiviez."}));
}

TEST_F(PauseTest, ResumingWithNoPauseRedrawsNothingAndShowsNoToast) {
  build();
  shell().pause_now();
  const int drawn = redraws;
  const std::uint32_t revision = tray_revision();
  shell().resume_notifications();
  EXPECT_EQ(redraws, drawn);
  EXPECT_EQ(tray_revision(), revision);
  EXPECT_EQ(toasts(), Lines{});
}

TEST_F(PauseTest, APauseThatRanOutInTheCoreBringsTheOffersBackAtTheNextCheck) {
  // A pause written by an earlier run that ends soon; longer when the machine is too slow to see it
  // running.
  std::filesystem::create_directories(test::core_settings_file().parent_path());
  std::optional<ffi::NotificationPause> running;
  for (const int seconds : {2, 10, 60}) {
    const std::int64_t now = now_seconds();
    test::write_bytes(test::core_settings_file(), "{\"notificationsPause\":{\"since\":" + std::to_string(now - 60) +
                                                      ",\"until\":" + std::to_string(now + seconds) + "}}");
    build();
    if ((running = shell().pause_now())) break;
  }
  ASSERT_TRUE(running.has_value());
  const std::string label = model::pause::resume_label(*running);
  EXPECT_EQ(lines(), Lines{label + " → app.notifications-resume"});
  EXPECT_TRUE(tray_has(label));

  // The 20 s check, as often as needed until the core lets the pause go.
  EXPECT_TRUE(test::spin_until([&] { return !shell().pause_now().has_value(); }, 120s));
  EXPECT_EQ(lines(), kOffers);
  EXPECT_TRUE(tray_has("1 heure"));
  EXPECT_FALSE(tray_has(label));
  EXPECT_EQ(toasts(), Lines{});
}

TEST_F(PauseTest, APauseTheCoreCannotSaveShowsItsMessageAndTheMenuFollowsTheCore) {
  // A folder where the settings file should be: loading gives the defaults, every save fails.
  std::filesystem::create_directories(test::core_settings_file() / "taken");
  build();
  shell().pause_now();
  world->activate("notifications-pause", g_variant_new_string("morning"));
  const Lines shown = toasts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "Fichier de Quelt Desktop inaccessible : réessayez.");
  // The menu and the tray show what the core reports after the failure.
  const std::string label = resume_label();
  if (label.empty()) {
    EXPECT_EQ(lines(), kOffers);
  } else {
    EXPECT_EQ(lines(), Lines{label + " → app.notifications-resume"});
  }
  EXPECT_TRUE(tray_has(label.empty() ? "1 heure" : label));
}

TEST_F(PauseTest, BadPauseParametersDoNothing) {
  build();
  shell().pause_now();
  const int drawn = redraws;
  for (const char* text : {"Hour", "hour ", "", "HOUR", "week"}) {
    world->activate("notifications-pause", g_variant_new_string(text));
  }
  EXPECT_FALSE(shell().ctx()->core()->notifications_paused().has_value());
  EXPECT_EQ(redraws, drawn);
  EXPECT_EQ(toasts(), Lines{});
  // "morning" is taken.
  world->activate("notifications-pause", g_variant_new_string("morning"));
  auto pause = shell().ctx()->core()->notifications_paused();
  ASSERT_TRUE(pause.has_value());
  ASSERT_TRUE(pause->until.has_value());
  EXPECT_GT(*pause->until, now_seconds());
  EXPECT_LE(*pause->until, now_seconds() + 25 * 3600);
}

}  // namespace
}  // namespace quelt::app
