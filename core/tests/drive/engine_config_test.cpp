/*
 * Checks what an engine is set up with: the default configuration, the remote store chosen for a
 * link, and the trash that receives local files. A store comes from remote_for, given either
 * separate values or a stored link, and the tests find its concrete type with a dynamic cast.
 * Configurations and stores must not share state between calls, so changing one may not show in
 * another. The trash test works on real files in a temporary home and changes environment
 * variables for its duration.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "drive/engine/config.hpp"
#include "drive/remote/source.hpp"
#include "drive/remote/zovovu.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EngineConfigTest, DefaultsAndTheDeviceNameAsGiven) {
  // Accents, a dash, a four-byte character and an empty name must all come back byte for byte,
  // with no trimming and no fallback name.
  for (std::string name : {std::string("Poste de Zoé — bureau\xF0\x9F\x96\xA5"), std::string()}) {
    const auto before = std::chrono::system_clock::now();
    EngineConfig config = EngineConfig::create(name);
    EXPECT_EQ(config.device_name, name);
    EXPECT_EQ(config.settle, 3s);
    EXPECT_EQ(config.upload_recency, 120s);
    EXPECT_EQ(config.walk_interval, 600s);
    ASSERT_NE(std::dynamic_pointer_cast<OsTrash>(config.trash), nullptr);
    ASSERT_TRUE(config.clock);
    // Read between two system clock readings, which shows that the default clock gives the current
    // time without fixing a value.
    const auto read = config.clock();
    EXPECT_GE(read, before);
    EXPECT_LE(read, std::chrono::system_clock::now());
    EXPECT_EQ(config.mass_max, 50u);
    EXPECT_DOUBLE_EQ(config.mass_ratio, 0.1);
    EXPECT_EQ(config.mass_min, 5u);
    EXPECT_EQ(config.thumbnails, nullptr);
    EXPECT_EQ(config.naming, 2);
    ASSERT_NE(config.throttle.upload, nullptr);
    ASSERT_NE(config.throttle.download, nullptr);
    // Separate objects, so a rate set on downloads leaves uploads as they were.
    EXPECT_NE(config.throttle.upload, config.throttle.download);
    EXPECT_FALSE(config.throttle.upload->lock()->rate.has_value());
    EXPECT_FALSE(config.throttle.download->lock()->rate.has_value());
  }
  // Two configurations share nothing.
  EXPECT_NE(EngineConfig::create("a").throttle.upload, EngineConfig::create("a").throttle.upload);
}

TEST(EngineConfigTest, TheClockCanBeReplaced) {
  EngineConfig config = EngineConfig::create("Poste");
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  config.clock = [fixed] { return fixed; };
  // The replaced clock has to follow the configuration when it is copied; the lambda holds the
  // time by value, so the copy depends on nothing else.
  EngineConfig copy = config;
  EXPECT_EQ(copy.clock(), fixed);
}

TEST(EngineConfigTest, RemoteForChoosesTheStoreByKind) {
  // The doubled and trailing slashes are there to be normalised: "/Compta//2024/" becomes
  // "/Compta/2024".
  auto cellar = remote_for("org1", "space1", link::Zadedo{"f42"}, "/Compta//2024/");
  // A borrowed pointer, valid only while cellar owns the store.
  auto* drive = dynamic_cast<remote::ZovovuRazed*>(cellar.get());
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->org_id(), "org1");
  EXPECT_EQ(drive->space_id(), "space1");
  EXPECT_EQ(drive->folder_id(), "f42");
  EXPECT_EQ(drive->root_path(), "/Compta/2024");

  // A source is rooted at its own path, whatever the link's stored remote path says.
  auto source = remote_for("org1", "space2", link::Source{"src1", "docs//2024/"}, "/elsewhere");
  auto* nas = dynamic_cast<remote::SourceDrive*>(source.get());
  ASSERT_NE(nas, nullptr);
  EXPECT_EQ(nas->space_id(), "space2");
  EXPECT_EQ(nas->root_path(), "/docs/2024");

  link::Link stored;
  stored.id = "link_1";
  stored.org_id = "org1";
  stored.space_id = "space2";
  stored.kind = link::Source{"src1", "/A/B"};
  stored.remote_path = "/Z";
  // The overload for a stored link follows the same rule: "/Z" is ignored for a source and used
  // for the other kind below.
  EXPECT_EQ(remote_for(stored)->root_path(), "/A/B");
  stored.kind = link::Zadedo{"root"};
  EXPECT_NE(dynamic_cast<remote::ZovovuRazed*>(remote_for(stored).get()), nullptr);
  EXPECT_EQ(remote_for(stored)->root_path(), "/Z");
}

TEST(EngineConfigTest, TwoCallsGiveTwoIndependentStores) {
  // The first kind takes its root from the path argument, the second from its own path. Both are
  // "/docs", so one set of checks serves for the two.
  const link::LinkKind kinds[] = {link::Zadedo{"f1"}, link::Source{"src1", "/docs"}};
  for (const auto& kind : kinds) {
    auto first = remote_for("org1", "space1", kind, "/docs");
    auto second = remote_for("org1", "space1", kind, "/docs");
    ASSERT_NE(first, second);
    first->set_root_path("/moved/here");
    EXPECT_EQ(first->root_path(), "/moved/here");
    EXPECT_EQ(second->root_path(), "/docs");
  }
}

TEST(EngineConfigTest, OsTrashMovesTheFileToTheUsersTrash) {
  // Declared before the two variables, so the environment is restored before the folder is
  // destroyed.
  test::TempDir home;
  // GLib reads the data directory once per process: this is the only test here that asks.
  test::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  test::ScopedEnv vfs("GIO_USE_VFS", std::string("local"));
  fs::create_directories(home / "data");
  test::write_bytes(home / "note.txt", "bonjour");

  OsTrash trash;
  ASSERT_TRUE(trash.trash(home / "note.txt"));
  EXPECT_FALSE(fs::exists(home / "note.txt"));
  // The trash keeps its files under Trash/files in the data directory, here the temporary one, so
  // the user's real trash is left alone.
  EXPECT_EQ(test::read_bytes(home / "data/Trash/files/note.txt"), "bonjour");

  auto missing = trash.trash(home / "absent.txt");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<error::Io>());
  // A file that does not exist gives the kind Other, not NotFound, so a caller cannot recognise
  // absence by the kind.
  EXPECT_EQ(missing.error().get<error::Io>()->error.kind(), error::IoKind::Other);
}

}  // namespace
}  // namespace quelt::drive::engine
