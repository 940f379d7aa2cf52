// The screenshot tour's environment and its end lines.
#include "model/tour.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quelt::model::tour {
namespace {

// The format is two signed 32-bit whole numbers around one lowercase x, with white space allowed
// around each number, the no-break space included.
TEST(TourSize, ReadsAWidthAnXAndAHeight) {
  struct Case {
    const char* text;
    std::optional<WindowSize> size;
  };
  // The parser checks form and range, not sense, so -5x0 is accepted. 2147483647 fits and
  // 2147483648 doesn't, which gives nothing instead of a wrapped value. A space inside a number, a
  // second sign or a third number rejects the text. The last literal is split because the hex
  // escape would otherwise swallow the digits after it.
  const Case cases[] = {
      {"1280x800", WindowSize{1280, 800}},
      {" 1280 x 800 ", WindowSize{1280, 800}},
      {"\t1280\u00a0x\n800", WindowSize{1280, 800}},
      {"+1280x+800", WindowSize{1280, 800}},
      {"-5x0", WindowSize{-5, 0}},
      {"0001280x0800", WindowSize{1280, 800}},
      {"2147483647x-2147483648", WindowSize{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}},
      {"2147483648x800", std::nullopt},
      {"1280x-2147483649", std::nullopt},
      {"1280X800", std::nullopt},
      {"1280", std::nullopt},
      {"x800", std::nullopt},
      {"1280x", std::nullopt},
      {"+x800", std::nullopt},
      {"1280x-", std::nullopt},
      {"1280x800x600", std::nullopt},
      {"1280,5x800", std::nullopt},
      {"1280.0x800", std::nullopt},
      {"+-1280x800", std::nullopt},
      {"1 280x800", std::nullopt},
      {"", std::nullopt},
      {"\xff" "1280x800", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.size) << c.text;
  EXPECT_EQ(parse_size(nullptr), std::nullopt);
}

TEST(TourScheme, OnlyTheExactWords) {
  EXPECT_EQ(parse_scheme("dark"), Scheme::Dark);
  EXPECT_EQ(parse_scheme("light"), Scheme::Light);
  // Unlike the size, a scheme is neither trimmed nor matched without regard to case.
  for (const char* other : {"Dark", " dark", "dark ", "DARK", "", "default", "light\n"})
    EXPECT_EQ(parse_scheme(other), std::nullopt) << other;
  EXPECT_EQ(parse_scheme(nullptr), std::nullopt);
}

TEST(TourShots, AnEmptyFolderIsTheCurrentOne) {
  // Null means no folder was given, whereas an empty string is a folder; callers must keep the two
  // apart.
  EXPECT_EQ(shots_folder(nullptr), std::nullopt);
  EXPECT_EQ(shots_folder("")->string(), "");
  // Joining onto an empty path adds no separator, so the name stays relative to the current
  // folder.
  EXPECT_EQ(shot_path(*shots_folder(""), "drive").string(), "drive.png");
  EXPECT_EQ(shot_path("/tmp/shots", "login-revoked").string(), "/tmp/shots/login-revoked.png");
  // Any bytes are a folder.
  EXPECT_EQ(shots_folder("/tmp/\xff")->string(), "/tmp/\xff");
}

TEST(TourLines, SummaryFailuresAndLeak) {
  Summary s;
  s.links = 4;
  s.issues = 3;
  s.transfers = 2;
  s.waiting = 4;
  s.channels = 6;
  s.messages = 7;
  s.notifications = 5;
  s.answers = 3;
  // Escapes spell the accented letters here and in the expected line, so the comparison doesn't
  // depend on how the source is encoded.
  s.tray_headline = "\u00c0 r\u00e9gler : 4";
  s.tray_pixmaps = 5;
  s.tray_running = true;
  s.keychain_families = 3;
  s.details_word = "D\u00e9tails";
  s.core_version = "desktop/0.1.3 (abcdef012345)";
  EXPECT_EQ(summary_line(s),
            "smoke-test: ok, 4 links, 3 issues, 2 transfers, 4 waiting, 6 channels, 7 messages, 5 notifications, "
            "3 answers, tray \u00ab \u00c0 r\u00e9gler : 4 \u00bb (5 pixmaps, service running), keychain help 3, "
            "libadwaita \u00ab Details \u00bb = \u00ab D\u00e9tails \u00bb, core desktop/0.1.3 (abcdef012345)");
  // Only the service wording may change; the pixmap count stays at 5.
  s.tray_running = false;
  EXPECT_NE(summary_line(s).find("(5 pixmaps, service none)"), std::string::npos);

  EXPECT_EQ(failure_line({"drive", "drive-syncing"}), "smoke-test: failed: drive, drive-syncing");
  // A kept-alive window is reported as one more name in the failure list, not by a line format of
  // its own.
  EXPECT_EQ(failure_line({std::string(kKeptAlive)}), "smoke-test: failed: preferences (kept alive)");
  EXPECT_EQ(kept_alive_line(2), "smoke-test: 2 closed Pr\u00e9f\u00e9rences still alive");
}

}  // namespace
}  // namespace quelt::model::tour
