// test-label: net
// The linked folders, their issues and the actions on held work through the signed-in facade: real
// links on a source space of the fake service, the real follow tasks, rounds, queue and lane, and
// uploads the service answers as each test asks. Rounds are counted by the remote reads each round
// begins with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/drive_world.hpp"

namespace quelt::drive::runtime {
namespace {

namespace fs = std::filesystem;
namespace engine = quelt::drive::engine;
using namespace std::chrono_literals;
using namespace quelt::ffi::test_world;
using quelt::drive::link::Link;
using quelt::test::FakeDrive;
using quelt::test::Match;

// The fixture adds nothing to DriveWorld; it gives these tests a suite name of their own. A test
// makes its links, changes the disk, the queue, the engine's records or the service's answers,
// then reads the result back through links() and issues(). Tests that depend on a later round
// first wait for the link to read Synced, so that the effect they look for cannot come from its
// first round.
class DriveViewsWorldTest : public DriveWorld {};

// Having no link is an ordinary answer, not an error: both lists succeed and are empty.
// std::nullopt asks for the issues of every link, while an id that matches no link gives an empty
// list too.
TEST_F(DriveViewsWorldTest, WithoutALinkEveryListIsEmpty) {
  auto all = links();
  ASSERT_TRUE(all) << describe(all);
  EXPECT_TRUE(all->empty());
  auto every = issues(std::nullopt);
  ASSERT_TRUE(every) << describe(every);
  EXPECT_TRUE(every->empty());
  auto unknown = issues("link_inconnu");
  ASSERT_TRUE(unknown) << describe(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST_F(DriveViewsWorldTest, SignedOutTheViewsAndActionsAnswerNotSignedIn) {
  // The link is made while still signed in, so the refusals below come from the missing session
  // and not from a missing link.
  const Link l = link("Partage", "/Partage");
  auto out = world.call<void>([&](auto reply) { world.facade->logout(std::move(reply)); });
  ASSERT_TRUE(out) << describe(out);
  auto all = links();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "Aucun compte connecté : connectez-vous.");
  EXPECT_FALSE(issues(std::nullopt));
  // The three actions are reached through member pointers, so one helper runs each of them against
  // the same link.
  EXPECT_FALSE(act(&ffi::QueltDesktop::drive_retry_held, l));
  EXPECT_FALSE(act(&ffi::QueltDesktop::drive_resume_link, l));
  EXPECT_FALSE(act(&ffi::QueltDesktop::drive_confirm_deletions, l));
}

TEST_F(DriveViewsWorldTest, LinksComeInCreationOrderWithTheirTitleStatusAndCounts) {
  // This is where the name expected in drive_name comes from: the link belongs to organisation
  // "O", so it must show "Ferme du Val".
  shared()->heard_organisations({{"O", "Ferme du Val"}});
  const Link synced = link("Partage", "/Partage");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(synced));
  const Link unfollowed = link("Archives", "/Archives", false);
  // The flag is set directly on the shared status, without going through the facade's pause, so
  // nothing but the flag changes and the Synced state must survive it.
  shared()->set(synced.id, [](LinkStatus& s) { s.paused = true; });

  auto all = links();
  ASSERT_TRUE(all) << describe(all);
  ASSERT_EQ(all->size(), 2u);
  const ffi::drive::DriveLinkInfo& first = (*all)[0];
  EXPECT_EQ(first.id, synced.id);
  EXPECT_EQ(first.org_id, "O");
  EXPECT_EQ(first.space_id, "S");
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(first.target, (ffi::drive::DriveTarget{ffi::drive::DriveTarget::Source{"src", "/Partage"}}));
  EXPECT_EQ(first.local_root, synced.local_root.string());
  EXPECT_EQ(first.remote_path, "/Partage");
  EXPECT_EQ(first.drive_name, "Ferme du Val");
  EXPECT_EQ(first.state, ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Synced{}})
      << "a paused link keeps its last state";
  // Only the presence of a time is checked, since its value depends on when the round ran.
  EXPECT_TRUE(first.synced_at);
  EXPECT_TRUE(first.paused);
  EXPECT_EQ(first.pending, 0u);
  EXPECT_EQ(first.issues, 0u);

