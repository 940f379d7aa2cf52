// test-label: net
// The tests' object store refuses what a real store refuses on a presigned PUT, so the client's
// uploads are checked against it rather than against a lenient server.
#include "support/fake_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http.hpp"
#include "support/session_world.hpp"

namespace quelt::test {
namespace {

using namespace std::chrono_literals;

// Goes without a proxy, so requests reach the fake service directly.
net::HttpClient client() {
  net::ClientOptions options;
  options.proxy.kind = net::ProxyConfig::Kind::None;
  return *net::HttpClient::create(options);
}

// A body of one chunk, sent without a length (chunked).
struct OneChunk {
  using Item = net::Chunk;
  std::string bytes;
  // Set by the first call of next(), so the second returns nullopt and ends the stream.
  bool given = false;
  asio::awaitable<std::optional<Item>> next() {
    if (given) co_return std::nullopt;
    given = true;
    co_return Item(std::make_shared<const std::string>(bytes));
  }
};

struct Sent {
  int status = 0;
  std::optional<std::string> etag;
};

// A refusal such as 403 is a value here; only a failed exchange is an error. The parameters are
// taken by value because they must live in the coroutine's frame across its suspensions.
asio::awaitable<Result<Sent>> put(std::string url, net::Headers headers, net::Body body) {
  CO_TRY(net::Response response,
         co_await client().send(net::Request("PUT", std::move(url), std::move(headers), std::move(body))));
  Sent sent{response.status(), response.headers().get("etag")};
  // Reads the body to its end, so a response that breaks off midway fails the put even though its
  // status had arrived.
  CO_TRY_VOID(co_await response.collect());
  co_return sent;
}

// Changes the first occurrence only, and returns the text as it was when there is none. One
// changed "%2F" is enough to make a target unknown to the store.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(FakeStore, StoresWhatAPresignedPutSendsAndAnswersTheMd5) {
  auto runtime = make_runtime();
  FakeService service;
  FakeStore store(service);
  const std::string url = store.presign("u1/part 1", {{"x-quelt-meta", "v1"}});
  EXPECT_TRUE(url.starts_with(service.base_url() + "/store/u1/part%201?"));
  // The slash in the key stays plain, so this "%2F" can only come from the query.
  EXPECT_NE(url.find("%2F"), std::string::npos);

  // The name is sent in another case than it was signed in, so this also holds the store to
  // matching header names without regard to case.
  auto sent = run(*runtime, put(url, {{"X-Quelt-Meta", "v1"}}, net::Body::bytes("hello")));
  ASSERT_TRUE(sent) << sent.error().debug();
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(sent->etag, "\"5d41402abc4b2a76b9719d911017c592\"");
  ASSERT_TRUE(store.object("u1/part 1"));
  EXPECT_EQ(store.object("u1/part 1")->bytes, "hello");
  EXPECT_EQ(store.object("u1/part 1")->etag, "\"5d41402abc4b2a76b9719d911017c592\"");

  // Again to the same address: the object is replaced.
  ASSERT_TRUE(run(*runtime, put(url, {{"x-quelt-meta", "v1"}}, net::Body::bytes(""))));
  // An empty body still has to be sent with a Content-Length, or the store would answer 411 and
  // keep "hello".
  EXPECT_EQ(store.object("u1/part 1")->bytes, "");
  EXPECT_EQ(store.object("u1/part 1")->etag, FakeStore::etag_of(""));
  EXPECT_EQ(store.stored_count(), 2u);
}

TEST(FakeStore, RefusesWhatARealStoreRefuses) {
  auto runtime = make_runtime();
  FakeService service;
  FakeStore store(service);
  const net::Headers signed_headers{{"x-quelt-meta", "v1"}};
  struct Case {
    std::string name;
    std::string url;
    net::Headers headers;
    bool chunked = false;
    int status;
  };
  // Shared by most cases and used once more after the loop, which works because a refusal leaves
  // the address in place.
  const std::string good = store.presign("k", {{"x-quelt-meta", "v1"}});
  // Each case breaks one rule and keeps the others, so its status points to that rule. The expired
  // case has to stay last, since the checks after the loop look at the last logged PUT.
  const std::vector<Case> cases = {
      {"query re-encoded", replaced(good, "%2F", "%2f"), signed_headers, false, 403},
      {"query decoded", replaced(good, "%2F", "/"), signed_headers, false, 403},
      {"query left out", good.substr(0, good.find('?')), signed_headers, false, 403},
      {"unknown key", replaced(good, "/store/k?", "/store/j?"), signed_headers, false, 403},
      {"chunked body", good, signed_headers, true, 411},
      {"authorization", good, {{"x-quelt-meta", "v1"}, {"Authorization", "Bearer t"}}, false, 400},
      {"signed header missing", good, {}, false, 403},
      {"signed header changed", good, {{"x-quelt-meta", "v2"}}, false, 403},
      {"expired", store.presign("k", {{"x-quelt-meta", "v1"}}, -1s), signed_headers, false, 403},
  };
  for (const Case& c : cases) {
    net::Body body = c.chunked ? net::Body::stream(OneChunk{"data"}) : net::Body::bytes("data");
    auto sent = run(*runtime, put(c.url, c.headers, std::move(body)));
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().debug();
    EXPECT_EQ(sent->status, c.status) << c.name;
    EXPECT_FALSE(sent->etag) << c.name;
  }
  EXPECT_TRUE(store.keys().empty());
  // One entry for each case: refusals are logged too, and a client that repeated a refused PUT
  // would raise the count.
  EXPECT_EQ(store.puts().size(), cases.size());
  // The expired address was found before its time was checked, so its key is in the log.
  EXPECT_EQ(store.puts().back().key, "k");
  EXPECT_EQ(store.puts().back().status, 403);

  // The same address, sent as handed out, is taken.
  auto sent = run(*runtime, put(good, signed_headers, net::Body::bytes("data")));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(store.object("k")->bytes, "data");
}

}  // namespace
}  // namespace quelt::test
