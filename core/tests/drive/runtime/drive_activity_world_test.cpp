// test-label: net
// The transfer activity through the signed-in facade: real links on a source space of the fake
// service, real transfers throttled by the network's limits, and real queued operations that the
// service answers 503, 409 "VERSION_CONFLICT" or 403, or that wait while it cannot be reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/answer_gate.hpp"
#include "support/drive_world.hpp"

namespace quelt::drive::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quelt::ffi::test_world;
using Direction = quelt::ffi::drive::DriveDirection;
using quelt::test::Match;

constexpr std::uint64_t kMiB = 1024 * 1024;
const ffi::drive::DriveWaitReason kRetry503{ffi::drive::DriveWaitReason::Retry{"HTTP_503"}};

class DriveActivityWorldTest : public DriveWorld {
 protected:
  // Turns the facade's reply callback into a returned Outcome, so a refusal such as NotSignedIn
  // comes back as a value the test can look at.
  ffi::Outcome<ffi::drive::DriveActivity> activity() {
    return world.call<ffi::drive::DriveActivity>(
        [&](auto reply) { world.facade->drive_activity(std::move(reply)); });
  }
  // The activity once `done` holds for it.
  std::optional<ffi::drive::DriveActivity> activity_when(
      const std::function<bool(const ffi::drive::DriveActivity&)>& done) {
    // Stays empty if the condition never holds within the 40 s, which callers check first.
    // Otherwise it is the very answer that met the condition, so the figures compared afterwards
    // all belong to one moment.
    std::optional<ffi::drive::DriveActivity> seen;
    quelt::test::eventually(
        [&] {
          // A failed call counts as "not yet" and is tried again, so its error does not show here;
          // tests that care about the error call activity() directly.
          auto now = activity();
          if (!now || !done(*now)) return false;
          seen = std::move(*now);
          return true;
        },
        40s);
    return seen;
  }
  // The upload limit comes first, then the download one. An empty value means no limit, so each
  // call replaces both.
  ffi::Outcome<void> limits(std::optional<std::uint64_t> up, std::optional<std::uint64_t> down) {
    return world.call<void>(
        [&](auto reply) { world.facade->set_transfer_limits(up, down, std::move(reply)); });
  }
  // The pointer leads into `now`, which has to outlive it. Null means the link has no work to
  // show, which the move test expects.
  const ffi::drive::DriveLinkProgress* progress(const ffi::drive::DriveActivity& now, const Link& l) {
    for (const auto& each : now.links)
      if (each.link_id == l.id) return &each;
    return nullptr;
  }
};

TEST_F(DriveActivityWorldTest, WithNothingMovingEveryListIsEmptyAndTheAccountingIsToldIdle) {
  drive.source_put("S", "/Partage/petit.txt", "bonjour");
  const Link l = link("Partage", "/Partage");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  ASSERT_EQ(quelt::test::read_bytes(l.local_root / "petit.txt"), "bonjour");
  // Looked at before the first activity() call, because asking while nothing moves is what clears
  // these figures; the last check of the test sees them gone.
  ASSERT_EQ(shared()->activity().snapshot().done_by_link.count(l.id), 1u) << "the download was counted";

  auto now = activity();
  ASSERT_TRUE(now) << describe(now);
  EXPECT_TRUE(now->transfers.empty());
  EXPECT_TRUE(now->queued.empty());
  EXPECT_EQ(now->queued_total, 0u);
  EXPECT_TRUE(now->links.empty());
  EXPECT_FALSE(now->estimate);
  EXPECT_FALSE(now->seconds_left);
  EXPECT_EQ(now->upload_speed, 0u);
  EXPECT_EQ(now->download_speed, 0u);
  EXPECT_EQ(now->bytes_left, 0u);
  EXPECT_EQ(now->files_left, 0u);
  // Finished transfers outlast the idle reset: the entry is still listed in the same answer that
  // clears the bytes done.
  ASSERT_EQ(now->finished.size(), 1u);
  EXPECT_EQ(now->finished[0].path, "petit.txt");
  EXPECT_EQ(now->finished[0].direction, Direction::Download);
  EXPECT_EQ(now->finished[0].size, 7u);
  // Idle: the figures of the work done are forgotten.
  EXPECT_TRUE(shared()->activity().snapshot().done_by_link.empty());
}

