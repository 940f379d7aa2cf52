// test-label: gui
// The real program's notification pause, quitting and restarting as the tray and other processes
// reach them: a pause from the application's actions or from the tray's own menu (the same setting
// in the core's settings file, the same toast, the resume entry and the pause badge in the tray),
// quitting from either with status 0, and a restart into a downloaded update that starts the new
// version once the old one has left its main loop.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/icons.hpp"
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
using Labels = std::vector<std::string>;

constexpr const char* kOffer = "Mettre les notifications en pause";
constexpr const char* kUpdateFeed = "/linux/stable/manifest.json";
constexpr const char* kUpdateImage = "/linux/stable/Quelt-0.2.0.AppImage";

// The resume entry of an hour's pause ends with the time the pause ends.
const std::regex kResumeEntry(R"(Reprendre les notifications \(en pause jusqu'à (demain )?\d\d:\d\d\))");

// Activates an application action as another process does, over org.gtk.Actions; the error's text,
// empty when the call was answered.
std::string activate(DesktopWorld& world, const char* action, GVariant* parameter = nullptr) {
  GVariantBuilder parameters;
  g_variant_builder_init(&parameters, G_VARIANT_TYPE("av"));
  if (parameter != nullptr) g_variant_builder_add(&parameters, "v", parameter);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      world.bus().connection(), "fr.queltapp.Desktop", "/fr/queltapp/Desktop", "org.gtk.Actions", "Activate",
      g_variant_new("(s@av@a{sv})", action, g_variant_builder_end(&parameters),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, &error);
  if (reply == nullptr) {
    std::string text = error != nullptr ? error->message : "?";
    if (error != nullptr) g_error_free(error);
    return text;
  }
  g_variant_unref(reply);
  return "";
}

// The item's icon as the host reads it.
std::vector<platform::icons::Pixmap> icon(TrayHost& host, const std::string& item) {
  std::vector<platform::icons::Pixmap> out;
  GVariant* properties = host.get_all(item);
  if (properties == nullptr) return out;
  GVariant* pixmaps = g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  for (gsize i = 0; pixmaps != nullptr && i < g_variant_n_children(pixmaps); ++i) {
    platform::icons::Pixmap p;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &p.width, &p.height, &bytes);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    p.bytes.assign(data, data + size);
    g_variant_unref(bytes);
    out.push_back(std::move(p));
  }
  if (pixmaps != nullptr) g_variant_unref(pixmaps);
  g_variant_unref(properties);
  return out;
}

// Whether the item's icon is the signed-out one, with the pause badge or without.
bool icon_is(TrayHost& host, const std::string& item, bool paused) {
  const auto wanted = platform::icons::tray_pixmaps(0, paused);
  const auto shown = icon(host, item);
  if (shown.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].width != wanted[i].width || shown[i].bytes != wanted[i].bytes) return false;
  }
  return true;
}

// Whether the window shows a toast: its dark pill across the bottom centre of the light idle page.
// The pill slides up from the bottom edge: any row of the lowest 100 pixels will do.
bool shows_toast(const WindowImage& image) {
  for (int y = std::max(0, image.height - 100); y < image.height - 8; y += 6) {
    int dark = 0;
    for (int x = image.width / 2 - 150; x <= image.width / 2 + 150; x += 10) {
      const std::uint32_t p = image.at(x, y);
      if (((p >> 16) & 0xff) < 110 && ((p >> 8) & 0xff) < 110 && (p & 0xff) < 110) ++dark;
    }
    if (dark > 20) return true;
  }
  return false;
}

// Keeps a grabbed image as "<build>/screenshots/<name>.png", to be looked at.
void keep(const WindowImage& image, const std::string& name) {
  std::vector<guchar> rgb;
  rgb.reserve(image.pixels.size() * 3);
  for (const std::uint32_t p : image.pixels) {
    rgb.push_back(static_cast<guchar>(p >> 16));
    rgb.push_back(static_cast<guchar>(p >> 8));
    rgb.push_back(static_cast<guchar>(p));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, image.width, image.height,
                                               image.width * 3, nullptr, nullptr);
  const auto png = screenshots_dir() / (name + ".png");
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr)) << png;
  g_object_unref(pixbuf);
}

