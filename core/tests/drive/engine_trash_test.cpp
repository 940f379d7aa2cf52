// test-label: unit
// The desktop's own trash through GIO. GLib reads the data directory once per process, so this
// executable holds one test, which sets it first.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "drive/engine/config.hpp"
#include "drive/engine/local_steps.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;

TEST(EngineTrashTest, TrashedEntriesLeaveTheLinkAndCanBeRestoredFromTheTrash) {
  test::TempDir home;
  test::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  test::ScopedEnv vfs("GIO_USE_VFS", std::string("local"));
  fs::create_directories(home / "data");
  const fs::path root = home / "Compta";
  fs::create_directories(root / "2024" / "mars");
  fs::create_directories(home / "outside");
  test::write_bytes(root / "facture.pdf", "facture");
  test::write_bytes(root / "2024" / "mars" / "note.txt", "note");
  test::write_bytes(home / "outside" / "secret.txt", "secret");
  fs::create_directory_symlink(home / "outside", root / "out");

  OsTrash trash;
  const auto beneath = local::Beneath::open(root).value();
  ASSERT_TRUE(trash_beneath(beneath, "facture.pdf", trash));
  ASSERT_TRUE(trash_beneath(beneath, "2024", trash));
  EXPECT_FALSE(fs::exists(root / "facture.pdf"));
  EXPECT_FALSE(fs::exists(root / "2024"));

  const fs::path bin = home / "data" / "Trash";
  EXPECT_EQ(test::read_bytes(bin / "files" / "facture.pdf"), "facture");
  EXPECT_EQ(test::read_bytes(bin / "files" / "2024" / "mars" / "note.txt"), "note");
  for (const char* name : {"facture.pdf", "2024"}) {
    const std::string info = test::read_bytes(bin / "info" / (std::string(name) + ".trashinfo"));
    EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
    EXPECT_NE(info.find("Path=" + (root / name).string()), std::string::npos) << info;
    EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  }

  // Nothing is trashed through a link, and a failure carries GIO's text as an Io error of kind other.
  EXPECT_FALSE(trash_beneath(beneath, "out/secret.txt", trash));
  EXPECT_EQ(test::read_bytes(home / "outside" / "secret.txt"), "secret");
  auto missing = trash_beneath(beneath, "absent.txt", trash);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<error::Io>());
  EXPECT_EQ(missing.error().get<error::Io>()->error.kind(), error::IoKind::Other);
  EXPECT_FALSE(missing.error().get<error::Io>()->error.message().empty());
}

}  // namespace
}  // namespace quelt::drive::engine