  // No round ever ran on the second one: it waits, never synced.
  const ffi::drive::DriveLinkInfo& second = (*all)[1];
  EXPECT_EQ(second.id, unfollowed.id);
  EXPECT_EQ(second.state, ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Waiting{}});
  EXPECT_FALSE(second.synced_at);
  EXPECT_FALSE(second.paused);
}

TEST_F(DriveViewsWorldTest, QueuedUploadsAreCountedOnTheirOwnLinkOnly) {
  // Answering 503 to every upload keeps the three actions in the queue; uploads that succeeded
  // would leave it and the count could not settle at 3. A 403 takes another path and blocks the
  // action, as ARefusedUploadIsAnIssueCarryingItsAction shows.
  world.service.route("POST", Match::prefix(kUploads), Response::json(503, R"({"error":"UNAVAILABLE"})"));
  const Link busy = link("Partage", "/Partage");
  const Link quiet = link("Archives", "/Archives");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(busy));
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(quiet));
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_settled(busy.local_root / name, name);
  // A drive lane that names no link is nobody's.
  auto stray = shared()->queue().enqueue_with(
      queue::Lane::drive("link_parti"),
      queue::Action::make(queue::Method::post(), "/v1/x", queue::Payload::none()), {});
  ASSERT_TRUE(stray) << stray.error().debug();
  world.facade->drive_sync_now(busy.id);

  ASSERT_TRUE(quelt::test::eventually(
      [&] {
        // The result is tested before it is dereferenced, because a failed read must only mean
        // another try. Index 0 is the busy link, since links come in creation order.
        auto all = links();
        return all && all->size() == 2 && (*all)[0].pending == 3;
      },
      40s));
  auto all = links();
  ASSERT_TRUE(all);
  // Four actions are queued by now, three for the busy link and the stray one. The busy link reads
  // 3 and this one 0, so the stray is counted on neither.
  EXPECT_EQ((*all)[1].pending, 0u);
}

// The count leaves out issues that only inform, while the list shows them all: two entries are
// listed here with a count of 0, and adding a Locked one brings the count to 1, not 3.
TEST_F(DriveViewsWorldTest, KeptConflictsAndRestoredDeletionsAreListedButNotCounted) {
  const Link l = link("Partage", "/Partage");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  const auto& engine = shared()->engine();
  // The issues are written straight to the engine, so no real conflict or restored deletion has to
  // be staged.
  ASSERT_TRUE(engine->issue(l.id, "a.txt", engine::IssueKind::ConflictKept, "copie gardée"));
  ASSERT_TRUE(engine->issue(l.id, "b.txt", engine::IssueKind::DeleteRestored, "revenu"));

  auto all = links();
  ASSERT_TRUE(all) << describe(all);
  EXPECT_EQ((*all)[0].issues, 0u);
  auto listed = issues(l.id);
  ASSERT_TRUE(listed) << describe(listed);
  EXPECT_EQ(kinds(*listed),
            (std::vector<ffi::drive::DriveIssueKind>{ffi::drive::DriveIssueKind::ConflictKept,
                                                     ffi::drive::DriveIssueKind::DeleteRestored}));
  // The last, empty field is the action id: these issues were not raised by a held action, unlike
  // the Refused one in the next tests.
  EXPECT_EQ((*listed)[0], (ffi::drive::DriveIssueInfo{
                              l.id, "a.txt", ffi::drive::DriveIssueKind::ConflictKept, "copie gardée", {}}));

  ASSERT_TRUE(engine->issue(l.id, "c.txt", engine::IssueKind::Locked, "ouvert ailleurs"));
  all = links();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].issues, 1u);
}

