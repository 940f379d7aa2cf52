// test-label: gui
// The real program's tray item as a panel sees it: registered once the program has started, its
// commands carried back to the program, and the update entry once a downloaded update waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/desktop_world.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/page_world.hpp"
#include "support/tray_host.hpp"
#include "util/sha256.hpp"
#include "support/needs.hpp"

namespace quelt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFeed = "/linux/stable/manifest.json";
constexpr const char* kImage = "/linux/stable/Quelt-0.2.0.AppImage";

struct TrayWorld {
  DesktopWorld world;
  FakeWatcher watcher{world.bus().address()};
  TrayHost host{world.bus().address()};

  // The item the program registered, once it did; empty after the safety net.
  std::string item() {
    if (!watcher.wait_for_registrations(1, 300s)) return {};
    return watcher.registrations().front().service;
  }
};

TEST(TrayDesktop, TheItemShowsOnceStartedAndItsOpenEntryShowsTheWindow) {
  TrayWorld t;
  QUELT_NEED(t.world.ready(), "no Xvfb");
  auto first = t.world.launch({"--background"});
  const std::string item = t.item();
  ASSERT_FALSE(item.empty()) << first->err();
  EXPECT_EQ(top_labels(t.host, item), (std::vector<std::string>{"Non connecté", "—", "Ouvrir Quelt Desktop",
                                                            "Synchroniser maintenant",
                                                            "Mettre les notifications en pause", "—", "Quitter"}));
  EXPECT_FALSE(t.world.window_mapped());

  const std::int32_t open = entry_id(t.host, item, "Ouvrir Quelt Desktop");
  ASSERT_NE(open, 0);
  EXPECT_EQ(t.host.click(item, open), "");
  auto window = t.world.wait_for_window();
  ASSERT_TRUE(window.has_value()) << first->err();
  // Mapped comes before drawn: the shot is taken once the window shows its light background.
  EXPECT_TRUE(eventually([&] {
    const auto png = t.world.shot(*window, "tray-open");
    const auto corner = png.empty() ? std::nullopt : pixel(png, 20, 300);
    return corner && corner->red > 128;
  }, 30s));

  // Hidden again, a click on the icon brings it back.
  t.world.close(*window);
  ASSERT_TRUE(t.world.wait_for_unmapped());
  EXPECT_EQ(t.host.activate(item), "");
  EXPECT_TRUE(t.world.wait_for_window().has_value());
  EXPECT_TRUE(first->running()) << first->err();
  // Outside an AppImage there is no update owner: the feed is never asked.
  EXPECT_TRUE(t.world.service().requests_to("GET", kFeed).empty());
}

// The first automatic check comes a minute after start: this test waits for it.
TEST(TrayDesktop, AReadyUpdateUnderAnAppImageShowsItsRestartEntry) {
  TrayWorld t;
  QUELT_NEED(t.world.ready(), "no Xvfb");
  const fs::path folder = t.world.home() / "Applications";
  fs::create_directories(folder);
  const fs::path image = folder / "Quelt_Desktop.AppImage";
  write_bytes(image, "running");
  fs::permissions(image, fs::perms::owner_all);
  std::string bytes(64 * 1024, 'q');
  const std::string manifest = R"({"schema":1,"version":"0.2.0","appimage":{"url":"Quelt-0.2.0.AppImage","size":)" +
                               std::to_string(bytes.size()) + R"(,"sha256":")" + util::sha256_hex(bytes) + "\"}}";
  t.world.service().route("GET", kFeed, Response::json(200, manifest));
  t.world.service().route("GET", kImage, Response::text(200, bytes, "application/octet-stream"));

  auto first = t.world.launch({"--background"}, {{"APPIMAGE", image.string()},
                                                  {"QUELT_DESKTOP_UPDATE_URL", t.world.service().url(kFeed)}});
  const std::string item = t.item();
  ASSERT_FALSE(item.empty()) << first->err();
  EXPECT_EQ(top_labels(t.host, item).back(), "Quitter");
  const std::string restart = "Redémarrer pour mettre à jour (0.2.0)";
  ASSERT_TRUE(eventually([&] { return entry_id(t.host, item, restart) != 0; }, 300s)) << first->err();
  auto now = top_labels(t.host, item);
  ASSERT_GE(now.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{now.end() - 3, now.end()}),
            (std::vector<std::string>{"—", restart, "Quitter"}));
  EXPECT_EQ(t.world.service().requests_to("GET", kFeed).size(), 1u);
}

}  // namespace
}  // namespace quelt::test
