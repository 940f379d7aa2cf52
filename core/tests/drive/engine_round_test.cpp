// test-label: net
// The sync round of a link from its admission to its commit, on a real linked folder, the real
// state database and queue, and the in-process remote drive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <iostream>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drive/engine/conflict_names.hpp"
#include "drive/engine/round.hpp"
#include "datadir.hpp"
#include "drive/root.hpp"
#include "support/linked_folder.hpp"
#include "util/sha256.hpp"
#include <fmt/format.h>

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::Op;
using remote::RemoteEntry;
using Calls = std::vector<std::string>;
using Paths = std::vector<std::string>;

// The size and the hash are both taken from `bytes`, so an entry cannot disagree with the content
// it stands for. The version defaults to "v1", the same one `upload()` below gives as its base;
// the conflict tests pass "v2" to say that the server has moved on since.
RemoteEntry remote_file(std::string path, std::string id, std::string bytes, std::string version = "v1") {
  const std::uint64_t size = bytes.size();
  return RemoteEntry{std::move(path), std::move(id), false, size, util::sha256_hex(bytes), std::move(version)};
}
// A folder entry has size 0 and neither hash nor version, so for a folder the tests can compare
// nothing but its path and its id.
RemoteEntry remote_folder(std::string path, std::string id) {
  return RemoteEntry{std::move(path), std::move(id), true, 0, std::nullopt, std::nullopt};
}

class EngineRoundTest : public ::testing::Test {
 protected:
  // The tests write `f` for short; it is bound to `m_folder`, declared just before it. gtest
  // builds a new fixture for each test, so queue, database, runtime and folder start afresh every
  // time.
  test::LinkedFolder m_folder;
  test::LinkedFolder& f = m_folder;

  // The remote side holds these files (path, id, content) and serves their contents.
  void remote_tree(const std::vector<RemoteEntry>& entries, const std::map<std::string, std::string>& contents = {}) {
    // The listing and the contents are set apart from each other: the listing goes by path, the
    // contents by remote id. A file that moves on the remote side therefore keeps its content
    // under the same id.
    f.remote->set_tree(entries);
    for (const auto& [id, bytes] : contents) f.remote->set_content(id, bytes);
  }
  // The link follows its feed from cursor "c0": no walk unless asked.
  void tracked() { f.sql("UPDATE drive_link SET cursor = 'c0', scope = '', walk_wanted = 0 WHERE id = ?1", f.link.id); }
  // Leaves a local file with these bytes and a stored item that carries this remote id. Tests that
  // want the server to hold the file as well list it with `remote_tree`, with the same id; another
  // path there for that id reads as a remote move.
  void synced(const std::string& rel, const std::string& id, const std::string& bytes) { f.synced(rel, id, bytes); }
  // An action of the link's lane with its stored operation, left in `state` by the server.
  queue::ActionId queued(const Op& op, queue::ActionState state, std::optional<std::uint16_t> status,
                         std::optional<std::string> code) {
    // The payload and the path are of no interest here. What counts is the action's key, under
    // which the operation is stored and by which `op_of` finds it again.
    const queue::Action action = queue::Action::make(queue::Method::post(), "/x", queue::Payload{});
    const std::vector<KeyedOp> keyed{{action.key, op}};
    // The operation row is written on the transaction that enqueues the action, so the two appear
    // together. A row written apart could be met by a round while no action has its key, and the
    // round deletes such orphans.
    const queue::Writes writes = [&](sqlite::Connection& tx) { return store_ops(tx, f.link.id, keyed); };
    const auto ids = f.queue.enqueue_all_with(queue::Lane::drive(f.link.id), {action}, writes).value();
    // A newly enqueued action is already pending, so there is nothing to settle and `status` and
    // `code` go unused. For Blocked or Conflict they are the server's answer that the round will
    // read.
    if (state != queue::ActionState::Pending) {
      EXPECT_TRUE(f.queue.settle(ids[0], state, status, code));
    }
    return ids[0];
  }
  // The column name is joined into the SQL text because a name cannot be a bound parameter;
  // callers pass literals. The outer `value()` fails on an error, and a NULL column does not fit
  // the integer type, so nullable columns go through `text_column`.
  std::int64_t column(const std::string& name) {
    auto guard = f.engine->state();
    return guard->query_one<std::int64_t>("SELECT " + name + " FROM drive_link WHERE id = ?1", f.link.id).value();
  }
  // Two layers are read here: the outer result is the query's success, the inner optional is the
  // column itself. A NULL column comes back as `std::nullopt`, which is how the tests tell a link
  // that is not stopped.
  std::optional<std::string> text_column(const std::string& name) {
    auto guard = f.engine->state();
    return guard->query_one<std::optional<std::string>>("SELECT " + name + " FROM drive_link WHERE id = ?1", f.link.id)
        .value();
  }
  // No link id is bound, so a count covers the rows of all links unless the SQL itself filters
  // them.
  std::int64_t count(const std::string& sql) {
    auto guard = f.engine->state();
    return guard->query_one<std::int64_t>(sql).value();
  }
  // Counts pending actions. Blocked ones and conflicts are read through `blocked()` and
  // `conflicts()` and are not part of this number.
  std::size_t queued_count() { return f.queue.pending().value().size(); }
  // For rounds that must end without an error. A stopped or refused round is still a success in
  // this sense: its reason is in the report, so tests of a stop use this method too, while tests
  // of a failure call `f.round()` themselves.
  SyncReport ok_round() {
    Result<SyncReport> report = f.round();
    // gtest evaluates what is streamed into an expectation only when it fails, so `error()` is not
    // called on a report that holds a value.
    EXPECT_TRUE(report) << report.error().debug();
    return report ? *report : SyncReport{};
  }
};

// ---- Load, admission, root ----

TEST_F(EngineRoundTest, AnUnknownLinkFails) {
  // The id alone is changed. Root and remote folder remain those of a usable link, so the failure
  // can come from nothing but the lookup of the link.
  link::Link unknown = f.link;
  unknown.id = "link_unknown";
  const Result<SyncReport> report = test::run(*f.world.runtime, f.engine->round(unknown));
  ASSERT_FALSE(report);
  EXPECT_EQ(test::describe(report.error()), "InvalidInput:liaison inconnue");
}

// Two reasons to stop are present at once, the stored one and the missing root. The stored one
// must be looked at first: otherwise the report would say ROOT_UNAVAILABLE and an issue would be
// raised for a link that no longer syncs.
TEST_F(EngineRoundTest, AStoppedLinkOnlyReportsItsStopEvenWithItsRootGone) {
  f.sql("UPDATE drive_link SET stopped = 'ACCESS_LOST' WHERE id = ?1", f.link.id);
  fs::remove_all(f.root);
  SyncReport expected;
  expected.stop = "ACCESS_LOST";
  // Comparing whole reports also proves that each counter is still zero and no other flag is set.
  EXPECT_EQ(ok_round(), expected);
  EXPECT_TRUE(f.remote->calls().empty());
  EXPECT_TRUE(f.issues(IssueKind::RootUnavailable).empty());
}

TEST_F(EngineRoundTest, AnUnusableRootStopsTheRoundUntilItIsBack) {
  f.write("a.txt", "facture");
  // The marker is moved out but the folder and a.txt stay. The check thus has to rest on the
  // marker, as the folder's mere existence would pass, for instance with an empty mount point in
  // place of the disk.
  fs::rename(f.root / root::kMarkerName, f.disk / "marker");
  SyncReport expected;
  expected.stop = "ROOT_UNAVAILABLE";
  EXPECT_EQ(ok_round(), expected);
  EXPECT_EQ(f.issues(IssueKind::RootUnavailable),
            (Paths{": le dossier lié a perdu son repère .quelt-root (disque débranché ?)"}));
  // No call was made, not even for the rights: the root is checked before the server is asked
  // anything.
  EXPECT_TRUE(f.remote->calls().empty());
  EXPECT_EQ(queued_count(), 0u);
  EXPECT_EQ(text_column("stopped"), std::nullopt);  // the next round checks again

  fs::rename(f.disk / "marker", f.root / root::kMarkerName);
  const SyncReport back = ok_round();
  EXPECT_EQ(back.stop, std::nullopt);
  EXPECT_TRUE(f.issues(IssueKind::RootUnavailable).empty());
  // The file written before the first round is sent now, which shows that the stopped round had
  // neither lost it nor queued it.
  EXPECT_EQ(back.uploads, 1u);
}

// ---- Stale download temporaries ----

