// test-label: net
// The drive runtime of a signed-in facade: follow tasks started at sign-in and by linking, their
// wake-ups, pause and resume, the queue's events routed to the links, and the end of the tasks on
// a revoked session. The facade runs against the fake service with the real queue, state
// database and linked folders in a temporary directory.
//
// Rounds are counted by the warning each failed round logs: the service answers every drive
// request with a server error, so every round fails the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "drive/runtime/runtime.hpp"
#include "rt/broadcast.hpp"
#include "support/eventually.hpp"
#include "support/facade_world.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace quelt::drive::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quelt::ffi::test_world;
using quelt::drive::engine::SyncReport;
using quelt::drive::link::Link;

constexpr std::string_view kRoundFailed = "ffi: a link's sync failed";

class DriveRuntimeTest : public ::testing::Test {
 protected:
  DriveRuntimeTest() {
    world.service.set_fallback(Response::json(500, R"({"error":"INTERNAL"})"));
    world.drive_options.watch = false;
    world.drive_options.follow_interval = 1h;
    world.open_facade(false);
  }

  void sign_in() {
    auto account = world.login();
    ASSERT_TRUE(account) << describe(account);
  }
  std::shared_ptr<Shared> shared() { return (*signed_in(*world.facade))->drive().shared(); }

  // A link row with its folder, not followed yet.
  Link add_link(const std::string& name) {
    fs::create_directories(world.temp.path() / "disk" / name);
    auto guard = shared()->engine()->state();
    return Link::create(*guard,
                        quelt::drive::link::NewLink{"org1", "space1", world.temp.path() / "disk" / name,
                                                    quelt::drive::link::Zadedo{"f1"}},
                        "/" + name)
        .value();
  }
  // Linked and followed, as linking a folder does.
  Link follow(const std::string& name) {
    Link link = add_link(name);
    start_following(shared(), link);
    return link;
  }

  int rounds() {
    const auto lines = log.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find(kRoundFailed) != std::string::npos;
    }));
  }
  bool rounds_reach(int n) {
    return test::eventually([&] { return rounds() >= n; });
  }
  int count(const ffi::drive::DriveEvent& event) {
    const auto events = world.calls->drives();
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }

  test::LogCapture log{4096, spdlog::level::warn};
  World world;
};

TEST_F(DriveRuntimeTest, ANewLinkRunsItsFirstRoundAtOnceThenOnlyWhenWoken) {
  sign_in();
  const Link link = follow("Compta");
  ASSERT_TRUE(rounds_reach(1)) << log.text();
  EXPECT_TRUE(test::eventually(
      [&] { return count(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{link.id}}) >= 1; }));
  ASSERT_TRUE(test::eventually([&] {
    auto status = shared()->status(link.id);
    return status && !std::holds_alternative<ffi::drive::DriveLinkState::Syncing>(status->state.value);
  }));
  EXPECT_FALSE(
      std::holds_alternative<ffi::drive::DriveLinkState::Waiting>(shared()->status(link.id)->state.value));

  // An unknown id wakes nothing; the link's own id and "every link" each give one more round.
  world.facade->drive_sync_now(std::string("link_unknown"));
  world.facade->drive_sync_now(link.id);
  ASSERT_TRUE(rounds_reach(2)) << log.text();
  const std::uint64_t pokes = shared()->everything().pokes();
  world.facade->drive_sync_now(std::nullopt);
  ASSERT_TRUE(rounds_reach(3)) << log.text();
  EXPECT_GT(shared()->everything().pokes(), pokes) << "sync now of every link pokes sync-everything";
}

TEST_F(DriveRuntimeTest, LinksStoredBeforeSignInAreFollowedFromTheStart) {
  sign_in();
  const Link first = add_link("Compta");
  const Link second = add_link("Photos");
  EXPECT_EQ(rounds(), 0) << "a link row alone is not followed";

  // A new sign-in opens a new drive, which follows every stored link.
  world.open_facade(false);
  auto account = world.restore();
  ASSERT_TRUE(account) << describe(account);
  ASSERT_TRUE(rounds_reach(2)) << log.text();
  for (const Link& link : {first, second}) {
    EXPECT_TRUE(test::eventually([&] { return shared()->status(link.id).has_value(); })) << link.id;
    EXPECT_TRUE(shared()->follows(link.id));
  }
}

