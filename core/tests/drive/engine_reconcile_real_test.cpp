// test-label: net
// Reconciliation with the engine's real effects: a real linked folder, the real state database,
// the real snapshots and downloads against the in-process remote drive.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drive/engine.hpp"
#include "drive/engine/conflict_names.hpp"
#include "drive/engine/reconcile.hpp"
#include "queue.hpp"
#include "support/engine_config.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/files.hpp"
#include "support/session_world.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::Op;

// Runs reconciliation rounds over a temporary folder, a state database and a fake remote drive,
// then checks the returned plan, the report and what is left on disk and in the database. A test
// writes files, calls synchronised to record them as already in step, changes one side, then calls
// reconcile, which scans the folder, works out the absences and runs the engine. Remote moves,
// uploads and deletions only come back as planned operations, while downloads and local renames
// happen during the round itself. The fixture's members build on each other, so their declaration
// order is the setup order.
const remote::Rights kAll{true, true, true};
const remote::Rights kNoUpload{true, false, true};

// What one round leaves behind. The engine fills plan and report through references while it runs,
// and out holds its final result.
struct Round {
  Plan plan;
  SyncReport report;
  // Starts as an error, so a round whose result was never stored cannot pass for a success.
  Result<void> out = std::unexpected(error::Error::io("not run"));
};

class ReconcileRealTest : public ::testing::Test {
 protected:
  // The engine clock stands still: a conflict copy's name tells its minute.
  const local::WallTime m_now = std::chrono::system_clock::now();
  // C++ initialises members in declaration order, and each one below uses earlier ones: the engine
  // needs the clock, session and queue, the link needs the engine and the disk folder, the runtime
  // needs all of these. Moving a line up would read a member that is not built yet.
  test::World m_world;
  session::Session m_session = m_world.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue m_queue = queue::Queue::open(m_world.dir).value();
  test::TempDir m_disk;
  std::shared_ptr<Engine> m_engine = make_engine();
  // The organisation, space, folder id and remote path given in add_link are the same ones the
  // fake drive below is created with.
  link::Link m_link = add_link("Compta");
  std::shared_ptr<test::FakeRemoteDrive> m_remote =
      test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  std::shared_ptr<Runtime> m_runtime = m_engine->attach_with(m_link, m_remote);
  fs::path m_root = m_link.local_root;

  std::shared_ptr<Engine> make_engine() {
    EngineConfig config = test::engine_config();
    // The clock captures the instant by value, so the engine's copy holds no reference to the
    // fixture.
    config.clock = [now = m_now] { return now; };
    auto engine = Engine::create(m_session, m_queue, std::move(config));
    // A member initialiser calls this, where an ASSERT cannot be used because the function returns
    // a value. An exception makes googletest fail the test instead.
    if (!engine) throw std::runtime_error(engine.error().debug());
    return *engine;
  }
  link::Link add_link(const std::string& name) {
    // The local root must exist on disk before a round scans it.
    fs::create_directories(m_disk / name);
    // The guard on the state database lives until this function returns, so the row is created
    // under it and it is released before the next member is built.
    auto guard = m_engine->state();
    return link::Link::create(*guard, link::NewLink{"org1", "space1", m_disk / name, link::Zadedo{"f1"}},
                              "/" + name)
        .value();
  }
  // A file written an hour ago: settled, as the scan and the snapshots want it.
  void write(const std::string& rel, const std::string& bytes, std::chrono::minutes ago = 60min) {
    // Parents are created on the way, so a test can write dir/sub/y.txt without preparing its
    // folders.
    fs::create_directories((m_root / rel).parent_path());
    test::write_bytes(m_root / rel, bytes);
    // Set after the bytes, because writing them would put the time back to now. A test that
    // rewrites a file passes another age, 30 instead of 60 minutes, so that its time differs from
    // the stored one.
    fs::last_write_time(m_root / rel, fs::file_time_type::clock::now() - ago);
  }
  // Everything on disk recorded as synchronised, each file's content served by the remote drive.
  void synchronised() {
    // Call this after writing the starting files and before changing them: it stores what the disk
    // holds at this moment.
    auto scan = local::LocalTree::scan(m_root).value();
    for (local::LocalEntry& entry : scan.entries) {
      Item item;
      item.rel_path = entry.rel_path();
      item.is_folder = entry.is_folder();
      // The remote id is derived from the path, which lets tests expect r-a.txt for a.txt.
      item.remote_id = "r-" + entry.rel_path();
      item.file_id = entry.file_id();
      if (!entry.is_folder()) {
        item.version = "v1";
        item.sha256 = entry.sha256(m_root).value();
        item.size = entry.size();
        item.mtime_ms = millis(*entry.mtime());
        // Five seconds after the write, so the stored hash is trusted: with a gap under three
        // seconds the file would be read again.
        item.checked_at = *item.mtime_ms + 5000;
        // The original bytes stay available under this id, so a later download can bring back the
        // synchronised version after the local file was changed.
        m_remote->set_content(*item.remote_id, test::read_bytes(entry.path(m_root)));
      }
      ASSERT_TRUE(m_engine->put_item(m_link.id, item));
    }
  }
  Round reconcile(remote::Rights rights) {
    Pulled pulled;  // nothing changed remotely
    return reconcile(rights, pulled);
  }
  // Does by hand what comes before the engine's reconcile: scan the disk, load the stored items,
  // and list the items whose path is gone.
  Round reconcile(remote::Rights rights, Pulled& pulled) {
    const local::LocalTree scan = local::LocalTree::scan(m_root).value();
    ItemMap items = m_engine->items(m_link.id).value();
    // Must come before the call below, which moves items away.
    std::vector<local::Absent> missing = absences(scan, items);
    Round round;
    // The coroutine is run on the world's runtime until it yields its result, with plan and report
    // written in place in round.
    round.out =
        test::run(*m_world.runtime, m_engine->reconcile(m_link, m_runtime, scan, std::move(items), {}, pulled,
                                                        round.plan, round.report, std::move(missing), {},
                                                        rights, m_engine->records(m_link.id).value()));
    // EXPECT rather than ASSERT, since the function returns a value. The error text is only built
    // on failure, so a successful result is never asked for its error.
    EXPECT_TRUE(round.out) << round.out.error().debug();
    return round;
  }
  // Flattens the stored issues of one kind to "path: detail". An issue about the whole link has an
  // empty path, so its text begins with the colon.
  std::vector<std::string> issues(IssueKind kind) {
    std::vector<std::string> paths;
    // Kept in a named variable because a range-for over value() of a temporary result could walk a
    // destroyed vector.
    const std::vector<Issue> all = m_engine->issues(m_link.id).value();
    for (const Issue& issue : all) {
      if (issue.kind == kind) paths.push_back(issue.rel_path + ": " + issue.detail);
    }
    return paths;
  }
};