TEST(CleanPartialDownloads, OnlyTemporariesAnHourOldOrMoreGo) {
  test::TempDir disk;
  const fs::path root = disk.path() / "Compta";
  const auto now = std::chrono::system_clock::now();
  const auto set_age = [&](const fs::path& path, std::chrono::seconds age) {
    // Cutting `now` to whole seconds makes a file older than its stated age by a fraction of a
    // second, never younger. With age 3600 the real age is between 3600 and 3601 seconds, so the
    // file goes; with 3599 it stays under 3600, so it is kept.
    const auto at = std::chrono::time_point_cast<std::chrono::seconds>(now) - age;
    const timespec times[2] = {{at.time_since_epoch().count(), 0}, {at.time_since_epoch().count(), 0}};
    // `AT_SYMLINK_NOFOLLOW` dates a link itself and not its target, so the link tested below is
    // old enough by its own time. A failed ASSERT leaves this lambda and not the test, and needs
    // it to return void.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Case {
    std::string rel;
    std::chrono::seconds age;
    bool kept;
  };
  // Name and age must both fit: the prefix with its leading dot, the exact ".tmp" ending, and at
  // least 3600 seconds. A time in the future, age -600, counts as young. The last case lies inside
  // a folder which itself bears a temporary's name.
  const std::vector<Case> cases = {
      {".quelt-dl-a.tmp", 3599s, true},          {".quelt-dl-b.tmp", 3600s, false},
      {"d/e/.quelt-dl-c.tmp", 7200s, false},     {".quelt-dl-d.tmp", -600s, true},
      {"quelt-dl-e.tmp", 7200s, true},           {".quelt-dl-f.tmpx", 7200s, true},
      {".quelt-dl-dir.tmp/.quelt-dl-g.tmp", 7200s, false},
  };
  // All the files are made before any age is set. Creating a file renews the modification time of
  // its folder, which would undo the two hours given to `.quelt-dl-dir.tmp` below.
  for (const Case& c : cases) {
    fs::create_directories((root / c.rel).parent_path());
    test::write_bytes(root / c.rel, "partiel");
  }
  // A folder named like a temporary is looked into, and stays.
  set_age(root / ".quelt-dl-dir.tmp", 7200s);
  // A temporary behind a link to a folder outside is never reached.
  fs::create_directories(disk.path() / "outside");
  test::write_bytes(disk.path() / "outside" / ".quelt-dl-h.tmp", "ailleurs");
  // Its name and its age both make it a temporary to remove, so what spares it is that the
  // clean-up does not go through the link to its folder.
  set_age(disk.path() / "outside" / ".quelt-dl-h.tmp", 7200s);
  fs::create_directory_symlink(disk.path() / "outside", root / "lien");
  // Nor is a link itself removed.
  fs::create_symlink(disk.path() / "outside" / ".quelt-dl-h.tmp", root / ".quelt-dl-link.tmp");
  set_age(root / ".quelt-dl-link.tmp", 7200s);
  for (const Case& c : cases) set_age(root / c.rel, c.age);

  // The instant the ages were computed from is passed in, so the borderline cases do not depend on
  // how long the preparation took.
  clean_partial_downloads(root, now);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(root / c.rel), c.kept) << c.rel;
  EXPECT_TRUE(fs::is_directory(root / ".quelt-dl-dir.tmp"));
  EXPECT_TRUE(fs::exists(disk.path() / "outside" / ".quelt-dl-h.tmp"));
  EXPECT_TRUE(fs::is_symlink(root / ".quelt-dl-link.tmp"));
}

// The two files are alike in name and age, and both rounds run on the same runtime. What separates
// them is that the runtime has already done its clean-up when the second one appears.
TEST_F(EngineRoundTest, TheFirstRoundOfARuntimeClearsStaleTemporariesOnce) {
  const auto old = [&](const std::string& name) {
    // The third argument is the file's age: 7200 seconds, well past the hour the clean-up asks
    // for.
    f.write(name, "partiel", 7200s);
  };
  old(".quelt-dl-1.tmp");
  ok_round();
  EXPECT_FALSE(fs::exists(f.root / ".quelt-dl-1.tmp"));
  old(".quelt-dl-2.tmp");
  ok_round();
  EXPECT_TRUE(fs::exists(f.root / ".quelt-dl-2.tmp"));  // once per runtime
}

// ---- Refusals and rights ----

TEST(WithdrawsRights, APlain403Does) {
  struct Case {
    std::optional<std::uint16_t> status;
    std::optional<std::string> code;
    bool withdraws;
  };
  // A 403 withdraws rights unless its code asks for a stronger sign-in, as the codes beginning
  // with STEP_UP and PASSKEY_REAUTH do here. The match is case-sensitive: "step_up" is an ordinary
  // refusal. The code does not count without the status: FORBIDDEN with 404, or with no status,
  // withdraws nothing.
  const std::vector<Case> cases = {
      {403, std::nullopt, true},        {403, "FORBIDDEN", true},         {403, "STEP_UP_REQUIRED", false},
      {403, "STEP_UP", false},          {403, "PASSKEY_REAUTH_X", false}, {403, "step_up", true},
      {409, std::nullopt, false},       {std::nullopt, "FORBIDDEN", false}, {404, "FORBIDDEN", false},
  };
  for (const Case& c : cases) {
    // Code and status are the two values that vary; the others are fixed fillers, so each result
    // depends on the pair alone.
    queue::BlockedAction action{queue::Lane::drive("l"), queue::Action::make(queue::Method::post(), "/x", {}),
                                c.code, {}, 1, c.status};
    EXPECT_EQ(withdraws_rights(action), c.withdraws) << c.status.value_or(0) << " " << c.code.value_or("-");
  }
}

TEST_F(EngineRoundTest, ALaneRefusalEndsTheRoundAfterTheRights) {
  // A round that went on to the scan would upload this file. The expected report, with no upload
  // in it, shows that it ended before.
  f.write("a.txt", "facture");
  *lock(f.runtime->rights) = remote::Rights{true, true, true};
  // The lane holds an action the server refused with a plain 403, which the round takes as a sign
  // that the rights may have changed. It reads them, sets `refused` and leaves everything else for
  // later.
  queued(Op{Op::Delete{"x", false}}, queue::ActionState::Blocked, 403, "FORBIDDEN");
  SyncReport expected;
  expected.refused = true;
  EXPECT_EQ(ok_round(), expected);
  EXPECT_EQ(f.remote->calls(), (Calls{"rights 0"}));  // no conflict, pull or scan work
  EXPECT_EQ(*lock(f.runtime->rights), (remote::Rights{true, true, true}));  // read again

  // A refusal on another link's lane, or a step-up demand, changes nothing.
  f.queue.discard(f.queue.blocked().value()[0].id).value();
  // Same lane, same 403, but the code asks for a sign-in step, so by `withdraws_rights` this is no
  // refusal and the round carries on.
  queued(Op{Op::Delete{"x", false}}, queue::ActionState::Blocked, 403, "STEP_UP_REQUIRED");
  EXPECT_FALSE(ok_round().refused);
}

// The first of the three rights is the view. Losing it stops this round but is not stored in
// `stopped`, so each later round asks again and the link resumes by itself once the right is back.
TEST_F(EngineRoundTest, WithoutTheViewRightTheRoundStopsEveryTime) {
  f.remote->set_rights(remote::Access{remote::Rights{false, true, false}, false});
  queued(Op{Op::Delete{"x", false}}, queue::ActionState::Blocked, 403, std::nullopt);
  SyncReport expected;
  expected.stop = "NO_ACCESS";
  // Both are reported: the blocked action is a 403 without a code, which counts as a refusal, and
  // the rights read because of it lack the view.
  expected.refused = true;
  EXPECT_EQ(ok_round(), expected);
  EXPECT_EQ(f.issues(IssueKind::NoAccess),
            (Paths{": ce dossier du Drive n'est plus dans vos accès : la synchronisation est arrêtée"}));
  EXPECT_EQ(text_column("stopped"), std::nullopt);

  f.queue.discard(f.queue.blocked().value()[0].id).value();
  // The refused action was discarded just before, so this round depends on the new answer alone:
  // the view is back, the round runs and the issue is cleared.
  f.remote->set_rights(remote::Access{remote::Rights{true, true, true}, false});
  EXPECT_EQ(ok_round().stop, std::nullopt);
  EXPECT_TRUE(f.issues(IssueKind::NoAccess).empty());
}

TEST_F(EngineRoundTest, RightsAreStoredAndTheAccessModeFollowed) {
  // The second member of `Access` says that the rights come from access to single folders. The
  // round stores it as access mode "folders", and the next read sends it along, seen below as
  // "rights 1" where the other tests see "rights 0".
  f.remote->set_rights(remote::Access{remote::Rights{true, false, true}, true});
  ok_round();
  EXPECT_EQ(text_column("rights"), remote::Rights({true, false, true}).serialize());
  EXPECT_EQ(text_column("access_mode"), "folders");
  EXPECT_EQ(*lock(f.runtime->rights), (remote::Rights{true, false, true}));
  // Asked with the folder access from now on; a listing without roots and no view keeps it.
  f.remote->set_rights(remote::Access{remote::Rights{false, false, false}, false});
  EXPECT_EQ(ok_round().stop, "NO_ACCESS");
  // The round ends on the missing view right after reading the rights, so that read is the last
  // call made.
  EXPECT_EQ(f.remote->calls().back(), "rights 1");
  EXPECT_EQ(text_column("access_mode"), "folders");
}

TEST_F(EngineRoundTest, EveryRoundLeavesTheRightsItReadStored) {
  // Rights stored once are not written again: repeats, changes and changes back, with the rights
  // also stored outside a round between two of them.
  struct Case {
    remote::Rights answer;
    std::optional<remote::Rights> stored_before;  // by set_rights, before the round
  };
  // The fifth case is the telling one. The answer equals that of the round before, but
  // `set_rights` has stored something else in between; a round that compared the answer with its
  // cached copy alone would write nothing and leave the wrong rights stored. The eighth takes the
  // view away: the round stops, yet its rights must be stored as well.
  const std::vector<Case> cases = {
      {{true, true, true}, std::nullopt},        {{true, true, true}, std::nullopt},
      {{true, false, true}, std::nullopt},       {{true, true, true}, std::nullopt},
      {{true, true, true}, {{true, false, false}}}, {{true, true, true}, std::nullopt},
      {{true, false, false}, {{true, false, false}}}, {{false, false, false}, std::nullopt},
      {{true, false, false}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.stored_before) {
      ASSERT_TRUE(f.engine->set_rights(f.link.id, *c.stored_before));
    }
    f.remote->set_rights(remote::Access{c.answer, false});
    ok_round();
    // Checked after each round and not once at the end, since a missed write could be hidden by
    // the next change.
    EXPECT_EQ(text_column("rights"), c.answer.serialize()) << "round " << i;
    EXPECT_EQ(*lock(f.runtime->rights), c.answer) << "round " << i;
  }
}

