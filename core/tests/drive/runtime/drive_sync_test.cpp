// test-label: net
// Linked folders synced through the facade against the fake drive: the real follow tasks, rounds,
// queue and watcher, a source space served by the fake service on loopback, and the linked folders
// in a temporary directory. Rounds are counted by the remote reads each round begins with.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "drive/runtime/runtime.hpp"
#include "support/answer_gate.hpp"
#include "support/drive_world.hpp"
#include "support/eventually.hpp"
#include "support/facade_world.hpp"
#include "support/fake_drive.hpp"
#include "support/files.hpp"

namespace quelt::drive::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quelt::ffi::test_world;
using quelt::drive::link::Link;
using quelt::test::FakeDrive;
using quelt::test::Match;

class DriveSyncTest : public ::testing::Test {
 protected:
  DriveSyncTest() {
    drive.add_source("S");
    world.drive_options.follow_interval = 1h;
    world.open_facade(false);
  }

  void sign_in() {
    auto account = world.login();
    ASSERT_TRUE(account) << describe(account);
  }
  std::shared_ptr<Shared> shared() { return (*signed_in(*world.facade))->drive().shared(); }

  // `name` linked to the source's folder `remote` (made first when it is not the top).
  Link follow(const std::string& name, const std::string& remote = "/") {
    if (remote != "/") drive.source_mkdir("S", remote);
    tops.push_back(remote);
    const Link created = source_link(*shared(), world.temp.path() / "disk" / name, remote);
    start_following(shared(), created);
    return created;
  }

  int pulls() { return rounds_begun(world.service, tops); }
  // The next read of the source waits at the service until the gate opens, then fails.
  std::shared_ptr<quelt::test::AnswerGate> hold_next_read() {
    auto held = std::make_shared<quelt::test::AnswerGate>();
    held->close();
    world.service.enqueue("GET", Match::prefix(std::string(kSourceBase)), [held](const quelt::test::RecordedRequest&) {
      held->pass();
      return Response::json(500, R"({"error":"INTERNAL"})");
    });
    return held;
  }
  bool pulls_reach(int n) {
    return test::eventually([&] { return pulls() >= n; });
  }
  std::optional<LinkStatus> status(const Link& link) { return shared()->status(link.id); }
  bool settled(const Link& link) {
    return test::eventually([&] {
      auto s = status(link);
      return s && !std::holds_alternative<ffi::drive::DriveLinkState::Syncing>(s->state.value) &&
             !std::holds_alternative<ffi::drive::DriveLinkState::Waiting>(s->state.value);
    });
  }

  World world;
  FakeDrive drive{world.service};
  std::vector<std::string> tops;  // the linked folders of the source
};

TEST_F(DriveSyncTest, AFileAddedLocallyIsSentAfterItsWakeUp) {
  sign_in();
  const Link link = follow("Partage");
  ASSERT_TRUE(pulls_reach(1));
  ASSERT_TRUE(settled(link));
  EXPECT_EQ(status(link)->state, ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Synced{}});

  test::write_bytes(link.local_root / "rapport.txt", "bonjour");
  ASSERT_TRUE(test::eventually([&] {
    const auto tree = drive.source_tree("S");
    auto it = tree.find("/rapport.txt");
    return it != tree.end() && it->second == "bonjour";
  }, 40s));
}

TEST_F(DriveSyncTest, APausedLinkDoesNothingUntilResumed) {
  world.drive_options.follow_interval = 200ms;
  world.open_facade(false);
  sign_in();
  const Link link = follow("Partage");
  ASSERT_TRUE(settled(link));
  ASSERT_TRUE(world.facade->drive_pause(link.id));
  // A round in progress finishes; then nothing for three intervals, a new file and wakes included.
  ASSERT_TRUE(test::eventually([&] {
    return !std::holds_alternative<ffi::drive::DriveLinkState::Syncing>(status(link)->state.value);
  }));
  const int before = pulls();
  test::write_bytes(link.local_root / "rapport.txt", "bonjour");
  world.facade->drive_sync_now(link.id);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(pulls(), before);
  EXPECT_EQ(drive.source_tree("S").count("/rapport.txt"), 0u);

  ASSERT_TRUE(world.facade->drive_resume(link.id));
  ASSERT_TRUE(pulls_reach(before + 1));
  ASSERT_TRUE(test::eventually([&] { return drive.source_tree("S").count("/rapport.txt") == 1; }, 40s));
}

