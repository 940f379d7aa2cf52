// test-label: net
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drive/engine.hpp"
#include "drive/engine/spool.hpp"
#include "queue.hpp"
#include "support/engine_config.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/files.hpp"
#include "support/session_world.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::Op;
using Planned = std::vector<std::pair<queue::Action, Op>>;

// Members are initialised in the order they are declared, and the order matters: the engine needs
// the session, the queue and the clock offset, then the link needs the engine and the folder on
// disk. Moving one above another that it reads would use an object that does not exist yet.
class EngineSpoolTest : public ::testing::Test {
 protected:
  test::World m_world;
  session::Session m_session = m_world.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue m_queue = queue::Queue::open(m_world.dir).value();
  test::TempDir m_disk;
  // Offset of the engine's clock from the wall clock.
  std::shared_ptr<std::atomic<std::int64_t>> m_ahead_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<Engine> m_engine = make_engine();
  link::Link m_link = add_link("Compta");
  std::shared_ptr<test::FakeRemoteDrive> m_remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  fs::path m_root = m_link.local_root;
  // Folder creations put their action key here under their path. This map, m_ops and m_report
  // build up over all the sends of one test.
  PlannedFolders m_planned;
  Planned m_ops;
  SyncReport m_report;

  // The engine's clock adds m_ahead_ms to the wall clock at each call, so a test can shift the
  // engine's time without sleeping. Failure is thrown because this runs in a member initialiser,
  // and gtest's ASSERT macros work in void functions only.
  std::shared_ptr<Engine> make_engine() {
    EngineConfig config = test::engine_config();
    config.clock = [ahead = m_ahead_ms] {
      return std::chrono::system_clock::now() + std::chrono::milliseconds(ahead->load());
    };
    auto engine = Engine::create(m_session, m_queue, std::move(config));
    if (!engine) throw std::runtime_error(engine.error().debug());
    return *engine;
  }
  link::Link add_link(const std::string& name) {
    fs::create_directories(m_disk / name);
    auto guard = m_engine->state();
    return link::Link::create(*guard, link::NewLink{"org1", "space1", m_disk / name, link::Zadedo{"f1"}},
                              "/" + name)
        .value();
  }
  // A file last written a minute ago, as the scan reads it.
  local::LocalEntry settled(const std::string& rel, std::string_view bytes, std::chrono::seconds age = 60s) {
    // The order counts: writing renews the modification time, so the time is set back after the
    // write, and the scan comes last to see both. The default age of 60 s is well past the 3 s a
    // file must have rested before its snapshot.
    fs::create_directories((m_root / rel).parent_path());
    test::write_bytes(m_root / rel, bytes);
    fs::last_write_time(m_root / rel, fs::file_time_type::clock::now() - age);
    return scanned(rel);
  }
  local::LocalEntry scanned(const std::string& rel) {
    auto entry = local::LocalEntry::file_at(m_root, rel);
    if (!entry || !*entry) throw std::runtime_error("not scanned: " + rel);
    return **entry;
  }
  local::LocalEntry folder(const std::string& rel) {
    fs::create_directories(m_root / rel);
    struct stat meta {};
    ::stat((m_root / rel).c_str(), &meta);
    return local::LocalEntry(local::FileId{meta.st_dev, meta.st_ino}, std::chrono::system_clock::now(),
                             std::nullopt, rel, 0, true);
  }
  Result<void> send(const local::LocalEntry& entry, const std::optional<Item>& stored = std::nullopt,
                    const ItemMap& items = {}) {
    return m_engine->send(m_link, *m_remote, entry, stored, items, m_planned, m_ops, m_report);
  }
  std::vector<fs::path> spool_files() const {
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(m_engine->spool())) files.push_back(item.path());
    return files;
  }
  // A spool file last written `age` ago.
  fs::path spool_file(std::chrono::seconds age) {
    const fs::path path = m_engine->spool() / ("s" + std::to_string(m_spool_count++));
    test::write_bytes(path, "x");
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }
  void store(const Op& op, const std::string& link_id) {
    // The action is never queued here; it lends its key to the operation row and nothing else.
    queue::Action action = queue::Action::make(queue::Method::post(), "/drive/op", queue::Payload::none());
    const KeyedOp ops[] = {{action.key, op}};
    auto guard = m_engine->state();
    ASSERT_TRUE(store_ops(*guard, link_id, ops));
  }
  static Op upload_of(const std::string& rel, const fs::path& spool) {
    Op::Upload upload;
    upload.rel_path = rel;
    upload.spool = spool.string();
    upload.sha256 = std::string(64, '0');
    return Op{upload};
  }
  // Two actions that carry out the same request.
  static bool same(const queue::Action& a, const queue::Action& b) {
    // The keys are not compared, and the rest goes through unmarked(), so two actions built
    // separately for one request still match.
    return a.method == b.method && a.path == b.path && a.unmarked() == b.unmarked();
  }
  int m_spool_count = 0;
};

