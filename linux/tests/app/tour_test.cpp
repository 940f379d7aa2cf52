// test-label: gui
// test-timeout: 2400
// The real program's screenshot tour on a private display and bus: its summary line, its 63 images
// and what they show, the sizes and schemes its environment asks for, and a folder it cannot write.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/tour.hpp"
#include "fixtures/fixtures.hpp"
#include "model/status.hpp"
#include "platform/icons.hpp"
#include "support/desktop_world.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"
#include "support/needs.hpp"

namespace quelt::test {
namespace {

using namespace std::chrono_literals;

// The tour takes 63 × 0.7 s and its images; the sanitizers on a loaded machine take much longer.
constexpr auto kTourLimit = std::chrono::minutes(30);

std::vector<std::string> step_names() {
  std::vector<std::string> names;
  for (const auto& step : app::tour_steps(std::make_shared<const fixtures::Fixtures>(fixtures::Fixtures::create())))
    names.push_back(step.name);
  return names;
}

// An image's pixels as B, G, R, A bytes.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<guchar> bytes;

  const guchar* at(int x, int y) const {
    return bytes.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  }
};

std::optional<Image> load(const std::filesystem::path& png) {
  GdkTexture* texture = gdk_texture_new_from_filename(png.c_str(), nullptr);
  if (texture == nullptr) return std::nullopt;
  Image image;
  image.width = gdk_texture_get_width(texture);
  image.height = gdk_texture_get_height(texture);
  image.bytes.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
  gdk_texture_download(texture, image.bytes.data(), static_cast<gsize>(image.width) * 4);
  g_object_unref(texture);
  return image;
}

// How many distinct colours, up to `enough`.
std::size_t colours(const Image& image, std::size_t enough = 64) {
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i + 3 < image.bytes.size() && seen.size() < enough; i += 4)
    seen.insert(image.bytes[i] | image.bytes[i + 1] << 8 | image.bytes[i + 2] << 16);
  return seen.size();
}

// The share of pixels that differ between two images of the same size.
double difference(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return 1;
  std::size_t differing = 0;
  for (std::size_t i = 0; i + 3 < a.bytes.size(); i += 4) {
    if (std::abs(a.bytes[i] - b.bytes[i]) + std::abs(a.bytes[i + 1] - b.bytes[i + 1]) +
            std::abs(a.bytes[i + 2] - b.bytes[i + 2]) >
        24)
      ++differing;
  }
  return static_cast<double>(differing) / (static_cast<double>(a.width) * a.height);
}

// Mean brightness (0 to 255) of a rectangle.
double brightness(const Image& image, int x0, int y0, int w, int h) {
  double sum = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      const guchar* p = image.at(x, y);
      sum += (p[0] + p[1] + p[2]) / 3.0;
    }
  return sum / (w * h);
}