TEST_F(EngineRoundTest, AnIdleRoundWritesNothingYetClearsWhatItFinds) {
  tracked();
  synced("a.txt", "id-a", "facture");
  remote_tree({remote_file("a.txt", "id-a", "facture")});
  // This round does whatever first-time writing there is, such as storing the rights. The
  // following one is then idle.
  ok_round();
  {
    // Another connection holds the write lock: a round that wrote would wait for it, then fail.
    auto other = datadir::open_state(f.world.dir).value();
    // An immediate transaction takes SQLite's write lock at once, while readers can still work.
    // The two locals are destroyed in reverse order, so the transaction ends before its connection
    // closes, and both are gone before the leftovers below are written.
    auto held = other.begin(sqlite::Begin::Immediate).value();
    ok_round();
  }
  // Each of these gives an otherwise idle round something to write or delete.
  const fs::path released = f.engine->spool() / "copie-envoyee";
  // Each entry leaves one thing behind and is followed by one round. All three checks run after
  // each, so they also show that what an earlier round cleared has not come back.
  const std::vector<std::pair<std::string, std::function<void()>>> leftovers = {
      {"a refused name no longer refused",
       [&] {
         f.sql("INSERT INTO drive_issue (link_id, rel_path, kind, detail, at) "
               "VALUES (?1, 'x?.txt', 'NAME_REFUSED', 'nom refusé', 0)",
               f.link.id);
       }},
      {"a pending row of an earlier page",
       [&] { f.sql("INSERT INTO drive_pending (link_id, rel_path) VALUES (?1, 'b.txt')", f.link.id); }},
      {"a released snapshot",
       [&] {
         test::write_bytes(released, "copie");
         // Being in this set is what marks a snapshot as no longer needed by an upload. The round
         // deletes the file named there, so the test has to create both the file and the entry.
         f.engine->released_spool()->insert(released);
       }},
  };
  for (const auto& [what, leave] : leftovers) {
    leave();
    ok_round();
    EXPECT_EQ(count("SELECT COUNT(*) FROM drive_issue WHERE kind = 'NAME_REFUSED'"), 0) << what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM drive_pending"), 0) << what;
    EXPECT_FALSE(fs::exists(released)) << what;
  }
}

// The order of fallback is cached rights, then stored rights, then failure. Each step below
// removes the source used before it, so every round can succeed only through the next one.
TEST_F(EngineRoundTest, AFailedRightsReadFallsBackToCachedThenStoredRights) {
  // Cached.
  *lock(f.runtime->rights) = remote::Rights{true, false, false};
  f.remote->set_rights(std::unexpected(error::Error::io("réseau coupé")));
  EXPECT_TRUE(f.round());
  // Stored only: used, not cached.
  *lock(f.runtime->rights) = std::nullopt;
  ASSERT_TRUE(f.engine->set_rights(f.link.id, remote::Rights{true, true, true}));
  EXPECT_TRUE(f.round());
  // The cache stays empty, so rights taken from the database are not later mistaken for rights the
  // server gave to this runtime.
  EXPECT_EQ(*lock(f.runtime->rights), std::nullopt);
  // Neither: the read's failure.
  f.sql("UPDATE drive_link SET rights = NULL WHERE id = ?1", f.link.id);
  const Result<SyncReport> failed = f.round();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error::Io>());
  // A lost session is never replaced.
  *lock(f.runtime->rights) = remote::Rights{true, true, true};
  // Full rights are cached at this point, so a fallback would be possible. The round fails all the
  // same, because a revoked session is no passing trouble like a cut network and must reach the
  // caller.
  f.remote->set_rights(std::unexpected(error::Error(error::Revoked{})));
  const Result<SyncReport> revoked = f.round();
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().is<error::Revoked>());
}

// ---- Conflicts settled ----

class EngineRoundConflictTest : public EngineRoundTest {
 protected:
  // The clock is frozen at this instant because a conflict copy carries the time in its name. With
  // it fixed, `copy_of` can tell in advance the exact name the round will use.
  const local::WallTime m_at = std::chrono::system_clock::now();
  void SetUp() override { f.freeze(m_at); }
  std::string copy_of(const std::string& rel) { return conflict_name(rel, "Poste", m_at); }
  Op upload(const std::string& rel, const fs::path& spool) {
    // "v1" is the version the upload was based on. No file identity is set here, so a settle
    // cannot recognise the user's file by it; the test that needs one fills in `file_id` itself.
    return Op{Op::Upload{rel, spool.string(), "", 0, {}, {}, {}, "v1", "id-" + rel}};
  }
  fs::path snapshot(const std::string& bytes) {
    // The counter makes each snapshot a file of its own, snap-1, snap-2 and so on, even when two
    // hold the same bytes.
    const fs::path spool = f.engine->spool() / ("snap-" + std::to_string(++m_snapshots));
    test::write_bytes(spool, bytes);
    return spool;
  }
  int m_snapshots = 0;
};

// The settle moves the edited file aside under the conflict name, forgets the stored item and asks
// for a walk. The original path is then free, so the same round downloads the server's version
// there. Neither side's content is lost.
TEST_F(EngineRoundConflictTest, AnUploadInConflictKeepsTheLocalFileAsACopy) {
  synced("docs/plan.odt", "P", "serveur");
  f.write("docs/plan.odt", "modifié ici");
  const fs::path spool = snapshot("modifié ici");
  queued(upload("docs/plan.odt", spool), queue::ActionState::Conflict, 409, "VERSION_CONFLICT");
  remote_tree({remote_folder("docs", "D"), remote_file("docs/plan.odt", "P", "serveur", "v2")}, {{"P", "serveur"}});

  const SyncReport report = ok_round();
  EXPECT_EQ(report.conflicts, 1u);
  const std::string copy = copy_of("docs/plan.odt");
  EXPECT_EQ(test::read_bytes(f.root / copy), "modifié ici");
  EXPECT_EQ(test::read_bytes(f.root / "docs/plan.odt"), "serveur");  // the server's version came back
  EXPECT_EQ(f.issues(IssueKind::ConflictKept),
            (Paths{"docs/plan.odt: modifié des deux côtés : votre version est gardée sous « " +
                   fs::path(copy).filename().string() + " »"}));
  EXPECT_TRUE(f.queue.conflicts().value().empty());
  // No remaining operation may join the original path to the old snapshot. The pattern ends in
  // `plan.odt"`, with the closing quote of the JSON string, so an upload of the conflict copy does
  // not match: its name ends in `).odt`.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_op WHERE op LIKE '%plan.odt\"%' AND op LIKE '%snap-%'"), 0);
  EXPECT_TRUE(report.walked);  // a walk was asked
}

TEST_F(EngineRoundConflictTest, ADeletedFileIsKeptFromItsSnapshotAndATakenNameGetsAVariant) {
  synced("plan.odt", "P", "serveur");
  fs::remove(f.root / "plan.odt");
  // The file is gone from the folder, so the queued upload's snapshot is the last place that holds
  // the user's version, and the copy has to be made from it.
  const fs::path spool = snapshot("ma version");
  const std::string copy = copy_of("plan.odt");
  // A file already sits under the very name the copy would get. It must not be overwritten, so the
  // copy takes the same name with " 2" added.
  f.write(copy, "déjà là");
  queued(upload("plan.odt", spool), queue::ActionState::Conflict, 409, "VERSION_CONFLICT");
  remote_tree({remote_file("plan.odt", "P", "serveur", "v2")}, {{"P", "serveur"}});

  const SyncReport report = ok_round();
  EXPECT_EQ(report.conflicts, 1u);
  EXPECT_EQ(test::read_bytes(f.root / copy), "déjà là");
  EXPECT_EQ(test::read_bytes(f.root / suffixed(copy, " 2")), "ma version");
  EXPECT_EQ(test::read_bytes(spool), "ma version");  // the snapshot stays where it was
  EXPECT_EQ(test::read_bytes(f.root / "plan.odt"), "serveur");
}

// A settle cut short after its copy was made (the process killed before the action left the
// queue): the next round finds that copy, by the file's identity or by the snapshot's content,
// whatever time its name gives, and makes no second one.
struct CutShort {
  const char* name;
  bool same_file;          // the copy is the user's file the upload was taken from
  const char* copy_bytes;  // what the copy holds now
  // gtest uses this to print the parameter by its name. Without it a failure would show the raw
  // bytes of the structure, pointers included.
  friend void PrintTo(const CutShort& each, std::ostream* out) { *out << each.name; }
};
class EngineRoundCutShortTest : public EngineRoundConflictTest, public ::testing::WithParamInterface<CutShort> {};

