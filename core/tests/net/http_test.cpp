// test-label: net
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/activity.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/fake_service.hpp"
#include "support/plain_stream_server.hpp"
#include "support/temp_dir.hpp"

namespace quelt::net {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::RecordedRequest;
using Kind = error::TransportError::Kind;

// An answer read to its end, copied out of the Response so that it can be inspected after the
// connection's part is over.
struct Got {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
};

// Sends the request and collects the whole body; a failure in either step becomes the result, and
// what had arrived by then is lost. The client and request are held by value because the coroutine
// starts only after the call expression has built it.
asio::awaitable<Result<Got>> fetch(HttpClient client, Request request) {
  CO_TRY(Response response, co_await client.send(std::move(request)));
  CO_TRY(std::string body, co_await response.collect());
  co_return Got{response.status(), response.headers(), std::move(body)};
}

// Body chunks handed over one by one, optionally after a pause each, optionally ending in an error.
struct ListSource {
  using Item = Chunk;
  std::vector<std::string> parts;
  std::chrono::milliseconds gap{0};
  bool fails_at_end = false;
  std::size_t at = 0;

  // Hands out one part per call, then an empty optional for the end. The gap comes before the end
  // as well, so three parts mean four pauses.
  asio::awaitable<std::optional<Item>> next() {
    if (gap.count() > 0) co_await rt::sleep(gap);
    if (at < parts.size()) co_return Item(std::make_shared<const std::string>(parts[at++]));
    if (fails_at_end) {
      // Cleared before the error goes out, so a further call would report a normal end instead of
      // the same error again.
      fails_at_end = false;
      co_return Item(std::unexpected(error::IoError::of_kind(error::IoKind::Other, "disque illisible")));
    }
    co_return std::nullopt;
  }
};

// Gives each test its own runtime and its own service. The destructor body shuts the runtime down
// while both members still exist; only then is the service destroyed, followed by the runtime
// pointer.
class HttpTest : public ::testing::Test {
 protected:
  // Throws because GoogleTest's ASSERT macros cannot be used in a constructor; the exception makes
  // the test fail before its body runs.
  HttpTest() {
    auto created = rt::Runtime::create();
    if (!created) throw std::runtime_error("no runtime");
    runtime = *created;
  }
  ~HttpTest() override { runtime->shutdown(); }

