// test-label: unit
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drive/engine/local_steps.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;

// The paths handed to the trash, which keeps them where they are.
class Recorder final : public LocalTrash {
 public:
  // Success is reported without moving the file, so a test can check both what was asked for and
  // that nothing else touched the disk.
  Result<void> trash(const std::filesystem::path& path) override {
    asked.push_back(path);
    return {};
  }
  std::vector<fs::path> asked;
};

class EngineLocalStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_dir / "root" / "a" / "b");
    fs::create_directories(m_dir / "outside");
    test::write_bytes(m_dir / "outside" / "rapport.pdf", "dehors");
    // The link sits inside the root but leads out of it to a folder that really exists, so joining
    // "out/rapport.pdf" onto the root as plain text would reach the outside file.
    fs::create_directory_symlink(m_dir / "outside", m_dir / "root" / "out");
    // Opening comes last because the root folder has to exist by then; the optional leaves the
    // member empty until this point.
    m_opened.emplace(local::Beneath::open(m_dir / "root").value());
  }
  const local::Beneath& root() const { return *m_opened; }

  test::TempDir m_dir;
  std::optional<local::Beneath> m_opened;
};

TEST_F(EngineLocalStepsTest, RenameTakesTheFirstFreeVariantAndReplacesNothing) {
  const fs::path b = m_dir / "root" / "a" / "b";
  test::write_bytes(b / "rapport.pdf", "1");
  test::write_bytes(b / "rapport (non envoyé).pdf", "ancien");
  // The wanted name is taken, so the number goes before the extension: "rapport (non envoyé).pdf"
  // becomes "rapport (non envoyé) 2.pdf".
  EXPECT_EQ(rename_free(root(), "a/b/rapport.pdf", "a/b/rapport (non envoyé).pdf").value(),
            "a/b/rapport (non envoyé) 2.pdf");
  EXPECT_EQ(test::read_bytes(b / "rapport (non envoyé) 2.pdf"), "1");
  EXPECT_EQ(test::read_bytes(b / "rapport (non envoyé).pdf"), "ancien");
  EXPECT_FALSE(fs::exists(b / "rapport.pdf"));

  // Taken places of any kind are passed over: a folder, a dangling link.
  test::write_bytes(b / "notes", "2");
  fs::create_directory(b / "notes kept");
  fs::create_symlink(m_dir / "nowhere", b / "notes kept 2");
  // The folder holds the plain name and the dangling link holds " 2", so the file lands on " 3". A
  // check that follows links would see nothing at " 2".
  EXPECT_EQ(rename_free(root(), "a/b/notes", "a/b/notes kept").value(), "a/b/notes kept 3");
  EXPECT_EQ(test::read_bytes(b / "notes kept 3"), "2");
}

TEST_F(EngineLocalStepsTest, CopyCreatesANewFileAtTheFirstFreeVariant) {
  test::write_bytes(m_dir / "snapshot", "ma version");
  test::write_bytes(m_dir / "root" / "a" / "devis (conflit).pdf", "leur version");
  // The source is a full path outside the root; the destination alone is relative to the root and
  // bound by it.
  EXPECT_EQ(copy_free(root(), m_dir / "snapshot", "a/devis (conflit).pdf").value(),
            "a/devis (conflit) 2.pdf");
  EXPECT_EQ(test::read_bytes(m_dir / "root" / "a" / "devis (conflit) 2.pdf"), "ma version");
  EXPECT_EQ(test::read_bytes(m_dir / "root" / "a" / "devis (conflit).pdf"), "leur version");
  EXPECT_EQ(test::read_bytes(m_dir / "snapshot"), "ma version");
}

TEST_F(EngineLocalStepsTest, BadPathsAndLinksAreRefusedBeforeAnythingIsTouched) {
  test::write_bytes(m_dir / "root" / "a" / "x.txt", "x");
  test::write_bytes(m_dir / "snapshot", "s");
  Recorder trash;
  // The explicit length of 3 keeps the NUL inside the view; built from the bare literal, it would
  // end at "x", which is a valid name. Of the two paths through the link, "out/rapport.pdf" names
  // an existing file and "out/y" a free place, so refusal doesn't depend on whether the target
  // exists.
  const std::string_view bad[] = {"../x",  "a/../b", "", std::string_view("x\0y", 3), "out/rapport.pdf",
                                  "out/y", "/tmp/x"};
  for (const std::string_view rel : bad) {
    SCOPED_TRACE(std::string(rel));
    // Each bad path is tried as destination and as source, with a good path on the other side, so
    // the bad one alone can cause the refusal.
    EXPECT_FALSE(rename_free(root(), "a/x.txt", rel));
    EXPECT_FALSE(rename_free(root(), rel, "a/y.txt"));
    EXPECT_FALSE(copy_free(root(), m_dir / "snapshot", rel));
    EXPECT_FALSE(trash_beneath(root(), rel, trash));
  }
  EXPECT_TRUE(trash.asked.empty());
  EXPECT_EQ(test::read_bytes(m_dir / "root" / "a" / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(m_dir / "root" / "a" / "y.txt"));
  // One entry means that neither x.txt nor the snapshot was written through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "outside"), fs::directory_iterator()), 1);
  EXPECT_EQ(test::read_bytes(m_dir / "outside" / "rapport.pdf"), "dehors");

  // The same call succeeds on a good path, which ties the refusals above to the paths themselves.
  // The trash receives the full path, not the relative one.
  ASSERT_TRUE(trash_beneath(root(), "a/x.txt", trash));
  EXPECT_EQ(trash.asked, std::vector<fs::path>{m_dir / "root" / "a" / "x.txt"});
}

}  // namespace
}  // namespace quelt::drive::engine