TEST_P(EngineRoundCutShortTest, ASettleCutShortAfterItsCopyMakesNoSecondCopy) {
  synced("docs/plan.odt", "P", "serveur");
  // The file is written under its original name first and renamed further down, as the killed
  // round would have done. It holds what the copy holds now, which in the second case is no longer
  // what was uploaded.
  f.write("docs/plan.odt", GetParam().copy_bytes);
  const fs::path spool = snapshot("modifié ici");
  Op op = upload("docs/plan.odt", spool);
  if (GetParam().same_file) {
    // The identity, device and index, is taken before the rename. A rename keeps it, so the
    // operation still points to the same file under its conflict name.
    const local::FileId id = local::LocalEntry::file_at(f.root, "docs/plan.odt").value().value().file_id();
    std::get<Op::Upload>(op.value).file_id = remote::FileRef{id.device, local::index_to_text(id.index)};
  }
  queued(op, queue::ActionState::Conflict, 409, "VERSION_CONFLICT");
  // The copy's name gives a time 26 hours before the frozen clock. A search for the name this
  // round would choose finds nothing, so the round has to recognise the copy in another way.
  const std::string earlier = conflict_name("docs/plan.odt", "Poste", m_at - 26h);
  fs::rename(f.root / "docs/plan.odt", f.root / earlier);
  // This file holds exactly the bytes of the snapshot. Going by content alone could take it for
  // this device's copy, so the device in the name has to count as well.
  f.write("docs/plan (conflit — Autre — 2025-01-01 10h00).odt", "modifié ici");  // another device's
  remote_tree({remote_folder("docs", "D"), remote_file("docs/plan.odt", "P", "serveur", "v2")}, {{"P", "serveur"}});

  const SyncReport report = ok_round();
  // The conflict is counted and reported by the round that finishes it, though the copy was made
  // by an earlier one.
  EXPECT_EQ(report.conflicts, 1u);
  Paths names;
  for (const auto& entry : fs::directory_iterator(f.root / "docs")) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  // Exactly three files: the other device's copy, the earlier copy of this device and the restored
  // original. A second copy would appear as a fourth name.
  EXPECT_EQ(names, (Paths{"plan (conflit — Autre — 2025-01-01 10h00).odt", fs::path(earlier).filename().string(),
                          "plan.odt"}));
  EXPECT_EQ(test::read_bytes(f.root / earlier), GetParam().copy_bytes);
  EXPECT_EQ(test::read_bytes(f.root / "docs/plan.odt"), "serveur");
  EXPECT_EQ(f.issues(IssueKind::ConflictKept),
            (Paths{"docs/plan.odt: modifié des deux côtés : votre version est gardée sous « " +
                   fs::path(earlier).filename().string() + " »"}));
  EXPECT_TRUE(f.queue.conflicts().value().empty());
}

// Each case leaves one way to recognise the copy. In the first no identity is recorded, so the
// content must match the snapshot. In the second the copy has been edited since, so its content no
// longer matches and the identity must.
INSTANTIATE_TEST_SUITE_P(Copies, EngineRoundCutShortTest,
                         ::testing::Values(CutShort{"SameContent", false, "modifié ici"},
                                           CutShort{"SameFileEditedSince", true, "modifié encore"}),
                         [](const auto& info) { return std::string(info.param.name); });

// There is nothing left to keep, so no copy is made and no conflict counted. The stored item still
// has to be forgotten: with the file absent and the item present, the scan would read a local
// deletion and send it to the server.
TEST_F(EngineRoundConflictTest, WithNeitherFileNorSnapshotTheServerVersionComesBackUncounted) {
  synced("plan.odt", "P", "serveur");
  fs::remove(f.root / "plan.odt");
  queued(upload("plan.odt", f.engine->spool() / "gone"), queue::ActionState::Conflict, 409, "VERSION_CONFLICT");
  remote_tree({remote_file("plan.odt", "P", "serveur", "v2")}, {{"P", "serveur"}});

  const SyncReport report = ok_round();
  EXPECT_EQ(report.conflicts, 0u);
  EXPECT_TRUE(f.issues(IssueKind::ConflictKept).empty());
  EXPECT_EQ(test::read_bytes(f.root / "plan.odt"), "serveur");  // not deleted remotely
  EXPECT_EQ(report.deletes, 0u);
  EXPECT_TRUE(f.queue.conflicts().value().empty());
}

// Settling a conflicting move keeps no copy, since no content is in dispute. It forgets the stored
// source, after which the walk finds a.txt on both sides with the same content and records it anew
// without any transfer.
TEST_F(EngineRoundConflictTest, AMoveInConflictForgetsItsSourceAndOtherActionsStay) {
  synced("a.txt", "A", "texte");
  queued(Op{Op::Move{"a.txt", "b.txt", false}}, queue::ActionState::Conflict, 409, "VERSION_CONFLICT");
  const queue::ActionId mkdir = queued(Op{Op::Mkdir{"dossier", {}}}, queue::ActionState::Conflict, 409, "VERSION_CONFLICT");
  (void)mkdir;
  remote_tree({remote_file("a.txt", "A", "texte")}, {{"A", "texte"}});

  const SyncReport report = ok_round();
  EXPECT_EQ(report.conflicts, 1u);  // the folder creation counts none
  EXPECT_TRUE(f.queue.conflicts().value().empty());
  // Both rows are gone, the folder creation's as well as the move's: once an action has left the
  // queue its stored operation has no further use.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_op"), 0);
  // The source was forgotten and found again on both sides: adopted.
  EXPECT_EQ(report.adopted, 1u);
}

TEST_F(EngineRoundConflictTest, ACopyThatCannotBeMadeFailsTheRoundAndTheConflictStays) {
  // The folder became a link to a folder elsewhere: nothing is written through it.
  fs::create_directories(f.disk / "ailleurs");
  test::write_bytes(f.disk / "ailleurs" / "plan.odt", "modifié ici");
  // Through the link, docs/plan.odt seems to exist, but it lies outside the linked folder.
  // Renaming it or writing a copy beside it would change files that are not part of the link.
  fs::create_directory_symlink(f.disk / "ailleurs", f.root / "docs");
  queued(upload("docs/plan.odt", snapshot("x")), queue::ActionState::Conflict, 409, "VERSION_CONFLICT");
  const Result<SyncReport> failed = f.round();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error::Io>());
  // The action is still in conflict, so the next round can try again. Dropping it here would lose
  // the record that the user's version was never kept.
  EXPECT_EQ(f.queue.conflicts().value().size(), 1u);
  const Paths outside = {"plan.odt"};
  Paths found;
  for (const auto& entry : fs::directory_iterator(f.disk / "ailleurs")) found.push_back(entry.path().filename());
  EXPECT_EQ(found, outside);
}

// ---- Orphan rows ----

TEST_F(EngineRoundTest, OrphanOperationRowsGoAndUploadRowsOfEveryLink) {
  // Its action is still in the queue, though blocked, so its row is no orphan. Status 500 is not a
  // 403, so the round is not cut short by a refusal before it gets to the clean-up.
  const queue::ActionId kept = queued(Op{Op::Mkdir{"d", {}}}, queue::ActionState::Blocked, 500, "X");
  (void)kept;
  f.sql("INSERT INTO drive_op (key, link_id, op, created_at) VALUES ('k-mine', ?1, '{}', 0)", f.link.id);
  f.sql("INSERT INTO drive_op (key, link_id, op, created_at) VALUES ('k-other', 'link_other', '{}', 0)");
  // An upload row names no link, so it is judged by its key alone: no queued action has it, and it
  // goes. Operation rows name their link, and a round leaves those of other links as they are.
  f.sql("INSERT INTO drive_upload (key, state) VALUES ('k-up', '{}')");
  ok_round();
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_op WHERE key = 'k-mine'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_op WHERE key = 'k-other'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_upload"), 0);
  // Two rows remain: the one of the queued folder creation and the one of the other link.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_op"), 2);  // the queued action's row stays
}

// ---- The remote side: the root ----

remote::Feed last_page(std::vector<remote::RemoteChange> changes, std::string cursor) {
  // The cursor given here is the position the link stores when the round commits with its pull
  // settled; a later round then asks for changes from there.
  return remote::Feed{remote::Feed::Page{remote::ChangePage{std::move(changes), std::move(cursor), false, ""}}};
}
// The change bears the id of the linked folder itself. It has an absolute path and no relative
// one, as the root has no place below itself.
remote::RemoteChange root_moved() {
  remote::RemoteChange change;
  change.kind = remote::ChangeKind::Move;
  change.id = "f1";
  change.path = "/Archive/Compta";
  change.is_folder = true;
  return change;
}
remote::RemoteChange root_deleted() {
  remote::RemoteChange change;
  change.kind = remote::ChangeKind::Delete;
  change.id = "f1";
  change.is_folder = true;
  return change;
}

TEST_F(EngineRoundTest, ARootMovedOnceIsFollowedWithAFreshReport) {
  synced("a.txt", "A", "texte");
  tracked();
  f.remote->push_feed(last_page({root_moved()}, "c1"));
  // The doubled slash is deliberate. It is handed on as received to `set_root_path`, and the path
  // that ends up in use and in the database is the tidied "/Archive/Compta".
  f.remote->push_root_answer(std::optional<std::string>("/Archive//Compta"));
  remote_tree({remote_file("a.txt", "A", "texte")}, {{"A", "texte"}});

  const SyncReport report = ok_round();
  EXPECT_EQ(report.stop, std::nullopt);
  // The first pass reads the feed from c0, meets the root's move, asks where the root now is and
  // follows it. The round then starts over: it checks the root again, asks for changes without the
  // old cursor and walks the tree under its new path.
  EXPECT_EQ(f.remote->calls(), (Calls{"rights 0", "root_path", "changes c0", "resolve_root_path",
                                      "set_root_path /Archive//Compta", "root_path", "resolve_root_path",
                                      "changes -", "walk "}));
  // Following the root keeps the stored items, whose paths are relative to it. Had they been
  // dropped, a.txt would be found on both sides and counted as adopted.
  EXPECT_EQ(report.adopted, 0u);
  EXPECT_EQ(column("walk_wanted"), 0);
  EXPECT_TRUE(report.walked);
  EXPECT_EQ(f.remote->root_path(), "/Archive/Compta");
  auto guard = f.engine->state();
  EXPECT_EQ(link::Link::load(*guard, f.link.id).value()->remote_path, "/Archive/Compta");
}