TEST_F(DriveActivityWorldTest, AThrottledDownloadRunsUntilTheLimitIsLifted) {
  // Set before the link exists, so the transfer is slow from its first byte. At 65,536 bytes a
  // second the 1,048,576 bytes need about 16 s, long enough to be seen half done.
  ASSERT_TRUE(limits(std::nullopt, 64 * 1024));
  drive.source_put("S", "/Partage/gros.bin", std::string(kMiB, 'x'));
  const Link l = link("Partage", "/Partage");

  // Asking for some bytes done keeps out the moment when the transfer is listed but has not moved
  // yet.
  auto running = activity_when([](const ffi::drive::DriveActivity& now) {
    return now.transfers.size() == 1 && now.transfers[0].done > 0;
  });
  ASSERT_TRUE(running);
  const ffi::drive::DriveTransferInfo& transfer = running->transfers[0];
  EXPECT_EQ(transfer.link_id, l.id);
  EXPECT_EQ(transfer.path, "gros.bin");
  EXPECT_EQ(transfer.size, kMiB);
  EXPECT_LT(transfer.done, kMiB);
  EXPECT_EQ(transfer.direction, Direction::Download);
  const ffi::drive::DriveLinkProgress* left = progress(*running, l);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->downloads_left, 1u);
  // An exact comparison is possible on a transfer still moving because both figures come from the
  // same answer.
  EXPECT_EQ(left->download_bytes_left, kMiB - transfer.done);
  EXPECT_EQ(left->bytes_done, transfer.done);
  EXPECT_EQ(running->downloads_left, 1u);
  EXPECT_EQ(running->bytes_left, left->bytes_left);
  EXPECT_TRUE(running->estimate);

  // Lifted so that the rest of the file does not have to wait out the throttle.
  ASSERT_TRUE(limits(std::nullopt, std::nullopt));
  auto over = activity_when(
      [](const ffi::drive::DriveActivity& now) { return now.transfers.empty() && !now.finished.empty(); });
  ASSERT_TRUE(over);
  EXPECT_EQ(over->finished[0].path, "gros.bin");
  EXPECT_EQ(over->finished[0].size, kMiB);
  EXPECT_EQ(quelt::test::read_bytes(l.local_root / "gros.bin").size(), kMiB);
}

TEST_F(DriveActivityWorldTest, AnUploadBeingSentIsListedOnlyAsATransfer) {
  // The slow upload leaves time to catch it while it is being sent.
  ASSERT_TRUE(limits(64 * 1024, std::nullopt));
  const Link l = link("Partage", "/Partage");
  // The first sync ends before the file is written, so the file is a local change to upload and
  // not part of the link's first round.
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  write_settled(l.local_root / "gros.bin", std::string(kMiB, 'y'));
  world.facade->drive_sync_now(l.id);

  auto sending = activity_when([](const ffi::drive::DriveActivity& now) {
    return now.transfers.size() == 1 && now.transfers[0].direction == Direction::Upload &&
           now.transfers[0].done > 0;
  });
  ASSERT_TRUE(sending);
  // The upload must count once: if it were still listed as queued while being sent, uploads_left
  // would show 2 for a single file.
  EXPECT_TRUE(sending->queued.empty());
  EXPECT_EQ(sending->queued_total, 0u);
  EXPECT_EQ(sending->uploads_left, 1u);
  ASSERT_TRUE(limits(std::nullopt, std::nullopt));
  EXPECT_TRUE(
      quelt::test::eventually([&] { return drive.source_tree("S").count("/Partage/gros.bin") == 1; }, 40s));
}

