// test-label: net
// File-manager badges of a signed-in facade with this platform's back-end: a real "badges.json" in
// the account's directory, linked folders on the fake drive's source space, and a clock the test
// moves. A wanted row waits with the refusal and asks again every 300 s; a row not wanted is undone
// at once; a link removal marks its row not wanted; logout takes every root off (and cannot, here)
// and starts no badge task after it.
#include <gtest/gtest.h>

#include <filesystem>

#include "drive/cfapi/store.hpp"
#include "drive/runtime/explorer.hpp"
#include "drive/runtime/status.hpp"
#include "support/drive_world.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace quelt::drive::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using explorer::State;
using quelt::drive::cfapi::Row;
using quelt::drive::cfapi::StoreFile;

constexpr std::string_view kNotUndone = "badges: a root not undone at sign-out (repaired at the next start)";

class BadgesWorld : public DriveWorld {
 protected:
  BadgesWorld() { account_dir = (*signed_in(*world.facade))->session().dir(); }

  Row row_for(const std::string& id, fs::path root, bool wanted) {
    return Row{.link_id = id,
               .root_path = std::move(root),
               .root_id = "QueltDesktop!!" + id,
               .noted = {},
               .since = 12,
               .wanted = wanted};
  }
  // The facade started again on the same account with `rows` in its badge store.
  void restart_with(const std::vector<Row>& rows) {
    test::write_bytes(account_dir / "badges.json", *quelt::drive::cfapi::serialize_store(StoreFile{rows}));
    world.drive_options.badge_clock = clock;
    world.drive_options.badge_period = 30s;
    world.open_facade(false);
    auto restored = world.restore();
    if (!restored) throw std::runtime_error(ffi::test_world::describe(restored));
  }
  const explorer::Explorer& badges() { return *shared()->explorer(); }
  std::vector<Row> stored() {
    auto read = quelt::drive::cfapi::parse_store(test::read_bytes(account_dir / "badges.json"));
    if (!read) throw std::runtime_error(read.error());
    return read->links;
  }
  int badges_events(const std::string& id) {
    int n = 0;
    for (const auto& e : world.calls->drives())
      if (const auto* b = std::get_if<ffi::drive::DriveEvent::Badges>(&e.value); b && b->link_id == id) ++n;
    return n;
  }
  ffi::Outcome<void> remove_link(const std::string& id) {
    return world.call<void>([&](auto reply) { world.facade->drive_remove_link(id, std::move(reply)); });
  }
  ffi::Outcome<void> logout() {
    return world.call<void>([&](auto reply) { world.facade->logout(std::move(reply)); });
  }

  fs::path account_dir;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
};

TEST_F(BadgesWorld, AWantedRowShowsTheRefusalAndAsksAgainEvery300s) {
  const Link l = link("Partage", "/Partage", false);
  restart_with({row_for(l.id, l.local_root, true)});

  ASSERT_TRUE(clock->sleeping_for(300s));
  auto info = badges().info(l.id);
  EXPECT_EQ(info.state, State::Starting);
  EXPECT_EQ(info.message, "Réservé à Windows.");
  // The mailbox folds a Badges report into one of the same link still waiting: at least one
  // report per attempt reaches the listener, two when it keeps up.
  EXPECT_TRUE(quelt::test::eventually([&] { return badges_events(l.id) >= 1; }));
  for (int attempt = 2; attempt <= 3; ++attempt) {
    clock->advance(299s);
    ASSERT_TRUE(clock->sleeping_for(1s));
    const int before = badges_events(l.id);
    clock->advance(1s);
    ASSERT_TRUE(quelt::test::eventually([&] { return badges_events(l.id) > before; }));
    ASSERT_TRUE(clock->sleeping_for(300s)) << "the next attempt 300 s after this one";
  }
  EXPECT_EQ(badges().info(l.id).message, "Réservé à Windows.");
  EXPECT_EQ(stored(), std::vector<Row>{row_for(l.id, l.local_root, true)}) << "nothing written";
}