TEST_F(EngineRoundTest, ARootMovedAgainWhileFollowedStopsTheLink) {
  synced("a.txt", "A", "texte");
  tracked();
  f.remote->push_feed(last_page({root_moved()}, "c1"));
  f.remote->push_root_answer(std::optional<std::string>("/Archive/Compta"));
  // The first answer is used to follow the move, the second when the restarted pass checks the
  // root. They differ, so the round stops instead of following a folder that keeps moving.
  f.remote->push_root_answer(std::optional<std::string>("/Corbeille/Compta"));  // found by the walk
  remote_tree({remote_file("a.txt", "A", "texte")}, {{"A", "texte"}});

  const SyncReport report = ok_round();
  EXPECT_EQ(report.stop, "ROOT_MOVED");
  // Nothing was transferred or deleted on the strength of a walk below a root that was no longer
  // in place.
  EXPECT_EQ(report.uploads + report.downloaded + report.adopted + report.deletes, 0u);
  EXPECT_EQ(f.queue.pending().value().size(), 0u);
  EXPECT_EQ(test::read_bytes(f.root / "a.txt"), "texte");
  EXPECT_EQ(f.issues(IssueKind::RootMoved).size(), 1u);
  auto guard = f.engine->state();
  // Unlike a missing marker or a missing view right, this stop is stored in the link, so later
  // rounds report it without doing any work.
  EXPECT_EQ(link::Link::stopped(*guard, f.link.id).value(), "ROOT_MOVED");
}

TEST_F(EngineRoundTest, ARootDeletedOrOutOfReachStopsTheLink) {
  struct Case {
    std::string name;
    std::function<void(test::FakeRemoteDrive&)> script;
  };
  const std::vector<Case> cases = {
      {"deleted", [](test::FakeRemoteDrive& r) { r.push_feed(last_page({root_deleted()}, "c1")); }},
      {"moved where nobody knows",
       [](test::FakeRemoteDrive& r) {
         r.push_feed(last_page({root_moved()}, "c1"));
         // An empty answer means that the server knows no path for the folder. That counts as lost
         // access, exactly as a deletion does.
         r.push_root_answer(std::optional<std::string>());
       }},
  };
  for (const Case& c : cases) {
    // Each case gets a linked folder of its own, because the stop is stored in the link and would
    // end the next case before its feed was read.
    test::LinkedFolder other;
    other.sql("UPDATE drive_link SET cursor = 'c0', scope = '', walk_wanted = 0 WHERE id = ?1", other.link.id);
    // An unsent file, which a round that went on past the lost root would queue for upload.
    other.write("a.txt", "ici");
    c.script(*other.remote);
    const Result<SyncReport> report = other.round();
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->stop, "ACCESS_LOST") << c.name;
    EXPECT_EQ(report->uploads, 0u) << c.name;
    EXPECT_EQ(other.issues(IssueKind::AccessLost), (Paths{std::string(": ") + std::string(kAccessLostText)})) << c.name;
    auto guard = other.engine->state();
    EXPECT_EQ(link::Link::stopped(*guard, other.link.id).value(), "ACCESS_LOST") << c.name;
    EXPECT_EQ(other.queue.pending().value().size(), 0u) << c.name;
  }
}

// No feed is scripted: the link still wants its first walk, and the root is looked up before that
// walk. An empty answer there stops the link as well, instead of taking the missing tree for an
// empty one.
TEST_F(EngineRoundTest, ARootGoneBeforeTheWalkStopsTheLink) {
  f.remote->push_root_answer(std::optional<std::string>());
  EXPECT_EQ(ok_round().stop, "ACCESS_LOST");
  auto guard = f.engine->state();
  EXPECT_EQ(link::Link::stopped(*guard, f.link.id).value(), "ACCESS_LOST");
}

// An error is not an answer. Unlike the empty answer above, it says nothing about the root, so the
// round fails without stopping the link, and `walk_wanted` stays 1 for the next round to take up.
TEST_F(EngineRoundTest, ARootThatCannotBeAskedForFailsTheRound) {
  f.remote->push_root_answer(std::unexpected(error::Error::io("réseau coupé")));
  const Result<SyncReport> report = f.round();
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().is<error::Io>());
  EXPECT_EQ(column("walk_wanted"), 1);
}

// ---- The remote side: moves ----

TEST_F(EngineRoundTest, ARemoteMoveIsCarriedOutHere) {
  synced("a.txt", "A", "texte");
  // The id A, stored for a.txt, is now listed at d/b.txt, and that is what makes it a move. The
  // folder d does not exist here yet and has to be made before the rename.
  remote_tree({remote_folder("d", "D"), remote_file("d/b.txt", "A", "texte")});
  const SyncReport report = ok_round();
  EXPECT_EQ(report.moved_here, 1u);
  EXPECT_FALSE(fs::exists(f.root / "a.txt"));
  EXPECT_EQ(test::read_bytes(f.root / "d/b.txt"), "texte");
  EXPECT_TRUE(f.engine->items(f.link.id).value().contains("d/b.txt"));
  // The rename made here must not be read by the scan as a local change and sent back to the
  // server.
  EXPECT_EQ(queued_count(), 0u);
}

TEST_F(EngineRoundTest, ARemoteMoveOntoATakenPlaceIsLeftAloneAndWalkedAgain) {
  synced("a.txt", "A", "texte");
  // This file has never been synced, so its content exists nowhere else. The rename must not
  // replace it.
  f.write("b.txt", "autre chose");
  remote_tree({remote_file("b.txt", "A", "texte")});
  const SyncReport report = ok_round();
  EXPECT_EQ(report.moved_here, 0u);
  EXPECT_EQ(f.issues(IssueKind::Unsynced), (Paths{"b.txt: " + std::string(kMovedNotHereText)}));
  EXPECT_EQ(test::read_bytes(f.root / "a.txt"), "texte");
  EXPECT_EQ(test::read_bytes(f.root / "b.txt"), "autre chose");
  // The stored source is neither deleted nor moved remotely this round.
  const std::vector<queue::QueuedAction> queued_now = f.queue.pending().value();
  for (const queue::QueuedAction& action : queued_now) {
    const std::optional<Op> op = f.engine->op_of(action.action.key).value();
    ASSERT_TRUE(op);
    EXPECT_EQ(op->get<Op::Delete>(), nullptr);
    EXPECT_EQ(op->get<Op::Move>(), nullptr);
    // Nor is the file at the destination sent over the moved one.
    EXPECT_EQ(op->get<Op::Upload>(), nullptr);
  }
  EXPECT_EQ(report.uploads, 0u);
  EXPECT_TRUE(f.engine->items(f.link.id).value().contains("a.txt"));
  // The feed will not repeat this move, so a new walk is asked for. It will find the difference
  // again and can carry out the move once the place is free.
  EXPECT_EQ(column("walk_wanted"), 1);
}

TEST_F(EngineRoundTest, ARemoteMoveWhoseSourceIsGoneHereIsDownloaded) {
  synced("a.txt", "A", "texte");
  // The local deletion and the remote move concern the same file. The move wins: the file comes
  // back under its new name, and no deletion is sent.
  fs::remove(f.root / "a.txt");
  remote_tree({remote_file("b.txt", "A", "texte")});
  const SyncReport report = ok_round();
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(test::read_bytes(f.root / "b.txt"), "texte");
  EXPECT_EQ(report.deletes, 0u);
}

// A feed read again from an older position (rounds cut short before their commit) replays this
// device's own renames a.txt -> b.txt -> c.txt, which the stored state already holds; the file was
// edited here since. The replay follows nothing: the edit is sent, no conflict is made.
TEST_F(EngineRoundTest, RenamesAlreadyHeldAndReplayedByTheFeedMakeNoConflict) {
  synced("c.txt", "A", "texte");
  f.write("c.txt", "texte modifié ici", 1800s);
  remote_tree({remote_file("c.txt", "A", "texte")});
  tracked();
  // Each change describes the file as the server holds it: 5 bytes and the hash of "texte", not
  // the content edited here. Taken at face value, that difference would look like a change on both
  // sides.
  const auto moved = [](std::string from, std::string to) {
    remote::RemoteChange change;
    change.kind = remote::ChangeKind::Move;
    change.old_rel_path = std::move(from);
    change.rel_path = std::move(to);
    change.id = "A";
    change.size = 5;
    change.sha256 = util::sha256_hex("texte");
    change.version = "v1";
    return change;
  };
  f.remote->push_feed(last_page({moved("a.txt", "b.txt"), moved("b.txt", "c.txt")}, "c1"));
  const SyncReport report = ok_round();
  EXPECT_EQ(report.conflicts, 0u);
  EXPECT_EQ(report.downloaded, 0u);
  // The edit goes up as an ordinary upload, since the stored item for c.txt still matches what the
  // server has.
  EXPECT_EQ(report.uploads, 1u);
  EXPECT_TRUE(f.issues(IssueKind::ConflictKept).empty());
  EXPECT_EQ(test::read_bytes(f.root / "c.txt"), "texte modifié ici");
  EXPECT_FALSE(fs::exists(f.root / "b.txt"));
  std::vector<std::string> files;
  for (const auto& each : fs::directory_iterator(f.root)) {
    if (each.path().filename() != root::kMarkerName) files.push_back(each.path().filename().string());
  }
  EXPECT_EQ(files, (Paths{"c.txt"}));
}

// A round followed a remote move here and was killed between the rename and its record: the file
// sits at the move's destination, the stored state still names the source, and the feed (read
// again from the stored position) replays the move, after which the remote may have gone on
// (b -> c) or come back (b -> a). The rename is recorded as made: the file follows the remote
// one, is neither fetched nor sent as a new file.
struct CutRename {
  std::string name;
  std::vector<std::pair<std::string, std::string>> moves;  // replayed by the feed
  std::string remote_at;                                   // where the remote file is now
};

class EngineRoundCutRenameTest : public EngineRoundTest, public ::testing::WithParamInterface<CutRename> {};