TEST_F(DriveRuntimeTest, PauseNeedsAFollowedLinkAndASignedInAccount) {
  auto signed_out = world.facade->drive_pause("link_x");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().kind(), ffi::ErrorKind::NotSignedIn);
  world.facade->drive_sync_now(std::nullopt);  // nothing, and no failure, while signed out

  sign_in();
  const Link stored = add_link("Compta");  // not followed
  for (const std::string& id : {std::string("link_unknown"), stored.id}) {
    auto paused = world.facade->drive_pause(id);
    ASSERT_FALSE(paused) << id;
    EXPECT_EQ(paused.error().kind(), ffi::ErrorKind::InvalidInput);
    EXPECT_EQ(paused.error().message(), "Liaison inconnue.");
    auto resumed = world.facade->drive_resume(id);
    ASSERT_FALSE(resumed) << id;
    EXPECT_EQ(resumed.error().message(), "Liaison inconnue.");
    EXPECT_FALSE(shared()->status(id).has_value()) << "nothing changed";
  }
}

TEST_F(DriveRuntimeTest, APausedLinkRunsNoRoundUntilResumed) {
  world.drive_options.follow_interval = 100ms;
  world.open_facade(false);
  sign_in();
  const Link link = follow("Compta");
  ASSERT_TRUE(rounds_reach(1)) << log.text();

  ASSERT_TRUE(world.facade->drive_pause(link.id));
  EXPECT_TRUE(shared()->paused(link.id));
  EXPECT_TRUE(shared()->status(link.id)->paused);
  EXPECT_TRUE(test::eventually(
      [&] { return count(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{link.id}}) >= 1; }));
  // A round already running finishes; after it, none for three intervals, wakes or not.
  std::this_thread::sleep_for(300ms);
  const int before = rounds();
  world.facade->drive_sync_now(link.id);
  world.facade->drive_sync_now(std::nullopt);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rounds(), before);

  const auto resumed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(world.facade->drive_resume(link.id));
  EXPECT_FALSE(shared()->paused(link.id));
  ASSERT_TRUE(rounds_reach(before + 1)) << log.text();
  // The resume's wake, not the interval; the bound is loose for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - resumed_at, 5s);
}

TEST_F(DriveRuntimeTest, ARoundsOutcomeIsNotedAndARevokedSessionEndsTheTaskOnce) {
  sign_in();
  const Link first = follow("Compta");
  const Link second = follow("Photos");
  ASSERT_TRUE(rounds_reach(2)) << log.text();
  auto drive = shared();
  const auto first_slot = drive->slot_of(first.id);
  const auto second_slot = drive->slot_of(second.id);

  // Conflicts kept: the link, then its count, saturated to 32 bits; none when none were kept.
  SyncReport kept;
  kept.conflicts = 5;
  EXPECT_EQ(round_over(*drive, *first_slot, kept), After::GoOn);
  kept.conflicts = std::uint64_t{1} << 40;
  EXPECT_EQ(round_over(*drive, *second_slot, kept), After::GoOn);
  EXPECT_EQ(round_over(*drive, *second_slot, SyncReport{}), After::GoOn);
  ASSERT_TRUE(test::eventually([&] {
    return count(ffi::drive::DriveEvent{
               ffi::drive::DriveEvent::Conflicts{second.id, std::numeric_limits<std::uint32_t>::max()}}) == 1;
  }));
  EXPECT_EQ(count(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Conflicts{first.id, 5}}), 1);
  const auto events = world.calls->drives();
  const auto conflicts = std::find(events.begin(), events.end(),
                                   ffi::drive::DriveEvent{ffi::drive::DriveEvent::Conflicts{first.id, 5}});
  // The link's note comes first (the mailbox may have merged it into one still waiting).
  EXPECT_NE(
      std::find(events.begin(), conflicts, ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{first.id}}),
      conflicts);
  EXPECT_EQ(drive->status(first.id)->state, ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Synced{}});

  // Two links meeting a revoked session: one report in all, and both tasks end.
  EXPECT_EQ(round_over(*drive, *first_slot, std::unexpected(error::Error(error::Revoked{}))), After::End);
  EXPECT_EQ(round_over(*drive, *second_slot, std::unexpected(error::Error(error::NotSignedIn{}))),
            After::End);
  EXPECT_EQ(round_over(*drive, *second_slot, std::unexpected(error::Error(error::Revoked{}))), After::End);
  EXPECT_EQ(round_over(*drive, *first_slot, std::unexpected(error::Error::invalid_input("x"))), After::GoOn);
  ASSERT_TRUE(test::eventually([&] { return world.calls->count("session_revoked") >= 1; }));
  EXPECT_TRUE(drive->revoked()->load());
  EXPECT_EQ(world.calls->count("session_revoked"), 1);
}

