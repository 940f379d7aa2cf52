#include "drive/local/beneath.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "drive/local/tree.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDepth = 22;

std::string folder_name(int i) {
  return fmt::format("{:02}", i) + std::string(198, 'd');  // 200 bytes
}

// Each folder of `pieces` below `root` opened from its parent's descriptor: no single path reaches
// the deepest ones.
std::vector<util::Fd> folders_down(const fs::path& root, const std::vector<std::string>& pieces, bool make) {
  std::vector<util::Fd> out;
  out.emplace_back(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& piece : pieces) {
    if (make) ::mkdirat(out.back().get(), piece.c_str(), 0755);
    out.emplace_back(::openat(out.back().get(), piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return out;
}

// Beneath, with openat2 and with the piece-by-piece resolution of older kernels.
class DeepPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    detail::resolve_piecewise(GetParam());
    fs::create_directories(m_root);
    for (int i = 0; i < kDepth; ++i) m_folders.push_back(folder_name(i));
    const std::vector<util::Fd> made = folders_down(m_root, m_folders, true);
    const util::Fd file(::openat(made.back().get(), "fichier.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    EXPECT_EQ(::write(file.get(), "profond", 7), 7);
    for (const std::string& folder : m_folders) m_rel += folder + "/";
    m_rel += "fichier.txt";
  }
  void TearDown() override {
    detail::resolve_piecewise(false);
    // The tree cut in two halves that paths reach again, for the temp folder's removal.
    const std::vector<std::string> upper(m_folders.begin(), m_folders.begin() + kDepth / 2);
    const std::vector<util::Fd> folders = folders_down(m_root, upper, false);
    const util::Fd top(::open(m_dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ::renameat(folders.back().get(), m_folders[kDepth / 2].c_str(), top.get(), "moitie");
  }

  test::TempDir m_dir;
  fs::path m_root = m_dir / "root";
  std::vector<std::string> m_folders;
  std::string m_rel;
};

// 22 folders of 200-byte names: a path of some 4,400 bytes, longer than one system call takes.
TEST_P(DeepPaths, AFileBeyondWhatOneCallTakesIsOpenedHashedAndFoundUnchanged) {
  ASSERT_GT(m_rel.size(), std::size_t{PATH_MAX});
  const Beneath beneath = Beneath::open(m_root).value();
  auto meta = beneath.stat(m_rel);
  ASSERT_TRUE(meta) << meta.error().debug();
  EXPECT_TRUE(meta->is_regular());
  EXPECT_EQ(meta->size, 7u);
  auto opened = beneath.open(m_rel, O_RDONLY);
  ASSERT_TRUE(opened) << opened.error().debug();
  char bytes[16] = {};
  EXPECT_EQ(::read(opened->get(), bytes, sizeof bytes), 7);
  EXPECT_EQ(std::string(bytes), "profond");
  auto folder = beneath.open(m_rel.substr(0, m_rel.rfind('/')), O_PATH | O_DIRECTORY);
  ASSERT_TRUE(folder) << folder.error().debug();

  LocalTree tree = LocalTree::scan(m_root).value();
  ASSERT_EQ(tree.entries.size(), std::size_t{kDepth + 1});
  LocalEntry& file = tree.entries.back();
  ASSERT_EQ(file.disk_path(), m_rel);
  const std::string sha = util::sha256_hex("profond");
  auto hashed = file.sha256(m_root);
  ASSERT_TRUE(hashed) << hashed.error().debug();
  EXPECT_EQ(*hashed, sha);
  const WallTime written = *file.mtime();
  EXPECT_TRUE(file.unchanged_on_disk(m_root, std::nullopt, written + 60s));  // old enough: not read
  EXPECT_TRUE(file.unchanged_on_disk(m_root, sha, written));                 // recent: read and hashed
  EXPECT_FALSE(file.unchanged_on_disk(m_root, util::sha256_hex("autre"), written));
  auto again = LocalEntry::file_at(m_root, m_rel);
  ASSERT_TRUE(again) << again.error().debug();
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->file_id(), file.file_id());
}

// Past the first call's reach, a folder swapped for a link to the same content elsewhere is still
// never gone through.
TEST_P(DeepPaths, ALinkDeepDownIsStillRefused) {
  const std::vector<util::Fd> folders = folders_down(m_root, m_folders, false);
  const int parent = folders[kDepth - 1].get();  // holds the last folder (the root comes first)
  const util::Fd outside(::open(m_dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::renameat(parent, m_folders.back().c_str(), outside.get(), "ailleurs"), 0);
  ASSERT_EQ(::symlinkat((m_dir / "ailleurs").c_str(), parent, m_folders.back().c_str()), 0);

  const Beneath beneath = Beneath::open(m_root).value();
  auto opened = beneath.open(m_rel, O_RDONLY);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(is_link_on_the_way(opened.error())) << opened.error().debug();
  auto meta = beneath.stat(m_rel);
  ASSERT_FALSE(meta);
  EXPECT_TRUE(is_link_on_the_way(meta.error())) << meta.error().debug();
  EXPECT_TRUE(beneath.stat(m_rel.substr(0, m_rel.rfind('/'))).value().is_symlink());
}

INSTANTIATE_TEST_SUITE_P(Resolution, DeepPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Piecewise" : "Openat2"; });

}  // namespace
}  // namespace quelt::drive::local
