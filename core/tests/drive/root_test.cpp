/*
 * These tests drive link_root, read_marker and check_root against real folders in a temporary
 * directory. link_root puts an id in .quelt-root and returns the folder's device and inode pair,
 * and check_root later needs both that pair and that id to match. Each check test therefore links
 * first, keeps the returned identity, then disturbs the folder or its marker and compares the
 * resulting error. The exact French display texts are part of what is tested, so rewording a
 * message breaks these tests.
 */
#include "drive/root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::root {
namespace {

namespace fs = std::filesystem;

// Asks the system directly, so the identity link_root returns is compared with an independent
// value. stat follows symbolic links, so a link yields its target's identity.
local::FileId identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_dev, st.st_ino};
}

// Sorted because directory iteration order is unspecified. Dot files are listed too, which is how
// a leftover temporary would show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RootMarker, LinkRootWritesTheIdWithoutALineEndAndAnswersTheIdentity) {
  test::TempDir dir;
  auto id = link_root(dir.path(), "link_abc");
  ASSERT_TRUE(id) << id.error().debug();
  EXPECT_EQ(*id, identity_of(dir.path()));
  EXPECT_EQ(test::read_bytes(dir / ".quelt-root"), "link_abc");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".quelt-root"}));  // no temporary left
  EXPECT_EQ(read_marker(dir.path()).value(), "link_abc");

  // A second write replaces the first in one rename.
  ASSERT_TRUE(link_root(dir.path(), "link_def"));
  EXPECT_EQ(test::read_bytes(dir / ".quelt-root"), "link_def");

  // A regular file cannot be a root. The listing at the end shows that the refusal leaves the file
  // in place and adds nothing beside it.
  test::write_bytes(dir / "file", "x");
  auto refused = link_root(dir / "file", "link_abc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "fichier : la racine n'est pas un dossier");
  EXPECT_EQ(refused.error().get<error::Io>()->error.kind(), error::IoKind::NotADirectory);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".quelt-root", "file"}));
}

TEST(RootMarker, ReadMarkerTrimsAndTellsAbsenceFromFailure) {
  test::TempDir dir;
  // Absence is a success holding nullopt, while the undecodable marker at the end is a failed
  // result.
  EXPECT_EQ(read_marker(dir.path()).value(), std::nullopt);
  test::write_bytes(dir / ".quelt-root", " \tlink_x\r\n");
  EXPECT_EQ(read_marker(dir.path()).value(), "link_x");
  // The byte 0xff never occurs in valid UTF-8.
  test::write_bytes(dir / ".quelt-root", "link_\xff");
  EXPECT_FALSE(read_marker(dir.path()));
}