  // Runs a coroutine on the runtime while the test thread blocks on its future. A strand of its
  // own keeps the coroutine's steps from overlapping, whatever threads the runtime has. A wait of
  // 30 s turns a hang into a failure, so no test may plan a longer exchange; errors thrown in the
  // coroutine come out of get().
  template <class T>
  T run(asio::awaitable<T> body) {
    auto future = asio::co_spawn(asio::make_strand(runtime->executor()), std::move(body), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the coroutine hangs");
    return future.get();
  }

  // Each call makes a client with its own connections, so tests that need reuse must keep or copy
  // one. The proxy is switched off so that requests go straight to the local service.
  static HttpClient client(Limits limits = {}) {
    ClientOptions options;
    options.limits = limits;
    options.proxy.kind = ProxyConfig::Kind::None;
    auto made = HttpClient::create(options);
    if (!made) throw std::runtime_error("no client");
    return *made;
  }

  std::shared_ptr<rt::Runtime> runtime;
  FakeService service;
};

// Every request comes back whole; the handler answers with what it received.
TEST_F(HttpTest, SendsRequestsAsGivenAndReturnsAnswersUnchanged) {
  // Reports the request's headers back as X- headers. A header that was absent reads "none", which
  // keeps it distinct from one sent with an empty value.
  service.route("*", test::Match::prefix("/echo"), [](const RecordedRequest& r) {
    return test::Response::text(200, r.body)
        .with_header("X-Method", r.method)
        .with_header("X-Length", r.headers.get("content-length").value_or("none"))
        .with_header("X-Chunked", r.headers.get("transfer-encoding").value_or("none"))
        .with_header("X-Type", r.headers.get("content-type").value_or("none"))
        .with_header("X-Empty", r.headers.get("x-empty").value_or("none"));
  });
  // Points at the echo route, so a client that followed it would return 200 and raise the
  // service's request count.
  service.route("GET", "/moved", test::Response::empty(302).with_header("Location", service.url("/echo")));
  service.route("GET", "/missing", test::Response::text(404, "absent"));

  // `body` is a factory because each case runs twice and sending uses a body up. The three
  // pointers are null where the answer does not come from the echo route; the check returns before
  // it reads them.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::function<Body()> body;
    Headers headers;
    std::uint16_t status;
    std::string received;  // the body the service saw and echoed
    const char* length;
    const char* chunked;
    const char* type;
    const char* empty = "none";  // the value of x-empty the service saw
  } cases[] = {
      {"GET without body", "GET", "/echo", [] { return Body(); }, {}, 200, "", "none", "none", "none"},
      {"POST without body announces an empty one",
       "POST",
       "/echo",
       [] { return Body(); },
       {},
       200,
       "",
       "0",
       "none",
       "none"},
      {"DELETE", "DELETE", "/echo?x=1", [] { return Body(); }, {}, 200, "", "none", "none", "none"},
      {"a header with an empty value",
       "GET",
       "/echo",
       [] { return Body(); },
       {{"x-empty", ""}},
       200,
       "",
       "none",
       "none",
       "none",
       ""},
      {"an extension method",
       "PROPFIND",
       "/echo",
       [] { return Body(); },
       {},
       200,
       "",
       "none",
       "none",
       "none"},
      {"bytes with their type",
       "POST",
       "/echo",
       [] { return Body::bytes(R"({"a":1})"); },
       {{"content-type", "application/json"}},
       200,
       R"({"a":1})",
       "7",
       "none",
       "application/json"},
      {"bytes without a type get none",
       "PUT",
       "/echo",
       [] { return Body::bytes("abc"); },
       {},
       200,
       "abc",
       "3",
       "none",
       "none"},
      {"a stream of unknown length goes chunked",
       "PUT",
       "/echo",
       [] {
         // The empty part must not reach the wire as a chunk of its own: in chunked encoding a
         // chunk of length zero ends the body, and the service would see only "ab".
         return Body::stream(ListSource{{"ab", "", "cde", "f"}});
       },
       {},
       200,
       "abcdef",
       "none",
       "chunked",
       "none"},
      {"a stream of known length",
       "PATCH",
       "/echo",
       [] {
         // The second argument is the total, 2 + 2 bytes. With the length known the request
         // carries content-length and is not chunked.
         return Body::stream(ListSource{{"ab", "cd"}}, 4);
       },
       {},
       200,
       "abcd",
       "4",
       "none",
       "none"},
      {"a stream whose length the caller announced",
       "POST",
       "/echo",
       [] {
         // No length is given here, but the content-length header in the case says 5, which is 3 +
         // 2. The header alone must be enough to avoid chunked encoding.
         return Body::stream(ListSource{{"abc", "de"}});
       },
       {{"content-length", "5"}},
       200,
       "abcde",
       "5",
       "none",
       "none"},
      {"a redirect reaches the caller",
       "GET",
       "/moved",
       [] { return Body(); },
       {},
       302,
       "",
       nullptr,
       nullptr,
       nullptr},
      {"an error status is an answer",
       "GET",
       "/missing",
       [] { return Body(); },
       {},
       404,
       "absent",
       nullptr,
       nullptr,
       nullptr},
  };
  // The ASSERT leaves only this lambda, so a case without an answer fails and the loops go on with
  // the next one.
  auto check = [&](const Case& c, const HttpClient& through) {
    Request request(c.method, service.url(c.path), c.headers, c.body());
    Result<Got> got = run(fetch(through, std::move(request)));
    ASSERT_TRUE(got) << c.name << ": " << got.error().debug();
    EXPECT_EQ(got->status, c.status) << c.name;
    // Only the target is compared for a redirect. Asking for it in capitals also checks that the
    // lookup ignores case.
    if (c.status == 302) {
      EXPECT_EQ(got->headers.get("LOCATION"), service.url("/echo")) << c.name;
      return;
    }
    EXPECT_EQ(got->body, c.received) << c.name;
    // The 404 comes from a fixed answer without the echoed headers, so there is nothing more to
    // compare.
    if (c.status != 200) return;
    EXPECT_EQ(got->headers.get("x-method"), c.method) << c.name;
    EXPECT_EQ(got->headers.get("X-LENGTH"), c.length) << c.name;
    EXPECT_EQ(got->headers.get("x-chunked"), c.chunked) << c.name;
    EXPECT_EQ(got->headers.get("x-type"), c.type) << c.name;
    EXPECT_EQ(got->headers.get("x-empty"), c.empty) << c.name;
  };
  // A new client per case means a new connection, so this pass shows each request on its own
  // before the next pass mixes them.
  for (const Case& c : cases) check(c, client());
  // Then one after the other on one client, backwards: a request may run on what the one before it
  // used, and nothing of that one's method, body or headers may come along.
  const HttpClient shared = client();
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) check(*c, shared);
  // Nothing followed the redirect: one request per case and pass.
  EXPECT_EQ(service.request_count(), 2 * std::size(cases));
  const RecordedRequest first = service.requests().front();
  EXPECT_EQ(first.headers.get("user-agent"), "QueltDesktop/" QUELT_VERSION);
  EXPECT_FALSE(first.headers.contains("expect"));
}