TEST_P(EngineRoundCutRenameTest, AMoveRenamedHereButNotRecordedIsRecordedOnItsReplay) {
  synced("a.txt", "A", "texte");
  // Done behind the engine's back: the disk says b.txt, the stored item still says a.txt. Taken
  // without the feed's move, that would look like a local rename to be sent to the server.
  fs::rename(f.root / "a.txt", f.root / "b.txt");  // the killed round's rename
  const CutRename& cut = GetParam();
  remote_tree({remote_file(cut.remote_at, "A", "texte")});
  tracked();
  std::vector<remote::RemoteChange> changes;
  for (const auto& [from, to] : cut.moves) {
    remote::RemoteChange change;
    change.kind = remote::ChangeKind::Move;
    change.old_rel_path = from;
    change.rel_path = to;
    change.id = "A";
    change.size = 5;
    change.sha256 = util::sha256_hex("texte");
    change.version = "v1";
    changes.push_back(std::move(change));
  }
  f.remote->push_feed(last_page(std::move(changes), "c1"));
  const SyncReport report = ok_round();
  EXPECT_EQ(report.uploads, 0u);
  EXPECT_EQ(report.downloaded, 0u);
  EXPECT_EQ(report.conflicts, 0u);
  EXPECT_EQ(queued_count(), 0u);
  std::vector<std::string> files;
  for (const auto& each : fs::directory_iterator(f.root)) {
    if (each.path().filename() != root::kMarkerName) files.push_back(each.path().filename().string());
  }
  // The file must stand where the remote one is now, not merely at the first destination. In
  // "Onward" the a to b step is recorded and b to c is then carried out here; in "Back" the file
  // returns to a.txt.
  EXPECT_EQ(files, (Paths{cut.remote_at}));
  const ItemMap items = f.engine->items(f.link.id).value();
  ASSERT_TRUE(items.contains(cut.remote_at));
  EXPECT_EQ(items.get(cut.remote_at)->remote_id, std::optional<std::string>("A"));
  // One item: the record was carried along. A second one would mean the file had been recorded
  // anew beside its stale entry.
  EXPECT_EQ(items.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Replays, EngineRoundCutRenameTest,
                         ::testing::Values(CutRename{"Once", {{"a.txt", "b.txt"}}, "b.txt"},
                                           CutRename{"Onward", {{"a.txt", "b.txt"}, {"b.txt", "c.txt"}}, "c.txt"},
                                           CutRename{"Back", {{"a.txt", "b.txt"}, {"b.txt", "a.txt"}}, "a.txt"}),
                         [](const ::testing::TestParamInfo<CutRename>& info) { return info.param.name; });

// The same for a folder: the folder and what it holds are recorded at the destination.
TEST_F(EngineRoundTest, AFolderMoveRenamedHereButNotRecordedIsRecordedOnItsReplay) {
  fs::create_directories(f.root / "d");
  synced("d/x.txt", "X", "texte");
  Item folder;
  folder.rel_path = "d";
  folder.is_folder = true;
  folder.remote_id = "D";
  struct stat seen {};
  ASSERT_EQ(::stat((f.root / "d").c_str(), &seen), 0);
  // The folder's real device and inode number are stored. The rename below keeps them, which is
  // how e can be recognised as the d that was recorded.
  folder.file_id = local::FileId{static_cast<std::uint64_t>(seen.st_dev), seen.st_ino};
  ASSERT_TRUE(f.engine->put_item(f.link.id, folder));
  fs::rename(f.root / "d", f.root / "e");  // the killed round's rename
  remote_tree({remote_folder("e", "D"), remote_file("e/x.txt", "X", "texte")});
  tracked();
  remote::RemoteChange change;
  change.kind = remote::ChangeKind::Move;
  change.old_rel_path = "d";
  change.rel_path = "e";
  change.id = "D";
  change.is_folder = true;
  // The feed names the folder alone. The record of d/x.txt has to follow through its parent's
  // move, without a change of its own.
  f.remote->push_feed(last_page({change}, "c1"));
  const SyncReport report = ok_round();
  EXPECT_EQ(report.moved_here, 1u);
  EXPECT_EQ(report.uploads, 0u);
  EXPECT_EQ(report.downloaded, 0u);
  EXPECT_EQ(queued_count(), 0u);
  EXPECT_EQ(test::read_bytes(f.root / "e/x.txt"), "texte");
  const ItemMap items = f.engine->items(f.link.id).value();
  EXPECT_EQ(items.size(), 2u);
  ASSERT_TRUE(items.contains("e/x.txt"));
  EXPECT_EQ(items.get("e/x.txt")->remote_id, std::optional<std::string>("X"));
  ASSERT_TRUE(items.contains("e"));
  EXPECT_EQ(items.get("e")->remote_id, std::optional<std::string>("D"));
}

// A queued operation on a path related to either side of a remote move, or on the root.
class EngineRoundBusyTest : public EngineRoundTest, public ::testing::WithParamInterface<std::string> {};

// While an operation is queued nearby, renaming here could pull the path out from under it. The
// move is put off and `walk_wanted` set so that it is found again. This is normal waiting, so no
// issue is shown to the user.
TEST_P(EngineRoundBusyTest, ARemoteMoveNearABusyPathWaitsWithoutAnIssue) {
  synced("a.txt", "A", "texte");
  remote_tree({remote_file("b.txt", "A", "texte")});
  queued(Op{Op::Mkdir{GetParam(), {}}}, queue::ActionState::Pending, std::nullopt, std::nullopt);
  const SyncReport report = ok_round();
  EXPECT_EQ(report.moved_here, 0u);
  EXPECT_TRUE(f.issues(IssueKind::Unsynced).empty());
  EXPECT_TRUE(fs::exists(f.root / "a.txt"));
  EXPECT_FALSE(fs::exists(f.root / "b.txt"));
  EXPECT_EQ(column("walk_wanted"), 1);
}

// The move's source, the root, which contains both sides, and a path below the destination. Being
// related is enough; the paths need not be equal.
INSTANTIATE_TEST_SUITE_P(Busy, EngineRoundBusyTest, ::testing::Values("a.txt", "", "b.txt/sous"));

// ---- The local side ----

TEST_F(EngineRoundTest, SkippedEntriesAreListedUpToAThousand) {
  fs::create_directories(f.disk / "cible");
  for (int i = 0; i < 1001; ++i) {
    // Symbolic links are skipped by the scan, which makes them a simple way to get many left-out
    // entries. The number is padded to four digits, so the names sort in the order they were made.
    fs::create_symlink(f.disk / "cible", f.root / fmt::format("lien{:04}", i));
  }
  Paths in_scan_order;
  // The expected order is taken from a scan of the same folder, so the test does not assume how
  // the scan sorts its entries.
  const local::LocalTree scan = local::LocalTree::scan(f.root).value();
  for (const local::Skipped& skipped : scan.skipped) {
    in_scan_order.push_back(skipped.rel_path);
  }
  ASSERT_EQ(in_scan_order.size(), 1001u);
  // 1001 entries were skipped and the report lists 1000, so the last in scan order is dropped from
  // the expectation.
  in_scan_order.pop_back();
  const SyncReport report = ok_round();
  EXPECT_EQ(report.left_out, in_scan_order);
  EXPECT_TRUE(report.unreadable.empty());
}

TEST_F(EngineRoundTest, AFileKeptOpenElsewhereIsHeldBackAndSaysSo) {
  // With a delay of zero a lock is reported at once; otherwise the first round would hold the file
  // back without saying why.
  lock(f.runtime->stabilizer)->set_lock_report_after(0s);
  f.write("a.odt", "tableur");
  // This is the name LibreOffice gives to the lock file beside an open a.odt. It holds back the
  // document it names, and is not uploaded itself.
  f.write(".~lock.a.odt#", "verrou");
  f.write("b.odt", "libre");
  const SyncReport report = ok_round();
  EXPECT_EQ(report.uploads, 1u);  // b.odt only
  EXPECT_EQ(f.issues(IssueKind::Locked), (Paths{"a.odt: " + std::string(kLockedText)}));
}

// The system hands a deleted file's inode number to the next file made: a deletion whose identity a
// tracked file now holds is still a deletion, not a move.
TEST_F(EngineRoundTest, AFileDeletedHereWhoseIdentityATrackedFileTookIsDeletedThere) {
  synced("b.txt", "B", "nouveau");
  const Item b = f.engine->items(f.link.id).value().get("b.txt").value();
  // a.txt is never written to disk: it exists as a stored item and on the server, which is how a
  // file deleted here looks to a round.
  Item a;
  a.rel_path = "a.txt";
  a.remote_id = "A";
  a.version = "v1";
  a.sha256 = util::sha256_hex("supprimé");
  a.size = 8;
  a.mtime_ms = b.mtime_ms;
  a.checked_at = b.checked_at;
  // By identity alone, a.txt would now seem to have been renamed to b.txt. But b.txt has an item
  // of its own, so it is no destination, and a.txt counts as deleted.
  a.file_id = b.file_id;
  ASSERT_TRUE(f.engine->put_item(f.link.id, a));
  remote_tree({remote_file("a.txt", "A", "supprimé"), remote_file("b.txt", "B", "nouveau")},
              {{"A", "supprimé"}, {"B", "nouveau"}});

  const SyncReport report = ok_round();
  EXPECT_EQ(report.deletes, 1u);
  EXPECT_EQ(report.deletions_held, 0u);
  const std::vector<queue::QueuedAction> queued_now = f.queue.pending().value();
  ASSERT_EQ(queued_now.size(), 1u);
  const std::optional<Op> op = f.engine->op_of(queued_now[0].action.key).value();
  ASSERT_TRUE(op && op->get<Op::Delete>());
  EXPECT_EQ(op->get<Op::Delete>()->rel_path, "a.txt");
  EXPECT_FALSE(fs::exists(f.root / "a.txt"));
  EXPECT_EQ(test::read_bytes(f.root / "b.txt"), "nouveau");
}

// A file deleted here while a new file took its inode number (ext4 hands it out at once): the new
// file holds the deleted one's identity, which makes a move only when it holds its content too.
// The reuse is forced: the stored item is given the new file's identity.
struct TakenIdentity {
  const char* name;
  const char* neuf;  // what neuf.txt holds; a.txt held "contenu a"
  remote::Rights rights;
  // With a.txt alone, its deletion would empty the whole link, and the guard holds it. Otherwise
  // four more files are stored, and one deletion out of five goes through.
  bool alone;                // a.txt is the only stored file: the guard holds any deletion of it
  Paths queued;              // the operations queued, in queue order
  std::uint64_t held;        // deletions held by the guard
  bool restored;             // a.txt comes back, with DELETE_RESTORED
  friend void PrintTo(const TakenIdentity& each, std::ostream* out) { *out << each.name; }
};

class EngineRoundTakenIdentityTest : public EngineRoundTest, public ::testing::WithParamInterface<TakenIdentity> {};

// Turns an operation into a short text, so that a whole queue can be compared with a list of
// strings and a failure shows what was queued.
std::string described(const Op& op) {
  if (const auto* move = op.get<Op::Move>()) return "move " + move->from + " -> " + move->to;
  if (const auto* gone = op.get<Op::Delete>()) return "delete " + gone->rel_path;
  if (const auto* upload = op.get<Op::Upload>()) return "upload " + upload->rel_path;
  return "other";
}

TEST_P(EngineRoundTakenIdentityTest, ADeletionStaysADeletionUnlessTheNewFileHoldsItsContent) {
  const TakenIdentity& c = GetParam();
  f.remote->set_rights(remote::Access{c.rights, false});
  std::vector<RemoteEntry> remote{remote_file("a.txt", "A", "contenu a")};
  synced("a.txt", "A", "contenu a");
  if (!c.alone) {
    for (const std::string name : {"b", "c", "d", "e"}) {
      synced(name + ".txt", "R" + name, "autre " + name);
      remote.push_back(remote_file(name + ".txt", "R" + name, "autre " + name));
    }
  }
  remote_tree(remote);
  fs::remove(f.root / "a.txt");
  f.write("neuf.txt", c.neuf);
  Item a = f.engine->items(f.link.id).value().get("a.txt").value();
  // The item now carries the identity of neuf.txt, whatever inode number the file system really
  // gave out. The test thus does not depend on the number being reused.
  a.file_id = local::LocalEntry::file_at(f.root, "neuf.txt").value()->file_id();
  ASSERT_TRUE(f.engine->put_item(f.link.id, a));

  const SyncReport report = ok_round();
  Paths queued_ops;
  const std::vector<queue::QueuedAction> queued_now = f.queue.pending().value();
  for (const queue::QueuedAction& each : queued_now) {
    const std::optional<Op> op = f.engine->op_of(each.action.key).value();
    // An action without a stored operation shows up as "none" and fails the comparison, so it
    // cannot go unnoticed.
    queued_ops.push_back(op ? described(*op) : "none");
  }
  EXPECT_EQ(queued_ops, c.queued);
  EXPECT_EQ(report.deletions_held, c.held);
  EXPECT_EQ(f.issues(IssueKind::MassDeletion).size(), c.held > 0 ? 1u : 0u);
  const Paths restored{"a.txt: vous n'avez pas le droit de supprimer dans ce Drive : le fichier est revenu"};
  EXPECT_EQ(f.issues(IssueKind::DeleteRestored), c.restored ? restored : Paths{});
  if (c.restored) {
    EXPECT_EQ(test::read_bytes(f.root / "a.txt"), "contenu a");
  }
  EXPECT_EQ(test::read_bytes(f.root / "neuf.txt"), c.neuf);
}

const remote::Rights kEveryRight{true, true, true};
const remote::Rights kNoDelete{true, true, false};

// "contenu a" has 9 bytes. The 21 bytes of "un tout autre contenu" already rule out a move by
// size, while "contenu b" also has 9 and needs the hash to be told apart. Where the deletion
// cannot be sent, held by the guard or for want of the right, neuf.txt is still uploaded.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRoundTakenIdentityTest,
    ::testing::Values(
        TakenIdentity{"OtherSize", "un tout autre contenu", kEveryRight, false, {"delete a.txt", "upload neuf.txt"}, 0, false},
        TakenIdentity{"SameSizeOtherContent", "contenu b", kEveryRight, false, {"delete a.txt", "upload neuf.txt"}, 0, false},
        TakenIdentity{"SameContentIsAMove", "contenu a", kEveryRight, false, {"move a.txt -> neuf.txt"}, 0, false},
        TakenIdentity{"HeldByTheGuardLikeAnyDeletion", "contenu b", kEveryRight, true, {"upload neuf.txt"}, 1, false},
        TakenIdentity{"WithoutTheDeleteRightItComesBack", "contenu b", kNoDelete, false, {"upload neuf.txt"}, 0,
                      true}),
    [](const ::testing::TestParamInfo<TakenIdentity>& info) { return std::string(info.param.name); });