TEST_F(ReconcileRealTest, NothingChangedPlansNothing) {
  write("a.txt", "facture");
  fs::create_directories(m_root / "d");
  write("d/e.txt", "devis");
  synchronised();
  // Sizes, times and identities all match the stored items, so plan, report and issues must stay
  // empty.
  const Round round = reconcile(kAll);
  EXPECT_TRUE(round.plan.ops.empty());
  EXPECT_TRUE(round.plan.pending.empty());
  EXPECT_EQ(round.report, SyncReport{});
  EXPECT_TRUE(m_engine->issues(m_link.id).value().empty());
}

TEST_F(ReconcileRealTest, LocalRenameIsOneMove) {
  write("a.txt", "relevé de mars");
  synchronised();
  // A rename in the same folder keeps the file's identity, which lets the round pair the missing
  // a.txt with the new b.txt.
  fs::rename(m_root / "a.txt", m_root / "b.txt");

  const Round round = reconcile(kAll);
  ASSERT_EQ(round.plan.ops.size(), 1u);
  EXPECT_EQ(round.plan.ops[0].second, (Op{Op::Move{"a.txt", "b.txt", false}}));
  EXPECT_EQ(round.report.moved, 1u);
  // The move replaces the pair of operations the two names would otherwise give, an upload of
  // b.txt and a deletion of a.txt.
  EXPECT_EQ(round.report.uploads, 0u);
  EXPECT_EQ(round.report.deletes, 0u);
}

TEST_F(ReconcileRealTest, FolderRenameIsOneFolderMove) {
  write("dir/x.txt", "x");
  write("dir/sub/y.txt", "y");
  synchronised();
  fs::rename(m_root / "dir", m_root / "new");

  const Round round = reconcile(kAll);
  // One operation for the whole tree: x.txt, sub and sub/y.txt follow the folder and get no move
  // of their own. The last field of the move marks a folder.
  ASSERT_EQ(round.plan.ops.size(), 1u);
  EXPECT_EQ(round.plan.ops[0].second, (Op{Op::Move{"dir", "new", true}}));
  EXPECT_EQ(round.report.moved, 1u);
  EXPECT_EQ(round.report.uploads, 0u);
}