// The same name arrives twice in different case. get returns the first value, get_all both in the
// order they came.
TEST_F(HttpTest, ResponseHeadersAreFoundWhateverTheirCase) {
  service.route(
      "GET", "/h",
      test::Response::text(200, "x").with_header("X-Mixed-Case", "v1").with_header("x-mixed-case", "v2"));
  Result<Got> got = run(fetch(client(), Request(service.url("/h"))));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->headers.get("x-mixed-case"), "v1");
  EXPECT_EQ(got->headers.get_all("X-MIXED-CASE"), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_TRUE(got->headers.contains("content-length"));
}

TEST_F(HttpTest, RequestsOfOneClientShareItsConnections) {
  service.route("GET", "/a", test::Response::text(200, "a"));
  HttpClient first = client();
  HttpClient copy = first;
  HttpClient other = client();
  // The requests run one after the other, so the connection is free again when the next one
  // starts. The first three must share it, the copy included, while a client made separately opens
  // its own.
  for (const HttpClient& c : {first, first, copy, other}) {
    ASSERT_TRUE(run(fetch(c, Request(service.url("/a")))));
  }
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
  EXPECT_EQ(requests[0].connection_id, requests[2].connection_id);
  EXPECT_NE(requests[0].connection_id, requests[3].connection_id);
  EXPECT_TRUE(first.same_pool(copy));
  EXPECT_FALSE(first.same_pool(other));
}

// The read limit is a wait between two receptions, not a limit on the whole answer.
TEST_F(HttpTest, ReadLimitEndsSilentAnswersOnly) {
  // Room for a loaded machine: the steady body's gaps are well inside the limit, the silences well
  // beyond it.
  const Limits limits{.connect = 2s, .read = 1s};
  // `failure` is the expected kind of error, or empty where the answer must arrive whole. The
  // steady body spreads six chunks 300 ms apart, longer in total than the 1 s read limit, so it
  // passes only if the limit starts anew with each reception.
  struct Case {
    const char* name;
    test::Response response;
    std::optional<Kind> failure;
  } cases[] = {
      {"headers, then silence", test::Response::stall(200), Kind::Timeout},
      {"part of the body, then silence",
       test::Response::text(200, std::string(5000, 'x')).stalled_after(1000), Kind::Timeout},
      {"no answer at all", test::Response::text(200, "late").with_delay(5s), Kind::Timeout},
      {"a slow but steady body", test::Response::chunked(200, {"a", "b", "c", "d", "e", "f"}, 300ms),
       std::nullopt},
  };
  for (Case& c : cases) {
    // Queues one answer for the request that follows, so the cases can share a path.
    service.enqueue("GET", "/slow", c.response);
    // The token in the query is there to be searched for: the error's text must not repeat it.
    Result<Got> got = run(fetch(client(limits), Request(service.url("/slow?token=secret"))));
    if (!c.failure) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().debug();
      EXPECT_EQ(got->body, "abcdef") << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // get returns null for any other kind of error, hence the check before the pointer is used.
    const auto* network = got.error().get<error::Network>();
    ASSERT_NE(network, nullptr) << c.name << ": " << got.error().debug();
    EXPECT_EQ(network->error.kind(), *c.failure) << c.name;
    EXPECT_EQ(got.error().display().find("secret"), std::string::npos) << c.name;
  }
}

