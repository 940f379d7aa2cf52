// test-label: net
// The drive end to end through facade calls only: an organisation drive served by the fake service
// on loopback, a folder chosen with drive_open and linked with drive_add_link, its rounds run by
// the real follow task, watcher and queue on state.sqlite, and unlinked with drive_remove_link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "drive/root.hpp"
#include "drive/runtime/runtime.hpp"
#include "net/bucket.hpp"
#include "support/engine_config.hpp"
#include "support/eventually.hpp"
#include "support/facade_world.hpp"
#include "support/fake_drive.hpp"
#include "support/files.hpp"

namespace quelt::ffi::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quelt::ffi::test_world;
using nlohmann::json;
using quelt::test::FakeDrive;

// Remote deletions applied here land in a folder of the test, not in the desktop's trash.
class FolderTrash final : public quelt::drive::engine::LocalTrash {
 public:
  explicit FolderTrash(fs::path dir) : m_dir(std::move(dir)) {}
  // Moves the file by rename and reports the error of that rename. The running number keeps equal
  // names apart: two deletions of c.txt become c.txt.1 and c.txt.2, where without it the second
  // would replace the first. A failure to create the folder is not reported by itself; it shows
  // when the rename into it fails. The rename also needs both paths on one file system, which
  // holds here because the linked folder and the trash lie under the same temporary directory.
  Result<void> trash(const fs::path& path) override {
    std::error_code failed;
    fs::create_directories(m_dir, failed);
    fs::rename(path, m_dir / (path.filename().string() + "." + std::to_string(++m_count)), failed);
    if (failed) return std::unexpected(error::Error(error::IoError::from_error_code(failed)));
    return {};
  }

 private:
  fs::path m_dir;
  // Atomic, so calls from different threads still get different suffixes.
  std::atomic<int> m_count{0};
};

