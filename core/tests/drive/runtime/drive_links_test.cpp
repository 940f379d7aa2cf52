// test-label: net
// Linked folders added and removed through the facade against the fake drive: a source space
// served by the fake service on loopback, the real follow tasks, rounds, queue and state.sqlite,
// and the linked folders in a temporary directory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drive/root.hpp"
#include "drive/runtime/runtime.hpp"
#include "net/bucket.hpp"
#include "support/drive_world.hpp"
#include "support/engine_config.hpp"
#include "support/eventually.hpp"
#include "support/facade_world.hpp"
#include "support/fake_drive.hpp"
#include "support/files.hpp"

namespace quelt::drive::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quelt::ffi::test_world;
using quelt::test::FakeDrive;

ffi::drive::DriveTarget source_folder(std::string path) {
  return ffi::drive::DriveTarget{ffi::drive::DriveTarget::Source{"src", std::move(path)}};
}

// The engine's receive gate sees a roomy disk, whatever this machine's is.
std::shared_ptr<const EngineHook> roomy(std::optional<std::uint64_t> download_rate = std::nullopt) {
  // The hook captures the rate by value, so it stays usable after this function has returned. The
  // bucket is built when the hook runs, which gives each configuration it is applied to a fresh
  // one.
  return std::make_shared<const EngineHook>([download_rate](quelt::drive::engine::EngineConfig& config) {
    config.gate = quelt::test::engine_config().gate;
    // With no rate given, the throttle keeps whatever the configuration already holds.
    if (download_rate) config.throttle.download = std::make_shared<net::Bucket>(*download_rate);
  });
}

// The desktop's trash stand-in: moves into a folder of the test, each move held while the test
// keeps it closed.
class HeldTrash final : public quelt::drive::engine::LocalTrash {
 public:
  explicit HeldTrash(fs::path dir) : m_dir(std::move(dir)) {}
  // Counts the move, wakes entered(), then waits for open() before touching the disk. The wait
  // ends after 30 s even if the trash is still closed, so a test that fails before open() cannot
  // hang its round forever. The mutex is released before the move itself, so close(), open() and
  // entered() never wait on the disk.
  Result<void> trash(const fs::path& path) override {
    {
      std::unique_lock lock(m_mutex);
      // Counted before the wait, since entered() has to report a move that is still being held.
      ++m_entered;
      m_cv.notify_all();
      m_cv.wait_for(lock, 30s, [this] { return !m_closed; });
    }
    std::error_code failed;
    fs::create_directories(m_dir, failed);
    // The rename sets the error code afresh, so its result alone decides the answer; a folder that
    // could not be created shows up here as a failed rename.
    fs::rename(path, m_dir / path.filename(), failed);
    if (failed) return std::unexpected(error::Error(error::IoError::from_error_code(failed)));
    return {};
  }
  // Holds the moves that come after it. The entry count is not reset, so entered() would also
  // report a move made earlier: a test must close the trash before the first move it wants to
  // catch.
  void close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
  }
  void open() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = false;
    }
    // Notified after the lock is released, so a woken move can take the mutex at once.
    m_cv.notify_all();
  }
  // Returns true at once if a move has already come in, otherwise waits up to the given time for
  // the first one.
  bool entered(std::chrono::milliseconds within) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, within, [this] { return m_entered > 0; });
  }

 private:
  fs::path m_dir;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_closed = false;
  int m_entered = 0;
};

// Looks at the folder's own entries, not below them. A folder that cannot be opened leaves the
// iterator at its end and gives false rather than an exception.
bool has_temporary(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with(".quelt-dl-")) return true;
  return false;
}

class DriveLinksTest : public ::testing::Test {
 protected:
  // The options have to be in place before the facade is opened. A test that needs another engine
  // hook sets it and then opens the facade again, before signing in.
  DriveLinksTest() {
    drive.add_source("S");
    // An hour is far longer than any wait in these tests, so a round seen here was not started by
    // the interval.
    world.drive_options.follow_interval = 1h;
    world.drive_options.engine_hook = roomy();
    world.open_facade(false);
  }