// What came before a body broke, and how it broke.
struct Received {
  std::uint16_t status = 0;
  std::string body;
  std::optional<error::Error> failure;
};

// Reads chunk by chunk instead of collecting, because the tests need the status and bytes that
// arrived before a failure. If send itself fails, the status stays 0.
asio::awaitable<Received> receive(HttpClient client, Request request) {
  Received out;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    out.failure = std::move(response).error();
    co_return out;
  }
  out.status = response->status();
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      out.failure = std::move(chunk).error();
      co_return out;
    }
    // An empty optional is the regular end of the body: `failure` stays unset, which is how a
    // caller tells it from a break.
    if (!*chunk) co_return out;
    out.body += **chunk;
  }
}

// A plain Python server that never ends its event stream: each event is read as it comes, and the
// read limit ends the answer once nothing more comes.
TEST_F(HttpTest, AnEndlessStreamOfAPlainServerIsReadThenEndsOnTheReadLimit) {
  const std::vector<std::string> events{"event: delta\ndata: {\"text\":\"Bon\"}\n\n",
                                        "event: delta\ndata: {\"text\":\"jour\"}\n\n"};
  // Without a pause both events may arrive in one reception, with 300 ms they come apart. The
  // bodies are therefore compared as a whole and not chunk by chunk.
  for (std::chrono::milliseconds pause : {0ms, 300ms}) {
    SCOPED_TRACE(pause.count());
    test::PlainStreamServer server(test::PlainStreamServer::Framing::Endless, pause, events);
    Received got = run(receive(client({.connect = 2s, .read = 1s}),
                               Request("POST", server.url("/v1/me/assistant/conversation/messages"), {},
                                       Body::bytes(std::string("{}")))));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, events[0] + events[1]);
    // The answer has no end of its own, so finishing without an error would hide that the stream
    // was cut off by the limit.
    ASSERT_TRUE(got.failure.has_value());
    const auto* network = got.failure->get<error::Network>();
    ASSERT_NE(network, nullptr) << got.failure->debug();
    EXPECT_EQ(network->error.kind(), Kind::Timeout);
  }
}

TEST_F(HttpTest, TransportFailuresSayWhatFailedWithoutTheAddress) {
  std::string refused_url;
  {
    // Lives just long enough to give a URL. After the block its port has no listener, so the
    // connection is refused.
    FakeService gone;
    refused_url = gone.url("/x?token=secret");
  }
  service.route("GET", "/drop", test::Response::drop());
  service.route("GET", "/broken", test::Response::text(200, std::string(10000, 'x')).dropped_after(100));
  // The kind tells how far the exchange got: no connection, no answer, or an answer whose body
  // broke after 100 of 10000 bytes. The unusable scheme counts as a request error.
  struct Case {
    const char* name;
    std::string url;
    Kind kind;
  } cases[] = {
      {"nobody listens", refused_url, Kind::Connect},
      {"the connection closes before an answer", service.url("/drop?token=secret"), Kind::Request},
      {"the body breaks off", service.url("/broken?token=secret"), Kind::Body},
      {"an address that cannot be used", "ftp://127.0.0.1/?token=secret", Kind::Request},
  };
  for (const Case& c : cases) {
    Result<Got> got = run(fetch(client(), Request(c.url)));
    ASSERT_FALSE(got) << c.name;
    const auto* network = got.error().get<error::Network>();
    ASSERT_NE(network, nullptr) << c.name << ": " << got.error().debug();
    EXPECT_EQ(network->error.kind(), c.kind) << c.name << ": " << got.error().debug();
    // Both texts are searched, since debug() may end up in a log as easily as display() on a
    // screen. Neither the query nor the host may appear.
    for (const std::string& text : {got.error().display(), got.error().debug()}) {
      EXPECT_EQ(text.find("secret"), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << c.name << ": " << text;
    }
  }
}

TEST_F(HttpTest, RefusesHeaderValuesThatWouldBreakTheRequest) {
  service.route("GET", "/h", test::Response::text(200, "x"));
  // Each case would change the shape of the request: a line break starts a second header, a NUL or
  // a space in a name is not allowed, and a space in the method shifts the request line. The NUL
  // needs the explicit length 3, as the literal alone would end at "a".
  struct Case {
    Headers headers;
    std::string method = "GET";
  } cases[] = {
      {{{"x-token", "a\r\nx-evil: 1"}}},
      {{{"x-token", std::string("a\0b", 3)}}},
      {{{"bad name", "v"}}},
      {{}, "GET /h"},
  };
  for (Case& c : cases) {
    Result<Got> got = run(fetch(client(), Request(c.method, service.url("/h"), c.headers)));
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is<error::Network>());
    EXPECT_EQ(got.error().display().find("evil"), std::string::npos);
  }
  // The refusal must come before anything is sent, not as an answer from the service.
  EXPECT_EQ(service.request_count(), 0u);
}