// The top-level labels with the resume entry's time replaced by "HH:MM".
Labels shown_labels(TrayHost& host, const std::string& item) {
  Labels out;
  for (auto label : top_labels(host, item)) {
    if (std::regex_match(label, kResumeEntry)) label = "Reprendre les notifications (en pause jusqu'à HH:MM)";
    out.push_back(label);
  }
  return out;
}

const Labels kUnpaused{"Non connecté", "—", "Ouvrir Quelt Desktop", "Synchroniser maintenant", kOffer, "—", "Quitter"};
const Labels kPaused{"Non connecté",
                     "—",
                     "Ouvrir Quelt Desktop",
                     "Synchroniser maintenant",
                     "Reprendre les notifications (en pause jusqu'à HH:MM)",
                     "—",
                     "Quitter"};

class TrayPauseDesktop : public testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(world.ready(), "no Xvfb");
  }

  // The item the last program started registered, once it did; empty after the safety net.
  std::string item() {
    if (!watcher.wait_for_registrations(++items, 300s)) return {};
    return watcher.registrations().back().service;
  }
  fs::path settings_file() const { return world.home() / ".local/share/Quelt Desktop/settings.json"; }
  // The pause the core saved, as written in its settings file; null when there is none.
  nlohmann::json saved_pause() const {
    if (!fs::exists(settings_file())) return nullptr;
    auto saved = nlohmann::json::parse(read_bytes(settings_file()), nullptr, false);
    if (saved.is_discarded() || !saved.contains("notificationsPause")) return nullptr;
    return saved.at("notificationsPause");
  }

  DesktopWorld world;
  FakeWatcher watcher{world.bus().address()};
  TrayHost host{world.bus().address()};
  std::size_t items = 0;
};

// Pausing and resuming by each route, then quitting by the same route.
TEST_F(TrayPauseDesktop, APauseFromTheTrayActsAsOneFromTheMenu) {
  enum class Route { Actions, Tray };
  struct Seen {
    std::int64_t length = 0;
    Labels paused;
    bool badge = false;
    Labels resumed;
    bool badge_after = true;
  };
  std::vector<Seen> seen;
  for (const Route route : {Route::Actions, Route::Tray}) {
    const std::string name = route == Route::Actions ? "actions" : "tray";
    SCOPED_TRACE(name);
    fs::remove(settings_file());
    auto program = world.launch({"--background"});
    const std::string tray = item();
    ASSERT_FALSE(tray.empty()) << program->err();
    ASSERT_TRUE(eventually([&] { return shown_labels(host, tray) == kUnpaused; }, 60s)) << program->err();
    EXPECT_TRUE(icon_is(host, tray, false));
    auto shown = world.launch({});
    ASSERT_TRUE(shown->wait_exit().has_value());
    auto window = world.wait_for_window();
    ASSERT_TRUE(window.has_value()) << program->err();
    // Drawn (mapped comes first), with no toast yet.
    std::optional<WindowImage> image;
    EXPECT_TRUE(eventually([&] {
      image = world.grab(*window);
      return image && ((image->at(20, 300) >> 16) & 0xff) > 128;
    }, 30s));
    ASSERT_TRUE(image.has_value());
    EXPECT_FALSE(shows_toast(*image));

    if (route == Route::Actions) {
      EXPECT_EQ(activate(world, "notifications-pause", g_variant_new_string("hour")), "");
    } else {
      const std::int32_t hour = entry_id(host, tray, "1 heure");
      ASSERT_NE(hour, 0);
      EXPECT_EQ(host.click(tray, hour), "");
    }
    // The toast shows for 5 s: the window is read directly until it appears.
    EXPECT_TRUE(eventually([&] { return (image = world.grab(*window)) && shows_toast(*image); }, 30s));
    if (image) keep(*image, "tray-pause-toast-" + name);
    ASSERT_TRUE(eventually([&] { return !saved_pause().is_null(); }, 60s)) << program->err();
    Seen s;
    const auto pause = saved_pause();
    s.length = pause.at("until").get<std::int64_t>() - pause.at("since").get<std::int64_t>();
    eventually([&] { return (s.paused = shown_labels(host, tray)) == kPaused; }, 60s);
    s.badge = icon_is(host, tray, true);

    if (route == Route::Actions) {
      EXPECT_EQ(activate(world, "notifications-resume"), "");
    } else {
      for (const auto& entry : menu_when_answered(host, tray)) {
        if (std::regex_match(entry.label, kResumeEntry)) {
          EXPECT_EQ(host.click(tray, entry.id), "");
        }
      }
    }
    ASSERT_TRUE(eventually([&] { return saved_pause().is_null(); }, 60s)) << program->err();
    eventually([&] { return (s.resumed = shown_labels(host, tray)) == kUnpaused; }, 60s);
    s.badge_after = icon_is(host, tray, true);
    seen.push_back(s);

    if (route == Route::Actions) {
      activate(world, "quit");  // the reply may not leave before the program does
    } else {
      const std::int32_t quit = entry_id(host, tray, "Quitter");
      ASSERT_NE(quit, 0);
      host.click(tray, quit);
    }
    auto status = program->wait_exit();
    ASSERT_TRUE(status.has_value()) << program->err();
    ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << program->err();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << program->err();
    ASSERT_TRUE(world.wait_for_name(false));
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.length, 3600);
    EXPECT_EQ(s.paused, kPaused);
    EXPECT_TRUE(s.badge);
    EXPECT_EQ(s.resumed, kUnpaused);
    EXPECT_FALSE(s.badge_after);
  }
}

