// test-label: net
// One PUT to a presigned storage address, against the tests' object store on the fake service:
// the address sent as handed out, the reservation's headers, no token, the body counted into its
// transfer, the store's answers read back, and the addresses refused before any request.
#include "drive/remote/presigned.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/activity.hpp"
#include "support/fake_store.hpp"
#include "support/session_world.hpp"

namespace quelt::drive::remote {
namespace {

using namespace std::chrono_literals;
using test::FakeStore;
using test::World;

using HeaderMap = std::map<std::string, std::string>;

// The arguments are taken by value so that the coroutine's frame owns them across each suspension.
// References would tie the request to objects of the caller that must then outlive it.
asio::awaitable<Result<StoreAnswer>> put(net::HttpClient http, std::string url, HeaderMap headers,
                                         std::string body, api::Transfer transfer) {
  co_return co_await presigned_put(std::move(http), std::move(url), std::move(headers), std::move(body),
                                   std::move(transfer));
}

class PresignedPut : public ::testing::Test {
 protected:
  PresignedPut() : session(w.open(test::tokens_of("a1", "r1", 3600s))), store(w.service) {}

  // Blocks until the request has ended on the world's runtime. The default transfer is an empty
  // one, so a caller that leaves it out sends outside any progress count.
  Result<StoreAnswer> send(std::string url, HeaderMap headers, std::string body,
                           api::Transfer transfer = {}) {
    return test::run(*w.runtime, put(session.http(), std::move(url), std::move(headers), std::move(body),
                                     std::move(transfer)));
  }