TEST_F(ReconcileRealTest, WithoutUploadRightARenameIsUndone) {
  write("a.txt", "relevé de mars");
  synchronised();
  fs::rename(m_root / "a.txt", m_root / "b.txt");

  const Round round = reconcile(kNoUpload);
  EXPECT_TRUE(round.plan.ops.empty());
  // The old name comes back by download, as b.txt was set aside under a new name and not renamed
  // back.
  EXPECT_EQ(round.report.downloaded, 1u);
  EXPECT_EQ(test::read_bytes(m_root / "a.txt"), "relevé de mars");
  EXPECT_EQ(test::read_bytes(m_root / "b (non envoyé).txt"), "relevé de mars");
  EXPECT_FALSE(fs::exists(m_root / "b.txt"));
  // The issue is attached to the copy's new path, not to b.txt, which no longer exists.
  EXPECT_EQ(issues(IssueKind::NotSent),
            (std::vector<std::string>{
                "b (non envoyé).txt: non envoyé : vous n'avez pas le droit de déposer dans ce "
                "Drive (« b (non envoyé).txt » gardé à part)"}));
  // The stored item survives, so a.txt is still known as synchronised and is not taken for a new
  // file.
  EXPECT_TRUE(m_engine->items(m_link.id).value().contains("a.txt"));

  // The next round finds both settled: the copy carries NOT_SENT and is not set aside again.
  const Round again = reconcile(kNoUpload);
  EXPECT_TRUE(again.plan.ops.empty());
  EXPECT_EQ(again.report, SyncReport{});
  EXPECT_TRUE(fs::exists(m_root / "b (non envoyé).txt"));
}

TEST_F(ReconcileRealTest, WithoutUploadRightAChangeIsKeptAsideAndTheSyncedVersionComesBack) {
  write("a.txt", "version du Drive");
  synchronised();
  // Another size and another time than the stored item, so the file is read and found changed.
  write("a.txt", "modifiée ici", 30min);

  const Round round = reconcile(kNoUpload);
  EXPECT_TRUE(round.plan.ops.empty());
  EXPECT_EQ(round.report.downloaded, 1u);
  // The synchronised bytes are the ones synchronised gave the fake drive under r-a.txt, before the
  // edit.
  EXPECT_EQ(test::read_bytes(m_root / "a.txt"), "version du Drive");
  EXPECT_EQ(test::read_bytes(m_root / "a (non envoyé).txt"), "modifiée ici");
}

TEST_F(ReconcileRealTest, NewFolderWithAFileIsCreatedBeforeTheUpload) {
  // Without a call to synchronised nothing is stored, so both the folder and the file count as
  // new.
  write("f/x.txt", "nouveau");
  const Round round = reconcile(kAll);
  ASSERT_EQ(round.plan.ops.size(), 2u);
  EXPECT_EQ(round.plan.ops[0].second.kind_name(), "mkdir");
  // get returns null when the operation is of another kind, hence the check before it is
  // dereferenced.
  const auto* upload = round.plan.ops[1].second.get<Op::Upload>();
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->rel_path, "f/x.txt");
  // The content to send is already in the spool file when the plan is returned.
  EXPECT_EQ(test::read_bytes(upload->spool), "nouveau");
  // The upload's parent is the folder its creation makes.
  EXPECT_NE(round.plan.ops[1].first.unmarked().dump().find(round.plan.ops[0].first.key), std::string::npos);
  // The folder's creation counts as an upload too: one for f, one for f/x.txt.
  EXPECT_EQ(round.report.uploads, 2u);
}

TEST_F(ReconcileRealTest, ChangedFileIsSentOverItsVersion) {
  write("a.txt", "v1");
  synchronised();
  write("a.txt", "v2 plus longue", 30min);
  const Round round = reconcile(kAll);
  ASSERT_EQ(round.plan.ops.size(), 1u);
  const auto* upload = round.plan.ops[0].second.get<Op::Upload>();
  ASSERT_NE(upload, nullptr);
  // The base is the stored version and the id the stored one, so the upload replaces that file
  // instead of creating another.
  EXPECT_EQ(upload->base, "v1");
  EXPECT_EQ(upload->remote_id, "r-a.txt");
  EXPECT_EQ(test::read_bytes(upload->spool), "v2 plus longue");
}