// Reads the first chunk, pauses, then the rest; `sent` gets what the service had written by the
// end of the pause.
asio::awaitable<Result<std::string>> read_slowly(HttpClient client, std::string url,
                                                 std::chrono::milliseconds pause, const test::FakeService* service,
                                                 std::uint64_t* sent) {
  CO_TRY(Response response, co_await client.send(Request(url)));
  CO_TRY(std::optional<std::string> first, co_await response.next_chunk());
  std::string body = first.value_or("");
  co_await rt::sleep(pause);  // longer than the read limit, with far more than the buffer pending
  *sent = service->bytes_sent();
  // collect() continues after the chunk already taken, so the two parts joined must equal the
  // whole body.
  CO_TRY(std::string rest, co_await response.collect());
  co_return body + rest;
}

TEST_F(HttpTest, SlowReaderHoldsTheSenderBackWithoutTimingOut) {
  std::string big(16 << 20, '\0');
  // The i / 4096 term shifts the pattern from block to block: position 0 holds 'a', position 4096
  // holds 'v'. A lost or swapped block therefore shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  // Shared, not copied per answer: the head goes out at once, so the read limit only has to outlast
  // the network, and the pause outlasts it.
  service.route("GET", "/big", test::Response::shared(200, std::make_shared<const std::string>(big),
                                                       "application/octet-stream"));
  std::uint64_t sent_by_then = 0;
  // The pause of 5 s exceeds the read limit of 4 s on purpose. Time in which the reader itself
  // takes nothing must not count as silence from the service.
  Result<std::string> got =
      run(read_slowly(client({.connect = 2s, .read = 4s}), service.url("/big"), 5s, &service, &sent_by_then));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->size(), big.size());
  // Compared as a bool, so that a mismatch does not print 16 MiB twice.
  EXPECT_TRUE(*got == big);
  // Held back: the socket buffers and the client's own (about 1 MiB) hold far less than the body.
  EXPECT_LT(sent_by_then, big.size()) << "the whole body went out while the reader paused";
}

asio::awaitable<void> read_forever(HttpClient client, std::string url) {
  auto response = co_await client.send(Request(url));
  if (!response) co_return;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk || !*chunk) co_return;
  }
}

// Returns with the body unread, so the caller's Response is what keeps the transfer open.
asio::awaitable<Result<Response>> head_only(HttpClient client, std::string url) {
  co_return co_await client.send(Request(url));
}