std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string quoted(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The tray state of the demo account, signed in with its folders and issues.
model::status::TrayState demo_tray() {
  const auto demo = fixtures::Fixtures::create();
  model::status::Snapshot snapshot;
  snapshot.signed_in = true;
  snapshot.online = true;
  for (const auto& link : demo.links) snapshot.links.push_back(model::status::LinkSummary::from(link));
  snapshot.issues = demo.issues.size();
  return model::status::tray_state(snapshot);
}

// The summary line the demo data gives, the toolkit's word and the core's version left open.
std::regex summary_pattern(bool running) {
  const auto demo = fixtures::Fixtures::create();
  const auto tray = demo_tray();
  const std::string line = fmt::format(
      "smoke-test: ok, {} links, {} issues, {} transfers, {} waiting, {} channels, {} messages, {} notifications, "
      "{} answers, tray \u00ab {} \u00bb ({} pixmaps, service {}), keychain help 3, libadwaita \u00ab Details "
      "\u00bb = \u00ab ",
      demo.links.size(), demo.issues.size(), demo.activity.transfers.size(), demo.activity.queued.size(),
      demo.channels.size(), demo.messages.messages.size(), demo.notifications.size(), demo.conversation.size(),
      tray.headline, platform::icons::tray_pixmaps(tray.level, false).size(), running ? "running" : "none");
  return std::regex(quoted(line) + "[^\n]+ \u00bb, core desktop/0\\.1\\.3 \\([0-9a-f]{12}\\)\n");
}

// The tour ends the program normally, so the leak check runs at its exit: what fontconfig keeps
// for the life of the process is not ours to free.
std::unique_ptr<Launch> start_tour(DesktopWorld& world, std::map<std::string, std::string> env) {
  const auto suppressions = world.home() / "lsan.supp";
  std::ofstream(suppressions) << "leak:libfontconfig.so\n";
  const char* own = std::getenv("LSAN_OPTIONS");
  env["LSAN_OPTIONS"] = "suppressions=" + suppressions.string() + (own != nullptr ? std::string(":") + own : "");
  return world.launch({"--smoke-test"}, env);
}

int exit_status(Launch& launch) {
  auto status = launch.wait_exit(kTourLimit);
  if (!status) {
    ADD_FAILURE() << "the tour did not end\n" << launch.err();
    return -1;
  }
  if (!WIFEXITED(*status)) {
    ADD_FAILURE() << "the tour was stopped: " << *status << "\n" << launch.err();
    return -1;
  }
  return WEXITSTATUS(*status);
}

// Every image of a finished tour, by step name; each checked for its size and for showing something.
std::map<std::string, Image> images_of(const std::filesystem::path& folder, int width, int height) {
  std::map<std::string, Image> images;
  std::vector<std::string> expected;
  for (const auto& name : step_names()) expected.push_back(name + ".png");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_in(folder), expected);
  for (const auto& name : step_names()) {
    auto image = load(folder / (name + ".png"));
    if (!image) {
      ADD_FAILURE() << name << " does not load";
      continue;
    }
    // The window's own size: the asked size, less the 5 px frame the theme draws inside the window's
    // surface on each side where no compositor runs (as on this Xvfb); the same for every step.
    const int frame = width - image->width;
    EXPECT_TRUE(frame == 0 || frame == 10) << name << ": " << image->width << " wide";
    EXPECT_EQ(height - image->height, frame) << name;
    if (!images.empty()) {
      EXPECT_EQ(image->width, images.begin()->second.width) << name;
      EXPECT_EQ(image->height, images.begin()->second.height) << name;
    }
    EXPECT_GE(colours(*image), 16u) << name << " is blank";
    images.emplace(name, std::move(*image));
  }
  return images;
}