TEST_F(ReconcileRealTest, TheUploadRouteIsAskedOnlyWithATooLargeHold) {
  write("n.bin", "petit");
  // The planned upload is not carried out here, so n.bin has no stored item and is still a new
  // file in the rounds below.
  const Round without = reconcile(kAll);
  EXPECT_EQ(std::ranges::count(m_remote->calls(), std::string("upload_route")), 0);
  EXPECT_EQ(without.plan.ops.size(), 1u);

  // A hold that still fits the file and the route keeps it out.
  const local::LocalEntry held = local::LocalEntry::file_at(m_root, "n.bin").value().value();
  {
    // The inner block ends the guard's life before the next round uses the database.
    auto guard = m_engine->state();
    // The hold records the size and time read from disk just above, so it still describes the file
    // as it is.
    ASSERT_TRUE(
        guard->execute("INSERT INTO drive_hold (link_id, rel_path, code, size, mtime_ms, route) VALUES (?1, "
                       "?2, 'TOO_LARGE', ?3, "
                       "?4, ?5)",
                       m_link.id, "n.bin", std::int64_t(held.size()), millis(*held.mtime()), "MULTIPART"));
  }
  m_remote->set_upload_route("MULTIPART");
  const Round with = reconcile(kAll);
  // Asked once over both rounds: the first had no hold and did not need the answer.
  EXPECT_EQ(std::ranges::count(m_remote->calls(), std::string("upload_route")), 1);
  EXPECT_TRUE(with.plan.ops.empty());

  // Another route: the hold goes, the file is sent.
  m_remote->set_upload_route("PRESIGNED");
  const Round other = reconcile(kAll);
  EXPECT_EQ(other.plan.ops.size(), 1u);
}

TEST_F(ReconcileRealTest, AMoveThatFailedThreeTimesWaitsForTheUser) {
  write("a.txt", "relevé");
  synchronised();
  fs::rename(m_root / "a.txt", m_root / "b.txt");
  {
    // The hold sits on the new name, b.txt, with three failed attempts.
    auto guard = m_engine->state();
    ASSERT_TRUE(guard->execute(
        "INSERT INTO drive_hold (link_id, rel_path, code, attempts) VALUES (?1, 'b.txt', 'MOVE_FAILED', 3)",
        m_link.id));
  }
  const Round held = reconcile(kAll);
  // Neither the move, nor an upload of b.txt, nor a deletion of a.txt: the drive keeps its only
  // copy until the user decides.
  EXPECT_TRUE(held.plan.ops.empty());
  EXPECT_EQ(
      issues(IssueKind::Unsynced),
      (std::vector<std::string>{"b.txt: déplacé ici, mais Quelt n'a pas pu le déplacer (3 essais) : rien n'a "
                                "été supprimé, à réessayer"}));
  EXPECT_TRUE(fs::exists(m_root / "b.txt"));

  // The user's retry lets the move go again.
  ASSERT_TRUE(m_engine->retry_held(m_link.id));
  const Round again = reconcile(kAll);
  ASSERT_EQ(again.plan.ops.size(), 1u);
  EXPECT_EQ(again.plan.ops[0].second, (Op{Op::Move{"a.txt", "b.txt", false}}));
}

TEST_F(ReconcileRealTest, AdmitAndTooLarge) {
  const remote::RemoteEntry entry{"a.txt", "r-a", false, 10, std::nullopt, "v1"};
  EXPECT_EQ(m_engine->admit(m_link, entry), gate::Admission::Admitted);

  // The returned value is kept in a variable so that the plan of two downloads lives through the
  // checks.
  const auto guard = m_engine->config().activity.plan(m_link.id, {{"a.txt", 10}, {"b.txt", 10}}, 0, 0);
  m_engine->config().gate.close(m_link.id);
  // With the gate closed the entry is refused, yet its path still leaves the planned downloads:
  // only b.txt remains below.
  EXPECT_EQ(m_engine->admit(m_link, entry), gate::Admission::Closed);
  EXPECT_EQ(m_engine->config().activity.planned_downloads(),
            (std::vector<std::pair<std::string, std::string>>{{m_link.id, "b.txt"}}));

  ASSERT_TRUE(m_engine->too_large(m_link, "gros.iso"));
  EXPECT_EQ(issues(IssueKind::TooLarge),
            (std::vector<std::string>{
                "gros.iso: ne peut pas être synchronisé : plus de 5 Go (la limite d'un fichier du Drive)"}));
}

// Gives a remote entry the hash of the bytes the fake drive will serve for it.
std::string sha_of(std::string_view bytes) {
  util::Sha256 hasher;
  hasher.update(bytes);
  return hasher.hex_digest();
}