TEST_F(EngineRoundTest, AFirstRoundBringsBothSidesTogetherAndCommits) {
  f.write("ici.txt", "local");
  remote_tree({remote_file("la.txt", "R", "distant")}, {{"R", "distant"}});
  const SyncReport report = ok_round();
  EXPECT_TRUE(report.walked);
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(report.uploads, 1u);
  EXPECT_EQ(test::read_bytes(f.root / "la.txt"), "distant");

  const std::vector<queue::QueuedAction> queued_now = f.queue.pending().value();
  ASSERT_EQ(queued_now.size(), 1u);
  const std::optional<Op> op = f.engine->op_of(queued_now[0].action.key).value();
  ASSERT_TRUE(op && op->get<Op::Upload>());
  EXPECT_EQ(op->get<Op::Upload>()->rel_path, "ici.txt");
  // Once its action is queued, the snapshot is no longer counted among the fresh ones. The file
  // must stay on disk, though, since the lane reads the content from it when it sends.
  EXPECT_FALSE(f.engine->fresh_spool().contains(op->get<Op::Upload>()->spool));
  EXPECT_EQ(test::read_bytes(op->get<Op::Upload>()->spool), "local");  // the snapshot the lane sends
  EXPECT_EQ(column("walk_wanted"), 0);
  EXPECT_EQ(text_column("cursor"), "");

  // The next round finds nothing to do, and still commits.
  const SyncReport again = ok_round();
  EXPECT_EQ(again.uploads + again.downloaded + again.deletes, 0u);
  // ici.txt has not been sent yet, but its upload is already in the queue. The second round must
  // see that and not queue it again.
  EXPECT_EQ(f.queue.pending().value().size(), 1u);
}

