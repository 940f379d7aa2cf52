/*
 * Checks how much room the drive code reports for a volume, and how much of it may be used once a
 * margin is held back. The margin and the usable room are tested as plain arithmetic on made-up
 * sizes. The measuring functions run on real folders, and on a small mounted tmpfs whose total is
 * known in advance, so that a figure taken from the wrong volume is noticed. Where the mount is
 * refused, the test that depends on it is skipped.
 */
#include "drive/disk.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace quelt::drive::disk {
namespace {

// 67,108,864 bytes. It must agree with size=64m in mount_tmpfs, because totals are compared for
// equality.
constexpr std::uint64_t kTmpfsSize = 64u << 20;

std::optional<std::filesystem::path> mount_tmpfs(const test::TempDir& dir) {
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") != 0) return std::nullopt;
  return dir.path();
}

// A 64 MiB tmpfs on a fresh folder, unmounted at the end; no root when mounting is refused.
struct Mounted {
  test::TempDir dir;
  // Declared after dir because members are built in order and the mount point has to exist first.
  std::optional<std::filesystem::path> root = mount_tmpfs(dir);
  ~Mounted() {
    if (root) ::umount2(root->c_str(), MNT_DETACH);
  }
};

// Null stands for a success as well as for an error of another kind, so the tests assert on it
// before following it.
const error::IoError* io_error(const Result<Room>& room) {
  if (room) return nullptr;
  const auto* io = room.error().get<error::Io>();
  return io ? &io->error : nullptr;
}

TEST(Disk, MarginIsFivePercentInWholeHundredthsAndAtLeastTwoGigabytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t total, margin;
  } cases[] = {
      {0, 2'000'000'000},
      {30'000'000'000, 2'000'000'000},
      {40'000'000'000, 2'000'000'000},
      {41'000'000'099, 2'050'000'000},  // 410,000,000 hundredths, not 2,050,000,004.95
      {1'000'000'000'000, 50'000'000'000},
      {kMax, kMax / 100 * 5},
  };
  // 5 % of 30 GB is 1.5 GB, so the floor applies; at 40 GB both give 2 GB. The kMax case needs the
  // division to come before the multiplication, which would otherwise wrap.
  for (const Case& c : cases) EXPECT_EQ(margin(c.total), c.margin) << c.total;

  EXPECT_EQ(usable(Room{.free = 2'000'000'001, .total = 30'000'000'000}), 1u);
  EXPECT_EQ(usable(Room{.free = 2'000'000'000, .total = 30'000'000'000}), 0u);
  // Less free than the margin gives 0, where an unsigned subtraction would wrap to a huge number.
  EXPECT_EQ(usable(Room{.free = 5, .total = 30'000'000'000}), 0u);
  EXPECT_EQ(usable(Room{.free = 60'000'000'000, .total = 1'000'000'000'000}), 10'000'000'000u);
}

TEST(Disk, VolumeRoomRefusesWhatItCannotMeasure) {
  // The length 7 keeps the NUL inside the path. Read as a C string it would stop at "/tmp", a
  // folder that can be measured.
  Result<Room> nul = volume_room(std::string("/tmp\0/x", 7));
  ASSERT_NE(io_error(nul), nullptr);
  EXPECT_EQ(io_error(nul)->kind(), error::IoKind::InvalidInput);
  EXPECT_EQ(io_error(nul)->message(), "chemin invalide");

  test::TempDir dir;
  Result<Room> missing = volume_room(dir / "absent");
  ASSERT_NE(io_error(missing), nullptr);
  EXPECT_EQ(io_error(missing)->kind(), error::IoKind::NotFound);
  EXPECT_EQ(io_error(missing)->raw_os_error(), ENOENT);

  Result<Room> here = volume_room(dir.path());
  ASSERT_TRUE(here) << here.error().debug();
  EXPECT_GT(here->total, 0u);
  EXPECT_LE(here->free, here->total);
}

TEST(Disk, RoomOfMeasuresTheNearestExistingAncestor) {
  Mounted small;
  if (!small.root) GTEST_SKIP() << "mounting a tmpfs was refused: " << std::strerror(errno);
  std::filesystem::create_directories(*small.root / "a");
  for (const std::filesystem::path& path :
       {*small.root, *small.root / "a", *small.root / "a/missing/deeper/file", *small.root / "missing",
        *small.root / std::string("a/with\0nul", 10)}) {
    // "a/missing/deeper/file" is measured at "a". The path with a NUL climbs to "a" too, instead
    // of failing as it does in volume_room.
    Result<Room> room = room_of(path);
    ASSERT_TRUE(room) << path << ": " << room.error().debug();
    EXPECT_EQ(room->total, kTmpfsSize) << path;
    EXPECT_LE(room->free, kTmpfsSize) << path;
  }

  // A relative path none of whose ancestors exist: the current directory's volume.
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(*small.root / "a");
  Result<Room> relative = room_of("quelt-no-such-folder/b/c");
  // Restored before the assertions, so that a failure does not leave the process inside the mount.
  std::filesystem::current_path(was);
  ASSERT_TRUE(relative) << relative.error().debug();
  EXPECT_EQ(relative->total, kTmpfsSize);
}

}  // namespace
}  // namespace quelt::drive::disk
