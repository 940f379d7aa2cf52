/*
 * Checks how the program works out the way it was installed, first from values given by hand, then
 * from those of the running process. A Flatpak sandbox wins over everything else, an AppImage path
 * comes next, and only then does the location of the executable count. The program at its place in
 * /usr/bin is a distribution package, where the packaging text tells Aur from Deb; other locations
 * mean a development build. The comparisons in the table go through the short tags, whose texts
 * are pinned by a test of their own.
 */
#include "install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace quelt::install {
namespace {

TEST(Install, DetectDecidesInOrder) {
  struct Case {
    std::optional<std::string_view> appimage;
    bool flatpak;
    const char* exe;
    std::optional<std::string_view> packaging;
    Install expected;
  };
  // The executable's path is compared after normalising, so doubled slashes and a dot segment
  // still match /usr/bin, but a relative path does not. Blanks around the packaging text are
  // ignored, including a no-break space, while case matters: "AUR" gives Deb. Under /usr/local/bin
  // the text "aur" changes nothing.
  const Case cases[] = {
      {"/home/u/Quelt.AppImage", true, "/app/bin/quelt-desktop", std::nullopt, Install::Flatpak},
      {std::nullopt, true, "/usr/bin/quelt-desktop", "aur", Install::Flatpak},
      {"/home/u/Quelt.AppImage", false, "/tmp/.mount_x/usr/bin/quelt-desktop", std::nullopt,
       Install::AppImage},
      {"/home/u/Quelt.AppImage", false, "/usr/bin/quelt-desktop", "aur", Install::AppImage},
      {"", false, "/home/u/src/build/quelt-desktop", std::nullopt, Install::Dev},
      {"", false, "/usr/bin/quelt-desktop", std::nullopt, Install::Deb},
      {std::nullopt, false, "", std::nullopt, Install::Dev},
      {std::nullopt, false, "/usr/local/bin/quelt-desktop", "aur", Install::Dev},
      {std::nullopt, false, "usr/bin/quelt-desktop", std::nullopt, Install::Dev},
      {std::nullopt, false, "/usr/bin/quelt-desktop", std::nullopt, Install::Deb},
      {std::nullopt, false, "/usr//bin/./quelt-desktop/", std::nullopt, Install::Deb},
      {std::nullopt, false, "/usr/bin/quelt-desktop", "aur\n", Install::Aur},
      {std::nullopt, false, "/usr/bin/quelt-desktop", "\xC2\xA0 aur\t", Install::Aur},
      {std::nullopt, false, "/usr/bin/quelt-desktop", "AUR", Install::Deb},
      {std::nullopt, false, "/usr/bin/quelt-desktop", "deb\n", Install::Deb},
      {std::nullopt, false, "/usr/bin/quelt-desktop", "", Install::Deb},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Install::detect(c.appimage, c.flatpak, c.exe, c.packaging).tag(), c.expected.tag())
        << c.exe << " / " << c.appimage.value_or("(none)") << " / " << c.packaging.value_or("(none)");
  }
}

// The table above compares tags alone, so two kinds sharing one tag would let a wrong detection
// pass.
TEST(Install, TagsAreTheShortTexts) {
  EXPECT_EQ(Install(Install::AppImage).tag(), "appimage");
  EXPECT_EQ(Install(Install::Deb).tag(), "deb");
  EXPECT_EQ(Install(Install::Aur).tag(), "aur");
  EXPECT_EQ(Install(Install::Flatpak).tag(), "flatpak");
  EXPECT_EQ(Install(Install::Dev).tag(), "dev");
}

// A test executable is a development build unless the environment says otherwise.
TEST(Install, CurrentReadsThisProcess) {
  // This file exists inside a Flatpak sandbox, where the expectations below would not hold.
  ASSERT_FALSE(std::filesystem::exists("/.flatpak-info"));
  struct Case {
    std::optional<std::string> appimage;
    std::optional<std::string> flatpak_id;
    Install expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, Install::Dev},
      {"", std::nullopt, Install::Dev},
      {"/home/u/Quelt.AppImage", std::nullopt, Install::AppImage},
      {"\xFF.AppImage", std::nullopt, Install::Dev},  // not Unicode: as if unset
      {"/home/u/Quelt.AppImage", "", Install::Flatpak},
  };
  for (const auto& c : cases) {
    // Both variables are set or unset for each row, so the result does not depend on the
    // environment of the test run.
    test::ScopedEnv appimage("APPIMAGE", c.appimage);
    test::ScopedEnv flatpak_id("FLATPAK_ID", c.flatpak_id);
    EXPECT_EQ(Install::current(), c.expected) << c.appimage.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quelt::install