TEST(Tour, EveryStepHasItsImageAndTheSummaryFollows) {
  DesktopWorld world;
  QUELT_NEED(world.ready(), "no Xvfb");
  FakeWatcher watcher(world.bus().address());
  TrayHost host(world.bus().address());
  TempDir shots;
  auto tour = start_tour(world, {{"QUELT_SMOKE_SHOTS", shots.path().string()},
                                              {"QUELT_SMOKE_SIZE", "1280x800"},
                                              {"QUELT_SMOKE_SCHEME", "light"}});
  // The tray item shows the demo account's state. Its commands go nowhere: its "Quitter" ends
  // nothing, and the tour goes on to its last image.
  ASSERT_TRUE(watcher.wait_for_registrations(1, 300s)) << tour->err();
  const auto entries = menu_when_answered(host, watcher.registrations().front().service);
  std::vector<std::string> labels;
  for (const auto& entry : entries)
    if (entry.depth == 0) labels.push_back(entry.type == "separator" ? "—" : entry.label);
  const auto tray = demo_tray();
  ASSERT_EQ(labels.size(), tray.details.size() + 7) << tour->err();
  EXPECT_EQ(labels.front(), tray.headline);
  EXPECT_EQ(std::vector(labels.end() - 5, labels.end()),
            (std::vector<std::string>{"Ouvrir Quelt Desktop", "Synchroniser maintenant",
                                      "Mettre les notifications en pause", "—", "Quitter"}));
  const auto quit =
      std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.label == "Quitter"; });
  ASSERT_NE(quit, entries.end());
  EXPECT_EQ(host.click(watcher.registrations().front().service, quit->id), "");
  ASSERT_EQ(exit_status(*tour), 0) << tour->err();
  EXPECT_TRUE(std::regex_match(tour->out(), summary_pattern(true))) << tour->out();
  EXPECT_EQ(tour->err().find("smoke-test:"), std::string::npos) << tour->err();
  EXPECT_EQ(tour->err().find("screenshot:"), std::string::npos) << tour->err();
  // The tray item registered, and the tour never reached the service.
  EXPECT_FALSE(watcher.registrations().empty());
  EXPECT_TRUE(world.service().requests().empty());

  auto images = images_of(shots.path(), 1280, 800);
  ASSERT_EQ(images.size(), 63u);
  // Screens that must differ: each pair shows another state of the same place.
  const std::pair<const char*, const char*> contrasts[] = {
      {"drive", "drive-empty"},                  // the start's folders survive the page's own read
      {"drive-syncing", "drive-syncing-lists"},  // the lists unfolded
      {"drive-syncing-lists", "drive-limits"},   // the transfer limits opened over the page
      {"drive-limits", "preferences"},           // the limits' page, not the first one
      {"drive-big-sync", "drive-exploring"},
      {"drive-choice", "drive-preparing"},
      {"drive-uptodate", "drive-unlink"},
      {"link-picker", "link-picker-folder"},  // the first entry followed
      {"chat", "chat-search"},
      {"notifications", "notifications-empty"},  // the demo notifications survive the page's read
      {"assistant", "assistant-empty"},          // so does the conversation
      {"assistant-thinking", "assistant-writing"},
      {"banner-unsaved", "banner-unsaved-failed"},
      {"about-idle", "about-checking"},  // each update state's row
      {"about-checking", "about-downloading"},
      {"about-downloading", "about-uptodate"},
      {"about-uptodate", "about-failed"},
      {"about-failed", "about-ready"},
      {"about-ready", "about-blocked"},
      {"preferences-update-idle", "preferences-update-failed"},
      {"preferences-update-failed", "preferences-update-ready"},
      {"about-idle", "about-deb"},  // the install kind's texts
      {"about-deb", "about-flatpak"},
      {"preferences-notifications", "preferences-notifications-off"},
      {"preferences-paused", "preferences-resumed"},  // the pause row, then its menu again
      {"menu-paused", "menu-resumed"},
      {"menu-resumed", "preferences-logout"},  // the menu closed, the logout question asked
      {"login", "login-waiting"},
      {"login-waiting", "login-keychain-create"},
      {"login-keychain-create", "login-keychain-unlock"},
      {"login-keychain-unlock", "login-keychain-failed"},
      {"login-keychain-failed", "login-keychain-failed-detail"},
      {"login-keychain-failed", "login-keychain-failed-gpg"},
      {"login-keychain-waiting", "login-revoked"},
  };
  for (const auto& [a, b] : contrasts) EXPECT_GT(difference(images.at(a), images.at(b)), 0.001) << a << " / " << b;

  // A dialog is drawn over a dimmed window: the corners darken, the centre changes.
  const auto& plain = images.at("banner-unsaved");
  const auto corner_of = [](const Image& image) {
    return brightness(image, image.width - 100, image.height - 80, 80, 60);
  };
  const double corner = corner_of(plain);
  for (const char* name :
       {"drive-limits", "link-picker", "link-picker-folder", "preferences", "preferences-network", "keychain",
        "about-idle", "about-blocked", "about-deb", "about-dev", "preferences-update-idle",
        "preferences-update-ready", "preferences-notifications", "preferences-notifications-off",
        "preferences-paused", "preferences-resumed", "preferences-logout", "logout-question"}) {
    const auto& image = images.at(name);
    EXPECT_LT(corner_of(image), corner - 20) << name;
    EXPECT_GT(difference(image, plain), 0.05) << name;
  }
  // No dialog where none was left open.
  for (const char* name : {"drive", "banner-unsaved-failed", "menu-resumed", "login", "login-revoked"})
    EXPECT_NEAR(corner_of(images.at(name)), corner, 20) << name;
}

