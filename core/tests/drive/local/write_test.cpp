// test-label: unit
#include "drive/local/write.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::local {
namespace {

namespace fs = std::filesystem;

// Every entry under `dir` with its content (files), its target (links) or "/" (folders).
std::map<std::string, std::string> listing(const fs::path& dir) {
  // A map sorts by path, so two listings compare equal whatever order the file system returns
  // entries in.
  std::map<std::string, std::string> out;
  // The iterator does not enter linked folders by default, so what lies behind a link is left out.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(dir);
    // Must come before the folder test: is_directory() follows links and would list a link to a
    // folder as "/".
    if (it->is_symlink()) {
      out[rel.string()] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel.string()] = "/";
    } else {
      out[rel.string()] = test::read_bytes(it->path());
    }
  }
  return out;
}

// Narrower than a test for Io: it tells a path refused for its form from a failure met on disk.
bool invalid_input(const error::Error& error) {
  const auto* io = error.get<error::Io>();
  return io != nullptr && io->error.kind() == error::IoKind::InvalidInput;
}

// With openat2 and with the piece-by-piece fallback of older kernels.
class LocalWriteTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The switch is not part of the fixture, so it is set for each test and put back in
    // TearDown(); otherwise the fallback would leak into tests that run later.
    detail::resolve_piecewise(GetParam());
    fs::create_directories(m_dir / "root" / "docs");
    fs::create_directories(m_dir / "outside");
    test::write_bytes(m_dir / "outside" / "secret.txt", "secret");
    test::write_bytes(m_dir / "root" / "docs" / "a.txt", "a");
    test::write_bytes(m_dir / "snapshot", "contenu gardé");
    // Both kinds of link lead out of the root, one to a folder and one to a file, so a step that
    // followed either would touch "outside".
    fs::create_directory_symlink(m_dir / "outside", m_dir / "root" / "out");
    fs::create_symlink(m_dir / "outside" / "secret.txt", m_dir / "root" / "docs" / "lien.txt");
    // Opened last, when the tree exists; the optional is there because the root cannot be opened
    // before SetUp() has made it.
    m_opened.emplace(Beneath::open(m_dir / "root").value());
  }
  void TearDown() override { detail::resolve_piecewise(false); }

  test::TempDir m_dir;
  std::optional<Beneath> m_opened;
  const Beneath& root() const { return *m_opened; }
};

// Each test runs twice, with false for openat2 and true for the fallback, and both must give the
// same results.
INSTANTIATE_TEST_SUITE_P(Modes, LocalWriteTest, ::testing::Bool());

TEST_P(LocalWriteTest, PathsThatAreNotPlainNamesAreRefusedBeforeAnythingIsTouched) {
  const auto before = listing(m_dir.path());
  // The length is given for "x\0y" because a view made from the bare literal would end at the zero
  // byte and leave "x", a valid name.
  const std::string_view bad[] = {"",       "../x", "a/../b", std::string_view("x\0y", 3),
                                  "/etc/x", "a//b", "./a",    "a/.",
                                  "a/",     "..",   ".",      "docs/.."};
  for (const std::string_view rel : bad) {
    SCOPED_TRACE(std::string(rel));
    auto pieces = name_pieces(rel);
    ASSERT_FALSE(pieces);
    EXPECT_TRUE(invalid_input(pieces.error()));
    // Tries the bad path as target and as source of a rename, as a folder and as the target of a
    // copy. The good paths beside it exist or are free, so only the bad one can cause the refusal.
    for (auto result : {rename_new(root(), "docs/a.txt", rel), rename_new(root(), rel, "docs/b.txt"),
                        create_folders(root(), rel), copy_new(root(), m_dir / "snapshot", rel)}) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(invalid_input(result.error())) << result.error().debug();
    }
    auto checked = checked_path(root(), rel);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(invalid_input(checked.error()));
  }
  // Covers the whole temporary directory, so a "../x" that escaped the root would show up too.
  EXPECT_EQ(listing(m_dir.path()), before);
  // The other side of the rule: spaces and letters beyond ASCII are plain names.
  EXPECT_EQ(name_pieces("docs/a b/é.txt").value(), (std::vector<std::string_view>{"docs", "a b", "é.txt"}));
}

