#include "drive/activity.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace quelt::drive::activity {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

// Body chunks as a file body yields them: shared buffers, or the read error that ends the body.
struct ListSource {
  using Item = Result<std::shared_ptr<const std::string>>;
  std::deque<Item> items;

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
    seen.push_back(item->has_value() ? static_cast<long>((**item)->size()) : -1L);
  }
  co_return seen;
}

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
    ListSource source{{chunk(65536), chunk(10), read_error(), chunk(1), chunk(0)}};
    std::vector<long> seen = run(drain(upload_body(std::move(source), c.current)));
    EXPECT_EQ(seen, (std::vector<long>{65536, 10, -1, 1, 0})) << c.name;
    std::uint64_t done = c.current && c.current->meter ? c.current->meter->done() : 0;
    EXPECT_EQ(done, c.counted) << c.name;
  }
  EXPECT_EQ(totals->up.load(), 65536u + 10 + 1);
  EXPECT_EQ(totals->down.load(), 0u);
}

TEST(UploadBody, WaitsOnTheUploadBucketPerChunk) {
  Current current = tracked(Direction::Upload, std::make_shared<Totals>());
  current.throttle.download->set_rate(10000);  // the other direction paces nothing here
  Clock::time_point start = Clock::now();
  current.throttle.upload->set_rate(1'000'000);
  ListSource source{{chunk(50'000), chunk(50'000), chunk(50'000)}};
  run(drain(upload_body(std::move(source), current)));
  // Timers never fire early: 150000 bytes at 1 MB/s cannot pass in under 150 ms.
  Clock::duration took = Clock::now() - start;
  EXPECT_GE(took, milliseconds{150});
  EXPECT_LT(took, seconds{10});
  EXPECT_EQ(current.meter->done(), 150'000u);
}

TEST(UploadBody, AReadErrorPassesAtOnceWhileTheBucketIsInDebt) {
  Current current = tracked(Direction::Upload, std::make_shared<Totals>());
  current.throttle.upload->set_rate(10000);
  current.throttle.upload->lock()->level = -1e9;  // a day's worth of debt
  ListSource source{{read_error()}};
  Clock::time_point start = Clock::now();
  std::vector<long> seen = run(drain(upload_body(std::move(source), current)));
  EXPECT_LT(Clock::now() - start, seconds{10});
  EXPECT_EQ(seen, std::vector<long>{-1});
  EXPECT_EQ(current.meter->done(), 0u);
  EXPECT_EQ(current.throttle.upload->lock()->level, -1e9);
}

asio::awaitable<void> receive_all(std::vector<std::uint64_t> chunks, std::optional<Current> current) {
  for (std::uint64_t n : chunks) co_await received(n, current);
}

TEST(Received, PacesAndCountsOnlyUnderATrackedTransfer) {
  auto totals = std::make_shared<Totals>();
  Current download = tracked(Direction::Download, totals);
  Clock::time_point start = Clock::now();
  download.throttle.download->set_rate(1'000'000);
  run(receive_all({40'000, 40'000, 40'000}, download));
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

}  // namespace
}  // namespace quelt::drive::activity