TEST(Tour, BlanksAndSignsInTheSizeAndADarkScheme) {
  DesktopWorld world;
  QUELT_NEED(world.ready(), "no Xvfb");
  TempDir shots;
  auto tour = start_tour(world, {{"QUELT_SMOKE_SHOTS", shots.path().string()},
                                              {"QUELT_SMOKE_SIZE", " +1024 x 700\t"},
                                              {"QUELT_SMOKE_SCHEME", "dark"}});
  ASSERT_EQ(exit_status(*tour), 0) << tour->err();
  auto images = images_of(shots.path(), 1024, 700);
  ASSERT_EQ(images.size(), 63u);
  for (const char* name : {"drive", "chat", "notifications", "login"}) {
    const auto& image = images.at(name);
    EXPECT_LT(brightness(image, 0, 0, image.width, image.height), 100) << name << " is not dark";
  }
}

TEST(Tour, AnUnusableSizeAndSchemeAreIgnored) {
  DesktopWorld world;
  QUELT_NEED(world.ready(), "no Xvfb");
  TempDir shots;
  // The window keeps its own size (1040 × 720) and the light default.
  auto tour = start_tour(world, {{"QUELT_SMOKE_SHOTS", shots.path().string()},
                                              {"QUELT_SMOKE_SIZE", "1280X800"},
                                              {"QUELT_SMOKE_SCHEME", "Dark"}});
  ASSERT_EQ(exit_status(*tour), 0) << tour->err();
  EXPECT_EQ(tour->err().find("smoke-test:"), std::string::npos) << tour->err();
  auto images = images_of(shots.path(), 1040, 720);
  ASSERT_EQ(images.size(), 63u);
  for (const char* name : {"drive", "chat", "notifications", "login"}) {
    const auto& image = images.at(name);
    EXPECT_GT(brightness(image, 0, 0, image.width, image.height), 150) << name << " is not light";
  }
}

TEST(Tour, WithoutImagesItStillEndsWithTheSummaryAndNoTrayService) {
  DesktopWorld world;
  QUELT_NEED(world.ready(), "no Xvfb");
  // A watcher that refuses the item: the tour goes on without it.
  FakeWatcher watcher(world.bus().address(), WatcherOptions{.refuse = true});
  auto tour = start_tour(world, {});
  ASSERT_EQ(exit_status(*tour), 0) << tour->err();
  EXPECT_TRUE(std::regex_match(tour->out(), summary_pattern(false))) << tour->out();
}

// Every step fails in order, the dialogs are still closed, and the process ends with status 1.
void expect_every_step_failed(Launch& tour) {
  EXPECT_EQ(exit_status(tour), 1) << tour.err();
  EXPECT_EQ(tour.out(), "");
  std::string names;
  for (const auto& name : step_names()) names += (names.empty() ? "" : ", ") + name;
  const std::string err = tour.err();
  EXPECT_NE(err.find("smoke-test: failed: " + names + "\n"), std::string::npos) << err;
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = err.find("screenshot: Failed to save the texture as png", at)) != std::string::npos;
       ++at)
    ++warnings;
  EXPECT_EQ(warnings, 63u);
  // Every preferences dialog was closed and freed although its image failed.
  EXPECT_EQ(err.find("still alive"), std::string::npos) << err;
}

TEST(Tour, AMissingFolderFailsEveryStep) {
  DesktopWorld world;
  QUELT_NEED(world.ready(), "no Xvfb");
  TempDir base;
  auto tour = start_tour(world, {{"QUELT_SMOKE_SHOTS", (base.path() / "missing").string()}});
  expect_every_step_failed(*tour);
  // Never made.
  EXPECT_FALSE(std::filesystem::exists(base.path() / "missing"));
}

TEST(Tour, AFolderItCannotWriteFailsEveryStep) {
  DesktopWorld world;
  QUELT_NEED(world.ready(), "no Xvfb");
  TempDir base;
  std::filesystem::path shots = base.path() / "shots";
  std::filesystem::create_directory(shots);
  std::filesystem::permissions(shots, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Root writes into a read-only folder: a file in its place cannot be written into by anyone.
  if (::geteuid() == 0) {
    std::filesystem::remove(shots);
    std::ofstream(shots) << "not a folder";
  }
  auto tour = start_tour(world, {{"QUELT_SMOKE_SHOTS", shots.string()}});
  expect_every_step_failed(*tour);
  if (std::filesystem::is_directory(shots)) {
    EXPECT_TRUE(files_in(shots).empty());
    std::filesystem::permissions(shots, std::filesystem::perms::owner_all);
  }
}

}  // namespace
}  // namespace quelt::test