TEST_F(DriveViewsWorldTest, IssuesOfEveryLinkComeLinkAfterLink) {
  // Neither link is followed, so no round runs that could add or clear issues while the test reads
  // them.
  const Link first = link("Un", "/Un", false);
  const Link second = link("Deux", "/Deux", false);
  const auto& engine = shared()->engine();
  // The second link's issue is recorded first on purpose. Listing in order of insertion would give
  // second, first, first; the expected order is first, first, second.
  ASSERT_TRUE(engine->issue(second.id, "z.txt", engine::IssueKind::Locked, "ouvert ailleurs"));
  ASSERT_TRUE(engine->issue(first.id, "b.txt", engine::IssueKind::TooLarge, "trop gros"));
  ASSERT_TRUE(engine->issue(first.id, "a.txt", engine::IssueKind::Locked, "ouvert ailleurs"));

  auto every = issues(std::nullopt);
  ASSERT_TRUE(every) << describe(every);
  ASSERT_EQ(every->size(), 3u);
  EXPECT_EQ((*every)[0].link_id, first.id);
  EXPECT_EQ((*every)[1].link_id, first.id);
  EXPECT_EQ((*every)[2].link_id, second.id);
  auto one = issues(second.id);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(DriveViewsWorldTest, ARefusedUploadIsAnIssueCarryingItsAction) {
  // A 403 is a final refusal: the action is held as blocked instead of staying in line for another
  // try.
  world.service.route("POST", Match::prefix(kUploads), Response::json(403, R"({"error":"FORBIDDEN"})"));
  const Link l = link("Partage", "/Partage");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  write_settled(l.local_root / "rapport.txt", "bonjour");
  world.facade->drive_sync_now(l.id);

  // The issue is read only once the queue holds the blocked action, because the upload is sent
  // some time after the round that queued it.
  ASSERT_TRUE(quelt::test::eventually(
      [&] {
        auto blocked = shared()->queue().blocked();
        return blocked && blocked->size() == 1;
      },
      40s));
  const auto blocked = shared()->queue().blocked();
  auto listed = issues(l.id);
  ASSERT_TRUE(listed) << describe(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].kind, ffi::drive::DriveIssueKind::Refused);
  EXPECT_EQ((*listed)[0].path, "rapport.txt");
  // The issue carries the id of the very row the queue holds, which lets a caller go from the
  // issue to the action to retry or drop.
  EXPECT_EQ((*listed)[0].action_id, (*blocked)[0].id);
  auto all = links();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].issues, 1u);
}

TEST_F(DriveViewsWorldTest, RetryHeldWithNothingHeldStillWakesTheLink) {
  const Link l = link("Partage", "/Partage");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  // The count is taken after the first sync, so one more remote read proves that the retry itself
  // started a round.
  const int before = pulls();
  auto done = act(&ffi::QueltDesktop::drive_retry_held, l);
  ASSERT_TRUE(done) << describe(done);
  EXPECT_TRUE(pulls_reach(before + 1));
}

TEST_F(DriveViewsWorldTest, RetryHeldForgetsTheFailedMovesAndTheirIssues) {
  const Link l = link("Partage", "/Partage", false);
  {
    // The guard has a block of its own so that it is released before the engine is used again
    // below.
    auto guard = shared()->engine()->state();
    // The row stands for a move that has already failed three times. The retry must remove this
    // memory as well as the visible issue, so the attempts read 0 again and not 3.
    ASSERT_TRUE(
        guard->execute("INSERT INTO drive_hold (link_id, rel_path, code, attempts) VALUES (?1, 'a', "
                       "'MOVE_FAILED', 3)",
                       l.id));
  }
  ASSERT_TRUE(shared()->engine()->issue(l.id, "a", engine::IssueKind::Unsynced, "déplacement impossible"));
  auto done = act(&ffi::QueltDesktop::drive_retry_held, l);
  ASSERT_TRUE(done) << describe(done);
  auto listed = issues(l.id);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto attempts = shared()->engine()->hold_attempts(l.id, "a", engine::kHoldMoveFailed);
  ASSERT_TRUE(attempts);
  EXPECT_EQ(*attempts, 0);
}

