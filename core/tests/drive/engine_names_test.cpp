// test-label: unit
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "drive/engine/conflict_names.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;

// Counts from the Unix epoch; negative values give times before 1970.
std::chrono::system_clock::time_point at(std::int64_t secs) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

TEST(EngineNamesTest, SuffixGoesBeforeTheLastPiecesExtension) {
  struct Case {
    std::string_view name, expected;
  };
  // Only the last dot of the last piece can start an extension. A leading dot does not, so
  // ".bashrc" gets the suffix at its end, and neither does a dot in a folder name, as in "a.b/c".
  // A final dot counts as an empty extension: "fin." becomes "fin (x).".
  const Case cases[] = {
      {"rapport.tar.gz", "rapport.tar (x).gz"},
      {".bashrc", ".bashrc (x)"},
      {"notes", "notes (x)"},
      {"a.b/c", "a.b/c (x)"},
      {"fin.", "fin (x)."},
      {"docs/plan.odt", "docs/plan (x).odt"},
      {"a/b/.cache", "a/b/.cache (x)"},
      {"", " (x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(suffixed(c.name, " (x)"), c.expected) << c.name;
}

// The expected names fix the offset rule: UTC+1 in winter, UTC+2 in summer. For example 1743336300
// is 12:05 UTC on 30 March 2025, after the change, and shows as 14h05.
TEST(EngineNamesTest, ConflictNamesShowParisTimeByTheFixedRule) {
  struct Case {
    std::string_view name;
    std::string_view device;
    std::int64_t secs;
    std::string_view expected;
  };
  // The pairs are one second apart, on either side of a change. In spring 01h59 is followed by
  // 03h00; in autumn 02h59 is followed by 02h00, so two conflicts an hour apart can get the same
  // name that night. Times before 1970 show as the epoch itself, 01h00 in Paris: the case 400 days
  // earlier gives the same text as 0. In device names a slash or a NUL becomes "-", while dots
  // stay.
  const Case cases[] = {
      // Spring forward at 01:00 UTC on the last Sunday of March, back at 01:00 UTC in October.
      {"a.txt", "Bureau", 1743296399, "a (conflit — Bureau — 2025-03-30 01h59).txt"},
      {"a.txt", "Bureau", 1743296400, "a (conflit — Bureau — 2025-03-30 03h00).txt"},
      {"a.txt", "Bureau", 1761440399, "a (conflit — Bureau — 2025-10-26 02h59).txt"},
      {"a.txt", "Bureau", 1761440400, "a (conflit — Bureau — 2025-10-26 02h00).txt"},
      {"a.txt", "Bureau", 1774745999, "a (conflit — Bureau — 2026-03-29 01h59).txt"},
      {"a.txt", "Bureau", 1774746000, "a (conflit — Bureau — 2026-03-29 03h00).txt"},
      // New year in Paris while it is still the old one in UTC.
      {"a.txt", "Bureau", 1735687800, "a (conflit — Bureau — 2025-01-01 00h30).txt"},
      {"devis.pdf", "Bureau", 1743336300, "devis (conflit — Bureau — 2025-03-30 14h05).pdf"},
      {"docs/plan.odt", "Bureau", 1743336300, "docs/plan (conflit — Bureau — 2025-03-30 14h05).odt"},
      {"notes", "", 0, "notes (conflit —  — 1970-01-01 01h00)"},
      {"notes", "x", -86400 * 400, "notes (conflit — x — 1970-01-01 01h00)"},
      // The device name never adds folders; everything else is kept byte for byte.
      {"docs/a.txt", "PC de A/B", 1743336300, "docs/a (conflit — PC de A-B — 2025-03-30 14h05).txt"},
      {"a.txt", std::string_view("n\0l/../é", 9), 1743336300,
       "a (conflit — n-l-..-é — 2025-03-30 14h05).txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(conflict_name(c.name, c.device, at(c.secs)), c.expected) << c.secs;
  // Far dates keep the rule.
  EXPECT_EQ(conflict_name("a", "x", at(7272417600)), "a (conflit — x — 2200-06-15 14h00)");
}

TEST(EngineNamesTest, FreePathTakesTheFirstVariantWhereNothingIs) {
  test::TempDir dir;
  EXPECT_EQ(free_path(dir / "a.txt"), dir / "a.txt");
  test::write_bytes(dir / "a.txt", "1");
  test::write_bytes(dir / "a 2.txt", "2");
  // Numbering starts at 2: "a.txt" and "a 2.txt" are both taken, so 3 is next.
  EXPECT_EQ(free_path(dir / "a.txt"), dir / "a 3.txt");
  // A dangling link is something: its place is not free.
  fs::create_symlink(dir / "nowhere", dir / "notes");
  EXPECT_EQ(free_path(dir / "notes"), dir / "notes 2");
  fs::create_directory(dir / "d.d");
  // A folder's name is split like a file's, so the number goes before ".d".
  EXPECT_EQ(free_path(dir / "d.d"), dir / "d 2.d");
  // Any failure to read counts as free, also below a file.
  EXPECT_EQ(free_path(dir / "a.txt" / "x"), dir / "a.txt" / "x");
}

TEST(EngineNamesTest, RelOfStripsTheRootPieceByPiece) {
  struct Case {
    std::string path, root, expected;
  };
  // Whole pieces are compared, so "/r2/a" is not under "/r" although the text starts the same.
  // Trailing slashes and "." pieces vanish, and a path with ".." gives an empty result. Empty also
  // stands for the root itself, so a caller can't tell it from a path outside. A byte that is not
  // valid UTF-8 (0xE9 here) becomes U+FFFD.
  const Case cases[] = {
      {"/r/a/b.txt", "/r", "a/b.txt"},
      {"/r/a/b.txt", "/r/", "a/b.txt"},
      {"/r/a/", "/r", "a"},
      {"/r", "/r", ""},
      {"/r/", "/r", ""},
      {"/r2/a", "/r", ""},
      {"/other/a", "/r", ""},
      {"/", "/r", ""},
      {"/r/../etc/passwd", "/r", ""},
      {"/r/./a", "/r", "a"},
      {std::string("/r/caf\xe9/x"), "/r", "caf\xef\xbf\xbd/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(rel_of(c.path, c.root), c.expected) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace quelt::drive::engine