TEST_F(BadgesWorld, ARowNotWantedIsUndoneAtItsFirstAttempt) {
  const Link l = link("Partage", "/Partage", false);
  quelt::test::write_bytes(l.local_root / "a.txt", "x");
  quelt::test::LogCapture log(64, spdlog::level::warn);
  restart_with({row_for(l.id, l.local_root, false)});

  ASSERT_TRUE(quelt::test::eventually([&] { return stored().empty(); }));
  ASSERT_TRUE(quelt::test::eventually([&] { return !badges().has_task(l.id); }));
  EXPECT_EQ(badges().info(l.id).state, State::Off);
  EXPECT_EQ(quelt::test::read_bytes(account_dir / "badges.json"), "{\n  \"links\": []\n}");
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "badges: unregister failed code=\"Unsupported\""), 1);
  EXPECT_EQ(*shared()->feed()->clients(), 0u);
}

TEST_F(BadgesWorld, LogoutWarnsOncePerRootAndKeepsTheRows) {
  const Link l = link("Partage", "/Partage", false);
  // A folder on no volume here: its removal waits, so its row is still there at logout.
  const std::vector<Row> rows{row_for(l.id, l.local_root, true),
                              row_for("link_away", "away/Archives", false)};
  restart_with(rows);
  ASSERT_TRUE(quelt::test::eventually([&] { return badges().info(l.id).message.has_value(); }));
  ASSERT_TRUE(clock->sleeping_for(30s)) << "the removal waits for its volume";
  const std::shared_ptr<Shared> kept = shared();

  quelt::test::LogCapture log(64, spdlog::level::warn);
  ASSERT_TRUE(logout());
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kNotUndone), 2);
  EXPECT_EQ(stored(), rows);
  EXPECT_FALSE(kept->explorer()->has_task(l.id));
  EXPECT_FALSE(kept->explorer()->has_task("link_away"));

  kept->explorer()->spawn(kept, l.id);
  EXPECT_FALSE(kept->explorer()->has_task(l.id)) << "nothing starts after the sign-out";
}

TEST_F(BadgesWorld, RemovingALinkMarksItsRowNotWanted) {
  const Link gone = link("Partage", "/Partage", false);
  const Link waits = link("Archives", "/Archives", false);
  restart_with({row_for(gone.id, gone.local_root, true), row_for(waits.id, "away/Archives", true)});
  ASSERT_TRUE(quelt::test::eventually([&] { return clock->sleeping().size() == 2; }));

  // Undone at once: the row goes.
  ASSERT_TRUE(remove_link(gone.id));
  EXPECT_EQ(badges().store().row(gone.id), std::nullopt);
  EXPECT_FALSE(badges().has_task(gone.id));
  EXPECT_EQ(badges().info(gone.id).state, State::Off);

  // Not undone (no volume): the row stays, not wanted, and its task takes the removal on.
  ASSERT_TRUE(remove_link(waits.id));
  EXPECT_EQ(stored(), std::vector<Row>{row_for(waits.id, "away/Archives", false)});
  EXPECT_TRUE(badges().has_task(waits.id));
  EXPECT_EQ(badges().info(waits.id).state, State::Removing);
}

TEST_F(BadgesWorld, ARowThatCannotBeRewrittenLetsTheRemovalSucceed) {
  const Link l = link("Partage", "/Partage", false);
  restart_with({row_for(l.id, l.local_root, true)});
  ASSERT_TRUE(clock->sleeping_for(300s));
  fs::remove(account_dir / "badges.json");
  fs::create_directory(account_dir / "badges.json");  // no file can be renamed over it

  ASSERT_TRUE(remove_link(l.id));
  EXPECT_EQ(badges().store().row(l.id), row_for(l.id, l.local_root, true));
  EXPECT_FALSE(badges().has_task(l.id));
  auto links = this->links();
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->empty());
}

}  // namespace
}  // namespace quelt::drive::runtime
