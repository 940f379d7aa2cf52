// The decisions of the transfer activity view over hand-built snapshots: why a queued operation
// waits, how long the work left should take, and the per-link and overall work left.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drive/runtime/activity_view.hpp"

namespace quelt::drive::runtime {
namespace {

namespace activity = quelt::drive::activity;
using activity::Direction;

// The highest value a byte count can hold. The tests put it in to tell a sum or a rounded-up
// division that stops at the ceiling from one that wraps round to a small number.
constexpr std::uint64_t kMax = UINT64_MAX;

ffi::drive::DriveEstimate seconds(std::uint64_t n) {
  return ffi::drive::DriveEstimate{ffi::drive::DriveEstimate::Seconds{n}};
}
// Three answers that carry no number of seconds. They are distinct from an estimate that is absent
// altogether, which is what no work at all gives.
const ffi::drive::DriveEstimate kUnknown{ffi::drive::DriveEstimate::Unknown{}};
const ffi::drive::DriveEstimate kOffline{ffi::drive::DriveEstimate::Offline{}};
const ffi::drive::DriveEstimate kPaused{ffi::drive::DriveEstimate::Paused{}};

// The table fixes an order of precedence. Without a status the answer is Queued; a handler code
// comes next, whatever the attempts or the network; then the NETWORK codes. Another code gives
// Retry once an attempt has been made, even offline. What remains is Network when the link is
// offline and Queued otherwise, so HTTP_503 with 0 attempts gives Network offline and Queued
// online. Attempts without a code never make a Retry.
TEST(WaitReason, FromTheQueueStatusAndTheLinksNetwork) {
  struct Case {
    std::optional<std::string> code;
    std::uint32_t attempts;
    // False passes a null pointer, a different case from a status that has no code: with the link
    // offline the first gives Queued and the second Network.
    bool has_status;
    bool offline;
    ffi::drive::DriveWaitReason reason;
  };
  const ffi::drive::DriveWaitReason queued{ffi::drive::DriveWaitReason::Queued{}};
  const ffi::drive::DriveWaitReason network{ffi::drive::DriveWaitReason::Network{}};
  const Case cases[] = {
      {std::nullopt, 0, false, false, queued},
      {std::nullopt, 0, false, true, queued},  // no status: the link's network is not looked at
      {std::nullopt, 0, true, false, queued},
      {std::nullopt, 3, true, false, queued},
      {std::nullopt, 0, true, true, network},
      {"WAITING_FOR_HANDLER", 0, true, false,
       ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Handler{}}},
      {"WAITING_FOR_HANDLER", 2, true, true,
       ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Handler{}}},
      {"NETWORK_TIMEOUT", 1, true, false, network},
      {"NETWORK", 0, true, false, network},
      {"NETWORK_CONNECT", 4, true, false, network},
      {"NETWORK_BODY", 1, true, false, network},
      {"HTTP_503", 2, true, false,
       ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Retry{"HTTP_503"}}},
      {"HTTP_503", 2, true, true,
       ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Retry{"HTTP_503"}}},
      {"HTTP_503", 0, true, true, network},
      {"HTTP_503", 0, true, false, queued},
      {"DRIVE_TRANSFER_IN_PROGRESS", 1, true, false,
       ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Retry{"DRIVE_TRANSFER_IN_PROGRESS"}}},
  };
  for (const auto& c : cases) {
    // Built for every row, even where a null pointer is passed instead. Apart from the code and
    // the attempts its fields stay the same, so a different answer can come from those two, the
    // pointer or the offline flag alone.
    const queue::PendingStatus status{queue::Lane::drive("link_1"), c.code, std::nullopt, 7, c.attempts};
    EXPECT_EQ(wait_reason(c.has_status ? &status : nullptr, c.offline), c.reason)
        << c.code.value_or("-") << " " << c.attempts << " " << c.offline;
  }
}

