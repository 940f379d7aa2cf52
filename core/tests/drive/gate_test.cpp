#include "drive/gate.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace quelt::drive::gate {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A volume of 30 GB (a 2 GB margin) with 1000 bytes usable.
ReceiveGate with_room(std::uint64_t usable_bytes = 1000) {
  return ReceiveGate::measured_by([usable_bytes](const std::filesystem::path&) -> Result<disk::Room> {
    return disk::Room{.free = 2'000'000'000 + usable_bytes, .total = 30'000'000'000};
  });
}

TEST(ReceiveGate, AdmitsUpToTheUsableRoom) {
  ReceiveGate failing = ReceiveGate::measured_by(
      [](const std::filesystem::path&) -> Result<disk::Room> { return std::unexpected(error::Error::io("en panne")); });
  ReceiveGate below_margin = ReceiveGate::measured_by(
      [](const std::filesystem::path&) -> Result<disk::Room> { return disk::Room{.free = 1'999'999'999, .total = 1000}; });
  struct Case {
    const char* what;
    ReceiveGate gate;
    std::uint64_t size;
    Admission answer;
  } cases[] = {
      {"exactly the usable room", with_room(), 1000, Admission::Admitted},
      {"one byte more", with_room(), 1001, Admission::NoRoom},
      {"nothing", with_room(), 0, Admission::Admitted},
      {"below the margin, one byte", below_margin, 1, Admission::NoRoom},
      {"below the margin, nothing", below_margin, 0, Admission::Admitted},
      {"unmeasurable room, any size", failing, kMax, Admission::Admitted},
  };
  for (const Case& c : cases) {
    c.gate.begin("L1");
    EXPECT_EQ(c.gate.admit("L1", "/srv/linked", c.size), c.answer) << c.what;
    const bool held = c.answer != Admission::Admitted;
    EXPECT_EQ(c.gate.held("L1"),
              (Held{.bytes = held ? c.size : 0, .count = held ? 1u : 0u, .no_room = held, .settled = false}))
        << c.what;
  }
}

TEST(ReceiveGate, AClosedGateHoldsEverythingUntilOpened) {
  ReceiveGate gate = with_room(1'000'000'000'000);
  gate.close("L1");
  EXPECT_TRUE(gate.is_closed("L1"));
  EXPECT_FALSE(gate.is_closed("L2"));
  EXPECT_EQ(gate.admit("L1", "/srv", 10), Admission::Closed);
  EXPECT_EQ(gate.admit("L1", "/srv", 0), Admission::Closed);
  EXPECT_EQ(gate.admit("L2", "/srv", 10), Admission::Admitted);
  gate.open("L1");
  EXPECT_EQ(gate.held("L1"), (Held{.bytes = 10, .count = 2}));  // counted without no_room, kept on opening
  EXPECT_EQ(gate.admit("L1", "/srv", 10), Admission::Admitted);
  EXPECT_EQ(gate.held("L2"), std::nullopt);

  // no_room, once set, stays for the round.
  ReceiveGate tight = with_room(5);
  tight.admit("L1", "/srv", 6);
  tight.close("L1");
  tight.admit("L1", "/srv", 1);
  EXPECT_EQ(tight.held("L1"), (Held{.bytes = 7, .count = 2, .no_room = true}));
}

TEST(ReceiveGate, PublishesEachRoundsCount) {
  ReceiveGate gate = with_room(100);
  EXPECT_EQ(gate.held("L1"), std::nullopt);
  gate.begin("L1");
  EXPECT_EQ(gate.held("L1"), Held{});
  gate.admit("L1", "/srv", 150);
  gate.admit("L1", "/srv", 50);
  gate.end("L1");
  const Held first{.bytes = 150, .count = 1, .no_room = true, .settled = true};
  EXPECT_EQ(gate.held("L1"), first);

  gate.begin("L1");
  gate.admit("L1", "/srv", 300);
  EXPECT_EQ(gate.held("L1"), first);  // the published count stays while the next round counts
  gate.abandon("L1");                 // a failed round after finished ones: its count goes
  EXPECT_EQ(gate.held("L1"), first);
  gate.begin("L1");
  gate.end("L1");
  EXPECT_EQ(gate.held("L1"), Held{.settled = true});

  gate.end("L2");  // without a begin
  EXPECT_EQ(gate.held("L2"), Held{.settled = true});

  // A first round that failed keeps its partial count visible.
  gate.begin("L3");
  gate.admit("L3", "/srv", 500);
  gate.abandon("L3");
  EXPECT_EQ(gate.held("L3"), (Held{.bytes = 500, .count = 1, .no_room = true, .settled = false}));

  gate.close("L1");
  gate.forget("L1");
  EXPECT_EQ(gate.held("L1"), std::nullopt);
  EXPECT_FALSE(gate.is_closed("L1"));
}

// Whether some link's count held a download for room, as held() gives each count.
TEST(ReceiveGate, TellsWhetherAnyLinkWantsRoom) {
  ReceiveGate gate = with_room(100);
  EXPECT_FALSE(gate.any_no_room());
  gate.begin("L1");
  gate.admit("L1", "/srv", 50);
  EXPECT_FALSE(gate.any_no_room());
  gate.admit("L1", "/srv", 150);
  EXPECT_TRUE(gate.any_no_room());  // the round in progress, nothing published yet
  gate.end("L1");
  EXPECT_TRUE(gate.any_no_room());

  gate.begin("L1");
  EXPECT_TRUE(gate.any_no_room());  // the published count holds while the next round counts
  gate.end("L1");
  EXPECT_FALSE(gate.any_no_room());

  gate.close("L2");
  gate.admit("L2", "/srv", 500);  // held by the closed gate, not for room
  EXPECT_FALSE(gate.any_no_room());
  gate.begin("L3");
  gate.admit("L3", "/srv", 500);
  gate.abandon("L3");  // a failed first round's count stays visible
  EXPECT_TRUE(gate.any_no_room());
  gate.forget("L3");
  EXPECT_FALSE(gate.any_no_room());
}

TEST(ReceiveGate, HeldBytesSaturate) {
  ReceiveGate gate = with_room(0);
  gate.admit("L1", "/srv", kMax);
  gate.admit("L1", "/srv", 2);
  EXPECT_EQ(gate.held("L1"), (Held{.bytes = kMax, .count = 2, .no_room = true}));
}

// The room is measured without the gate's lock: a query that itself reads the gate goes through.
TEST(ReceiveGate, MeasuresWithoutItsLock) {
  std::atomic<const ReceiveGate*> self{nullptr};
  std::atomic<int> queries{0};
  ReceiveGate gate = ReceiveGate::measured_by([&](const std::filesystem::path& path) -> Result<disk::Room> {
    ++queries;
    EXPECT_EQ(path, "/srv/linked");
    (void)self.load()->held("L1");
    self.load()->close("L2");
    return disk::Room{.free = 0, .total = 0};
  });
  self = &gate;
  EXPECT_EQ(gate.admit("L1", "/srv/linked", 1), Admission::NoRoom);
  EXPECT_EQ(queries.load(), 1);
  EXPECT_TRUE(gate.is_closed("L2"));
  Result<disk::Room> room = gate.room("/srv/linked");
  EXPECT_EQ(room, (disk::Room{}));
}

TEST(ReceiveGate, MeasuresTheLinksRealVolume) {
  test::TempDir dir;
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") != 0)
    GTEST_SKIP() << "mounting a tmpfs was refused";
  struct Unmount {
    const test::TempDir& dir;
    ~Unmount() { ::umount2(dir.path().c_str(), MNT_DETACH); }
  } unmount{dir};
  ReceiveGate gate;  // measured by disk::room_of
  const std::filesystem::path root = dir / "not yet created";
  gate.begin("L1");
  EXPECT_EQ(gate.admit("L1", root, 1), Admission::NoRoom);  // 64 MiB is all margin
  EXPECT_EQ(gate.admit("L1", root, 0), Admission::Admitted);
  EXPECT_EQ(gate.room(root)->total, 64u << 20);

  test::TempDir disk_dir;
  Result<disk::Room> roomy = gate.room(disk_dir.path());
  ASSERT_TRUE(roomy);
  if (disk::usable(*roomy) > 0) {
    EXPECT_EQ(gate.admit("L2", disk_dir.path(), 1), Admission::Admitted);
  }
}

}  // namespace
}  // namespace quelt::drive::gate
