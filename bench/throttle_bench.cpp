// Pacing through the upload bucket: the rate reached under a limit, and the cost per chunk without one.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "drive/activity.hpp"
#include "net/bucket.hpp"
#include "result.hpp"

namespace {

using namespace quelt;
using drive::activity::Current;
using drive::activity::Direction;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kChunk = 65536;

// A file body: `total` bytes in chunks of at most kChunk, the same shared buffer each time.
struct FileSource {
  using Item = Result<std::shared_ptr<const std::string>>;
  std::shared_ptr<const std::string> full = std::make_shared<const std::string>(kChunk, 'x');
  std::shared_ptr<const std::string> last;
  std::uint64_t left;

  explicit FileSource(std::uint64_t total) : left(total) {
    if (total % kChunk) last = std::make_shared<const std::string>(total % kChunk, 'x');
  }

  asio::awaitable<std::optional<Item>> next() {
    if (left == 0) co_return std::nullopt;
    std::uint64_t n = left < kChunk ? left : kChunk;
    left -= n;
    co_return Item(n == kChunk ? full : last);
  }
};

Current upload_transfer() {
  return Current{.throttle = net::Throttle{},
                 .meter = std::make_shared<drive::activity::Meter>(
                     Direction::Upload, std::make_shared<drive::activity::Totals>())};
}

asio::awaitable<void> send_all(drive::activity::UploadBody<FileSource> body, Clock::time_point* first,
                               Clock::time_point* end) {
  bool started = false;
  for (;;) {
    if (!started) *first = Clock::now();  // the clock starts as the first chunk enters the throttle
    started = true;
    std::optional<FileSource::Item> item = co_await body.next();
    if (!item) break;
    benchmark::DoNotOptimize(item);
  }
  *end = Clock::now();
}

// 10,000,000 bytes under a limit of 1,000,000 bytes per second. Arg 0: the limit was just set, so
// the bucket starts empty and the transfer should take 10 s. Arg 1: the bucket has been idle long
// enough to hold its quarter second of credit, so it should take 9.75 s.
void BM_LimitedTransfer(benchmark::State& state) {
  constexpr std::uint64_t kTotal = 10'000'000;
  constexpr std::uint64_t kRate = 1'000'000;
  const bool idle = state.range(0) == 1;
  const double expected = idle ? (kTotal - 0.25 * kRate) / kRate : double(kTotal) / kRate;
  double seconds = 0;
  for (auto _ : state) {
    Current current = upload_transfer();
    current.throttle.upload->set_rate(kRate);
    if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    asio::io_context io;
    Clock::time_point first, end;
    asio::co_spawn(io, send_all(drive::activity::upload_body(FileSource(kTotal), current), &first, &end),
                   asio::detached);
    io.run();
    seconds = std::chrono::duration<double>(end - first).count();
    state.SetIterationTime(seconds);
    if (current.meter->done() != kTotal) state.SkipWithError("not every byte was counted");
  }
  state.counters["seconds"] = seconds;
  state.counters["expected_s"] = expected;
  state.counters["ratio"] = seconds / expected;
  state.counters["bytes_per_s"] = double(kTotal) / seconds;
}
BENCHMARK(BM_LimitedTransfer)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

asio::awaitable<void> pump(benchmark::State& state, drive::activity::UploadBody<FileSource> body) {
  for (auto _ : state) {
    std::optional<FileSource::Item> item = co_await body.next();
    benchmark::DoNotOptimize(item);
  }
}

// The cost of one chunk through the body without a limit. Arg 0: no tracked transfer (the
// reference: the chunk source alone). Arg 1: a tracked upload with no limit (lock, unlock, count).
void BM_UnlimitedChunk(benchmark::State& state) {
  std::optional<Current> current;
  if (state.range(0) == 1) current = upload_transfer();
  asio::io_context io;
  asio::co_spawn(io, pump(state, drive::activity::upload_body(FileSource(UINT64_MAX), current)),
                 asio::detached);
  io.run();
}
BENCHMARK(BM_UnlimitedChunk)->Arg(0)->Arg(1);

asio::awaitable<void> take_loop(benchmark::State& state, net::Bucket& bucket) {
  for (auto _ : state) co_await bucket.take(kChunk);
}

// Bucket::take alone without a limit.
void BM_UnlimitedTake(benchmark::State& state) {
  net::Bucket bucket;
  asio::io_context io;
  asio::co_spawn(io, take_loop(state, bucket), asio::detached);
  io.run();
}
BENCHMARK(BM_UnlimitedTake);

}  // namespace
