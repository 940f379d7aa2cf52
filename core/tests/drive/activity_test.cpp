/*
 * Checks the board that shows plans, explorations and transfers, and the pacing and counting of
 * bytes beneath it. A Current pairs a throttle with a meter; upload bodies, received bytes and
 * in-memory bodies go through it, and the meter also adds to shared Totals. Repeated sample calls
 * turn the counts into speeds, and snapshot gathers what can be shown. Plans, explorations and
 * transfers are held by handles that withdraw them when destroyed, so the tests end them by scope
 * or reset. Board tests about speed move a TestClock by hand, while throttle tests wait in real
 * time.
 */
#include "drive/activity.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <tuple>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "result.hpp"
#include "rt/watch.hpp"

namespace quelt::drive::activity {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

// Body chunks as a file body yields them: shared buffers, or the read error that ends the body.
struct ListSource {
  using Item = Result<std::shared_ptr<const std::string>>;
  std::deque<Item> items;

  // An error is an ordinary item here, so chunks queued behind it still come out. That lets a test
  // see whether a wrapper carries on after one.
  asio::awaitable<std::optional<Item>> next() {
    if (items.empty()) co_return std::nullopt;
    Item item = std::move(items.front());
    items.pop_front();
    co_return item;
  }
};

ListSource::Item chunk(std::size_t length) {
  return std::make_shared<const std::string>(length, 'x');
}
ListSource::Item read_error() {
  return std::unexpected(error::IoError::from_errno(EIO));
}

// io.run() returns once the coroutine and its timers are done, so get() does not block, and it
// rethrows what the coroutine threw. Everything runs on the calling thread, so throttle waits fall
// inside the time a test measures.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// What the HTTP client would see of the body: lengths of the buffers, -1 for an error.
asio::awaitable<std::vector<long>> drain(UploadBody<ListSource> body) {
  std::vector<long> seen;
  for (;;) {
    std::optional<ListSource::Item> item = co_await body.next();
    if (!item) break;
    // The optional says whether the body goes on, the Result whether this item is a buffer. An
    // error's -1 thus stays apart from an empty buffer's 0.
    seen.push_back(item->has_value() ? static_cast<long>((**item)->size()) : -1L);
  }
  co_return seen;
}

// The throttle starts with no rate set; tests that need pacing set one on a bucket. The totals are
// passed in so that several meters can add to the same ones.
Current tracked(Direction direction, std::shared_ptr<Totals> totals) {
  return Current{.throttle = net::Throttle{}, .meter = std::make_shared<Meter>(direction, std::move(totals))};
}

TEST(Current, CountsOnlyIntoAMeterOfTheSameDirection) {
  struct Case {
    std::optional<Direction> meter;
    Direction counted;
    std::uint64_t done, up, down;
  } cases[] = {
      {Direction::Upload, Direction::Upload, 700, 700, 0},
      {Direction::Upload, Direction::Download, 0, 0, 0},
      {Direction::Download, Direction::Download, 700, 0, 700},
      {Direction::Download, Direction::Upload, 0, 0, 0},
      {std::nullopt, Direction::Upload, 0, 0, 0},
  };
  // 300 through the original and 400 through the copy make the 700 of the matching rows. On a
  // mismatch the bytes reach neither the meter nor the totals, and without a meter count does
  // nothing.
  for (const Case& c : cases) {
    auto totals = std::make_shared<Totals>();
    Current current = c.meter ? tracked(*c.meter, totals) : Current{};
    current.count(c.counted, 300);
    Current copy = current;  // copies share the meter
    copy.count(c.counted, 400);
    EXPECT_EQ(current.meter ? current.meter->done() : 0, c.done);
    EXPECT_EQ(totals->up.load(), c.up);
    EXPECT_EQ(totals->down.load(), c.down);
  }
}

TEST(UploadBody, PassesTheSameItemsInOrder) {
  auto totals = std::make_shared<Totals>();
  struct Case {
    const char* name;
    std::optional<Current> current;
    std::uint64_t counted;
  } cases[] = {
      {"outside a tracked transfer", std::nullopt, 0},
      {"under an upload", tracked(Direction::Upload, totals), 65536 + 10 + 1},
      {"under a download", tracked(Direction::Download, totals), 0},
  };
  for (const Case& c : cases) {
    // The error sits in the middle to show that it is passed on, adds nothing and does not stop
    // the later items. The empty chunk must not be dropped or taken for the end.
    ListSource source{{chunk(65536), chunk(10), read_error(), chunk(1), chunk(0)}};
    std::vector<long> seen = run(drain(upload_body(std::move(source), c.current)));
    EXPECT_EQ(seen, (std::vector<long>{65536, 10, -1, 1, 0})) << c.name;
    std::uint64_t done = c.current && c.current->meter ? c.current->meter->done() : 0;
    EXPECT_EQ(done, c.counted) << c.name;
  }
  // The download row shares these totals, so they also show that it added nothing.
  EXPECT_EQ(totals->up.load(), 65536u + 10 + 1);
  EXPECT_EQ(totals->down.load(), 0u);
}

TEST(UploadBody, WaitsOnTheUploadBucketPerChunk) {
  Current current = tracked(Direction::Upload, std::make_shared<Totals>());
  // At this rate 150000 bytes would take 15 s, so drawing from the wrong bucket would break the 10
  // s limit below.
  current.throttle.download->set_rate(10000);  // the other direction paces nothing here
  // Read before the rate is set, so that no time in which the bucket could refill escapes the
  // measurement.
  Clock::time_point start = Clock::now();
  current.throttle.upload->set_rate(1'000'000);
  ListSource source{{chunk(50'000), chunk(50'000), chunk(50'000)}};
  run(drain(upload_body(std::move(source), current)));
  // Timers never fire early: 150000 bytes at 1 MB/s cannot pass in under 150 ms.
  Clock::duration took = Clock::now() - start;
  // The bound holds only if all three chunks pay their 50 ms, the last one included.
  EXPECT_GE(took, milliseconds{150});
  EXPECT_LT(took, seconds{10});
  EXPECT_EQ(current.meter->done(), 150'000u);
}

TEST(UploadBody, AReadErrorPassesAtOnceWhileTheBucketIsInDebt) {
  Current current = tracked(Direction::Upload, std::make_shared<Totals>());
  current.throttle.upload->set_rate(10000);
  // At 10000 bytes per second this debt takes 100000 s to clear, so any wait on the bucket would
  // be unmistakable.
  current.throttle.upload->lock()->level = -1e9;  // a day's worth of debt
  ListSource source{{read_error()}};
  Clock::time_point start = Clock::now();
  std::vector<long> seen = run(drain(upload_body(std::move(source), current)));
  EXPECT_LT(Clock::now() - start, seconds{10});
  EXPECT_EQ(seen, std::vector<long>{-1});
  EXPECT_EQ(current.meter->done(), 0u);
  // An exactly equal level shows that the error did not even touch the bucket: a refill would have
  // raised it.
  EXPECT_EQ(current.throttle.upload->lock()->level, -1e9);
}

// Both parameters are taken by value, so the coroutine frame owns them across each suspension.
asio::awaitable<void> receive_all(std::vector<std::uint64_t> chunks, std::optional<Current> current) {
  for (std::uint64_t n : chunks) co_await received(n, current);
}

TEST(Received, PacesAndCountsOnlyUnderATrackedTransfer) {
  auto totals = std::make_shared<Totals>();
  Current download = tracked(Direction::Download, totals);
  Clock::time_point start = Clock::now();
  download.throttle.download->set_rate(1'000'000);
  run(receive_all({40'000, 40'000, 40'000}, download));
  // Three chunks of 40000 bytes at 1 MB/s need 40 ms each.
  EXPECT_GE(Clock::now() - start, milliseconds{120});
  EXPECT_EQ(download.meter->done(), 120'000u);
  EXPECT_EQ(totals->down.load(), 120'000u);

  // Without a transfer: no wait, however deep the debt of any bucket, and nothing counted.
  download.throttle.download->lock()->level = -1e12;
  start = Clock::now();
  run(receive_all({UINT64_MAX, 1}, std::nullopt));
  EXPECT_LT(Clock::now() - start, seconds{10});

  // An upload's meter counts no received bytes; the download bucket still paces them.
  Current upload = tracked(Direction::Upload, totals);
  run(receive_all({5000}, upload));
  EXPECT_EQ(upload.meter->done(), 0u);
  EXPECT_EQ(totals->down.load(), 120'000u);
  EXPECT_EQ(upload.throttle.download->lock()->level, 0.0);  // unlimited: untouched
}

// ---- The board ----

// Both clocks, moved by the test.
struct TestClock {
  Instant mono = Instant{} + hours{1};
  system_clock::time_point wall = system_clock::time_point{} + hours{500'000};
  void advance(milliseconds d) {
    mono += d;
    wall += d;
  }
};

struct Board {
  // Members are initialised in declaration order: activity's lambdas copy this pointer and changes
  // is taken from activity, so the order must stay. The lambdas share the clock, so an advance
  // shows at the next reading.
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  Activity activity{Clocks{.monotonic = [c = clock] { return c->mono; }, .wall = [c = clock] { return c->wall; }}};
  rt::WatchReceiver<std::uint64_t> changes = activity.changes();

  // The value is a running count of changes. Most checks compare it before and after a step, as
  // the number itself depends on all that came before.
  std::uint64_t bumps() const { return changes.borrow(); }
  // One reading, then the clock moves on.
  void sample_then(milliseconds d) {
    // The reading must come before the clock moves: it is the start of an interval that the next
    // sample closes.
    activity.sample();
    clock->advance(d);
  }
};

// The numbers start at 1 and are shared across links as well as across kinds, so a plan and a
// transfer can be put in order by comparing them.
TEST(Activity, PlansAndTransfersDrawFromOneSequence) {
  Board b;
  PlanGuard first = b.activity.plan("L1", {}, 0, 0);
  Transfer transfer = b.activity.start("L1", "a", Direction::Download, 5);
  PlanGuard second = b.activity.plan("L2", {}, 0, 0);
  EXPECT_EQ(first.seq(), 1u);
  EXPECT_EQ(transfer.meter()->id(), 2u);
  EXPECT_EQ(second.seq(), 3u);
}

TEST(Activity, ARunningTransferShowsItsCountCappedAtItsSize) {
  Board b;
  Transfer transfer = b.activity.start("L1", "dir/a.bin", Direction::Upload, 100'000, "6f1c-key");
  Snapshot fresh = b.activity.snapshot();
  ASSERT_EQ(fresh.running.size(), 1u);
  EXPECT_EQ(fresh.running[0], (Running{.link = "L1",
                                       .path = "dir/a.bin",
                                       .id = 1,
                                       .size = 100'000,
                                       .done = 0,
                                       .rate = 0,
                                       .direction = Direction::Upload,
                                       .action = "6f1c-key"}));

  // This reading at zero bytes is the baseline. Without it, the sample half a second later would
  // have nothing to measure against.
  b.sample_then(milliseconds{500});
  transfer.meter()->add(60'000);
  b.activity.sample();
  EXPECT_EQ(b.activity.snapshot().running[0].rate, 120'000u);  // 60000 bytes in 0.5 s
  // No sample follows this add: done is read from the meter at snapshot time. The 120000 bytes
  // counted exceed the size, so the snapshot shows 100000.
  transfer.meter()->add(60'000);
  EXPECT_EQ(b.activity.snapshot().running[0].done, 100'000u);
  EXPECT_EQ(b.activity.totals()->up.load(), 120'000u);  // the totals are not capped
}

TEST(Activity, KeepsTheTwentyLatestFinishedTransfersNewestFirst) {
  Board b;
  const system_clock::time_point t0 = b.clock->wall;
  for (int i = 0; i < 21; ++i) {
    Transfer transfer = b.activity.start("L1", "f" + std::to_string(i), Direction::Download, 10);
    // The clock moves between start and finish, so the time checked below can only be that of the
    // finish: the last of 21 transfers ends at t0 + 21 s.
    b.clock->advance(seconds{1});
    transfer.finished();
  }
  Snapshot seen = b.activity.snapshot();
  ASSERT_EQ(seen.finished.size(), 20u);
  EXPECT_EQ(seen.finished.front(),
            (Finished{.link = "L1", .path = "f20", .at = t0 + seconds{21}, .size = 10, .direction = Direction::Download}));
  EXPECT_EQ(seen.finished.back().path, "f1");  // f0 went out
  // 21 times 10 bytes: the transfer dropped from the list still counts here. Nothing was added to
  // the meters, so a finished transfer is credited with its size.
  EXPECT_EQ(seen.done_by_link, (std::map<std::string, std::uint64_t>{{"L1", 210}}));
  EXPECT_TRUE(seen.running.empty());
}

TEST(Activity, AFailedTransferKeepsOnlyTheBytesItCounted) {
  Board b;
  // Held in an optional so that the test can destroy the handle at a chosen moment.
  std::optional<Transfer> transfer = b.activity.start("L1", "a", Direction::Download, 80'000);
  b.sample_then(seconds{5});
  transfer->meter()->add(50'000);
  const std::uint64_t before = b.bumps();
  transfer.reset();  // ended without finished()
  EXPECT_EQ(b.bumps(), before + 1);
  // Taken after the transfer has gone, this reading must still include its bytes: 50000 over 5 s
  // gives the 10000 per second below.
  b.activity.sample();
  Snapshot seen = b.activity.snapshot();
  EXPECT_TRUE(seen.running.empty());
  EXPECT_TRUE(seen.finished.empty());
  // Bytes are credited to a link only by finished(), whereas the totals keep what really went
  // through.
  EXPECT_TRUE(seen.done_by_link.empty());
  EXPECT_EQ(b.activity.totals()->down.load(), 50'000u);
  EXPECT_EQ(seen.link_rates, (std::map<LinkDirection, std::uint64_t>{{{"L1", Direction::Download}, 10'000}}));
  EXPECT_EQ(seen.down_average, 10'000u);
}

TEST(Activity, GuardsWithdrawOnlyWhatIsStillTheirs) {
  Board b;
  std::optional<PlanGuard> older = b.activity.plan("L1", {{"a", 1}}, 0, 0);
  // A second plan for the same link replaces the first. The older guard is then reset and must
  // leave the newer plan's 2 + 3 bytes in place.
  PlanGuard newer = b.activity.plan("L1", {{"b", 2}, {"c", 3}}, 0, 0);
  older.reset();
  EXPECT_EQ(b.activity.snapshot().planned.at("L1"), (Planned{.download_bytes = 5, .downloads = 2}));
  PlanGuard moved = std::move(newer);  // a moved-from guard withdraws nothing
  EXPECT_EQ(b.activity.snapshot().planned.size(), 1u);
  { PlanGuard gone = std::move(moved); }
  EXPECT_TRUE(b.activity.snapshot().planned.empty());

  std::optional<ExploreGuard> first = b.activity.explore("L1", {});
  ExploreGuard second = b.activity.explore("L1", {});
  first->exploration()->listed("x", 7, std::nullopt, std::nullopt);  // the replaced one counts for nobody
  EXPECT_TRUE(b.activity.snapshot().left.empty());
  second.exploration()->listed("y", 9, std::nullopt, std::nullopt);
  // The first guard was replaced as well, so its end must not take away the second exploration's
  // find.
  first.reset();
  EXPECT_EQ(b.activity.snapshot().left, (std::map<std::string, Left>{{"L1", Left{.bytes = 9, .count = 1}}}));
}

TEST(Activity, APlanEndsTheLinksExploration) {
  Board b;
  ExploreGuard explored = b.activity.explore("L1", {});
  ExploreGuard other = b.activity.explore("L2", {});
  listed(exploring(explored.exploration()), "a", 10, std::nullopt, std::nullopt);
  listed(exploring(other.exploration()), "b", 20, std::nullopt, std::nullopt);
  ASSERT_EQ(b.activity.snapshot().left.size(), 2u);
  const std::uint64_t before = b.bumps();
  // The exploration's guard is still alive, so it is the plan that removes L1's figure. L2 has no
  // plan and keeps its own.
  PlanGuard plan = b.activity.plan("L1", {}, 0, 0);  // no work, but it ends an exploration that found some
  EXPECT_EQ(b.bumps(), before + 1);
  EXPECT_EQ(b.activity.snapshot().left, (std::map<std::string, Left>{{"L2", Left{.bytes = 20, .count = 1}}}));
}

TEST(Activity, PlannedFiguresFollowUnplanAndQueuedUploads) {
  Board b;
  // The last two arguments are the bytes and the number of uploads, which have no paths of their
  // own here. The downloads are listed by path so that unplan can remove them singly.
  PlanGuard plan = b.activity.plan("L1", {{"a", 10}, {"b", 20}}, 300, 2);
  EXPECT_EQ(b.activity.snapshot().planned.at("L1"),
            (Planned{.download_bytes = 30, .downloads = 2, .upload_bytes = 300, .uploads = 2}));
  b.activity.unplan("L1", "a");
  // An unknown path and an unknown link are ignored. "b" exists, but under L1, so asking for it
  // under L9 must not remove it.
  b.activity.unplan("L1", "zz");
  b.activity.unplan("L9", "b");
  EXPECT_EQ(b.activity.planned_downloads(), (std::vector<std::pair<std::string, std::string>>{{"L1", "b"}}));
  // Drops the upload half of the plan at once and leaves the remaining download of 20 bytes.
  plan.uploads_queued();
  EXPECT_EQ(b.activity.snapshot().planned.at("L1"), (Planned{.download_bytes = 20, .downloads = 1}));
  b.activity.unplan("L1", "b");
  // The guard is still held, yet a plan with nothing left no longer shows in the snapshot.
  EXPECT_TRUE(b.activity.snapshot().planned.empty());

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  PlanGuard huge = b.activity.plan("L2", {{"a", kMax}, {"b", 1}}, 0, 0);
  // The sum stops at the maximum. Plain addition would wrap kMax + 1 round to 0.
  EXPECT_EQ(b.activity.snapshot().planned.at("L2").download_bytes, kMax);
}

TEST(Activity, CurrentSpeedsNeedHalfASecondAndAveragesFiveSeconds) {
  for (Direction direction : {Direction::Upload, Direction::Download}) {
    Board b;
    Transfer transfer = b.activity.start("L1", "a", direction, 1u << 30);
    // Besides returning the pair for the tested direction, each call checks that the other one
    // stays at rest.
    auto rates = [&] {
      Snapshot s = b.activity.snapshot();
      // The other direction has nothing running: its speed is 0 and its average absent.
      const bool up = direction == Direction::Upload;
      EXPECT_EQ(up ? s.down_rate : s.up_rate, 0u);
      EXPECT_FALSE(up ? s.down_average : s.up_average);
      return std::pair(up ? s.up_rate : s.down_rate, up ? s.up_average : s.down_average);
    };
    // Bytes are added at a steady 1 MB/s throughout, so once a speed or an average appears it must
    // be exactly 1000000, whatever window it is taken over.
    b.sample_then(milliseconds{400});
    transfer.meter()->add(400'000);
    b.sample_then(milliseconds{100});
    // The clock already stands at 0.5 s, but the readings span only 0.4 s, and it is the readings
    // that count.
    EXPECT_EQ(rates(), std::pair(std::uint64_t{0}, std::optional<std::uint64_t>{}));  // 0.4 s of readings
    transfer.meter()->add(100'000);
    b.activity.sample();
    EXPECT_EQ(rates().first, 1'000'000u);  // 0.5 s
    // Eight steps of 0.5 s bring the readings from 0.5 s to 4.5 s. The 0.4 s that follow stay just
    // short of the five an average needs, and the last 0.1 s reaches them.
    for (int i = 0; i < 8; ++i) {
      b.clock->advance(milliseconds{500});
      transfer.meter()->add(500'000);
      b.activity.sample();
    }
    b.clock->advance(milliseconds{400});
    transfer.meter()->add(400'000);
    b.activity.sample();
    EXPECT_EQ(rates().second, std::nullopt);  // 4.9 s of readings
    b.clock->advance(milliseconds{100});
    transfer.meter()->add(100'000);
    b.activity.sample();
    EXPECT_EQ(rates(), std::pair(std::uint64_t{1'000'000}, std::optional<std::uint64_t>{1'000'000}));
    EXPECT_EQ(b.activity.snapshot().link_rates,
              (std::map<LinkDirection, std::uint64_t>{{{"L1", direction}, 1'000'000}}));
  }
}

TEST(Activity, IsMovingOnlyWithSomethingToShow) {
  Board b;
  EXPECT_FALSE(b.activity.is_moving());
  ExploreGuard explored = b.activity.explore("L1", {{"a", Known{.version = "v1", .size = 3}}});
  explored.exploration()->listed("a", 3, "v1", std::nullopt);  // already known
  EXPECT_FALSE(b.activity.is_moving());
  explored.exploration()->listed("b", 3, "v1", std::nullopt);
  EXPECT_TRUE(b.activity.is_moving());
  PlanGuard plan = b.activity.plan("L1", {}, 10, 1);  // ends the exploration
  EXPECT_TRUE(b.activity.is_moving());
  plan.uploads_queued();
  EXPECT_FALSE(b.activity.is_moving());  // a plan with nothing left
  // A download of zero bytes still counts as work: the number of files decides, not their size.
  // The empty transfer below is judged in the same way.
  PlanGuard download = b.activity.plan("L2", {{"c", 0}}, 0, 0);
  EXPECT_TRUE(b.activity.is_moving());
  b.activity.unplan("L2", "c");
  EXPECT_FALSE(b.activity.is_moving());
  Transfer transfer = b.activity.start("L2", "c", Direction::Download, 0);
  EXPECT_TRUE(b.activity.is_moving());
}

TEST(Activity, IdleForgetsPerLinkFiguresOnlyWhenNothingIsThere) {
  Board b;
  {
    // 1000 bytes over 5 s are enough for a speed and an average, and finished() credits the link.
    // Leaving the scope then empties the board while these figures remain.
    Transfer transfer = b.activity.start("L1", "a", Direction::Upload, 1000);
    b.sample_then(seconds{5});
    transfer.meter()->add(1000);
    b.activity.sample();
    transfer.finished();
  }
  auto figures = [&] {
    Snapshot s = b.activity.snapshot();
    return std::tuple(s.done_by_link, s.link_rates, s.up_average, s.finished.size());
  };
  // The three assertions below make sure there is something to forget. With empty figures, the
  // later comparison would pass whatever idle did.
  const auto before = figures();
  ASSERT_EQ(std::get<0>(before).size(), 1u);
  ASSERT_EQ(std::get<1>(before).size(), 1u);
  ASSERT_TRUE(std::get<2>(before));

  const std::uint64_t bumps = b.bumps();
  {
    // A plan without work, an exploration without finds and a transfer just started each hold idle
    // back: being present is enough, even with nothing to show.
    PlanGuard empty_plan = b.activity.plan("L2", {}, 0, 0);
    b.activity.idle();
  }
  {
    ExploreGuard exploration = b.activity.explore("L2", {});
    b.activity.idle();
  }
  {
    Transfer transfer = b.activity.start("L2", "b", Direction::Download, 1);
    b.activity.idle();
  }
  EXPECT_EQ(figures(), before);

  const std::uint64_t up = b.activity.totals()->up.load();
  b.activity.idle();
  // The per-link figures and the average go, while the list of finished transfers keeps its entry
  // and the totals stay untouched.
  EXPECT_EQ(figures(), std::tuple(std::map<std::string, std::uint64_t>{}, std::map<LinkDirection, std::uint64_t>{},
                                  std::optional<std::uint64_t>{}, std::size_t{1}));
  EXPECT_EQ(b.activity.totals()->up.load(), up);
  EXPECT_EQ(b.bumps(), bumps + 2);  // the transfer's start and end; idle itself never bumps
}

TEST(Activity, BumpsAfterEveryVisibleChangeOnly) {
  Board b;
  struct Step {
    const char* what;
    std::function<void()> run;
    std::uint64_t bumps;
  };
  // The handles live outside the steps because each step starts from the state the previous one
  // left. Reordering the table would change the expected counts.
  std::optional<ExploreGuard> explored;
  std::optional<PlanGuard> plan;
  std::optional<Transfer> transfer;
  const Step steps[] = {
      {"explore", [&] { explored = b.activity.explore("L1", {}); }, 0},
      {"first file found", [&] { explored->exploration()->listed("a", 1, {}, {}); }, 1},
      {"second file found", [&] { explored->exploration()->listed("b", 1, {}, {}); }, 0},
      {"exploration ends with finds", [&] { explored.reset(); }, 1},
      {"exploration ends without", [&] { b.activity.explore("L1", {}); }, 0},
      {"empty plan", [&] { plan = b.activity.plan("L1", {}, 0, 0); }, 0},
      {"plan with work", [&] { plan = b.activity.plan("L1", {{"a", 1}}, 0, 0); }, 1},
      {"unplan", [&] { b.activity.unplan("L1", "a"); }, 0},
      {"uploads queued", [&] { plan->uploads_queued(); }, 0},
      {"plan ends without work", [&] { plan.reset(); }, 0},
      {"empty plan over one with work",
       [&] {
         // This plan bumps once, and the empty one bumps again because visible work disappears.
         // When this guard dies at the end of the lambda its plan has already been replaced, so
         // there is no third bump.
         PlanGuard working = b.activity.plan("L1", {}, 1, 1);
         plan = b.activity.plan("L1", {}, 0, 0);
       },
       2},
      {"start", [&] { transfer = b.activity.start("L1", "a", Direction::Upload, 1); }, 1},
      {"sample and idle", [&] { b.activity.sample(), b.activity.idle(); }, 0},
      {"finished", [&] { transfer->finished(); }, 1},
      {"nothing more when its handle goes", [&] { transfer.reset(); }, 0},
  };
  for (const Step& step : steps) {
    // Taken afresh for each step, so a wrong count in one does not make the following ones fail.
    const std::uint64_t before = b.bumps();
    step.run();
    EXPECT_EQ(b.bumps() - before, step.bumps) << step.what;
  }
}

TEST(Exploration, CountsFilesThatAreNewOrChanged) {
  const KnownFiles known = {
      {"versioned", Known{.version = "v1", .sha256 = "h1", .size = 10}},
      {"hashed", Known{.sha256 = "h2", .size = 20}},
      {"bare", Known{.size = 30}},
  };
  struct Case {
    const char* what;
    const char* path;
    std::uint64_t size;
    std::optional<std::string_view> version, sha256;
    bool counted;
  } cases[] = {
      {"same version, other size", "versioned", 99, "v1", std::nullopt, false},
      {"other version, same hash and size", "versioned", 10, "v2", "h1", false},
      {"other version and hash", "versioned", 10, "v2", "h9", true},
      {"same hash and size", "hashed", 20, std::nullopt, "h2", false},
      {"same hash, other size", "hashed", 21, std::nullopt, "h2", true},
      {"a version the engine never knew", "hashed", 20, "v1", std::nullopt, true},
      {"known without version or hash", "bare", 30, std::nullopt, std::nullopt, true},
      {"known without version or hash, with both given", "bare", 30, "v1", "h1", true},
      {"unknown path", "new", 5, "v1", "h1", true},
  };
  for (const Case& c : cases) {
    // A new board for each case, so the expected count is either 0 or 1.
    Activity activity;
    ExploreGuard guard = activity.explore("L1", known);
    Reporter reporter = exploring(guard.exploration());
    listed(reporter, c.path, c.size, c.version, c.sha256);
    EXPECT_EQ(guard.exploration()->found(), c.counted ? 1u : 0u) << c.what;
    EXPECT_EQ(guard.exploration()->found_bytes(), c.counted ? c.size : 0u) << c.what;
  }
  // Outside an exploration nothing is counted anywhere.
  Activity activity;
  ExploreGuard guard = activity.explore("L1", {});
  // A reporter made from a null exploration and a default one both accept the call and drop it, so
  // callers need no check of their own. The guard above is there to show that nothing reaches it
  // by mistake.
  listed(exploring(nullptr), "x", 1, std::nullopt, std::nullopt);
  listed(Reporter{}, "x", 1, std::nullopt, std::nullopt);
  EXPECT_EQ(guard.exploration()->found(), 0u);
  EXPECT_FALSE(activity.is_moving());
}

// Counting runs on the transfer's threads without a lock while the board is read and sampled.
TEST(Activity, CountsFromSeveralThreadsWhileSampled) {
  Activity activity;
  constexpr int kThreads = 4;
  constexpr int kChunks = 20'000;
  std::vector<Transfer> transfers;
  // Threads 0 and 2 upload on L0, 1 and 3 download on L1. Each total is therefore added to by two
  // threads at once, and a lost update would show in the sums.
  for (int i = 0; i < kThreads; ++i)
    transfers.push_back(activity.start("L" + std::to_string(i % 2), std::to_string(i),
                                       i % 2 ? Direction::Download : Direction::Upload, 1u << 30));
  std::atomic<int> counting{kThreads};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The meter is copied into the lambda when the thread is created. Reading transfers[i] inside
    // the thread would race with the loop changing i.
    threads.emplace_back([&, meter = transfers[i].meter()] {
      Current current{.throttle = {}, .meter = meter};
      for (int n = 0; n < kChunks; ++n) current.count(meter->direction(), 100);
      // The reader loops until this reaches zero, so it keeps sampling for as long as any thread
      // is still counting.
      --counting;
    });
  }
  std::thread reader([&] {
    while (counting > 0) {
      activity.sample();
      Snapshot s = activity.snapshot();
      // A reading taken midway may lag behind, but it must never exceed the 2000000 bytes one
      // thread adds.
      for (const Running& r : s.running) EXPECT_LE(r.done, std::uint64_t{kChunks} * 100);
      (void)activity.is_moving();
    }
  });
  for (auto& t : threads) t.join();
  reader.join();
  const std::uint64_t each = std::uint64_t{kChunks} * 100;
  // Exact only because the counting threads have been joined: two times 2000000 bytes for each
  // direction.
  EXPECT_EQ(activity.totals()->up.load(), each * 2);
  EXPECT_EQ(activity.totals()->down.load(), each * 2);
  for (auto& t : transfers) t.finished();
  Snapshot s = activity.snapshot();
  // Credited by size and not by bytes counted: two transfers of 1 << 30 on each link make 2 << 30,
  // which still fits an unsigned 32-bit literal.
  EXPECT_EQ(s.done_by_link, (std::map<std::string, std::uint64_t>{{"L0", 2u << 30}, {"L1", 2u << 30}}));
}

// ---- Bodies held in memory ----

// The lengths of the chunks of a streamed body, -1 for an error; none for a body held whole.
asio::awaitable<std::vector<long>> slices_of(net::Body body) {
  std::vector<long> seen;
  // The pointer leads into body, which the coroutine holds by value, so it stays valid across the
  // awaits. A whole body and an empty stream both give an empty list, so callers check as_stream()
  // first.
  net::Body::Streamed* stream = body.as_stream();
  if (!stream) co_return seen;
  for (;;) {
    std::optional<net::Chunk> chunk = co_await stream->source->next();
    if (!chunk) break;
    seen.push_back(chunk->has_value() ? static_cast<long>((**chunk)->size()) : -1L);
  }
  co_return seen;
}

TEST(MemoryBody, GoesOutWholeOutsideATransferAndInSlicesInside) {
  // One byte more than 65536, so that cutting leaves a full slice and a remainder of a single
  // byte.
  std::string payload(65'537, 'p');
  payload[65'536] = 'z';
  net::Body outside = memory_body(payload, std::nullopt);
  ASSERT_NE(outside.as_bytes(), nullptr);
  EXPECT_EQ(**outside.as_bytes(), payload);

  Activity activity;
  Transfer transfer = activity.start("L1", "part", Direction::Upload, payload.size());
  Current current{.throttle = {}, .meter = transfer.meter()};
  net::Body inside = memory_body(payload, current);
  ASSERT_NE(inside.as_stream(), nullptr);
  // The full length is known before the first slice is drawn.
  EXPECT_EQ(inside.as_stream()->length, 65'537u);
  EXPECT_EQ(run(slices_of(std::move(inside))), (std::vector<long>{65'536, 1}));
  EXPECT_EQ(transfer.meter()->done(), 65'537u);

  // Inside a transfer even an empty payload is a stream, with length 0 and no chunk at all instead
  // of one empty chunk.
  net::Body empty = memory_body("", current);
  ASSERT_NE(empty.as_stream(), nullptr);
  EXPECT_EQ(empty.as_stream()->length, 0u);
  EXPECT_EQ(run(slices_of(std::move(empty))), std::vector<long>{});
  // Only the sliced body was counted: the one sent whole outside a transfer and the empty one
  // added nothing.
  EXPECT_EQ(activity.totals()->up.load(), 65'537u);
}

}  // namespace
}  // namespace quelt::drive::activity