// The new version is a script that says how it was started and whether the old program still held
// the application's name on the bus at that moment.
TEST_F(TrayPauseDesktop, RestartingIntoAReadyUpdateStartsItAfterTheOldOneHasQuit) {
  const fs::path image = world.home() / "Applications" / "Quelt_Desktop.AppImage";
  const fs::path started = world.home() / "started.txt";
  fs::create_directories(image.parent_path());
  write_bytes(image, "running");
  fs::permissions(image, fs::perms::owner_all);
  const std::string next_version =
      "#!/bin/sh\n"
      "owned=$(/usr/bin/gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.NameHasOwner fr.queltapp.Desktop)\n"
      "echo \"started: $*; after $QUELT_DESKTOP_WAIT_PID; name held: $owned\" > '" +
      started.string() + ".part'\nmv '" + started.string() + ".part' '" + started.string() + "'\n";
  const std::string manifest = R"({"schema":1,"version":"0.2.0","appimage":{"url":"Quelt-0.2.0.AppImage","size":)" +
                               std::to_string(next_version.size()) + R"(,"sha256":")" +
                               util::sha256_hex(next_version) + "\"}}";
  world.service().route("GET", kUpdateFeed, Response::json(200, manifest));
  world.service().route("GET", kUpdateImage, Response::text(200, next_version, "application/octet-stream"));

  auto program = world.launch({"--background"}, {{"APPIMAGE", image.string()},
                                                 {"QUELT_DESKTOP_UPDATE_URL", world.service().url(kUpdateFeed)}});
  const std::string tray = item();
  ASSERT_FALSE(tray.empty()) << program->err();
  // Asked now rather than at the first automatic check, a minute after start.
  EXPECT_EQ(activate(world, "update-check"), "");
  const std::string restart = "Redémarrer pour mettre à jour (0.2.0)";
  ASSERT_TRUE(eventually([&] { return entry_id(host, tray, restart) != 0; }, 300s)) << program->err();
  EXPECT_FALSE(fs::exists(started));

  activate(world, "update-restart");  // the reply may not leave before the program does
  auto status = program->wait_exit();
  ASSERT_TRUE(status.has_value()) << program->err();
  ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << program->err();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << program->err();
  EXPECT_EQ(read_bytes(image), next_version);
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 60s)) << program->err();
  EXPECT_EQ(read_bytes(started),
            "started: --background; after " + std::to_string(program->pid()) + "; name held: (false,)\n");
}

}  // namespace
}  // namespace quelt::test