  void sign_in() {
    auto account = world.login();
    ASSERT_TRUE(account) << describe(account);
  }
  // Goes through the signed-in session, so sign_in() must have succeeded first. The same holds for
  // count() and rows_of(), which reach the state database through it.
  std::shared_ptr<Shared> shared() { return (*signed_in(*world.facade))->drive().shared(); }
  // Creates the folder before returning it, because the tests link, write to and canonicalise a
  // path that must exist.
  fs::path folder(const std::string& name) {
    const fs::path path = world.temp.path() / "disk" / name;
    fs::create_directories(path);
    return path;
  }
  // Turns the facade's reply-based call into a returned outcome. The organisation "O" and space
  // "S" are fixed, and "S" is the source the constructor added to the fake drive.
  ffi::Outcome<ffi::drive::DriveLinkInfo> add(const fs::path& local, std::string remote) {
    return world.call<ffi::drive::DriveLinkInfo>([&](ffi::Reply<ffi::drive::DriveLinkInfo> reply) {
      world.facade->drive_add_link("O", "S", source_folder(std::move(remote)), local, std::move(reply));
    });
  }
  ffi::Outcome<void> remove(const std::string& id) {
    return world.call<void>(
        [&](ffi::Reply<void> reply) { world.facade->drive_remove_link(id, std::move(reply)); });
  }
  // The statement must use ?1, as the id is always bound. A failed query throws from value()
  // instead of passing for a count of zero.
  std::int64_t count(const std::string& sql, const std::string& id) {
    auto guard = shared()->engine()->state();
    return guard->query_one<std::int64_t>(sql, id).value();
  }
  // Adds up what the state database holds for one link, so zero means no trace in any of these
  // tables. The link's own row is found by id, the others by link_id, and queued actions by lane:
  // "link_x" is looked up as "drive:link_x".
  std::int64_t rows_of(const std::string& id) {
    std::int64_t all = 0;
    for (const char* table : {"drive_link", "drive_item", "drive_op", "drive_issue", "drive_pending", "drive_hold"}) {
      const std::string column = std::string(table) == "drive_link" ? "id" : "link_id";
      all += count(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?1", table, column), id);
    }
    return all + count("SELECT COUNT(*) FROM queue_action WHERE lane = 'drive:' || ?1", id);
  }
  // Counts over every event recorded so far, so the number only grows and the tests wait for 1,
  // then 2, and so on.
  int all_links_notes() {
    const auto events = world.calls->drives();
    return static_cast<int>(
        std::count(events.begin(), events.end(), ffi::drive::DriveEvent{ffi::drive::DriveEvent::AllLinks{}}));
  }
  int link_notes(const std::string& id) {
    const auto events = world.calls->drives();
    return static_cast<int>(
        std::count(events.begin(), events.end(), ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{id}}));
  }
  // Counts the requests by which the source is read, its changes and its lists. Zero therefore
  // means that no round has asked the service for content.
  int pulls() {
    const auto requests = world.service.requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.method == "GET" && (r.path.starts_with(std::string(kSourceBase) + "changes") ||
                                   r.path.starts_with(std::string(kSourceBase) + "list"));
    }));
  }

  // Declared before the fake drive, which is built on this world's service and must be destroyed
  // before it.
  World world;
  FakeDrive drive{world.service};
};

// With the interval at one hour, a pull seen within 5 s can only come from the add itself. The
// answer is checked first: it describes a link that has not synced yet, with no time, nothing
// pending and no issue.
TEST_F(DriveLinksTest, AnAddedLinkAnswersWaitingAndItsFirstRoundFollowsAtOnce) {
  drive.source_put("S", "/Partage/a.txt", "facture");
  sign_in();
  // Heard before the add, so the answer can already carry the organisation's name as the drive's
  // name.
  shared()->heard_organisations({{"O", "Ferme du Bois"}});
  const fs::path local = folder("Partage");
  const ffi::Outcome<ffi::drive::DriveLinkInfo> info = add(local, "/Partage");
  ASSERT_TRUE(info) << describe(info);
  EXPECT_TRUE(info->id.starts_with("link_"));
  EXPECT_EQ(info->org_id, "O");
  EXPECT_EQ(info->space_id, "S");
  EXPECT_EQ(info->target, source_folder("/Partage"));
  // Compared in canonical form, as the temporary directory may itself be reached through a
  // symbolic link.
  EXPECT_EQ(info->local_root, fs::canonical(local).string());
  EXPECT_EQ(info->remote_path, "/Partage");
  EXPECT_EQ(info->drive_name, "Ferme du Bois");
  EXPECT_EQ(info->state, ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Waiting{}});
  EXPECT_EQ(info->synced_at, std::nullopt);
  EXPECT_EQ(info->pending, 0u);
  EXPECT_EQ(info->issues, 0u);
  EXPECT_FALSE(info->paused);
  EXPECT_EQ(quelt::drive::root::read_marker(local).value(), info->id);
  EXPECT_TRUE(test::eventually([&] { return all_links_notes() == 1; }));

  // The first round needs no wake-up.
  EXPECT_TRUE(test::eventually([&] { return pulls() >= 1; }, 5s));
  EXPECT_TRUE(test::eventually([&] { return fs::exists(local / "a.txt"); }));
  EXPECT_EQ(test::read_bytes(local / "a.txt"), "facture");
}