TEST_F(DriveSyncTest, AStoppedLinkShowsItsStopReason) {
  sign_in();
  const Link link = follow("Partage");
  ASSERT_TRUE(settled(link));
  fs::remove_all(link.local_root);
  world.facade->drive_sync_now(link.id);
  ASSERT_TRUE(test::eventually([&] {
    return std::holds_alternative<ffi::drive::DriveLinkState::Stopped>(status(link)->state.value);
  }));
  const auto stopped = std::get<ffi::drive::DriveLinkState::Stopped>(status(link)->state.value);
  EXPECT_EQ(stopped.kind, quelt::ffi::drive::DriveIssueKind::RootUnavailable);
  EXPECT_EQ(stopped.message,
            "Le dossier local est introuvable ou n'est plus le même (disque débranché, dossier recréé) : la "
            "synchronisation attend son retour.");
  EXPECT_TRUE(status(link)->synced_at.has_value()) << "the last good round is kept";
}

TEST_F(DriveSyncTest, WakesDuringARoundGiveExactlyOneMoreRound) {
  world.drive_options.watch = false;
  world.open_facade(false);
  sign_in();
  const Link link = follow("Partage");
  ASSERT_TRUE(settled(link));
  const int before = pulls();

  // The next round's first read waits at the service; three wakes meanwhile.
  const auto held = hold_next_read();
  world.facade->drive_sync_now(link.id);
  ASSERT_TRUE(held->someone_waits());
  for (int i = 0; i < 3; ++i) world.facade->drive_sync_now(link.id);
  held->open();
  ASSERT_TRUE(pulls_reach(before + 2));
  ASSERT_TRUE(test::eventually(
      [&] { return std::holds_alternative<ffi::drive::DriveLinkState::Synced>(status(link)->state.value); }));
  // A third round would start right after the second.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pulls(), before + 2);
}

TEST_F(DriveSyncTest, DroppingTheFacadeWithARoundInFlightReturnsAtOnce) {
  sign_in();
  const Link link = follow("Partage");
  ASSERT_TRUE(settled(link));
  const auto held = hold_next_read();
  world.facade->drive_sync_now(link.id);
  ASSERT_TRUE(held->someone_waits());
  std::weak_ptr<Shared> weak = shared();

  const auto before = std::chrono::steady_clock::now();
  world.facade.reset();
  const auto took = std::chrono::steady_clock::now() - before;
  held->open();
  // Well under a second on an idle machine; the bound is loose for a sanitizer build under load.
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(test::eventually([&] { return weak.expired(); }));
}

TEST_F(DriveSyncTest, ARevokedSessionSeenByTwoLinksIsReportedOnceAndEndsBoth) {
  world.drive_options.watch = false;
  world.open_facade(false);
  sign_in();
  const Link first = follow("Un", "/Un");
  const Link second = follow("Deux", "/Deux");
  ASSERT_TRUE(settled(first));
  ASSERT_TRUE(settled(second));

  // Every read is refused as unauthorised and the refresh token is no longer accepted.
  world.service.route("POST", "/oauth/token", Response::json(400, R"({"error":"invalid_grant"})"));
  for (int i = 0; i < 8; ++i) drive.fault("GET", Match::prefix(std::string(kSourceBase)), FakeDrive::Fault::refuse(401));
  world.facade->drive_sync_now(std::nullopt);
  ASSERT_TRUE(test::eventually([&] { return world.calls->count("session_revoked") >= 1; }));
  ASSERT_TRUE(test::eventually([&] {
    return std::holds_alternative<ffi::drive::DriveLinkState::Failed>(status(first)->state.value) &&
           std::holds_alternative<ffi::drive::DriveLinkState::Failed>(status(second)->state.value);
  }));
  // Both tasks ended: a wake starts no round.
  const int before = pulls();
  world.facade->drive_sync_now(std::nullopt);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pulls(), before);
  EXPECT_EQ(world.calls->count("session_revoked"), 1);
}

}  // namespace
}  // namespace quelt::drive::runtime