TEST(RootCheck, EachWayARootCanFail) {
  struct Case {
    const char* name;
    // Runs on a root already linked as link_1, with an empty sibling folder for link targets.
    std::function<void(const fs::path& root, const fs::path& outside)> setup;
    std::string expected;  // "ok" or the display text
  };
  // This text is expected when no regular file stands at the marker's place; the next one when a
  // file is readable but holds another id, or none at all.
  const std::string lost = "le dossier lié a perdu son repère .quelt-root (disque débranché ?)";
  const std::string foreign = "le dossier lié porte le repère d'une autre liaison";
  const Case cases[] = {
      {"marker as written", [](auto&, auto&) {}, "ok"},
      {"marker with a line end", [](auto& r, auto&) { test::write_bytes(r / ".quelt-root", "link_1\n"); },
       "ok"},
      {"empty marker", [](auto& r, auto&) { test::write_bytes(r / ".quelt-root", ""); }, foreign},
      {"another link's marker", [](auto& r, auto&) { test::write_bytes(r / ".quelt-root", "link_2"); },
       foreign},
      {"no marker", [](auto& r, auto&) { fs::remove(r / ".quelt-root"); }, lost},
      {"a folder as marker",
       [](auto& r, auto&) {
         // The file has to go first, since a folder cannot be created over it.
         fs::remove(r / ".quelt-root");
         fs::create_directory(r / ".quelt-root");
       },
       lost},
      {"a link to the right marker",
       [](auto& r, auto& o) {
         // The moved file still holds link_1, so following the link would give "ok". Expecting the
         // lost text shows that a linked marker is refused whatever it contains.
         fs::rename(r / ".quelt-root", o / "marker");
         fs::create_symlink(o / "marker", r / ".quelt-root");
       },
       lost},
      {"marker not UTF-8", [](auto& r, auto&) { test::write_bytes(r / ".quelt-root", "link_\xff"); },
       "dossier lié inaccessible : le repère n'est pas du texte UTF-8"},
      // A marker is read in one go up to a few hundred bytes, the rest after; 64 KiB at most.
      {"the id filling one read exactly",
       [](auto& r, auto&) { test::write_bytes(r / ".quelt-root", std::string(250, ' ') + "link_1"); }, "ok"},
      {"the id after more white space than one read",
       [](auto& r, auto&) { test::write_bytes(r / ".quelt-root", std::string(1000, ' ') + "link_1"); }, "ok"},
      {"the id at the size limit",
       [](auto& r, auto&) {
         // link_1 is 6 bytes, so 65530 line ends bring the file to exactly 65536 bytes, the
         // largest size accepted.
         test::write_bytes(r / ".quelt-root", std::string(64 * 1024 - 6, '\n') + "link_1");
       },
       "ok"},
      {"a marker past the size limit",
       [](auto& r, auto&) {
         // One more line end makes 65537 bytes, which fails even though trimming would leave the
         // right id.
         test::write_bytes(r / ".quelt-root", std::string(64 * 1024 - 5, '\n') + "link_1");
       },
       "dossier lié inaccessible : file too large"},
      {"a link to nowhere as marker",
       [](auto& r, auto& o) {
         fs::remove(r / ".quelt-root");
         fs::create_symlink(o / "nothing", r / ".quelt-root");
       },
       lost},
      {"a link to a folder as marker",
       [](auto& r, auto& o) {
         fs::remove(r / ".quelt-root");
         fs::create_directory_symlink(o, r / ".quelt-root");
       },
       lost},
      {"a pipe as marker, nothing waited on",
       [](auto& r, auto&) {
         // Opening a pipe for reading normally blocks until a writer appears, and none ever does
         // here, so a plain open would hang the test.
         fs::remove(r / ".quelt-root");
         // ASSERT_EQ leaves only this lambda on failure; the loop still goes on to check_root.
         ASSERT_EQ(::mkfifo((r / ".quelt-root").c_str(), 0600), 0);
       },
       lost},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root);
    fs::create_directories(dir / "outside");
    // Taken before setup, which changes only what is inside the root. The identity still matches
    // afterwards, so each failure comes from the marker.
    const local::FileId id = link_root(root, "link_1").value();
    c.setup(root, dir / "outside");
    auto checked = check_root(root, id, "link_1");
    EXPECT_EQ(checked ? "ok" : checked.error().display(), c.expected) << c.name;
  }
}

// The steps share one path and build on each other: each leaves the state the next one starts
// from.
TEST(RootCheck, TheFolderItselfMustBeTheLinkedOne) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  const local::FileId id = link_root(root, "link_1").value();

  // Reached through a link: still the same folder.
  fs::create_directory_symlink(root, dir / "via");
  EXPECT_TRUE(check_root(dir / "via", id, "link_1"));

  // Deleted and made again, marker copied back: another folder.
  // (The old one goes last, so its inode cannot be handed out again.)
  const std::string marker = test::read_bytes(root / ".quelt-root");
  fs::rename(root, dir / "old");
  fs::create_directories(root);
  // With the right id back in place, only the device and inode pair can tell the two folders
  // apart.
  test::write_bytes(root / ".quelt-root", marker);
  fs::remove_all(dir / "old");
  auto changed = check_root(root, id, "link_1");
  ASSERT_FALSE(changed);
  ASSERT_TRUE(changed.error().is<ScanError::Changed>());
  EXPECT_EQ(changed.error().get<ScanError::Changed>()->expected, id);
  EXPECT_EQ(changed.error().get<ScanError::Changed>()->found, identity_of(root));
  EXPECT_EQ(changed.error().display(), "le dossier lié n'est plus le même (disque changé ou dossier recréé)");

  // Gone altogether.
  fs::remove_all(root);
  auto gone = check_root(root, id, "link_1");
  ASSERT_FALSE(gone);
  ASSERT_TRUE(gone.error().is<ScanError::Io>());
  EXPECT_EQ(gone.error().get<ScanError::Io>()->error.kind(), error::IoKind::NotFound);
  // Only the start is compared, leaving free whatever follows the system's message.
  EXPECT_TRUE(gone.error().display().starts_with("dossier lié inaccessible : No such file or directory"))
      << gone.error().display();

  // A file in its place.
  test::write_bytes(root, "x");
  // The file's identity differs from the recorded one too, yet the error is about its kind and not
  // Changed: being a folder takes precedence over being the same one.
  auto file = check_root(root, id, "link_1");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "dossier lié inaccessible : la racine n'est pas un dossier");
}

}  // namespace
}  // namespace quelt::drive::root
