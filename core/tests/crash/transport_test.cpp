// test-label: net
#include "crash/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/fake_service.hpp"

namespace quelt::crash {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::Response;

Dsn dsn_for(const FakeService& service) {
  auto dsn = parse_dsn("http://pubkey@127.0.0.1:" + std::to_string(service.port()) + "/42");
  EXPECT_TRUE(dsn.has_value());
  return *dsn;
}

TEST(CrashTransport, PostsEnvelopesAndReportsWhatBecameOfThem) {
  struct Case {
    const char* name;
    Response answer;
    Delivery expected;
  };
  const std::vector<Case> cases = {
      {"accepted", Response::json(200, R"({"id":"x"})"), Delivery::Sent},
      {"refused", Response::text(400, "bad envelope"), Delivery::Refused},
      {"rate limited", Response::text(429, "slow down"), Delivery::Failed},
      {"server error", Response::text(503, "down"), Delivery::Failed},
      {"connection dropped", Response::drop(), Delivery::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.route("POST", "/api/42/envelope/", c.answer);
    Transport transport(dsn_for(service));
    std::promise<Delivery> done;
    ASSERT_TRUE(transport.send("line one\nline two\n", [&done](Delivery d) { done.set_value(d); }));
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), c.expected);

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "line one\nline two\n");
    EXPECT_EQ(requests[0].headers.get("content-type"), "application/x-sentry-envelope");
    EXPECT_EQ(requests[0].headers.get("x-sentry-auth"),
              "Sentry sentry_version=7, sentry_key=pubkey, sentry_client=quelt-desktop-crash/0.1");
    EXPECT_EQ(requests[0].headers.get("user-agent"), "quelt-desktop-crash/0.1");
  }
}

TEST(CrashTransport, NoCollectorListening) {
  std::uint16_t port = 0;
  {
    FakeService service;
    port = service.port();
  }
  auto dsn = parse_dsn("http://k@127.0.0.1:" + std::to_string(port) + "/1");
  ASSERT_TRUE(dsn.has_value());
  Transport transport(*dsn);
  std::promise<Delivery> done;
  transport.send("x", [&done](Delivery d) { done.set_value(d); });
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), Delivery::Failed);
}

// A stalled collector: the queue fills up to its bound without blocking the caller, and closing
// gives up after its time limit, interrupting the request in flight.
TEST(CrashTransport, BoundedQueueAndBoundedClose) {
  FakeService service;
  service.route("POST", "/api/42/envelope/", Response::stall());
  auto transport = std::make_unique<Transport>(dsn_for(service));
  std::atomic<int> failed{0};
  auto count_failed = [&failed](Delivery d) {
    if (d == Delivery::Failed) ++failed;
  };
  ASSERT_TRUE(transport->send("first", count_failed));
  ASSERT_TRUE(service.wait_for_requests(1, 5s));  // the worker holds the first one now

  auto began = std::chrono::steady_clock::now();
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < Transport::kQueueCapacity + 5; ++i) {
    if (transport->send("more", count_failed)) ++accepted;
  }
  EXPECT_EQ(accepted, Transport::kQueueCapacity);
  EXPECT_EQ(failed.load(), 5);  // refused at once, on the caller's thread
  EXPECT_FALSE(transport->flush(100ms));

  transport->close(300ms);
  transport.reset();  // joins the worker
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(failed.load(), static_cast<int>(Transport::kQueueCapacity) + 5 + 1);
  EXPECT_LT(took, 5s);  // far below the request time limit
  EXPECT_FALSE(transport);
}

}  // namespace
}  // namespace quelt::crash