TEST_F(ReconcileRealTest, ChangedOnBothSidesKeepsBothVersions) {
  // No item is stored for n.txt, so it is new on both sides and there is no common version to
  // compare with.
  write("n.txt", "ma version");
  remote::RemoteEntry theirs;
  theirs.rel_path = "n.txt";
  theirs.id = "r-n";
  theirs.size = std::string("leur version, plus longue").size();
  theirs.sha256 = sha_of("leur version, plus longue");
  theirs.version = "v1";
  m_remote->set_content("r-n", "leur version, plus longue");
  Pulled pulled;
  pulled.changed.emplace("n.txt", theirs);

  const Round round = reconcile(kAll, pulled);
  // The expected name is built from the same frozen instant as the engine's clock. With a running
  // clock the minute in the name could change between the round and this line.
  const std::string copy = conflict_name("n.txt", "Poste", m_now);
  EXPECT_EQ(test::read_bytes(m_root / "n.txt"), "leur version, plus longue");
  EXPECT_EQ(test::read_bytes(m_root / copy), "ma version");
  EXPECT_EQ(round.report.conflicts, 1u);
  EXPECT_EQ(round.report.downloaded, 1u);
  ASSERT_EQ(round.plan.ops.size(), 1u);
  const auto* upload = round.plan.ops[0].second.get<Op::Upload>();
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->rel_path, copy);
  // No base version: the copy goes to the drive as a new file and leaves the remote n.txt
  // untouched.
  EXPECT_FALSE(upload->base);
  EXPECT_EQ(issues(IssueKind::ConflictKept),
            (std::vector<std::string>{"n.txt: modifié des deux côtés : votre version est gardée sous « " + copy + " »"}));
  const std::optional<Item> stored = m_engine->items(m_link.id).value().get("n.txt");
  ASSERT_TRUE(stored);
  // The item now describes the remote content, which took over the name on disk.
  EXPECT_EQ(stored->sha256, theirs.sha256);
}

TEST_F(ReconcileRealTest, AHeldMassDeletionWaitsForTheConfirmationThenIsCarriedOut) {
  write("a.txt", "a");
  write("b.txt", "b");
  write("c.txt", "c");
  synchronised();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) fs::remove(m_root / name);
  // Reads the held and confirmed key lists of the link. The guard is released when the lambda
  // returns, before the next round.
  const auto columns = [&] {
    auto guard = m_engine->state();
    return guard
        ->query_one<std::optional<std::string>, std::optional<std::string>>(
            "SELECT deletions_held, deletions_confirmed FROM drive_link WHERE id = ?1", m_link.id)
        .value();
  };

  // Two rounds in a row, to show that a held deletion stays held with the same list and the same
  // single issue.
  for (int round_no = 0; round_no < 2; ++round_no) {
    const Round held = reconcile(kAll);
    EXPECT_TRUE(held.plan.ops.empty());
    EXPECT_EQ(held.report.deletions_held, 3u);
    EXPECT_EQ(issues(IssueKind::MassDeletion),
              (std::vector<std::string>{": 3 suppressions en attente de votre confirmation"}));
    // Each key is the path behind L:, which marks a deletion made here.
    EXPECT_EQ(std::get<0>(columns()), R"(["L:a.txt","L:b.txt","L:c.txt"])");
    EXPECT_EQ(m_engine->items(m_link.id).value().size(), 3u);  // nothing forgotten
  }

  ASSERT_TRUE(m_engine->confirm_deletions(m_link.id));
  const Round carried = reconcile(kAll);
  ASSERT_EQ(carried.plan.ops.size(), 3u);
  for (const auto& [action, op] : carried.plan.ops) EXPECT_NE(op.get<Op::Delete>(), nullptr);
  EXPECT_EQ(carried.report.deletes, 3u);
  EXPECT_EQ(carried.report.deletions_held, 0u);
  // Carrying the deletions out empties both columns, so this confirmation cannot cover a later
  // deletion.
  EXPECT_EQ(columns(), std::make_tuple(std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_TRUE(issues(IssueKind::MassDeletion).empty());
}

TEST_F(ReconcileRealTest, ARemoteFileUnderALinkedFolderIsNotWrittenOutside) {
  test::TempDir outside;
  fs::create_directory_symlink(outside.path(), m_root / "l");
  remote::RemoteEntry entry;
  entry.rel_path = "l/x.txt";
  entry.id = "r-x";
  entry.size = 7;
  entry.sha256 = sha_of("dehors!");
  entry.version = "v1";
  m_remote->set_content("r-x", "dehors!");
  Pulled pulled;
  pulled.changed.emplace("l/x.txt", entry);

  const Round round = reconcile(kAll, pulled);
  EXPECT_FALSE(fs::exists(outside.path() / "x.txt"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(round.report.downloaded, 0u);
  // The entry stays pending rather than being dropped, and the user gets one issue for it.
  EXPECT_TRUE(round.plan.pending.contains("l/x.txt"));
  EXPECT_EQ(issues(IssueKind::Unsynced).size(), 1u);
}

}  // namespace
}  // namespace quelt::drive::engine