// One signed-in desktop against one fake service, with helpers that look past the facade into the
// engine's database and the service's request log. The helpers that go through shared() work only
// after a login.
class DriveEndToEndTest : public ::testing::Test {
 protected:
  DriveEndToEndTest() {
    drive.add_org("O");
    // One hour outlasts every wait in the test, so a change that arrives was brought by the
    // watcher or by an explicit request, not by the timer.
    world.drive_options.follow_interval = 1h;
    const fs::path trash = world.temp.path() / "trash";
    // The hook outlives this constructor, so it holds its own copy of the trash path; a reference
    // would dangle by the time an engine is configured.
    world.drive_options.engine_hook = std::make_shared<const quelt::drive::runtime::EngineHook>(
        [trash](quelt::drive::engine::EngineConfig& config) {
          config.gate = quelt::test::engine_config().gate;
          config.trash = std::make_shared<FolderTrash>(trash);
          // 60 kB at 20 kB/s: the first download is slow enough to be watched.
          config.throttle.download = std::make_shared<net::Bucket>(std::uint64_t{20'000});
        });
    world.open_facade(false);
  }

  std::shared_ptr<quelt::drive::runtime::Shared> shared() {
    return (*signed_in(*world.facade))->drive().shared();
  }
  // Binds id as ?1 and holds the engine's state guard while the query runs. A failed query has no
  // value to give, so it cannot pass for a count of 0.
  std::int64_t count(const std::string& sql, const std::string& id) {
    auto guard = shared()->engine()->state();
    return guard->query_one<std::int64_t>(sql, id).value();
  }
  // Exactly one row counts: a missing item and a doubled one both give false.
  bool has_item(const std::string& id, const std::string& rel) {
    auto guard = shared()->engine()->state();
    return guard
        ->query_one<std::int64_t>("SELECT COUNT(*) FROM drive_item WHERE link_id = ?1 AND rel_path = ?2", id, rel)
        .value() == 1;
  }
  // A link's queued actions share a lane named after it: for id "x" the lane is "drive:x".
  std::int64_t lane_rows(const std::string& id) {
    return count("SELECT COUNT(*) FROM queue_action WHERE lane = 'drive:' || ?1", id);
  }
  // Adds up what the database still holds for a link. Counts are never negative, so a sum of 0
  // proves each table and the lane empty. The link's own row is found by id, the others by
  // link_id.
  std::int64_t rows_of(const std::string& id) {
    std::int64_t all = count("SELECT COUNT(*) FROM drive_link WHERE id = ?1", id);
    // A table name cannot be a bound parameter, so it is joined into the text; only the id is
    // bound.
    for (const char* table : {"drive_item", "drive_op", "drive_issue", "drive_pending", "drive_hold"})
      all += count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE link_id = ?1", id);
    return all + lane_rows(id);
  }
  // Takes a position in the request log, read before the step under test, and returns the later
  // requests whose method is not GET.
  std::vector<quelt::test::RecordedRequest> writes_since(std::size_t from) {
    const auto requests = world.service.requests();
    std::vector<quelt::test::RecordedRequest> out;
    for (std::size_t i = from; i < requests.size(); ++i)
      if (requests[i].method != "GET") out.push_back(requests[i]);
    return out;
  }
  // Synced alone may still describe an earlier round. Passing that round's time as before demands
  // a strictly later one; nullopt accepts any finished round.
  bool synced_after(const std::string& id, std::optional<quelt::drive::runtime::Time> before) {
    return test::eventually([&] {
      const auto status = shared()->status(id);
      return status && std::holds_alternative<DriveLinkState::Synced>(status->state.value) && status->synced_at &&
             (!before || *status->synced_at > *before);
    }, 40s);
  }

  // Declared before drive, which is built on its service and must be destroyed first.
  World world;
  FakeDrive drive{world.service};
};

TEST_F(DriveEndToEndTest, ALinkedFolderSyncsBothWaysAndUnlinkingKeepsEveryFile) {
  const std::string compta = drive.add_folder("O", "root", "Compta");
  const std::string big(60'000, 'a');
  const std::string a = drive.add_file("O", compta, "a.txt", big);
  const std::string c = drive.add_file("O", compta, "c.txt", "à effacer");
  drive.set_spaces_list("O", json::array({json{{"kind", "SHARED"},
                                               {"backend", "QUELT"},
                                               {"id", "sp1"},
                                               {"organisationId", "O"},
                                               {"rights", {{"view", true}, {"upload", true}, {"delete", true}}}}}));
  ASSERT_TRUE(world.login());

  // The dialog's walk: the organisation's top, then the folder chosen there.
  const Outcome<DrivePlace> top = world.call<DrivePlace>(
      [&](Reply<DrivePlace> reply) { world.facade->drive_open("O", std::nullopt, std::move(reply)); });
  ASSERT_TRUE(top) << describe(top);
  // The link is made from the ids the facade returned in this entry, not from the id the fake gave
  // out above.
  const auto chosen = std::find_if(top->entries.begin(), top->entries.end(),
                                   [](const DriveEntry& entry) { return entry.name == "Compta"; });
  ASSERT_NE(chosen, top->entries.end());
  const fs::path local = world.temp.path() / "disk" / "Compta";
  fs::create_directories(local);

  const Outcome<DriveLinkInfo> info = world.call<DriveLinkInfo>([&](Reply<DriveLinkInfo> reply) {
    world.facade->drive_add_link("O", chosen->node.space_id, chosen->node.target, local, std::move(reply));
  });
  ASSERT_TRUE(info) << describe(info);
  const std::string id = info->id;
  EXPECT_EQ(info->remote_path, "/Compta");

  // The first round brings a.txt through a temporary: a.txt is whole whenever it is there.
  bool temporary_seen = false;
  // The temporary exists only during the download, so each poll looks for it before testing for
  // a.txt.
  ASSERT_TRUE(test::eventually([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(local, ec))
      if (entry.path().filename().string().starts_with(".quelt-dl-")) temporary_seen = true;
    if (!fs::exists(local / "a.txt")) return false;
    // Compared on the first poll that sees the name, before the round is known to be over: a file
    // written in place would be caught here half full.
    EXPECT_EQ(test::read_bytes(local / "a.txt"), big);
    return true;
  }, 40s));
  EXPECT_TRUE(temporary_seen);
  // The wait above ended with a.txt alone, so c.txt is read only once the round has finished.
  ASSERT_TRUE(synced_after(id, std::nullopt));
  EXPECT_EQ(test::read_bytes(local / "c.txt"), "à effacer");

  // A file written here is sent, its queued action done and its state recorded.
  const std::size_t before_upload = world.service.requests().size();
  test::write_bytes(local / "ici.txt", "écrit ici");
  // No round is requested here: the new file has to be noticed by itself.
  ASSERT_TRUE(test::eventually([&] {
    const auto tree = drive.org_tree("O");
    const auto it = tree.find("/Compta/ici.txt");
    return it != tree.end() && it->second == "écrit ici";
  }, 60s));
  EXPECT_FALSE(writes_since(before_upload).empty());
  // The service holds the file before the desktop has recorded the answer, so the rows need a wait
  // of their own.
  EXPECT_TRUE(test::eventually([&] { return lane_rows(id) == 0 && has_item(id, "ici.txt"); }, 40s));

  // Changes made on the service arrive with the round the user asks for.
  ASSERT_TRUE(synced_after(id, std::nullopt));
  // Read before the service changes, so the check after them cannot be met by the round already
  // finished.
  const auto synced_at = shared()->status(id)->synced_at;
  drive.add_file("O", compta, "b.txt", "nouveau");
  drive.move("O", a, compta, "a2.txt");
  drive.remove("O", c);
  world.facade->drive_sync_now(id);
  // The four effects may appear in any order, so they are awaited together. The move shows as
  // a2.txt present and a.txt gone.
  ASSERT_TRUE(test::eventually([&] {
    return fs::exists(local / "b.txt") && fs::exists(local / "a2.txt") && !fs::exists(local / "a.txt") &&
           !fs::exists(local / "c.txt");
  }, 40s));
  EXPECT_EQ(test::read_bytes(local / "b.txt"), "nouveau");
  EXPECT_EQ(test::read_bytes(local / "a2.txt"), big);
  ASSERT_TRUE(synced_after(id, synced_at));

  // Unlinking keeps every file here and there, and forgets everything else of the link.
  const std::size_t before_removal = world.service.requests().size();
  const Outcome<void> removed =
      world.call<void>([&](Reply<void> reply) { world.facade->drive_remove_link(id, std::move(reply)); });
  ASSERT_TRUE(removed) << describe(removed);
  for (const char* name : {"a2.txt", "b.txt", "ici.txt"}) EXPECT_TRUE(fs::exists(local / name)) << name;
  // The marker lies in the folder itself, so the row count below would not reveal one left behind.
  EXPECT_FALSE(fs::exists(local / std::string(quelt::drive::root::kMarkerName)));
  EXPECT_EQ(rows_of(id), 0);
  // Deleting or moving anything on the service would take a request other than GET.
  EXPECT_TRUE(writes_since(before_removal).empty());
  const auto tree = drive.org_tree("O");
  for (const char* path : {"/Compta/a2.txt", "/Compta/b.txt", "/Compta/ici.txt"}) EXPECT_EQ(tree.count(path), 1u) << path;
}

}  // namespace
}  // namespace quelt::ffi::drive