// Tries three refusals in turn on the same local folder: no view right, no such remote folder, and
// a marker already present. The state is checked once at the end, so a trace left by any of them
// would show.
TEST_F(DriveLinksTest, ARefusedAddStartsAndNotesNothing) {
  sign_in();
  drive.source_mkdir("S", "/Partage");
  // The upload right stays on, which shows that the missing view right is enough to refuse.
  drive.set_space("S", nlohmann::json::parse(R"({"rights":{"view":false,"upload":true,"delete":false}})"));
  const fs::path local = folder("Partage");
  const ffi::Outcome<ffi::drive::DriveLinkInfo> refused = add(local, "/Partage");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ffi::ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message(), "Ce dossier du Drive n'est pas dans vos accès.");

  // The rights are given back so that the next refusal can only be about the missing folder.
  drive.set_space("S", nlohmann::json::parse(R"({"rights":{"view":true,"upload":true,"delete":true}})"));
  const ffi::Outcome<ffi::drive::DriveLinkInfo> gone = add(local, "/Ailleurs");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Ce dossier du Drive est introuvable.");

  // Plays a folder that already belongs to a link called "foo". The marker must still read "foo"
  // at the end: a refused add may not take it over.
  test::write_bytes(local / std::string(quelt::drive::root::kMarkerName), "foo");
  const ffi::Outcome<ffi::drive::DriveLinkInfo> marked = add(local, "/Partage");
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(), "Ce dossier porte le repère d'une autre liaison (foo).");

  // The condition is always true and is there because count() binds a parameter; the statement
  // counts the links of the whole table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_link WHERE ?1 = ?1", ""), 0);
  EXPECT_EQ(quelt::drive::root::read_marker(local).value(), "foo");
  EXPECT_EQ(all_links_notes(), 0);
  EXPECT_EQ(pulls(), 0);
}

TEST_F(DriveLinksTest, ARemovedLinkKeepsEveryFileAndLeavesNoRow) {
  drive.source_put("S", "/Partage/a.txt", "facture");
  drive.source_put("S", "/Partage/sous/b.txt", "devis");
  sign_in();
  const fs::path local = folder("Partage");
  const ffi::Outcome<ffi::drive::DriveLinkInfo> info = add(local, "/Partage");
  ASSERT_TRUE(info) << describe(info);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(local / "sous/b.txt") && fs::exists(local / "a.txt"); }));
  // Waits for the synced state as well as the files, so the removal meets a link whose first round
  // is finished.
  ASSERT_TRUE(test::eventually([&] {
    const auto status = shared()->status(info->id);
    return status && std::holds_alternative<ffi::drive::DriveLinkState::Synced>(status->state.value);
  }));
  // Written after the sync, so the service has never seen this file; an upload of it would show
  // among the requests below.
  test::write_bytes(local / "ici.txt", "local");
  // Marks where the removal's requests begin, since the loop further down must not judge those of
  // the sign-in and the first round.
  const std::size_t requests_before = world.service.requests().size();
  // The add's note has to be delivered before the removal, or the two could be merged and the
  // count would never reach 2.
  ASSERT_TRUE(test::eventually([&] { return all_links_notes() == 1; }));

  ASSERT_TRUE(remove(info->id));
  EXPECT_EQ(test::read_bytes(local / "a.txt"), "facture");
  EXPECT_EQ(test::read_bytes(local / "sous/b.txt"), "devis");
  EXPECT_EQ(test::read_bytes(local / "ici.txt"), "local");
  EXPECT_FALSE(fs::exists(local / std::string(quelt::drive::root::kMarkerName)));
  EXPECT_EQ(rows_of(info->id), 0);
  EXPECT_EQ(shared()->status(info->id), std::nullopt);
  EXPECT_FALSE(shared()->follows(info->id));
  EXPECT_TRUE(test::eventually([&] { return all_links_notes() == 2; }));
  // Nothing sent to the service: no deletion, no upload of the local file.
  const auto requests = world.service.requests();
  for (std::size_t i = requests_before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET") << requests[i].target;
  }
  EXPECT_EQ(drive.source_tree("S").count("/Partage/a.txt"), 1u);

  // An unknown id, and the same id again, still succeed and note the links (each note awaited:
  // notes not yet delivered are merged).
  EXPECT_TRUE(remove(info->id));
  EXPECT_TRUE(test::eventually([&] { return all_links_notes() == 3; }));
  EXPECT_TRUE(remove("link_unknown"));
  EXPECT_TRUE(test::eventually([&] { return all_links_notes() == 4; }));
}