// A stored item is passed in, so the upload must name what it replaces: the item's version becomes
// the base and its remote id is carried over. The content is 16 + 200,000 = 200,016 bytes long.
TEST_F(EngineSpoolTest, UploadPlansAPrivateHashedSnapshotWithEveryField) {
  const std::string content = "facture de mars\n" + std::string(200'000, 'z');
  local::LocalEntry entry = settled("facture.txt", content);
  Item stored;
  stored.rel_path = "facture.txt";
  stored.remote_id = "r-facture";
  stored.version = "v7";
  ASSERT_TRUE(send(entry, stored, ItemMap{stored}));

  ASSERT_EQ(m_ops.size(), 1u);
  const auto* upload = m_ops[0].second.get<Op::Upload>();
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->rel_path, "facture.txt");
  EXPECT_EQ(upload->sha256, util::sha256_hex(content));
  EXPECT_EQ(upload->size, content.size());
  EXPECT_EQ(upload->mtime_ms, millis(*entry.mtime()));
  ASSERT_TRUE(upload->checked_ms);
  // The file was written 60 s before the snapshot, so the check must lie at least 58 s after that.
  // The 2 s of slack cover the use of two clocks: the file clock for the write, the engine's for
  // the check.
  EXPECT_GE(*upload->checked_ms, *upload->mtime_ms + 60'000 - 2'000);
  ASSERT_TRUE(upload->file_id);
  EXPECT_EQ(upload->file_id->device, entry.file_id().device);
  EXPECT_EQ(upload->file_id->index, local::index_to_text(entry.file_id().index));
  EXPECT_EQ(upload->base, "v7");
  EXPECT_EQ(upload->remote_id, "r-facture");
  EXPECT_EQ(m_report.uploads, 1u);
  EXPECT_TRUE(m_planned.empty());  // uploads are no parents

  // The snapshot: 32 lowercase hex digits, the same bytes, readable by the user alone, kept fresh.
  const fs::path snapshot = upload->spool;
  EXPECT_EQ(snapshot.parent_path(), m_engine->spool());
  const std::string name = snapshot.filename().string();
  EXPECT_EQ(name.size(), 32u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_EQ(test::read_bytes(snapshot), content);
  // Masking with perms::all keeps the nine rwx bits, so a set-group-id or sticky bit cannot upset
  // the comparison: 0600 for the file, 0700 for the folder.
  EXPECT_EQ(fs::status(snapshot).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(m_engine->spool()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(m_engine->fresh_spool().contains(snapshot));
  // The action is the store's own for this operation.
  auto again = m_remote->action(m_ops[0].second, remote::Target{"r-facture", remote::ParentRef::root()});
  ASSERT_TRUE(again);
  EXPECT_TRUE(same(*again, m_ops[0].first));
}

// An empty file is planned like any other. With no stored item there is nothing to replace, so
// base and remote id stay unset.
TEST_F(EngineSpoolTest, EmptyFileGivesEmptySnapshot) {
  ASSERT_TRUE(send(settled("vide", "")));
  ASSERT_EQ(m_ops.size(), 1u);
  const auto* upload = m_ops[0].second.get<Op::Upload>();
  EXPECT_EQ(upload->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fs::file_size(upload->spool), 0u);
  EXPECT_FALSE(upload->base);
  EXPECT_FALSE(upload->remote_id);
}

TEST_F(EngineSpoolTest, FolderCreationIsTheParentOfLaterFiles) {
  // The folder has to go first: the file finds its parent through m_planned, where this creation
  // leaves its key under "a". Sent alone, "a/b" would have no known parent and nothing would be
  // planned.
  ASSERT_TRUE(send(folder("a")));
  ASSERT_TRUE(send(settled("a/b", "bee")));
  ASSERT_EQ(m_ops.size(), 2u);
  const auto* mkdir = m_ops[0].second.get<Op::Mkdir>();
  ASSERT_NE(mkdir, nullptr);
  EXPECT_EQ(mkdir->rel_path, "a");
  ASSERT_TRUE(mkdir->file_id);
  EXPECT_EQ(m_planned.at("a"), m_ops[0].first.key);
  EXPECT_EQ(m_report.uploads, 2u);
  // The file's action is the one the store builds with the creation as its parent.
  auto expected = m_remote->action(m_ops[1].second, remote::Target{std::nullopt, remote::ParentRef::after(m_ops[0].first.key)});
  ASSERT_TRUE(expected);
  EXPECT_TRUE(same(*expected, m_ops[1].first));
  auto root_parent = m_remote->action(m_ops[1].second, remote::Target{std::nullopt, remote::ParentRef::root()});
  ASSERT_TRUE(root_parent);
  // The same operation under the root must give a different request; otherwise the match above
  // would not prove that the parent was used.
  EXPECT_FALSE(same(*root_parent, m_ops[1].first));
}

// Both sends succeed without planning anything: an unknown parent or a file that vanished after
// its scan is no error. The first file does exist on disk; what it lacks is a parent known to the
// drive.
TEST_F(EngineSpoolTest, NothingPlannedWithoutAParentOrAFile) {
  ASSERT_TRUE(send(settled("inconnu/a", "a")));  // "inconnu" is not known remotely
  local::LocalEntry gone = settled("parti", "p");
  fs::remove(m_root / "parti");
  ASSERT_TRUE(send(gone));
  EXPECT_TRUE(m_ops.empty());
  EXPECT_EQ(m_report.uploads, 0u);
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(EngineSpoolTest, ChangingFileLeavesNoSnapshot) {
  // Written just now: younger than 3 s at the snapshot time (the engine's clock lags, so a slow
  // machine cannot age it).
  m_ahead_ms->store(-10'000);
  // With the engine's clock 10 s behind, this file looks as if it were written in the future,
  // which leaves about 13 s before it could count as rested.
  test::write_bytes(m_root / "frais", "frais");
  ASSERT_TRUE(send(scanned("frais")));
  // Grown after the scan.
  local::LocalEntry grown = settled("grandit", "abc");
  test::write_bytes(m_root / "grandit", "abcdef");
  ASSERT_TRUE(send(grown));
  // Same size, other modification time.
  local::LocalEntry touched = settled("touche", "abc");
  // Even through the lagging clock the file is about 20 s old, well past the 3 s, so the
  // difference from the scanned time is what must stop it.
  fs::last_write_time(m_root / "touche", fs::file_time_type::clock::now() - 30s);
  ASSERT_TRUE(send(touched));
  EXPECT_TRUE(m_ops.empty());
  EXPECT_TRUE(spool_files().empty());
  EXPECT_EQ(m_engine->fresh_spool().copy().size(), 3u);  // harmless: no file behind them
  // Once 3 s lie between the last write and the snapshot, the fresh file goes.
  m_ahead_ms->store(5'000);
  ASSERT_TRUE(send(scanned("frais")));
  EXPECT_EQ(m_ops.size(), 1u);
}

// One byte over the limit is recorded as an issue while the send itself succeeds, and no snapshot
// name is taken. The exact limit passes and adds no issue.
TEST_F(EngineSpoolTest, FiveGigabytesIsTheLimit) {
  // The scanned size is what counts; the file itself is small (no 5 GB copy in a test).
  const local::LocalEntry real = settled("gros", "g");
  const auto as_big = [&](std::uint64_t size) {
    return local::LocalEntry(real.file_id(), real.seen_at(), real.mtime(), "gros", size, false);
  };
  ASSERT_TRUE(send(as_big(kMaxUploadSize + 1)));
  EXPECT_TRUE(m_engine->has_issue(m_link.id, "gros", IssueKind::TooLarge).value());
  auto issues = m_engine->issues(m_link.id).value();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].detail, "ne peut pas être synchronisé : plus de 5 Go (la limite d'un fichier du Drive)");
  EXPECT_TRUE(m_engine->fresh_spool().copy().empty());
  EXPECT_TRUE(m_ops.empty());

  // Exactly 5 GB is copied (then dropped here: the file on disk is not that size).
  ASSERT_TRUE(send(as_big(kMaxUploadSize)));
  EXPECT_EQ(m_engine->fresh_spool().copy().size(), 1u);
  EXPECT_EQ(m_engine->issues(m_link.id).value().size(), 1u);
}

TEST_F(EngineSpoolTest, FileBehindALinkIsNotCopied) {
  test::TempDir outside;
  test::write_bytes(outside / "secret", "secret");
  fs::last_write_time(outside / "secret", fs::file_time_type::clock::now() - 60s);
  fs::create_directory_symlink(outside.path(), m_root / "lien");
  local::LocalEntry entry(local::FileId{1, 2}, std::chrono::system_clock::now(), std::nullopt, "lien/secret", 6,
                          false);
  // The link's name gets an item with a remote id, so that a missing parent is not what stops the
  // upload.
  Item parent;
  parent.rel_path = "lien";
  parent.is_folder = true;
  parent.remote_id = "r-lien";
  ASSERT_TRUE(send(entry, std::nullopt, ItemMap{parent}));
  EXPECT_TRUE(m_ops.empty());
  EXPECT_TRUE(spool_files().empty());
}

// A spool file goes when no operation row names it, the fresh set does not hold it, and it is
// either 12 hours old or released. So named_old is saved by its row and fresh_old by the set,
// while young_released goes after one hour because a release lifts the age condition.
// released_named shows that a row outweighs a release, and a time in the future counts as young.
TEST_F(EngineSpoolTest, CollectionKeepsWhatIsNeeded) {
  const fs::path named_old = spool_file(13h);
  const fs::path forgotten_old = spool_file(13h);
  const fs::path young = spool_file(1h);
  const fs::path young_released = spool_file(1h);
  const fs::path fresh_old = spool_file(13h);
  const fs::path released_named = spool_file(1h);
  const fs::path future = spool_file(-2h);
  // 43,199 - 60 = 43,139 s, which is 61 s short of 12 hours (43,200 s): time enough to reach the
  // first collection on a slow machine.
  const fs::path just_under = spool_file(43'199s - 60s);
  store(upload_of("a", named_old), m_link.id);
  store(upload_of("b", released_named), "autre-liaison");  // every link's rows count
  store(Op{Op::Mkdir{"dossier", std::nullopt}}, m_link.id);
  m_engine->fresh_spool().insert(fresh_old);
  m_engine->released_spool()->insert(young_released);
  m_engine->released_spool()->insert(released_named);
  {
    auto guard = m_engine->state();
    // A row that cannot be parsed must not make the collection fail or stop it from deleting.
    ASSERT_TRUE(guard->execute("INSERT INTO drive_op (key, link_id, op, created_at) VALUES ('k', ?1, 'pas du json', 0)",
                               m_link.id));
  }

  ASSERT_TRUE(m_engine->gc_spool());
  EXPECT_TRUE(fs::exists(named_old));
  EXPECT_FALSE(fs::exists(forgotten_old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(young_released));
  EXPECT_TRUE(fs::exists(fresh_old));
  EXPECT_TRUE(fs::exists(released_named));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(just_under));
  EXPECT_TRUE(m_engine->fresh_spool().contains(fresh_old));
  // Still named by its row: looked at again later; the deleted one is forgotten.
  EXPECT_EQ(m_engine->released_spool()->copy(), (std::set<fs::path>{released_named}));

  // 12 hours exactly is old enough.
  m_ahead_ms->store(60'000 + 2'000);
  // 62 s later for the engine, just_under is 43,139 + 62 = 43,201 s old and goes, while young is
  // still little more than an hour old.
  ASSERT_TRUE(m_engine->gc_spool());
  EXPECT_FALSE(fs::exists(just_under));
  EXPECT_TRUE(fs::exists(young));
}

// A missing spool folder is an Io error, not an empty spool. The released set ends up empty
// although the pass failed.
TEST_F(EngineSpoolTest, CollectionFailsOnlyWithoutItsSources) {
  m_engine->released_spool()->insert(spool_file(1h));
  fs::remove_all(m_engine->spool());
  auto failed = m_engine->gc_spool();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error::Io>());
  EXPECT_TRUE(m_engine->released_spool()->copy().empty());
}

// A move makes both of its ends busy, hence x and then y. The other link's delete and the row
// '{}', which holds no operation, add nothing. Two rows name z, and it is listed twice: duplicates
// are kept.
TEST_F(EngineSpoolTest, BusyPathsOfTheLinkInRowOrder) {
  store(Op{Op::Move{"x", "y", false}}, m_link.id);
  store(upload_of("z", "/nowhere"), m_link.id);
  store(Op{Op::Delete{"autre", false}}, "autre-liaison");
  {
    auto guard = m_engine->state();
    ASSERT_TRUE(guard->execute("INSERT INTO drive_op (key, link_id, op, created_at) VALUES ('k', ?1, '{}', 0)",
                               m_link.id));
  }
  store(Op{Op::Delete{"z", false}}, m_link.id);
  EXPECT_EQ(m_engine->busy_paths(m_link.id).value(), (std::vector<std::string>{"x", "y", "z", "z"}));
}

// soft() turns a disk failure into an Unsynced issue and lets the caller go on: the outer result
// is a success and the optional inside it is empty. The detail text depends on the kind of
// failure.
TEST_F(EngineSpoolTest, SoftRecordsIoFailuresByKind) {
  struct Case {
    error::IoKind kind;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {error::IoKind::PermissionDenied, "accès refusé, ou ouvert par un autre programme"},
      {error::IoKind::StorageFull, "plus de place sur le disque"},
      {error::IoKind::NotFound, "erreur du disque"},
  };
  for (const Case& c : cases) {
    const std::string path = "f-" + std::string(error::io_kind_name(c.kind));
    Result<int> failed = std::unexpected(error::Error(error::IoError::of_kind(c.kind, "x")));
    auto soft = m_engine->soft(m_link, path, std::move(failed));
    ASSERT_TRUE(soft) << soft.error().debug();
    EXPECT_FALSE(*soft);
    bool found = false;
    const std::vector<Issue> issues = m_engine->issues(m_link.id).value();
    for (const Issue& issue : issues) {
      if (issue.rel_path != path) continue;
      found = true;
      EXPECT_EQ(issue.kind, IssueKind::Unsynced);
      EXPECT_EQ(issue.detail, "n'a pas pu être synchronisé (" + c.cause + ") : nouvel essai au prochain passage");
    }
    EXPECT_TRUE(found) << path;
  }
  EXPECT_EQ(m_engine->soft(m_link, "ok", Result<int>(7)).value(), std::optional<int>(7));
  // For a void result the value is a flag: true when the work succeeded, false when a disk failure
  // was recorded instead.
  EXPECT_TRUE(m_engine->soft(m_link, "ok", Result<void>()).value());
  Result<void> io = std::unexpected(error::Error(error::IoError::of_kind(error::IoKind::PermissionDenied, "x")));
  EXPECT_FALSE(m_engine->soft(m_link, "v", std::move(io)).value());

  // A database failure is not softened: it goes back to the caller and leaves no issue.
  Result<void> db = std::unexpected(error::Error(error::SqliteError::from_code(1, "boom")));
  auto passed = m_engine->soft(m_link, "db", std::move(db));
  ASSERT_FALSE(passed);
  EXPECT_TRUE(passed.error().is<error::Sqlite>());
  EXPECT_FALSE(m_engine->has_issue(m_link.id, "db", IssueKind::Unsynced).value());
}

}  // namespace
}  // namespace quelt::drive::engine