// Two ways to give up on an endless stream. The client `c` outlives both, so the closing has to
// come from the aborted task or the dropped Response and not from the client's own end.
TEST_F(HttpTest, AbortingTheTaskOrDroppingTheResponseClosesTheTransfer) {
  service.route("GET", "/events", test::Response::event_stream());
  HttpClient c = client();
  {
    rt::Task<void> task = rt::spawn(runtime->executor(), read_forever(c, service.url("/events")));
    // Streams are numbered in the order they were opened, so the second block asks for 1. Waiting
    // here makes sure the request has reached the service before the abort.
    auto stream = service.wait_for_stream(0, 5000ms);
    ASSERT_NE(stream, nullptr);
    stream->send_event("one");
    task.abort();
    ASSERT_TRUE(stream->wait_until_ended(5000ms));
    EXPECT_EQ(stream->end(), test::BodyStream::End::ClientGone);
  }
  {
    Result<Response> response = run(head_only(c, service.url("/events")));
    ASSERT_TRUE(response);
    auto stream = service.wait_for_stream(1, 5000ms);
    ASSERT_NE(stream, nullptr);
    // Assigning an error destroys the Response held in the Result, and that alone must close the
    // connection.
    response = std::unexpected(error::Error::io("dropped"));  // the Response goes
    ASSERT_TRUE(stream->wait_until_ended(5000ms));
    EXPECT_EQ(stream->end(), test::BodyStream::End::ClientGone);
  }
}

// While the client is still sending, silence from the service is normal. The first upload pauses
// four times for 1.5 s, about 6 s under a read limit of 1 s.
TEST_F(HttpTest, StreamedBodiesWaitForTheirSourceWithoutTimingOut) {
  service.route("PUT", "/up", [](const RecordedRequest& r) { return test::Response::text(201, r.body); });
  {
    Request request("PUT", service.url("/up"));
    // Each gap outlasts the read limit, which leaves a loaded machine's service time to answer.
    request.body = Body::stream(ListSource{.parts = {"one ", "two ", "three"}, .gap = 1500ms});
    Result<Got> got = run(fetch(client({.connect = 2s, .read = 1s}), std::move(request)));
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(got->status, 201);
    EXPECT_EQ(got->body, "one two three");
  }
  {
    Request request("PUT", service.url("/up"));
    // The source fails after two good parts. The request must fail as a Network error that still
    // carries the source's own message, not finish as a shorter body.
    request.body = Body::stream(ListSource{.parts = {"one ", "two "}, .fails_at_end = true});
    Result<Got> got = run(fetch(client(), std::move(request)));
    ASSERT_FALSE(got);
    const auto* network = got.error().get<error::Network>();
    ASSERT_NE(network, nullptr) << got.error().debug();
    EXPECT_EQ(network->error.kind(), Kind::Request);
    EXPECT_NE(network->error.message().find("disque illisible"), std::string::npos) << got.error().debug();
  }
}

// Builds an upload from a slice of a file framed by a fixed prefix and suffix. If the file cannot
// be opened, the error returns before a request exists.
asio::awaitable<Result<Got>> send_file(HttpClient client, std::string url, std::filesystem::path path,
                                       std::uint64_t offset, std::uint64_t length) {
  auto prefix = std::make_shared<const std::string>("--head of the part");
  auto suffix = std::make_shared<const std::string>("--\r\n");
  CO_TRY(FileChunks chunks, co_await FileChunks::open(path, offset, length, prefix, suffix));
  // Read before the chunks are moved into the body. It counts the frame too: 100 bytes from the
  // file make 18 + 100 + 4 = 122.
  const std::uint64_t total = chunks.total_length();
  Request request("POST", url, {{"content-type", "multipart/form-data; boundary=x"}});
  request.body = Body::stream(std::move(chunks), total);
  co_return co_await fetch(client, std::move(request));
}

