// test-label: net
// A remote folder deletion applied on a real linked folder, its unchanged content going to the
// desktop's own trash through GIO. GLib reads the data directory once per process, so this
// executable holds one test, which sets it first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drive/engine.hpp"
#include "drive/engine/reconcile.hpp"
#include "queue.hpp"
#include "support/engine_config.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/session_world.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Seven paths are recorded as synchronised: folders d and d/s, two files below them and three k
// files at the root. The pull reports the four d paths as gone, so reconcile has to trash those
// and leave the k files alone.
TEST(ReconcileTrashTest, ARemoteFolderDeletionSendsItsUnchangedContentToTheTrash) {
  test::TempDir home;
  test::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  // With the value "local", GIO uses its own local file implementation and needs no desktop VFS
  // service on the test machine.
  test::ScopedEnv vfs("GIO_USE_VFS", std::string("local"));
  fs::create_directories(home / "data");

  test::World world;
  session::Session session = world.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue queue = queue::Queue::open(world.dir).value();
  std::shared_ptr<Engine> engine = Engine::create(session, queue, test::engine_config()).value();
  const fs::path root = home / "Compta";
  fs::create_directories(root / "d" / "s");
  // The guard lives only inside this lambda, so the engine's state is given back before
  // attach_with and put_item use the engine.
  link::Link link = [&] {
    auto guard = engine->state();
    return link::Link::create(*guard, link::NewLink{"org1", "space1", root, link::Zadedo{"f1"}}, "/Compta")
        .value();
  }();
  auto remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  std::shared_ptr<Runtime> runtime = engine->attach_with(link, remote);

  // Written an hour ago, then recorded as synchronised.
  for (const char* rel : {"d/x.txt", "d/s/y.txt", "k1.txt", "k2.txt", "k3.txt"}) {
    // Each file holds its own relative path, which later tells which file ended up in the bin.
    test::write_bytes(root / rel, rel);
    fs::last_write_time(root / rel, fs::file_time_type::clock::now() - 60min);
  }
  auto synced = local::LocalTree::scan(root).value();
  for (local::LocalEntry& entry : synced.entries) {
    Item item;
    item.rel_path = entry.rel_path();
    item.is_folder = entry.is_folder();
    item.remote_id = "r-" + entry.rel_path();
    item.file_id = entry.file_id();
    if (!entry.is_folder()) {
      item.version = "v1";
      // Hash, size and mtime come from the file on disk, so the stored item matches the scan below
      // and the content counts as unchanged.
      item.sha256 = entry.sha256(root).value();
      item.size = entry.size();
      item.mtime_ms = millis(*entry.mtime());
      item.checked_at = *item.mtime_ms + 5000;
    }
    ASSERT_TRUE(engine->put_item(link.id, item));
  }

  const local::LocalTree scan = local::LocalTree::scan(root).value();
  ItemMap items = engine->items(link.id).value();
  Pulled pulled;
  // Only gone is filled: with no moves and no changed entries, the deletions are the whole of the
  // pull.
  pulled.gone = {"d", "d/s", "d/s/y.txt", "d/x.txt"};
  Plan plan;
  SyncReport report;
  const Result<void> out =
      test::run(*world.runtime,
                engine->reconcile(link, runtime, scan, std::move(items), {}, pulled, plan, report, {}, {},
                                  remote::Rights{true, true, true}, engine->records(link.id).value()));
  ASSERT_TRUE(out) << out.error().debug();

  // Folders count like files: d, d/s, d/s/y.txt and d/x.txt make 4.
  EXPECT_EQ(report.trashed, 4u);
  EXPECT_TRUE(plan.ops.empty());
  EXPECT_TRUE(plan.pending.empty());
  EXPECT_FALSE(fs::exists(root / "d"));
  EXPECT_TRUE(fs::exists(root / "k1.txt"));
  const fs::path bin = home / "data" / "Trash" / "files";
  // The file lies directly in the bin and not under d/, so the entries were trashed one by one and
  // not as one folder tree.
  EXPECT_EQ(test::read_bytes(bin / "x.txt"), "d/x.txt");
  EXPECT_EQ(test::read_bytes(bin / "y.txt"), "d/s/y.txt");
  EXPECT_TRUE(fs::is_directory(bin / "s"));
  EXPECT_TRUE(fs::is_directory(bin / "d"));
  const ItemMap left = engine->items(link.id).value();
  // Of the seven recorded items the four trashed ones are dropped, which leaves k1.txt, k2.txt and
  // k3.txt.
  EXPECT_EQ(left.size(), 3u);
  EXPECT_FALSE(left.contains("d"));
  EXPECT_TRUE(engine->issues(link.id).value().empty());
}

}  // namespace
}  // namespace quelt::drive::engine