// The round records its downloads in batches: more files than one batch holds, in folders whose
// items are written between them, all end up recorded as they lie on disk, with no note left.
TEST_F(EngineRoundTest, AFirstRoundRecordsEveryPlacedFileAsItLiesOnDiskAndNoNoteIsLeft) {
  std::vector<RemoteEntry> entries;
  std::map<std::string, std::string> contents;
  // Three folders of 60 files make 180 downloads, and 183 stored items with the folders. Each file
  // has its own content, so a record or a file put under the wrong name would show.
  for (int d = 0; d < 3; ++d) {
    entries.push_back(remote_folder(fmt::format("d{}", d), fmt::format("D{}", d)));
    for (int i = 0; i < 60; ++i) {
      const std::string id = fmt::format("F{}-{}", d, i);
      const std::string bytes = fmt::format("contenu {} {}", d, i);
      entries.push_back(remote_file(fmt::format("d{}/f{:02}.txt", d, i), id, bytes));
      contents.emplace(id, bytes);
    }
  }
  remote_tree(entries, contents);
  const SyncReport report = ok_round();
  EXPECT_EQ(report.downloaded, 180u);

  const ItemMap items = f.engine->items(f.link.id).value();
  EXPECT_EQ(items.size(), entries.size());
  for (const RemoteEntry& entry : entries) {
    const std::optional<Item> item = items.get(entry.rel_path);
    ASSERT_TRUE(item) << entry.rel_path;
    EXPECT_EQ(item->remote_id, entry.id);
    if (entry.is_folder) continue;
    const local::LocalEntry placed = local::LocalEntry::file_at(f.root, entry.rel_path).value().value();
    EXPECT_EQ(item->sha256, entry.sha256) << entry.rel_path;
    // The recorded identity must be that of the file as it finally lies in place. A wrong one
    // would make the next scan take the file for changed or moved.
    EXPECT_EQ(item->file_id, placed.file_id()) << entry.rel_path;
    EXPECT_EQ(item->size, placed.size());
    EXPECT_EQ(test::read_bytes(f.root / entry.rel_path), contents.at(*entry.id));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_placing"), 0);
  // The real proof that the records fit: a round that compares them with disk and server finds
  // nothing to do.
  const SyncReport again = ok_round();
  EXPECT_EQ(again.downloaded + again.uploads + again.adopted + again.deletes, 0u);
}

// A step after the downloads fails the round: the files already placed are recorded all the same.
TEST_F(EngineRoundTest, FilesPlacedBeforeALaterStepFailsAreRecordedAllTheSame) {
  tracked();
  for (const char* kept : {"a.txt", "b.txt", "c.txt"}) synced(kept, std::string("id-") + kept, kept);
  Item gone;  // a folder deleted here, whose remote side is then listed
  gone.rel_path = "vieux";
  gone.is_folder = true;
  gone.remote_id = "V";
  f.engine->put_item(f.link.id, gone).value();
  remote::RemoteChange added;
  added.rel_path = "nouveau.txt";
  added.path = "/Compta/nouveau.txt";
  added.id = "N";
  added.size = 4;
  added.sha256 = util::sha256_hex("neuf");
  added.version = "v1";
  f.remote->push_feed(last_page({added}, "c1"));
  f.remote->set_content("N", "neuf");
  // The link follows its feed, so reading the changes needs no walk. The walk that fails is the
  // listing of "vieux", after nouveau.txt has been downloaded.
  f.remote->fail_next_walk(error::Error::io("hors service"));

  const Result<SyncReport> report = f.round();
  ASSERT_FALSE(report);
  EXPECT_EQ(test::read_bytes(f.root / "nouveau.txt"), "neuf");
  const std::optional<Item> item = f.engine->items(f.link.id).value().get("nouveau.txt");
  // Without this record the next round would meet an unknown local file where the feed announces a
  // new one, and would have to work out again that they are the same.
  ASSERT_TRUE(item);
  EXPECT_EQ(item->remote_id, "N");
  EXPECT_EQ(item->sha256, util::sha256_hex("neuf"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_placing"), 0);
}

TEST_F(EngineRoundTest, AnUnsettledPullKeepsTheFeedPositionAndOlderPendingRows) {
  tracked();
  f.sql("INSERT INTO drive_pending (link_id, rel_path, entry) VALUES (?1, 'plus-tard.txt', NULL)", f.link.id);
  // A busy feed gives no usable answer, so the pull is not settled. Moving the cursor on or
  // dropping the pending row would then lose changes that no later page repeats.
  f.remote->push_feed(remote::Feed{remote::Feed::Busy{}});
  ok_round();
  EXPECT_EQ(text_column("cursor"), "c0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_pending"), 1);

  f.remote->push_feed(last_page({}, "c1"));
  ok_round();
  EXPECT_EQ(text_column("cursor"), "c1");
  // This pull is settled, and nothing planned still needs the older row, so the commit removes it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_pending"), 0);
}

TEST_F(EngineRoundTest, ARefusedNameThatIsFixedLosesItsIssueAndTheSpoolIsCleaned) {
  f.sql("INSERT INTO drive_issue (link_id, rel_path, kind, detail, at) VALUES (?1, 'a:b', 'NAME_REFUSED', 'x', 0)",
        f.link.id);
  const fs::path released = f.engine->spool() / "fini";
  test::write_bytes(released, "envoyé");
  f.engine->released_spool()->insert(released);
  const SyncReport report = ok_round();
  SyncReport empty;
  // The link has not been walked yet, so the round walks. That flag is all that sets its report
  // apart from an empty one.
  empty.walked = true;
  EXPECT_EQ(report, empty);  // an empty plan
  EXPECT_TRUE(f.issues(IssueKind::NameRefused).empty());
  EXPECT_FALSE(fs::exists(released));
}

// Two stored files whose names differ only by case: their issues stay through the rounds that put
// nothing beside them, and go once one of the two is gone.
TEST_F(EngineRoundTest, AStoredCaseClashKeepsItsIssuesUntilOneOfItsNamesGoes) {
  // Both files must exist side by side, so this test needs a file system that tells upper and
  // lower case apart.
  synced("Note.txt", "N1", "une");
  synced("note.txt", "N2", "deux");
  remote_tree({remote_file("Note.txt", "N1", "une"), remote_file("note.txt", "N2", "deux")});
  // Sorted so that the comparison does not depend on the order the issues are read in. By bytes
  // "N" comes before "n", hence Note.txt first.
  const auto refused = [&] {
    Paths paths = f.issues(IssueKind::NameRefused);
    std::ranges::sort(paths);
    return paths;
  };
  const Paths clash = {
      "Note.txt: ne peut pas être synchronisé : « Note.txt » ne diffère de « note.txt » que par la casse",
      "note.txt: ne peut pas être synchronisé : « note.txt » ne diffère de « Note.txt » que par la casse"};
  ok_round();  // a walk
  ASSERT_EQ(refused(), clash);

  tracked();
  // This round receives no change and places nothing, so it has no reason to look at the two
  // names. Clearing every refusal it did not meet again would hide a clash that still exists.
  f.remote->push_feed(page({}, "c1"));
  ok_round();
  EXPECT_EQ(refused(), clash) << "a round that put nothing";

  remote::RemoteChange gone;
  gone.kind = remote::ChangeKind::Delete;
  gone.rel_path = "Note.txt";
  gone.id = "N1";
  f.remote->push_feed(page({gone}, "c2"));
  ok_round();
  EXPECT_EQ(refused(), Paths{}) << "one of the two gone";
  EXPECT_FALSE(fs::exists(f.root / "Note.txt"));
  EXPECT_EQ(test::read_bytes(f.root / "note.txt"), "deux");
}

TEST_F(EngineRoundTest, AFailedCommitLeavesTheFeedPositionAndPendingRowsAsTheyWere) {
  tracked();
  f.sql("INSERT INTO drive_pending (link_id, rel_path, entry) VALUES (?1, 'ancien.txt', NULL)", f.link.id);
  // The trigger lets nouveau.txt in and refuses refusé.txt, so the commit fails among its own
  // writes and has something to undo.
  f.sql("CREATE TRIGGER refuse BEFORE INSERT ON drive_pending WHEN NEW.rel_path = 'refusé.txt' "
        "BEGIN SELECT RAISE(ABORT, 'refusé'); END");
  Commit commit;
  commit.next_cursor.emplace("c9", "s9");
  commit.walked = true;
  commit.rewalk = true;
  commit.pending.emplace("nouveau.txt", std::nullopt);
  commit.pending.emplace("refusé.txt", std::nullopt);
  {
    auto guard = f.engine->state();
    EXPECT_FALSE(commit_round(*guard, f.link.id, commit));
    // The failed commit must not leave its transaction open on the shared connection, or later
    // statements would silently become part of it.
    EXPECT_TRUE(guard->is_autocommit());
  }
  EXPECT_EQ(text_column("cursor"), "c0");
  EXPECT_EQ(column("walk_wanted"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_pending WHERE rel_path = 'ancien.txt'"), 1);
  // Only the old row is there: the accepted nouveau.txt was rolled back with the rest.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_pending"), 1);

  // Unsettled: the older rows stay, the new ones go over them, the walk columns stay.
  commit.pending.erase("refusé.txt");
  commit.settled = false;
  {
    auto guard = f.engine->state();
    EXPECT_TRUE(commit_round(*guard, f.link.id, commit));
  }
  EXPECT_EQ(text_column("cursor"), "c0");
  // The older ancien.txt and the new nouveau.txt. An unsettled round adds to what is pending, as
  // it does not know whether the older rows are still needed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_pending"), 2);
  EXPECT_EQ(column("walk_wanted"), 1);  // asked again all the same
}

TEST_F(EngineRoundTest, ACommitWritesOnlyThePendingRowsThatDiffer) {
  tracked();
  auto entry = [](const std::string& path, const std::string& version) {
    return std::optional<remote::RemoteEntry>(
        remote::RemoteEntry{path, "id-" + path, false, 3, std::string(64, 'c'), version});
  };
  Commit before;
  before.pending.emplace("a.txt", entry("a.txt", "v1"));
  before.pending.emplace("b.txt", entry("b.txt", "v1"));
  before.pending.emplace("c.txt", std::nullopt);
  {
    auto guard = f.engine->state();
    ASSERT_TRUE(commit_round(*guard, f.link.id, before));
  }
  // Same path under another link, inserted before the triggers exist so that it leaves no trace in
  // the log. It must survive both commits.
  f.sql("INSERT INTO drive_pending (link_id, rel_path, entry) VALUES ('autre', 'a.txt', NULL)");
  f.sql("CREATE TABLE written (what TEXT)");
  // Each trigger logs the path with a sign for the kind of write: + for a new row, ~ for a changed
  // one, - for a deleted one. Rows written with the same values again would be logged too, so the
  // log shows needless writes that the final content hides.
  f.sql("CREATE TRIGGER put AFTER INSERT ON drive_pending BEGIN INSERT INTO written VALUES ('+' || NEW.rel_path); END");
  f.sql("CREATE TRIGGER changed AFTER UPDATE ON drive_pending BEGIN INSERT INTO written VALUES ('~' || NEW.rel_path); "
        "END");
  f.sql("CREATE TRIGGER gone AFTER DELETE ON drive_pending BEGIN INSERT INTO written VALUES ('-' || OLD.rel_path); END");

  // Settled: a.txt unchanged, b.txt changed, c.txt no longer planned, d.txt new.
  Commit after;
  after.pending.emplace("a.txt", entry("a.txt", "v1"));
  after.pending.emplace("b.txt", entry("b.txt", "v2"));
  after.pending.emplace("d.txt", std::nullopt);
  std::vector<PendingEntry> stored;
  {
    auto guard = f.engine->state();
    ASSERT_TRUE(commit_round(*guard, f.link.id, after));
    stored = pending(*guard, f.link.id).value();
  }
  std::vector<PendingEntry> expected(after.pending.begin(), after.pending.end());
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(stored, expected);
  auto written = [&] {
    auto guard = f.engine->state();
    return guard->query_all<std::string>("SELECT what FROM written ORDER BY what").value();
  };
  // a.txt is missing from the log because its row already had these values. b.txt appears as an
  // update; an INSERT OR REPLACE would have logged it with a +. The signs sort by ASCII code, +
  // before - before ~.
  EXPECT_EQ(written(), (std::vector<std::string>{"+d.txt", "-c.txt", "~b.txt"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_pending WHERE link_id = 'autre'"), 1);

  // Unsettled: only the new row is written, the others stay.
  f.sql("DELETE FROM written");
  Commit partial;
  partial.settled = false;
  partial.pending.emplace("a.txt", entry("a.txt", "v1"));
  partial.pending.emplace("e.txt", std::nullopt);
  {
    auto guard = f.engine->state();
    ASSERT_TRUE(commit_round(*guard, f.link.id, partial));
  }
  EXPECT_EQ(written(), std::vector<std::string>{"+e.txt"});
  // a.txt, b.txt and d.txt from the settled commit, and e.txt from this one. b.txt and d.txt are
  // not in this commit's list but stay, because it is not settled.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_pending WHERE link_id <> 'autre'"), 4);
}

}  // namespace
}  // namespace quelt::drive::engine