// The time for one direction is its bytes divided by its speed, capped by its limit, and the
// slower direction gives the result. 10,000,000 bytes at min(3,000,000, 2,000,000) take 5 s, and a
// single byte more makes 6. A limit without a measured speed in either direction stays Unknown,
// and so does a speed of 0 with bytes left, which could not be divided by.
TEST(Estimate, BytesOverTheSlowerOfSpeedAndLimitRoundedUp) {
  struct Case {
    const char* what;
    // Written as bytes left, measured speed, limit. An unset speed means nothing was measured and
    // is not the same as 0: an unset one can borrow the other direction's speed, so 4,001 bytes at
    // a borrowed 2,000 take 3 s.
    Flow down;
    Flow up;
    ffi::drive::DriveEstimate estimate;
  };
  // The limit still caps a borrowed speed: 4,000 bytes take 4 s at the limit of 1,000, where the
  // borrowed 2,000 would give 2. The last row guards the rounding: adding the rate minus one
  // before dividing would wrap in 64 bits and give 0 s instead of 1.
  const Case cases[] = {
      {"the worked example", {10'000'000, 3'000'000, 2'000'000}, {}, seconds(5)},
      {"one byte more", {10'000'001, 3'000'000, 2'000'000}, {}, seconds(6)},
      {"speed below the limit", {10'000'000, 1'000'000, 2'000'000}, {}, seconds(10)},
      {"speed only", {1, 1'000, std::nullopt}, {}, seconds(1)},
      {"no speed at all, a limit set", {1'000, std::nullopt, 500}, {0, std::nullopt, 500}, kUnknown},
      {"an upload measured at 0", {}, {1'000, 0, std::nullopt}, kUnknown},
      {"an upload measured at 0 under a limit", {}, {1'000, 0, 500}, kUnknown},
      {"nothing left, a speed measured", {0, 1'000, std::nullopt}, {}, seconds(0)},
      {"nothing left, no speed", {}, {}, kUnknown},
      {"the slower direction wins", {4'000, 1'000, std::nullopt}, {9'000, 1'000, std::nullopt}, seconds(9)},
      {"the upload takes the download's rate",
       {0, 2'000, std::nullopt},
       {4'001, std::nullopt, std::nullopt},
       seconds(3)},
      {"the upload's limit before the other rate",
       {0, 2'000, std::nullopt},
       {4'000, std::nullopt, 1'000},
       seconds(4)},
      {"no rate for the direction with bytes",
       {0, std::nullopt, std::nullopt},
       {5, 10, std::nullopt},
       seconds(1)},
      {"huge and slow", {kMax, 1, std::nullopt}, {}, seconds(kMax)},
      {"huge and fast", {kMax, kMax, std::nullopt}, {}, seconds(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_of(c.down, c.up), c.estimate) << c.what;
}

// The path is the same for all, as the progress tests tell transfers apart by link and direction.
// `done` may be larger than `size`; one test relies on that.
activity::Running running(std::string link, Direction direction, std::uint64_t size, std::uint64_t done) {
  return activity::Running{
      .link = std::move(link), .path = "f", .size = size, .done = done, .direction = direction};
}

// Every operation gets the same action id and path, so the sums must not depend on ids being
// distinct: 250 copies of one operation have to count as 250.
ffi::drive::DriveQueuedInfo queued(std::string link, ffi::drive::DriveQueuedKind kind,
                                   std::optional<std::uint64_t> size) {
  return ffi::drive::DriveQueuedInfo{
      .action_id = 1,
      .link_id = std::move(link),
      .kind = kind,
      .path = "p",
      .size = size,
      .reason = ffi::drive::DriveWaitReason{ffi::drive::DriveWaitReason::Queued{}}};
}

// An id given in both lists ends up with both marks on one entry, which is how the case of a link
// at once paused and offline is made.
LinkStatuses paused_and_offline(std::vector<std::string> paused, std::vector<std::string> offline) {
  LinkStatuses states;
  for (auto& id : paused) states[id].paused = true;
  for (auto& id : offline)
    states[id].state = ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Offline{}};
  return states;
}

// The pointer leads into `progress.links`, so it must be fetched again once `progress` is assigned
// anew. Null means the link has no entry; tests that dereference it directly rely on the link
// having work.
const ffi::drive::DriveLinkProgress* entry(const Progress& progress, std::string_view id) {
  for (const auto& each : progress.links)
    if (each.link_id == id) return &each;
  return nullptr;
}

TEST(Tally, ANewTallyStartsFromTheBytesTheLinkHasDone) {
  Tallies tallies;
  const std::map<std::string, std::uint64_t> done{{"a", 40}};
  Tally& a = Tally::of(tallies, done, "a");
  EXPECT_EQ(a, (Tally{.bytes_done = 40}));
  // Written through the reference, so the next lookup shows whether it led into the map or to a
  // copy.
  a.uploads = 3;
  EXPECT_EQ(Tally::of(tallies, done, "a").uploads, 3u) << "found again, not made anew";
  // A link with no bytes on record starts from zero, and the lookup still adds it to the map,
  // hence the size of 2 below.
  EXPECT_EQ(Tally::of(tallies, done, "b"), Tally{});
  EXPECT_EQ(tallies.size(), 2u);
}

// With no work the estimate is absent, where work without a known speed would give Unknown.
TEST(Progress, NothingMovingGivesNoEntryAndNoEstimate) {
  const Progress progress = progress_of(activity::Snapshot{}, {}, {}, Rates{});
  EXPECT_TRUE(progress.links.empty());
  EXPECT_FALSE(progress.estimate);
}

TEST(Progress, RunningQueuedPlannedAndExploredWorkAddUpPerLink) {
  activity::Snapshot snapshot;
  // The second transfer reports 80 bytes done of 50. Its remainder must be 0, since an unsigned 50
  // - 80 would wrap to a huge count, yet all 80 still go into the bytes done.
  snapshot.running = {running("a", Direction::Upload, 100, 30), running("a", Direction::Download, 50, 80),
                      running("b", Direction::Download, 1'000, 0)};
  snapshot.done_by_link = {{"a", 500}};
  snapshot.planned = {
      {"a", activity::Planned{.download_bytes = 7, .downloads = 1, .upload_bytes = 9, .uploads = 2}}};
  // Work found by exploring counts as downloads and marks the link as exploring, even with nothing
  // running or queued for it.
  snapshot.left = {{"c", activity::Left{.bytes = 4'000, .count = 4}}};
  std::vector<ffi::drive::DriveQueuedInfo> ops(250, queued("a", ffi::drive::DriveQueuedKind::Upload, 10));
  // The move and the folder creation add neither files nor bytes: the 255 files are 253 uploads
  // and 2 downloads.
  ops.push_back(queued("a", ffi::drive::DriveQueuedKind::Move, std::nullopt));
  ops.push_back(queued("a", ffi::drive::DriveQueuedKind::Mkdir, std::nullopt));
  ops.push_back(queued("d", ffi::drive::DriveQueuedKind::Delete, std::nullopt));

  const Progress progress = progress_of(snapshot, ops, {}, Rates{});
  ASSERT_EQ(progress.links.size(), 3u) << "a queued deletion alone is no work to show";
  const ffi::drive::DriveLinkProgress* a = entry(progress, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->uploads_left, 1u + 250u + 2u);
  // 100 - 30 bytes of the running upload, 250 queued uploads of 10 bytes, and the 9 planned ones.
  EXPECT_EQ(a->upload_bytes_left, 70u + 2'500u + 9u);
  EXPECT_EQ(a->downloads_left, 2u);
  EXPECT_EQ(a->download_bytes_left, 0u + 7u) << "more done than the size leaves nothing";
  EXPECT_EQ(a->files_left, 255u);
  EXPECT_EQ(a->bytes_left, a->upload_bytes_left + a->download_bytes_left);
  EXPECT_EQ(a->bytes_done, 500u + 30u + 80u);
  EXPECT_FALSE(a->exploring);
  const ffi::drive::DriveLinkProgress* c = entry(progress, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->exploring);
  EXPECT_EQ(c->downloads_left, 4u);
  EXPECT_EQ(c->download_bytes_left, 4'000u);
}

// Bytes compare as unsigned: 'B' (0x42) comes before 'a' (0x61), and 0xC3 after every ASCII
// letter. An id that is the beginning of another comes first.
TEST(Progress, LinksComeInByteOrderOfTheirIds) {
  activity::Snapshot snapshot;
  for (const char* id : {"link_b", "link_\xC3\xA9", "link_B", "link_a", "link_"})
    snapshot.running.push_back(running(id, Direction::Upload, 1, 0));
  const Progress progress = progress_of(snapshot, {}, {}, Rates{});
  std::vector<std::string> ids;
  for (const auto& each : progress.links) ids.push_back(each.link_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"link_", "link_B", "link_a", "link_b", "link_\xC3\xA9"}));
}

TEST(Progress, ALinksOwnSpeedBeforeTheOverallOneWhichAloneMakesTheOverallEstimate) {
  activity::Snapshot snapshot;
  snapshot.running = {running("a", Direction::Download, 10'000, 0),
                      running("b", Direction::Download, 10'000, 0)};
  snapshot.link_rates = {{{"a", Direction::Download}, 1'000}};
  // Link "b" has no rate of its own and falls back on this one: 10,000 / 500 is 20 s, against
  // 10,000 / 1,000 or 10 s for "a". The overall figure is neither the longer of the two nor their
  // sum.
  snapshot.down_average = 500;
  Progress progress = progress_of(snapshot, {}, {}, Rates{});
  EXPECT_EQ(entry(progress, "a")->estimate, seconds(10));
  EXPECT_EQ(entry(progress, "a")->seconds_left, 10u);
  EXPECT_EQ(entry(progress, "b")->estimate, seconds(20));
  EXPECT_EQ(progress.estimate, seconds(40)) << "20,000 bytes at the overall 500";

  snapshot.down_average.reset();
  // Now only "a" has a measured speed. Its 1,000 is below the limit of 2,000, so its 10 s stand,
  // while "b" and the whole have nothing measured to divide by.
  progress = progress_of(snapshot, {}, {}, Rates{std::nullopt, 2'000});
  EXPECT_EQ(entry(progress, "a")->estimate, seconds(10));
  EXPECT_EQ(entry(progress, "b")->estimate, kUnknown) << "a limit is no measured speed";
  EXPECT_FALSE(entry(progress, "b")->seconds_left);
  EXPECT_EQ(progress.estimate, kUnknown) << "never the per-link speeds";
}

// Each link has 1,000 bytes at 100 a second, so three make 30 s and one alone 10 s. If no link can
// move, one offline link is enough to make the whole Offline; it is Paused when the links with
// work are all paused.
TEST(Progress, PausedAndOfflineLinksStayOutOfTheOverallEstimate) {
  activity::Snapshot snapshot;
  snapshot.running = {running("p", Direction::Download, 1'000, 0),
                      running("o", Direction::Download, 1'000, 0),
                      running("n", Direction::Download, 1'000, 0)};
  snapshot.down_average = 100;
  struct Case {
    const char* what;
    std::vector<std::string> paused;
    std::vector<std::string> offline;
    std::vector<std::string> with_work;
    std::optional<ffi::drive::DriveEstimate> overall;
  };
  const Case cases[] = {
      {"all three count", {}, {}, {"p", "o", "n"}, seconds(30)},
      {"the paused and the offline are left out", {"p"}, {"o"}, {"p", "o", "n"}, seconds(10)},
      {"only a paused link has work", {"p"}, {}, {"p"}, kPaused},
      {"a paused one beside an offline one", {"p"}, {"o"}, {"p", "o"}, kOffline},
      {"paused wins over offline on one link", {"p"}, {"p"}, {"p"}, kPaused},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, as the next step erases the transfers of links that should have
    // no work in it.
    activity::Snapshot taken = snapshot;
    std::erase_if(taken.running, [&](const activity::Running& r) {
      return std::find(c.with_work.begin(), c.with_work.end(), r.link) == c.with_work.end();
    });
    const Progress progress = progress_of(taken, {}, paused_and_offline(c.paused, c.offline), Rates{});
    EXPECT_EQ(progress.estimate, c.overall) << c.what;
    for (const auto& id : c.paused)
      if (const auto* each = entry(progress, id)) {
        EXPECT_EQ(each->estimate, kPaused) << c.what;
      }
  }
  const Progress progress = progress_of(snapshot, {}, paused_and_offline({}, {"o"}), Rates{});
  EXPECT_EQ(entry(progress, "o")->estimate, kOffline);
  EXPECT_FALSE(entry(progress, "o")->seconds_left);
}

TEST(Progress, EmptyPlannedFilesTakeNoTimeOnceASpeedIsKnown) {
  activity::Snapshot snapshot;
  // Three files of no known bytes: the count alone is enough to give the link an entry.
  snapshot.planned = {{"a", activity::Planned{.downloads = 3}}};
  EXPECT_EQ(progress_of(snapshot, {}, {}, Rates{}).links[0].estimate, kUnknown);
  // Only an upload speed is measured, yet the planned work is downloads: the borrowed speed makes
  // 0 bytes take 0 s, and seconds_left holds 0 instead of being absent.
  snapshot.up_average = 10;
  const Progress progress = progress_of(snapshot, {}, {}, Rates{});
  EXPECT_EQ(progress.links[0].estimate, seconds(0));
  EXPECT_EQ(progress.links[0].seconds_left, 0u);
  EXPECT_EQ(progress.estimate, seconds(0));
}

// Wrapped, kMax + kMax would come out as kMax - 1, and UINT32_MAX planned downloads plus the
// running one as 0, which would read as nothing left to do. The totals over both directions add
// figures already at the ceiling and must stop there too.
TEST(Progress, SumsSaturateInsteadOfWrapping) {
  activity::Snapshot snapshot;
  snapshot.running = {running("a", Direction::Download, kMax, 0), running("a", Direction::Upload, kMax, 0)};
  snapshot.done_by_link = {{"a", kMax}};
  snapshot.planned = {{"a", activity::Planned{.download_bytes = kMax, .downloads = UINT32_MAX}}};
  const Progress progress = progress_of(snapshot, {}, {}, Rates{});
  const ffi::drive::DriveLinkProgress& a = progress.links[0];
  EXPECT_EQ(a.download_bytes_left, kMax);
  EXPECT_EQ(a.bytes_left, kMax);
  EXPECT_EQ(a.bytes_done, kMax);
  EXPECT_EQ(a.downloads_left, UINT32_MAX);
  EXPECT_EQ(a.files_left, UINT32_MAX);
}

}  // namespace
}  // namespace quelt::drive::runtime