TEST_F(DriveActivityWorldTest, UploadsAnswered503WaitToBeTriedAgainAndThenForTheNetwork) {
  // The route is in place before any file exists, so no upload can get through before the refusals
  // begin.
  world.service.route("POST", Match::prefix(kUploads), Response::json(503, R"({"error":"UNAVAILABLE"})"));
  const Link l = link("Partage", "/Partage");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  write_settled(l.local_root / "rapport.txt", "bonjour");
  world.facade->drive_sync_now(l.id);

  // Polled because the operation passes through other states: Queued before its first attempt, and
  // a transfer during each one.
  auto retried = activity_when([](const ffi::drive::DriveActivity& now) {
    return now.queued.size() == 1 && now.queued[0].reason == kRetry503;
  });
  ASSERT_TRUE(retried);
  const ffi::drive::DriveQueuedInfo& op = retried->queued[0];
  EXPECT_EQ(op.link_id, l.id);
  EXPECT_EQ(op.kind, ffi::drive::DriveQueuedKind::Upload);
  EXPECT_EQ(op.path, "rapport.txt");
  EXPECT_EQ(op.size, 7u);
  EXPECT_EQ(retried->queued_total, 1u);
  EXPECT_EQ(retried->uploads_left, 1u);
  EXPECT_EQ(retried->upload_bytes_left, 7u);

  // Being offline is not enough to change the reason, since a recorded HTTP_503 with attempts made
  // stays a Retry. Network shows once another attempt has failed without reaching the service and
  // replaced that code.
  world.service.set_unreachable(true);
  auto waiting = activity_when([](const ffi::drive::DriveActivity& now) {
    return now.queued.size() == 1 &&
           now.queued[0].reason == ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Network{}};
  });
  EXPECT_TRUE(waiting);

  // An operation whose stored record no longer reads is left out, not an error.
  {
    // The braces drop the guard on the engine's state before activity() is asked again.
    auto guard = shared()->engine()->state();
    ASSERT_TRUE(guard->execute("UPDATE drive_op SET op = 'illisible'"));
  }
  auto unread = activity();
  ASSERT_TRUE(unread) << describe(unread);
  EXPECT_TRUE(unread->queued.empty());
  EXPECT_EQ(unread->queued_total, 0u);
  world.service.set_unreachable(false);
}

// The first upload of the lane is held at the service until the link is paused (so no round
// settles it), then answered as given; the second one waits behind it.
struct StoppedLaneCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
  // underscores, as GoogleTest requires.
  std::string name;
  int status;
  std::string body;
  // Expected on the operation that waits behind, not on the one that got the answer.
  ffi::drive::DriveWaitReason reason;
};

class StoppedLane : public DriveActivityWorldTest, public ::testing::WithParamInterface<StoppedLaneCase> {};