TEST_F(DriveRuntimeTest, QueueEventsReachTheirLinks) {
  sign_in();
  const Link link = follow("Compta");
  ASSERT_TRUE(rounds_reach(1)) << log.text();
  auto drive = shared();

  // A conflict on the link's drive lane wakes it and notes it; a chat lane's changes nothing.
  const int before_chat = rounds();
  drive->queue().broadcast(queue::Event{queue::Event::Conflict{queue::Lane::chat("c1"), 1, {}}});
  drive->queue().broadcast(queue::Event{queue::Event::Conflict{queue::Lane::drive(link.id), 2, {}}});
  ASSERT_TRUE(rounds_reach(before_chat + 1)) << log.text();
  EXPECT_TRUE(test::eventually(
      [&] { return count(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{link.id}}) >= 1; }));

  // The network coming back wakes every link and pokes sync-everything.
  const std::uint64_t pokes = drive->everything().pokes();
  const int before_network = rounds();
  drive->queue().broadcast(queue::Event{queue::Event::NetworkBack{}});
  ASSERT_TRUE(rounds_reach(before_network + 1)) << log.text();
  EXPECT_GT(drive->everything().pokes(), pokes);
}

TEST_F(DriveRuntimeTest, AReceiverThatFellBehindWakesEveryLinkAndNotesAllLinksOnce) {
  sign_in();
  const Link first = follow("Compta");
  const Link second = follow("Photos");
  ASSERT_TRUE(rounds_reach(2)) << log.text();
  auto drive = shared();
  const int before = rounds();

  // A receiver 300 events behind a channel of 256: one lag, then the events still kept.
  rt::Broadcast<queue::Event> channel(queue::kEventCapacity);
  auto receiver = channel.subscribe();
  for (int i = 0; i < 300; ++i)
    channel.send(queue::Event{queue::Event::Done{queue::Lane::chat("c1"), i, "k", {}}});
  auto task = rt::spawn(drive->executor(), queue_events(drive, std::move(receiver)));
  ASSERT_TRUE(rounds_reach(before + 2)) << log.text();
  ASSERT_TRUE(test::eventually(
      [&] { return count(ffi::drive::DriveEvent{ffi::drive::DriveEvent::AllLinks{}}) >= 1; }));
  // The channel closes: the task ends by itself.
  { auto gone = std::move(channel); }
  ASSERT_TRUE(test::eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(count(ffi::drive::DriveEvent{ffi::drive::DriveEvent::AllLinks{}}), 1);
}

TEST_F(DriveRuntimeTest, ASecondFollowOfALinkReplacesTheFirst) {
  sign_in();
  const Link link = follow("Compta");
  ASSERT_TRUE(rounds_reach(1)) << log.text();
  start_following(shared(), link);
  ASSERT_TRUE(rounds_reach(2)) << log.text();
  // One task left: one wake, one round (the older task would add a second right away).
  world.facade->drive_sync_now(link.id);
  ASSERT_TRUE(rounds_reach(3)) << log.text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rounds(), 3) << log.text();
  EXPECT_TRUE(shared()->follows(link.id));
}

TEST_F(DriveRuntimeTest, AWatchedLinkRoundsAgainOnItsWatchersBatches) {
  world.drive_options.watch = true;
  world.open_facade(false);
  sign_in();
  const Link link = follow("Compta");
  // The first round at once, a second one after the new watcher's first batch (a rescan).
  ASSERT_TRUE(rounds_reach(2)) << log.text();
  // A file settled in the folder wakes the link once more.
  const int before = rounds();
  test::write_bytes(link.local_root / "note.txt", "bonjour");
  ASSERT_TRUE(rounds_reach(before + 1)) << log.text();
}

TEST_F(DriveRuntimeTest, TransfersAreToldWhileTheyMoveAndOnceMoreAfterwards) {
  sign_in();
  auto drive = shared();
  const ffi::drive::DriveEvent activity{ffi::drive::DriveEvent::Activity{}};
  EXPECT_EQ(count(activity), 0) << "nothing moves: no report";

  auto transfer = drive->activity().start("link_a", "a.bin", quelt::drive::activity::Direction::Download, 1000);
  ASSERT_TRUE(test::eventually([&] { return count(activity) >= 2; })) << "sampled while it moves";
  { auto done = std::move(transfer); }
  const int at_end = count(activity);
  // The idle state is told after the transfer went.
  ASSERT_TRUE(test::eventually([&] { return count(activity) > at_end; }));
  ASSERT_TRUE(test::eventually([&] { return !drive->activity().is_moving(); }));
}

TEST_F(DriveRuntimeTest, DroppingTheFacadeWithLinksReturnsAtOnce) {
  world.drive_options.follow_interval = 10ms;
  world.open_facade(false);
  sign_in();
  for (const std::string name : {"a", "b", "c"}) follow(name);
  ASSERT_TRUE(rounds_reach(6)) << log.text();
  std::weak_ptr<Shared> weak = shared();

  const auto before = std::chrono::steady_clock::now();
  world.facade.reset();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(test::eventually([&] { return weak.expired(); })) << "every task let the drive go";
}

}  // namespace
}  // namespace quelt::drive::runtime
