// test-label: net
// Transfers under a tracked context against the fake service: an in-memory body sent in paced
// slices, and a download through the API client counted into its transfer on the board.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api.hpp"
#include "drive/activity.hpp"
#include "net/http.hpp"
#include "support/session_world.hpp"

namespace quelt::drive::activity {
namespace {

using namespace std::chrono;
using test::RecordedRequest;
using test::World;

// Client, address and body come in by value so that the coroutine's own frame holds them across
// its suspensions; references could outlive the caller's temporaries. CO_TRY hands a failed send
// straight to the caller as the error, and a good response is then read to its end as one string.
asio::awaitable<Result<std::string>> put(net::HttpClient client, std::string url, net::Body body) {
  CO_TRY(net::Response response, co_await client.send(net::Request("PUT", url, {}, std::move(body))));
  co_return co_await response.collect();
}

// Fixes the proxy to None so that requests go straight to the fake service. The result is
// dereferenced unchecked, so a client that can't be created breaks the test here.
net::HttpClient client() {
  net::ClientOptions options;
  options.proxy.kind = net::ProxyConfig::Kind::None;
  return *net::HttpClient::create(options);
}

TEST(MemoryBodyOverHttp, ArrivesWholeAndPacedUnderATransfer) {
  World w;
  // The answer repeats the size that arrived and the size that was announced, with "-" for a
  // missing header, so the single text "300000 300000" checks both.
  w.service.route("PUT", "/part", [](const RecordedRequest& r) {
    return test::Response::text(200, std::to_string(r.body.size()) + " " + r.headers.get("content-length").value_or("-"));
  });
  std::string payload(300'000, 'e');
  payload.back() = '!';
  // Both passes set the same rate and start a transfer; they differ just in whether the body is
  // given a throttle and a meter.
  for (bool tracked : {false, true}) {
    Activity activity;
    Transfer transfer = activity.start("L1", "big.bin", Direction::Upload, payload.size(), "key-1");
    std::optional<Current> current;
    if (tracked) current = Current{.throttle = w.network->throttle(), .meter = transfer.meter()};
    // 300000 bytes at 200000 B/s take 1.5 s; less 0.25 s of credit, that leaves the 1250 ms
    // checked below.
    w.network->throttle().upload->set_rate(200'000);
    const auto start = steady_clock::now();
    Result<std::string> answer = test::run(*w.runtime, put(client(), w.service.url("/part"), memory_body(payload, current)));
    const auto took = steady_clock::now() - start;
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(*answer, "300000 300000");
    EXPECT_EQ(w.service.requests().back().body, payload);
    if (tracked) {
      EXPECT_EQ(transfer.meter()->done(), payload.size());
      // 300000 bytes at 200000 B/s with at most a quarter second's credit: timers never fire early.
      EXPECT_GE(took, milliseconds{1250});
    } else {
      EXPECT_EQ(transfer.meter()->done(), 0u);  // outside a transfer nothing waits or counts
      EXPECT_EQ(activity.totals()->up.load(), 0u);
    }
  }
}

struct Collect {
  std::string bytes;
  Result<void> operator()(std::string_view chunk) {
    bytes.append(chunk);
    return {};
  }
};

// The sink goes in as a pointer so that the bytes land in the test's own object, which must live
// until the run ends.
asio::awaitable<Result<api::ApiResponse>> fetch(api::Api api, std::string path, Collect* sink,
                                                api::Transfer transfer) {
  co_return co_await api.get_to(std::move(path), *sink, std::move(transfer));
}

TEST(DownloadOverApi, IsPacedCountedAndFinishedOnTheBoard) {
  World w;
  std::string content(400'000, 'd');
  content.front() = '<';
  w.service.route("GET", "/v1/file", test::Response::text(200, content, "application/octet-stream"));
  api::Api api(w.open(test::tokens_of("a0", "r0", 3600s)));
  w.network->throttle().download->set_rate(400'000);

  Activity activity;
  // The guard stays in scope until the test ends, so the plan is still held while the transfer
  // runs.
  PlanGuard plan = activity.plan("L1", {{"docs/file.bin", content.size()}}, 0, 0);
  activity.unplan("L1", "docs/file.bin");
  Transfer transfer = activity.start("L1", "docs/file.bin", Direction::Download, content.size());
  Current current{.throttle = w.network->throttle(), .meter = transfer.meter()};
  Collect sink;
  const auto start = steady_clock::now();
  auto answer = test::run(*w.runtime, fetch(api, "/v1/file", &sink, current));
  const auto took = steady_clock::now() - start;
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(sink.bytes, content);
  // 400000 bytes at 400000 B/s with at most a quarter second's credit.
  EXPECT_GE(took, milliseconds{750});
  // Read before finished(): the transfer must still be listed as running, with its full count, or
  // at(0) throws.
  EXPECT_EQ(activity.snapshot().running.at(0).done, content.size());
  transfer.finished();

  Snapshot seen = activity.snapshot();
  EXPECT_TRUE(seen.running.empty());
  ASSERT_EQ(seen.finished.size(), 1u);
  EXPECT_EQ(seen.finished[0].path, "docs/file.bin");
  // The link's byte count must outlast the transfer's stay in the running list.
  EXPECT_EQ(seen.done_by_link.at("L1"), content.size());
  EXPECT_EQ(activity.totals()->down.load(), content.size());
  EXPECT_EQ(activity.totals()->up.load(), 0u);
}

}  // namespace
}  // namespace quelt::drive::activity