TEST_P(StoppedLane, OperationsBehindAStoppedActionShowWhyTheLaneStopped) {
  // Shared because the route's handler keeps its own copy, which may be used on another thread or
  // after the test body has ended.
  auto held = std::make_shared<quelt::test::AnswerGate>();
  held->close();
  const StoppedLaneCase answer = GetParam();
  // Each request blocks in pass() until the gate opens and only then gets its answer, so the test
  // decides when the refusal arrives.
  world.service.route("POST", Match::prefix(kUploads), [held, answer](const quelt::test::RecordedRequest&) {
    held->pass();
    return Response::json(answer.status, answer.body);
  });
  const Link l = link("Partage", "/Partage");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  write_settled(l.local_root / "a.txt", "un");
  write_settled(l.local_root / "b.txt", "deux");
  world.facade->drive_sync_now(l.id);
  // Proves that the first upload has reached the service; pausing earlier could keep it from being
  // sent at all.
  ASSERT_TRUE(held->someone_waits());
  // The round has to end while the upload is still held, otherwise it could be running when the
  // refusal arrives.
  ASSERT_TRUE(quelt::test::eventually(
      [&] { return !std::holds_alternative<ffi::drive::DriveLinkState::Syncing>(state(l).value); }));
  // Paused before the gate opens, so no new round starts on this link once the refusal is in and
  // the lane remains stopped.
  ASSERT_TRUE(world.facade->drive_pause(l.id));
  held->open();

  // Two files were written but one operation is queued: the refused one has left the list, and the
  // other takes its reason from it.
  auto stopped = activity_when([&](const ffi::drive::DriveActivity& now) {
    return now.queued.size() == 1 && now.queued[0].reason == answer.reason;
  });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->queued_total, 1u);
  EXPECT_EQ(stopped->queued[0].kind, ffi::drive::DriveQueuedKind::Upload);
  const ffi::drive::DriveLinkProgress* left = progress(*stopped, l);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->estimate, ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Paused{}});
  // The paused link is the only one with work, so the overall estimate is Paused as well.
  EXPECT_EQ(stopped->estimate, ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Paused{}});
}

// 409 with VERSION_CONFLICT gives Conflict and 403 gives Blocked. Both stop the lane, unlike the
// 503 of the test above, which leaves the operation to be tried again.
INSTANTIATE_TEST_SUITE_P(
    Answers, StoppedLane,
    ::testing::Values(StoppedLaneCase{"Conflict", 409, R"({"error":"VERSION_CONFLICT"})",
                                      ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Conflict{}}},
                      StoppedLaneCase{"Blocked", 403, R"({"error":"FORBIDDEN"})",
                                      ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Blocked{}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(DriveActivityWorldTest, TwoHundredAndFiftyQueuedUploadsShowTheFirstTwoHundredAndCountAll) {
  // Refusing every upload with a 503 keeps the operations in the queue, so all 250 can be there at
  // the same time.
  world.service.route("POST", Match::prefix(kUploads), Response::json(503, R"({"error":"UNAVAILABLE"})"));
  const Link l = link("Partage", "/Partage");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  for (int i = 0; i < 250; ++i) write_settled(l.local_root / ("f" + std::to_string(i) + ".txt"), "x");
  world.facade->drive_sync_now(l.id);

  // One of them may be on its way at any moment: it is then a transfer, not a queued one. Until the
  // round has let its plan go, the uploads it stored are also counted as planned.
  auto all = activity_when([](const ffi::drive::DriveActivity& now) {
    return now.queued_total + now.transfers.size() == 250 && now.queued_total >= 200 &&
           now.uploads_left == 250;
  });
  ASSERT_TRUE(all);
  // The list stops at 200 while the totals go on counting: uploads_left and the one-byte files'
  // bytes both come to 250.
  EXPECT_EQ(all->queued.size(), 200u);
  EXPECT_TRUE(std::is_sorted(all->queued.begin(), all->queued.end(),
                             [](const auto& a, const auto& b) { return a.action_id < b.action_id; }));
  const ffi::drive::DriveLinkProgress* left = progress(*all, l);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->uploads_left, 250u);
  EXPECT_EQ(left->upload_bytes_left, 250u);
  EXPECT_EQ(all->uploads_left, 250u);
}

TEST_F(DriveActivityWorldTest, AQueuedMoveShowsItsDestinationAndNoSize) {
  const Link l = link("Partage", "/Partage");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(l));
  write_settled(l.local_root / "avant.txt", "bonjour");
  world.facade->drive_sync_now(l.id);
  // The file must be on the source first: renaming one that was never uploaded would give an
  // upload of the new name and not a move.
  ASSERT_TRUE(
      quelt::test::eventually([&] { return drive.source_tree("S").count("/Partage/avant.txt") == 1; }, 40s));
  // Waits for the upload to leave the queue and the transfers, so that the single operation seen
  // later can only come from the rename.
  ASSERT_TRUE(quelt::test::eventually([&] {
    auto now = activity();
    return now && now->queued_total == 0 && now->transfers.empty();
  }));

  // Every request of the source's writes now waits for the service to come back.
  world.service.route("POST", Match::prefix(std::string(kSourceBase)),
                      Response::json(503, R"({"error":"UNAVAILABLE"})"));
  fs::rename(l.local_root / "avant.txt", l.local_root / "après.txt");
  world.facade->drive_sync_now(l.id);

  auto moved = activity_when([](const ffi::drive::DriveActivity& now) { return now.queued.size() == 1; });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->queued[0].kind, ffi::drive::DriveQueuedKind::Move);
  EXPECT_EQ(moved->queued[0].path, "après.txt");
  // A move sends no content, so the size is absent and not 0, although the file itself has 7
  // bytes.
  EXPECT_FALSE(moved->queued[0].size);
  EXPECT_EQ(moved->files_left, 0u);
  EXPECT_EQ(progress(*moved, l), nullptr) << "a move is no file to transfer";
}