TEST_F(HttpTest, FileBodiesSendTheirPartBetweenPrefixAndSuffix) {
  service.route("POST", "/file", [](const RecordedRequest& r) {
    return test::Response::text(200, r.body)
        .with_header("X-Length", r.headers.get("content-length").value_or(""));
  });
  test::TempDir dir;
  const auto path = dir.path() / "data.bin";
  std::string content(200'000, '\0');
  // The pattern repeats every 251 bytes, a prime, so a slice read from a wrong offset that is off
  // by a power of two does not match by chance.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  std::ofstream(path, std::ios::binary) << content;

  // A slice from the middle, an empty one that sends just the 22 bytes of the frame, and a long
  // one from an odd offset.
  struct Case {
    std::uint64_t offset, length;
  } cases[] = {{7, 100}, {0, 0}, {1, 150'000}};
  for (const Case& c : cases) {
    Result<Got> got = run(send_file(client(), service.url("/file"), path, c.offset, c.length));
    ASSERT_TRUE(got) << got.error().debug();
    const std::string expected = "--head of the part" + content.substr(c.offset, c.length) + "--\r\n";
    EXPECT_EQ(got->headers.get("x-length"), std::to_string(expected.size()));
    EXPECT_TRUE(got->body == expected) << c.offset << "+" << c.length;
  }
  // Opening fails, so the error is Io, the file's own kind.
  Result<Got> missing = run(send_file(client(), service.url("/file"), dir.path() / "absent", 0, 10));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error::Io>()) << missing.error().debug();
  // Only 10 bytes are left at offset 199,990 while 100 are asked for. The shortfall is expected as
  // a Network error, in contrast to the missing file above.
  Result<Got> short_file = run(send_file(client(), service.url("/file"), path, 199'990, 100));
  ASSERT_FALSE(short_file);
  EXPECT_TRUE(short_file.error().is<error::Network>()) << short_file.error().debug();
}

// A transfer context with no rate limit yet and a meter with totals of its own, so that counts do
// not mix between tests.
drive::activity::Current tracked(drive::activity::Direction direction) {
  return drive::activity::Current{.throttle = Throttle{},
                                  .meter = std::make_shared<drive::activity::Meter>(
                                      direction, std::make_shared<drive::activity::Totals>())};
}

TEST_F(HttpTest, UploadsUnderATrackedTransferArePacedAndCounted) {
  service.route("PUT", "/up", [](const RecordedRequest& r) {
    return test::Response::text(200, std::to_string(r.body.size()));
  });
  drive::activity::Current current = tracked(drive::activity::Direction::Upload);
  current.throttle.upload->set_rate(100'000);
  // The clock starts after the rate is set, so credit may already have built up, at most 25,000
  // bytes. The other 75,000 need 750 ms; the bound of 700 ms leaves some margin.
  const auto start = std::chrono::steady_clock::now();
  Request request("PUT", service.url("/up"));
  request.body =
      paced_body(ListSource{.parts = std::vector<std::string>(4, std::string(25'000, 'u'))}, current);
  Result<Got> got = run(fetch(client(), std::move(request)));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->body, "100000");
  EXPECT_EQ(current.meter->done(), 100'000u);
  // 100000 bytes at 100000 B/s, with at most a quarter second of credit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
}

// A sink that copies each chunk, since the view belongs to the caller. The failing call stores its
// chunk first and then reports the error, so `fail_at` equals the number of chunks held at that
// point.
struct Collected {
  std::vector<std::string> chunks;
  std::size_t fail_at = 0;  // 1-based call that fails; 0: none
  Result<void> operator()(std::string_view chunk) {
    chunks.emplace_back(chunk);
    if (chunks.size() == fail_at) return std::unexpected(error::Error::io("sink full"));
    return {};
  }
};

// Without `current` the download is neither paced nor counted. When the sink fails its error
// becomes the result, and the chunks it had gathered are dropped.
asio::awaitable<Result<Collected>> download(HttpClient client, std::string url, std::size_t fail_at,
                                            std::optional<drive::activity::Current> current) {
  CO_TRY(Response response, co_await client.send(Request(url)));
  Collected sink;
  sink.fail_at = fail_at;
  CO_TRY_VOID(co_await response.write_to(sink, current));
  co_return sink;
}

TEST_F(HttpTest, DownloadsToASinkAreCountedAndStopAtTheSinksError) {
  service.route("GET", "/three", test::Response::chunked(200, {"one", "two", "three"}, 50ms));
  drive::activity::Current current = tracked(drive::activity::Direction::Download);
  Result<Collected> whole = run(download(client(), service.url("/three"), 0, current));
  ASSERT_TRUE(whole) << whole.error().debug();
  EXPECT_EQ(whole->chunks, (std::vector<std::string>{"one", "two", "three"}));
  // The meter counts body bytes: 3 + 3 + 5.
  EXPECT_EQ(current.meter->done(), 11u);

  // The sink refuses the second chunk. Its error must come back as an Io error with its own text,
  // not turned into a network failure.
  Result<Collected> stopped = run(download(client(), service.url("/three"), 2, std::nullopt));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "fichier : sink full");
}

}  // namespace
}  // namespace quelt::net