TEST_F(DriveLinksTest, RemovingALinkDuringASlowDownloadCancelsItsRound) {
  // 100 kB at 4 kB/s: the round is in its download when the link goes.
  world.drive_options.engine_hook = roomy(4000);
  // Opened again so that the engine is set up with the slow hook. The whole file would take about
  // 25 s at this rate (100,000 / 4,000), which leaves time to remove the link midway.
  world.open_facade(false);
  drive.source_put("S", "/Partage/lent.bin", std::string(100'000, 'x'));
  sign_in();
  const fs::path local = folder("Partage");
  const ffi::Outcome<ffi::drive::DriveLinkInfo> info = add(local, "/Partage");
  ASSERT_TRUE(info) << describe(info);
  // The temporary file is the proof that the download has begun; removing the link earlier would
  // not test the cancelling.
  ASSERT_TRUE(test::eventually([&] { return has_temporary(local); }));
  ASSERT_TRUE(test::eventually([&] { return all_links_notes() == 1; }));

  ASSERT_TRUE(remove(info->id));
  EXPECT_EQ(rows_of(info->id), 0);
  EXPECT_FALSE(fs::exists(local / "lent.bin"));
  // The removal's note comes after every note of the cancelled round.
  ASSERT_TRUE(test::eventually([&] { return all_links_notes() == 2; }));
  // Taken once the removal's own note is in, so any increase later would come from the cancelled
  // round.
  const int link_notes_then = link_notes(info->id);

  // Nothing of that round lands later either: the other link's round is the yardstick.
  drive.source_put("S", "/Autre/c.txt", "c");
  const fs::path other = folder("Autre");
  const ffi::Outcome<ffi::drive::DriveLinkInfo> second = add(other, "/Autre");
  ASSERT_TRUE(second) << describe(second);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(other / "c.txt"); }));
  EXPECT_EQ(rows_of(info->id), 0);
  EXPECT_FALSE(fs::exists(local / "lent.bin"));
  EXPECT_EQ(link_notes(info->id), link_notes_then);
}

TEST_F(DriveLinksTest, RemovingALinkWaitsForTheFileStepItsRoundHadStarted) {
  // Kept under the same temporary directory as the linked folder, because a rename cannot cross
  // file systems.
  auto trash = std::make_shared<HeldTrash>(world.temp.path() / "trash");
  // The hook captures the shared pointer, so the engine moves files through the very object the
  // test closes and opens.
  world.drive_options.engine_hook = std::make_shared<const EngineHook>([trash](quelt::drive::engine::EngineConfig& config) {
    config.gate = quelt::test::engine_config().gate;
    config.trash = trash;
  });
  world.open_facade(false);
  // Three files: deleting the only one would be held as a mass deletion.
  drive.source_put("S", "/Partage/a.txt", "facture");
  drive.source_put("S", "/Partage/b.txt", "devis");
  drive.source_put("S", "/Partage/c.txt", "bon");
  sign_in();
  const fs::path local = folder("Partage");
  const ffi::Outcome<ffi::drive::DriveLinkInfo> info = add(local, "/Partage");
  ASSERT_TRUE(info) << describe(info);
  // The files must be synced before the remote one goes, otherwise its absence would not be a
  // deletion to carry out here.
  ASSERT_TRUE(test::eventually([&] {
    const auto status = shared()->status(info->id);
    return status && std::holds_alternative<ffi::drive::DriveLinkState::Synced>(status->state.value);
  }));

  // The service deleted a.txt: a round moves it to the trash, on the blocking pool, once the
  // fresh download has settled here.
  trash->close();
  drive.source_remove("S", "/Partage/a.txt");
  // One request may come too early, so each try asks for a round again and gives it 200 ms to
  // reach the trash.
  ASSERT_TRUE(test::eventually([&] {
    world.facade->drive_sync_now(info->id);
    return trash->entered(200ms);
  }, 40s));
  // The removal is started without waiting for its answer: this thread still has to open the trash
  // that the removal depends on.
  Pending<void> removal;
  world.facade->drive_remove_link(info->id, removal.reply(world.loop));
  // Only a safety margin: a removal that did not wait would be back long before it.
  EXPECT_EQ(removal.future.wait_for(300ms), std::future_status::timeout);
  // The move is still held before its rename, so the file has not left the linked folder.
  EXPECT_TRUE(fs::exists(local / "a.txt"));
  trash->open();
  const ffi::Outcome<void> removed = removal.get();
  ASSERT_TRUE(removed) << describe(removed);
  // The step the round had started ended before the call did; nothing of it came after.
  EXPECT_FALSE(fs::exists(local / "a.txt"));
  EXPECT_TRUE(fs::exists(world.temp.path() / "trash" / "a.txt"));
  EXPECT_EQ(rows_of(info->id), 0);
}

}  // namespace
}  // namespace quelt::drive::runtime