TEST_F(DriveActivityWorldTest, APausedLinkBesideAnOfflineOneMakesTheWholeDriveWaitForTheNetwork) {
  world.service.route("POST", Match::prefix(kUploads), Response::json(503, R"({"error":"UNAVAILABLE"})"));
  const Link paused = link("Un", "/Un");
  const Link offline = link("Deux", "/Deux");
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(paused));
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Synced>(offline));
  write_settled(paused.local_root / "a.txt", "un");
  write_settled(offline.local_root / "b.txt", "deux");
  // No link id: both links are asked to sync by one call.
  world.facade->drive_sync_now(std::nullopt);
  // Both uploads must be stored before the pause and the cut, or one of the links could end up
  // with no work and no entry.
  ASSERT_TRUE(activity_when([](const ffi::drive::DriveActivity& now) { return now.queued_total == 2; }));
  // Neither link may still be in a round, so that the states set next are not overtaken by one
  // that was already running.
  ASSERT_TRUE(quelt::test::eventually([&] {
    return !std::holds_alternative<ffi::drive::DriveLinkState::Syncing>(state(paused).value) &&
           !std::holds_alternative<ffi::drive::DriveLinkState::Syncing>(state(offline).value);
  }));

  ASSERT_TRUE(world.facade->drive_pause(paused.id));
  world.service.set_unreachable(true);
  // The link has to try the service to find out that it cannot be reached; the paused one is not
  // asked and stays Paused.
  world.facade->drive_sync_now(offline.id);
  ASSERT_TRUE(reaches<ffi::drive::DriveLinkState::Offline>(offline));

  auto now = activity();
  ASSERT_TRUE(now) << describe(now);
  ASSERT_NE(progress(*now, paused), nullptr);
  ASSERT_NE(progress(*now, offline), nullptr);
  EXPECT_EQ(progress(*now, paused)->estimate, ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Paused{}});
  EXPECT_EQ(progress(*now, offline)->estimate,
            ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Offline{}});
  // With no link able to move, Offline wins over Paused for the whole, the same rule as in the
  // hand-built cases.
  EXPECT_EQ(now->estimate, ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Offline{}});
  EXPECT_FALSE(now->seconds_left);
  // The links are left out of the estimate only: their files still count as work to do, one each.
  EXPECT_EQ(now->files_left, 2u);
  world.service.set_unreachable(false);
}

// Signed out, the call still replies, and with an error: an empty activity would look the same as
// a drive with nothing to do.
TEST_F(DriveActivityWorldTest, SignedOutItAnswersNotSignedIn) {
  auto out = world.call<void>([&](auto reply) { world.facade->logout(std::move(reply)); });
  ASSERT_TRUE(out) << describe(out);
  auto now = activity();
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().kind(), ffi::ErrorKind::NotSignedIn);
}

}  // namespace
}  // namespace quelt::drive::runtime