  // The order of these members matters: the session is opened on the world and the store attaches
  // to its service, so the world has to be built first and destroyed last.
  World w;
  session::Session session;
  FakeStore store;
};

// Bytes that are not text, over several 64 KiB slices.
std::string record_bytes(std::size_t n) {
  std::string out(n, '\0');
  // The i / 977 term breaks the 256-byte period that i * 131 alone would have, so slices differ.
  // Byte 0 is 0, while byte 65536, the first of the second slice, is 0 + 67 = 67. A slice repeated
  // or swapped therefore changes the content.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return out;
}

TEST_F(PresignedPut, SendsTheBytesWithTheReservationHeadersAndNoToken) {
  // 200,000 bytes make three full slices of 65,536 and a last one of 3,392, so a short final slice
  // is covered too.
  const std::string body = record_bytes(200'000);
  for (bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "under a transfer" : "outside a transfer");
    // Each pass has its own key, so the second cannot pass by finding the object that the first
    // one stored.
    const std::string key = tracked ? "u1/2" : "u1/1";
    const std::string url = store.presign(key, {{"x-quelt-meta", "v1"}, {"x-quelt-part", "7"}});
    activity::Activity board;
    // The transfer is started in both passes but handed to the request in the tracked one alone.
    // The final check can then show that an untracked request leaves the meter at 0.
    activity::Transfer transfer = board.start("L1", "a.bin", activity::Direction::Upload, body.size(), "k1");
    api::Transfer current;
    if (tracked) current = activity::Current{w.network->throttle(), transfer.meter()};
    // The first two headers are the ones the address was presigned with. The line break inside the
    // last value would end that header and begin another, which is why both "x-broken" and
    // "injected" are looked for below.
    const HeaderMap headers = {{"x-quelt-meta", "v1"},
                               {"x-quelt-part", "7"},
                               {"Content-Length", "3"},  // replaced by the body's length
                               {"bad name", "x"},        // not a header: left out
                               {"x-broken", "a\r\nInjected: 1"}};
    auto answer = send(url, headers, body, current);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(*answer, (StoreAnswer{200, FakeStore::etag_of(body)}));
    EXPECT_TRUE(answer->is_success());
    ASSERT_TRUE(store.object(key));
    EXPECT_TRUE(store.object(key)->bytes == body);

    const test::RecordedRequest sent = w.service.requests().back();
    EXPECT_EQ(sent.method, "PUT");
    // The target must come back character for character: a path or query encoded anew would no
    // longer be the address that was signed.
    EXPECT_EQ(w.service.base_url() + sent.target, url);
    EXPECT_EQ(sent.headers.get("content-length"), std::to_string(body.size()));
    EXPECT_FALSE(sent.headers.contains("transfer-encoding"));
    // The client comes from a session opened with tokens, so the absence of this header shows that
    // the session's token is not added to a presigned request.
    EXPECT_FALSE(sent.headers.contains("authorization"));
    EXPECT_FALSE(sent.headers.contains("idempotency-key"));
    EXPECT_FALSE(sent.headers.contains("x-broken"));
    EXPECT_FALSE(sent.headers.contains("injected"));
    EXPECT_EQ(sent.headers.get("x-quelt-part"), "7");
    // The meter ends at exactly the body's size, so headers are not counted and no slice is
    // counted twice.
    EXPECT_EQ(transfer.meter()->done(), tracked ? body.size() : 0u);
  }
}

TEST_F(PresignedPut, EmptyBodiesAndTheStoresRefusalsAreAnswers) {
  auto empty = send(store.presign("e"), {}, "");
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_EQ(*empty, (StoreAnswer{200, FakeStore::etag_of("")}));
  EXPECT_EQ(w.service.requests().back().headers.get("content-length"), "0");

  // Refusals of the store come back as statuses, never as errors.
  auto expired = send(store.presign("x", {}, -1s), {}, "data");
  // A refused request still yields a value. The lifetime of -1s makes the address expired from the
  // start, and the 403 is then read from the answer's status.
  ASSERT_TRUE(expired) << expired.error().debug();
  EXPECT_EQ(*expired, (StoreAnswer{403, std::nullopt}));
  EXPECT_FALSE(expired->is_success());
  auto unsigned_header = send(store.presign("x", {{"x-quelt-meta", "v1"}}), {}, "data");
  ASSERT_TRUE(unsigned_header);
  EXPECT_EQ(unsigned_header->status, 403);
  // Both refused requests used the key "x", so this one lookup shows that neither left anything in
  // the store.
  EXPECT_FALSE(store.object("x"));

  // A success without an ETag, or with one that is not visible ASCII, has none.
  const std::string url = store.presign("y");
  // The fake service matches queued answers by path, so the base address in front and the query
  // behind are cut off.
  const std::string path =
      url.substr(w.service.base_url().size(), url.find('?') - w.service.base_url().size());
  // Queued answers stand in for the store and are used up in order, one for each of the three
  // requests below. The ETag of the third is expected back with its quotes.
  w.service.enqueue("PUT", path, test::Response::empty(201));
  w.service.enqueue("PUT", path, test::Response::empty(200).with_header("ETag", "\"caf\xc3\xa9\""));
  w.service.enqueue("PUT", path,
                    test::Response::text(200, std::string(100'000, 'z')).with_header("ETag", "\"e1\""));
  EXPECT_EQ(*send(url, {}, "a"), (StoreAnswer{201, std::nullopt}));
  EXPECT_EQ(*send(url, {}, "a"), (StoreAnswer{200, std::nullopt}));
  EXPECT_EQ(*send(url, {}, "a"), (StoreAnswer{200, "\"e1\""}));  // a long answer body is no failure
}

TEST_F(PresignedPut, AddressesOffThisMachineWithoutHttpsAreRefusedBeforeAnyRequest) {
  test::FakeServiceOptions other;
  other.address = "127.0.0.2";
  test::FakeService elsewhere(other);
  // This second service would answer 200 to anything, so a request let through by mistake would
  // show up both as a success and in its request count.
  elsewhere.set_fallback(test::Response::empty(200));
  const std::string port = std::to_string(w.service.port());
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {elsewhere.url("/store/k?sig=a%2Fb"), "InvalidResponse:URL de dépôt hors https"},
      {"http://127.0.0.2/store/k", "InvalidResponse:URL de dépôt hors https"},
      {"http://example.org/store/k", "InvalidResponse:URL de dépôt hors https"},
      {"http://[::2]:" + port + "/store/k", "InvalidResponse:URL de dépôt hors https"},
      {"http://localhost.example:" + port + "/store/k", "InvalidResponse:URL de dépôt hors https"},
      {"ftp://127.0.0.1:" + port + "/store/k", "InvalidResponse:URL de dépôt hors https"},
      {"ws://127.0.0.1:" + port + "/store/k", "InvalidResponse:URL de dépôt hors https"},
      {"file:///etc/passwd", "InvalidResponse:URL de dépôt hors https"},
      {"", "InvalidResponse:URL de dépôt invalide"},
      {"/store/k", "InvalidResponse:URL de dépôt invalide"},
      {"not an address", "InvalidResponse:URL de dépôt invalide"},
      {"http://[::1/store/k", "InvalidResponse:URL de dépôt invalide"},
  };
  for (const Case& c : cases) EXPECT_EQ(test::describe(send(c.url, {}, "data")), c.expected) << c.url;
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(w.service.request_count(), 0u);
}

TEST_F(PresignedPut, HttpIsTakenToTheLoopbackNames) {
  test::FakeServiceOptions v6;
  v6.address = "::1";
  test::FakeService ipv6(v6);
  FakeStore store6(ipv6);
  const std::string local = store.presign("l");
  // The scheme, host and port are replaced while the path and signed query stay, so the request
  // reaches the same service under another name.
  const std::string by_name =
      "http://localhost:" + std::to_string(w.service.port()) + local.substr(w.service.base_url().size());
  auto named = send(by_name, {}, "one");
  ASSERT_TRUE(named) << named.error().debug();
  EXPECT_EQ(named->status, 200);
  const std::string url6 = store6.presign("six");
  // Without the bracketed IPv6 form in the address, the rest of this test would not exercise it.
  ASSERT_TRUE(url6.starts_with("http://[::1]:"));
  auto six = send(url6, {}, "two");
  ASSERT_TRUE(six) << six.error().debug();
  EXPECT_EQ(six->status, 200);
  EXPECT_EQ(store6.object("six")->bytes, "two");
}

TEST_F(PresignedPut, TransportFailuresAreNetworkErrorsWithoutTheAddress) {
  const std::string url = store.presign("gone");
  const std::string path =
      url.substr(w.service.base_url().size(), url.find('?') - w.service.base_url().size());
  // The connection is dropped without an answer, so there is no status to return and the result
  // has to be an error.
  w.service.enqueue("PUT", path, test::Response::drop());
  auto answer = send(url, {}, "data");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is<error::Network>()) << answer.error().debug();
  // If the parameter were missing, find() would give npos and substr() would throw, so the checks
  // below cannot pass by searching for an empty text.
  const std::string signature = url.substr(url.find("X-Store-Signature="));
  EXPECT_EQ(answer.error().debug().find(signature), std::string::npos);
  EXPECT_EQ(answer.error().display().find(signature), std::string::npos);
  EXPECT_EQ(answer.error().debug().find("/store/gone"), std::string::npos);
}

}  // namespace
}  // namespace quelt::drive::remote