TEST_F(DriveViewsWorldTest, AFailedActionIsTheAnswerAndWakesNothing) {
  const Link l = link("Partage", "/Partage");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  {
    auto guard = shared()->engine()->state();
    // With the table renamed, statements on drive_hold fail, which makes the retry end in a
    // Storage error.
    ASSERT_TRUE(guard->execute("ALTER TABLE drive_hold RENAME TO drive_hold_away"));
  }
  const int before = pulls();
  auto failed = act(&ffi::QueltDesktop::drive_retry_held, l);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ffi::ErrorKind::Storage);
  // That nothing happens cannot be polled for, so the test leaves time for an unwanted round to
  // show up in the count.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pulls(), before);
  {
    auto guard = shared()->engine()->state();
    // The table gets its name back so that whatever still runs until the fixture is torn down
    // finds it.
    ASSERT_TRUE(guard->execute("ALTER TABLE drive_hold_away RENAME TO drive_hold"));
  }
}

TEST_F(DriveViewsWorldTest, ResumingAStoppedLinkClearsItsStopAndSyncsIt) {
  const Link l = link("Partage", "/Partage");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  {
    auto guard = shared()->engine()->state();
    // A stop consists of two records, the link's stopped mark and its issue. Both are written by
    // hand here, and resuming must clear both.
    ASSERT_TRUE(engine::set_stopped(*guard, l.id, engine::IssueKind::AccessLost));
  }
  ASSERT_TRUE(shared()->engine()->issue(l.id, "", engine::IssueKind::AccessLost,
                                        std::string(engine::kAccessLostText)));
  world.facade->drive_sync_now(l.id);
  // Stopped has to be seen before resuming; otherwise the Synced awaited afterwards could be the
  // state left over from the first round.
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Stopped>(l));

  auto done = act(&ffi::QueltDesktop::drive_resume_link, l);
  ASSERT_TRUE(done) << describe(done);
  EXPECT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  auto listed = issues(l.id);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(DriveViewsWorldTest, DeletionsConfirmedOnAPausedLinkHappenAtTheFirstRoundAfterResuming) {
  const Link l = link("Partage", "/Partage");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  // This is the link's only file, so removing it later removes everything that was synced.
  write_settled(l.local_root / "rapport.txt", "bonjour");
  world.facade->drive_sync_now(l.id);
  ASSERT_TRUE(quelt::test::eventually(
      [&] { return drive.source_tree("S").count("/Partage/rapport.txt") == 1; }, 40s));
  // Stored at the service is not yet synced here: the upload's completion is recorded with its
  // queue row's removal.
  ASSERT_TRUE(quelt::test::eventually(
      [&] {
        auto all = links();
        return all && all->size() == 1 && (*all)[0].pending == 0;
      },
      40s));

  // Every synced file deleted here at once: held until the user confirms.
  fs::remove(l.local_root / "rapport.txt");
  const int before = pulls();
  world.facade->drive_sync_now(l.id);
  ASSERT_TRUE(quelt::test::eventually(
      [&] {
        auto listed = issues(l.id);
        return listed && kinds(*listed) == std::vector<ffi::drive::DriveIssueKind>{
                                               ffi::drive::DriveIssueKind::MassDeletion};
      },
      40s));
  // The held deletion must come from a round that began after the file was removed, hence the
  // baseline taken just before asking for one.
  ASSERT_TRUE(pulls_reach(before + 1));

  // The deletion's watcher batch may start another round at any moment: pause first, then let a
  // round already under way end, so that none sees the confirmation before resuming.
  ASSERT_TRUE(world.facade->drive_pause(l.id));
  ASSERT_TRUE(quelt::test::eventually(
      [&] { return !std::holds_alternative<ffi::drive::DriveLinkState::Syncing>(state(l).value); }));
  // Confirming clears the issue at once, but the deletion itself is left to a round, and a paused
  // link has none.
  auto done = act(&ffi::QueltDesktop::drive_confirm_deletions, l);
  ASSERT_TRUE(done) << describe(done);
  auto listed = issues(l.id);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(drive.source_tree("S").count("/Partage/rapport.txt"), 1u) << "paused: no round";

  // drive_resume lifts a pause; drive_resume_link, used in the test above, lifts a stop.
  ASSERT_TRUE(world.facade->drive_resume(l.id));
  EXPECT_TRUE(quelt::test::eventually(
      [&] { return drive.source_tree("S").count("/Partage/rapport.txt") == 0; }, 40s));
}

}  // namespace
}  // namespace quelt::drive::runtime