TEST_P(LocalWriteTest, NoLinkBelowTheRootIsWrittenThrough) {
  const auto outside = listing(m_dir / "outside");
  // Puts a link in the middle of a target and of a source, above a new folder, and at the very end
  // of a copy's target. A link to a file is tried as a folder as well.
  auto results = {
      rename_new(root(), "docs/a.txt", "out/a.txt"),
      rename_new(root(), "out/secret.txt", "docs/volé.txt"),
      create_folders(root(), "out/neuf"),
      create_folders(root(), "docs/lien.txt/neuf"),
      copy_new(root(), m_dir / "snapshot", "out/copie.txt"),
      copy_new(root(), m_dir / "snapshot", "docs/lien.txt"),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<error::Io>());
  }
  // Looking up a path is as strict as writing: it fails even though the file behind the link
  // exists.
  auto checked = checked_path(root(), "out/secret.txt");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is<error::Io>());
  EXPECT_EQ(listing(m_dir / "outside"), outside);
  EXPECT_EQ(test::read_bytes(m_dir / "root" / "docs" / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(m_dir / "root" / "docs" / "volé.txt"));
}

TEST_P(LocalWriteTest, ATakenTargetIsNeverReplaced) {
  test::write_bytes(m_dir / "root" / "docs" / "b.txt", "b");
  auto renamed = rename_new(root(), "docs/a.txt", "docs/b.txt");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(is_taken(renamed.error()));
  // A link counts as taken in its own right: it is neither replaced nor followed to the file it
  // points to.
  auto onto_link = rename_new(root(), "docs/a.txt", "docs/lien.txt");
  ASSERT_FALSE(onto_link);
  EXPECT_TRUE(is_taken(onto_link.error()));
  auto copied = copy_new(root(), m_dir / "snapshot", "docs/b.txt");
  ASSERT_FALSE(copied);
  EXPECT_TRUE(is_taken(copied.error()));
  // The source of a refused rename must still be there, not only the target.
  EXPECT_EQ(test::read_bytes(m_dir / "root" / "docs" / "a.txt"), "a");
  EXPECT_EQ(test::read_bytes(m_dir / "root" / "docs" / "b.txt"), "b");
  EXPECT_EQ(fs::read_symlink(m_dir / "root" / "docs" / "lien.txt"), m_dir / "outside" / "secret.txt");
}

TEST_P(LocalWriteTest, StepsThatSucceedStayBeneathTheRoot) {
  ASSERT_TRUE(create_folders(root(), "docs/2025/mars"));
  ASSERT_TRUE(create_folders(root(), "docs/2025/mars"));  // already there
  ASSERT_TRUE(rename_new(root(), "docs/a.txt", "docs/2025/mars/a.txt"));
  ASSERT_TRUE(copy_new(root(), m_dir / "snapshot", "docs/2025/copie.txt"));
  // A link at the end is moved as a link.
  ASSERT_TRUE(rename_new(root(), "docs/lien.txt", "lien.txt"));
  EXPECT_EQ(checked_path(root(), "docs/2025/copie.txt").value(),
            m_dir / "root" / "docs" / "2025" / "copie.txt");
  // A link as the last piece is allowed, and the path returned is that of the link, not of its
  // target. Only links on the way there are refused.
  EXPECT_EQ(checked_path(root(), "lien.txt").value(), m_dir / "root" / "lien.txt");

  // Being the full listing, this also proves that "docs/a.txt" and "docs/lien.txt" have left their
  // old places and that no stray file remains.
  const std::map<std::string, std::string> expected = {
      {"docs", "/"},
      {"docs/2025", "/"},
      {"docs/2025/mars", "/"},
      {"docs/2025/mars/a.txt", "a"},
      {"docs/2025/copie.txt", "contenu gardé"},
      {"lien.txt", "-> " + (m_dir / "outside" / "secret.txt").string()},
      {"out", "-> " + (m_dir / "outside").string()},
  };
  EXPECT_EQ(listing(m_dir / "root"), expected);
  EXPECT_EQ(test::read_bytes(m_dir / "outside" / "secret.txt"), "secret");
}

TEST_P(LocalWriteTest, AFailedCopyLeavesNothingBehind) {
  // A missing source, a folder, and a link whose target is a readable file: none of them may be
  // copied.
  for (const fs::path& source : {m_dir / "absent", m_dir / "outside", m_dir / "root" / "docs" / "lien.txt"}) {
    SCOPED_TRACE(source.string());
    ASSERT_FALSE(copy_new(root(), source, "docs/copie.txt"));
    // symlink_status() looks at the entry itself, so even a dangling link left at the target would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "root" / "docs" / "copie.txt")));
  }
  // A file stands where a folder is needed; the call must fail and leave the file's content alone.
  auto file_in_the_way = create_folders(root(), "docs/a.txt/x");
  ASSERT_FALSE(file_in_the_way);
  EXPECT_EQ(test::read_bytes(m_dir / "root" / "docs" / "a.txt"), "a");
}

}  // namespace
}  // namespace quelt::drive::local
