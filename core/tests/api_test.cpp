// test-label: net
#include "api.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "rt/task.hpp"
#include "support/session_world.hpp"

namespace quelt::api {
namespace {

using namespace std::chrono_literals;
using test::describe;
using test::RecordedRequest;
using test::Response;
using test::tokens_of;
using test::World;

// The API answers 401 to any token but the one it was told to accept.
void accept_only(World& w, std::string path, std::string token,
                 Response ok = Response::json(200, R"({"ok":true})")) {
  // The expected header value is built once, in the capture. The "*" lets the route answer
  // whatever the method, so GET and POST tests share this helper. A request without the header
  // compares unequal and gets the 401 too.
  w.service.route("*", std::move(path), [token = "Bearer " + token, ok](const RecordedRequest& r) {
    return r.headers.get("authorization") == token ? ok : Response::json(401, R"({"error":"expired"})");
  });
}

// Each row holds either the full URL or the described error, so one comparison covers both
// outcomes. A path with two leading slashes is refused like one with none: read as a URL
// reference, "//host/x" names another host instead of a path under the base.
TEST(ApiUrl, JoinsTheBaseAndAPathThatBeginsWithOneSlash) {
  World w;
  Api api(w.open(tokens_of("a0", "r0", 3600s)));
  const std::string base = w.service.base_url();
  struct Case {
    std::string_view path;
    std::string expected;
  };
  const std::string kRefused = "InvalidInput:un chemin de l'API commence par /";
  const Case cases[] = {
      {"/", base + "/"},
      {"/v1/me", base + "/v1/me"},
      {"/v1/search?q=a%20b&x=%2F", base + "/v1/search?q=a%20b&x=%2F"},
      {"", kRefused},
      {"v1/me", kRefused},
      {"//evil.example/x", kRefused},
      {"//", kRefused},
  };
  for (const auto& c : cases) {
    auto url = api.url(c.path);
    EXPECT_EQ(url ? *url : describe(url.error()), c.expected) << c.path;
  }
}

// Each row queues the answers the service gives in order, then counts what reached it. A 403, 404,
// 500 or 503 comes back after one request and no refresh. A 401 costs one refresh and one repeat,
// and a second 401 is returned as the result instead of starting another round.
TEST(ApiSend, RepeatsOnlyAfterA401) {
  struct Case {
    std::vector<Response> answers;  // in order
    int status;                     // of the result
    std::size_t requests;
    std::size_t refreshes;
  };
  std::vector<Case> cases;
  cases.push_back({{Response::json(200, "{}")}, 200, 1, 0});
  cases.push_back({{Response::json(403, "{}")}, 403, 1, 0});
  cases.push_back({{Response::json(404, "{}")}, 404, 1, 0});
  cases.push_back({{Response::json(500, "{}")}, 500, 1, 0});
  cases.push_back({{Response::json(503, "{}")}, 503, 1, 0});
  cases.push_back({{Response::json(401, "{}"), Response::json(200, "{}")}, 200, 2, 1});
  cases.push_back({{Response::json(401, "{}"), Response::json(401, "{}")}, 401, 2, 1});
  for (auto& c : cases) {
    // A new world for each row starts the request and refresh counts at zero and leaves no queued
    // answer behind from the row before.
    World w;
    w.issue_tokens();
    Api api(w.open(tokens_of("a0", "r0", 3600s)));
    for (auto& answer : c.answers) w.service.enqueue("GET", "/v1/me", std::move(answer));
    auto out = test::run(*w.runtime, api.get("/v1/me"));
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(out->status, c.status);
    EXPECT_EQ(out->headers.get("content-type"), "application/json");
    auto sent = w.service.requests_to("GET", "/v1/me");
    ASSERT_EQ(sent.size(), c.requests);
    EXPECT_EQ(w.token_posts(), c.refreshes);
    // The first attempt carries the token the session was opened with. The repeat must carry a1,
    // the one the refresh brought, which shows that the request was built again and not merely
    // replayed.
    EXPECT_EQ(sent[0].headers.get("authorization"), "Bearer a0");
    if (c.requests == 2) {
      EXPECT_EQ(sent[1].headers.get("authorization"), "Bearer a1");
    }
  }
}

// Spawns all n requests before joining the first, so that they overlap; awaiting each one in turn
// would let the first refresh serve the others and hide the race. The Api is taken by value so
// that the coroutine's frame owns it. Results come back in page order, whatever order the requests
// finish in.
asio::awaitable<std::vector<Result<ApiResponse>>> burst(Api api, int n) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<rt::Task<Result<ApiResponse>>> tasks;
  for (int i = 0; i < n; ++i)
    tasks.push_back(rt::spawn(executor, api.get("/v1/items?page=" + std::to_string(i))));
  std::vector<Result<ApiResponse>> out;
  for (auto& task : tasks) out.push_back(rt::joined(co_await task.join(), rt::Unfinished::Io));
  co_return out;
}

TEST(ApiSend, ABurstOf401sMakesOneRefreshAndEachRequestIsRepeatedOnce) {
  World w;
  w.issue_tokens(300ms);
  auto session = w.open(tokens_of("a0", "r0", 3600s));
  // Only a1 is accepted while the session starts with a0, so a request sent before the refresh is
  // refused once.
  accept_only(w, "/v1/items", "a1");
  constexpr int kRequests = 8;
  auto answers = test::run(*w.runtime, burst(Api(session), kRequests));
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(w.token_posts(), 1u);
  auto sent = w.service.requests_to("GET", "/v1/items");
  ASSERT_EQ(sent.size(), 2u * kRequests);
  // Requests of different pages interleave at the service, so they are grouped by query, such as
  // "page=3". Within a page the order is fixed: a0 refused, then a1. With eight pages that makes
  // sixteen requests for a single token post.
  std::map<std::string, std::vector<std::string>> per_page;
  for (const auto& r : sent) per_page[r.query].push_back(*r.headers.get("authorization"));
  for (const auto& [page, tokens] : per_page)
    EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer a0", "Bearer a1"})) << page;
}

TEST(ApiSend, A401ForAReplacedTokenRepeatsWithoutARefresh) {
  World w;
  w.issue_tokens();
  auto session = w.open(tokens_of("a0", "r0", 3600s));
  // The refusal of a0 arrives late, after another caller already refreshed it.
  w.service.route("GET", "/v1/me", [](const RecordedRequest& r) {
    // The delay keeps the refusal of a0 in flight long enough for the refresh below to finish
    // first. A request with any other token is answered at once.
    if (r.headers.get("authorization") == "Bearer a0") return Response::json(401, "{}").with_delay(600ms);
    return Response::json(200, "{}");
  });
  auto send = rt::spawn(w.runtime->executor(), Api(session).get("/v1/me"));
  // The request must have reached the service with a0 before the token is replaced. Without this
  // wait the refresh could come first, the request would go out with a1, and the late refusal
  // would not be tested.
  ASSERT_TRUE(w.service.wait_for_requests(1, 5s));
  ASSERT_TRUE(test::run(*w.runtime, session.refresh_after("a0")));
  auto out = test::run(*w.runtime, send.join());
  // Two layers are checked: that the task was joined, and that the request it ran gave a response.
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->status, 200);
  // The one token post is that of the explicit refresh. When the 401 for a0 arrives, the session
  // already holds a1, so the request is repeated with it directly.
  EXPECT_EQ(w.token_posts(), 1u);
  auto sent = w.service.requests_to("GET", "/v1/me");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].headers.get("authorization"), "Bearer a1");
}

// Three ways for a send to end early, each in its own world: the refresh after a 401 is refused,
// the connection drops, or the refresh needed before the first attempt fails. In each case the
// error is returned and the request is not repeated.
TEST(ApiSend, FailuresOfTheTokenOrTheTransportEndTheSend) {
  {
    World w;
    w.service.route("POST", "/oauth/token", Response::json(400, R"({"error":"invalid_grant"})"));
    w.service.route("GET", "/v1/me", Response::json(401, "{}"));
    auto out = test::run(*w.runtime, Api(w.open(tokens_of("a0", "r0", 3600s))).get("/v1/me"));
    // An invalid_grant answer to the refresh means that the refresh token no longer works, so the
    // result is Revoked rather than the 401 that led to it.
    EXPECT_EQ(describe(out), "Revoked");
    EXPECT_EQ(w.service.requests_to("GET", "/v1/me").size(), 1u);
  }
  {
    World w;
    w.issue_tokens();
    w.service.route("GET", "/v1/me", Response::drop());
    auto out = test::run(*w.runtime, Api(w.open(tokens_of("a0", "r0", 3600s))).get("/v1/me"));
    EXPECT_EQ(describe(out), "Network");
    EXPECT_EQ(w.service.requests_to("GET", "/v1/me").size(), 1u);
    EXPECT_EQ(w.token_posts(), 0u);
    // The text meant for display must not contain the service's address.
    EXPECT_EQ(out.error().display().find(w.service.base_url()), std::string::npos);
  }
  {
    World w;  // the token cannot be refreshed before the first attempt
    w.service.route("POST", "/oauth/token", Response::json(503, "{}"));
    // A token with 30 s left is refreshed before use, unlike those of 3600 s in the other tests.
    // The refresh gets a 503, so that status is the outcome and the request itself stays unsent.
    auto out = test::run(*w.runtime, Api(w.open(tokens_of("a0", "r0", 30s))).get("/v1/me"));
    EXPECT_EQ(describe(out), "Unavailable:503");
    EXPECT_EQ(w.service.requests_to("GET", "/v1/me").size(), 0u);
  }
}

// The kind of body decides the content type: without a body the caller's header stays, while a
// JSON or bytes body replaces it, even when the caller spelled the name in another case. The
// remaining headers are checked the same way for every kind.
TEST(ApiSend, MergesHeadersAndSetsTheBodyByItsKind) {
  struct Case {
    std::string name;
    Body body;
    net::Headers extra;
    std::optional<std::string> content_type;
    std::string sent_body;
  };
  auto shared = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  std::vector<Case> cases;
  cases.push_back(
      {"none keeps the caller's type", Body{}, {{"content-type", "text/x-mine"}}, "text/x-mine", ""});
  cases.push_back({"json",
                   Body::Json{shared(R"({"a":1})")},
                   {{"Content-Type", "text/plain"}},
                   "application/json",
                   R"({"a":1})"});
  cases.push_back({"bytes",
                   Body::Bytes{"image/png", shared("PNG")},
                   {{"content-type", "text/plain"}},
                   "image/png",
                   "PNG"});
  World w;
  w.service.route("*", "/v1/x", Response::json(200, "{}"));
  Api api(w.open(tokens_of("a0", "r0", 3600s)));
  for (auto& c : cases) {
    net::Headers extra = c.extra;
    // The caller's authorization must give way to the session's: get_all below expects exactly one
    // value, "Bearer a0". The two device type headers differ only in the case of their names, and
    // both must arrive, in the order they were added.
    extra.add("authorization", "Bearer forged");
    extra.add("idempotency-key", "k1");
    extra.add("X-Queltapp-Devicetype", "ONE");
    extra.add("x-queltapp-devicetype", "TWO");
    auto out = test::run(*w.runtime, api.send("PUT", "/v1/x", c.body, extra));
    ASSERT_TRUE(out) << c.name << ": " << out.error().debug();
    auto r = w.service.requests().back();
    EXPECT_EQ(r.headers.get_all("authorization"), std::vector<std::string>{"Bearer a0"}) << c.name;
    EXPECT_EQ(r.headers.get("content-type"), c.content_type) << c.name;
    EXPECT_EQ(r.body, c.sent_body) << c.name;
    EXPECT_EQ(r.headers.get("idempotency-key"), "k1");
    EXPECT_EQ(r.headers.get_all("x-queltapp-devicetype"), (std::vector<std::string>{"ONE", "TWO"}));
    EXPECT_EQ(r.headers.get("quelt-client"), session::client_header());
    EXPECT_EQ(r.headers.get("quelt-device-id"), "2f1c6a9e-3b4d-4c5e-8f70-123456789abc");
    EXPECT_EQ(r.headers.get("x-queltapp-device-name"), "Poste");
  }

  // The braces build a JSON object with one member, not an array, which the exact body below
  // confirms.
  auto posted = test::run(*w.runtime, api.post("/v1/x", nlohmann::json{{"version", 3}}));
  ASSERT_TRUE(posted);
  EXPECT_EQ(w.service.requests().back().body, R"({"version":3})");
  EXPECT_EQ(w.service.requests().back().method, "POST");
}

// Control characters in a header value, or text that JSON cannot carry, must end the send before
// the service sees anything. The final count covers all the attempts together, so one early
// request in any of them would fail the test.
TEST(ApiSend, RefusesForbiddenBytesBeforeSendingAnything) {
  World w;
  w.service.route("*", "/v1/x", Response::json(200, "{}"));
  // The line feed sits inside the access token, which came from the service, so the error is
  // InvalidResponse. A bad content type comes from the caller and gives InvalidInput.
  auto session = w.open(tokens_of("a0\nb", "r0", 3600s));
  Api api(session);
  EXPECT_EQ(describe(test::run(*w.runtime, api.get("/v1/x"))), "InvalidResponse:jeton d'accès inutilisable");

  Api fine(w.open(tokens_of("a0", "r0", 3600s)));
  auto bytes = std::make_shared<const std::string>("x");
  EXPECT_EQ(
      describe(test::run(*w.runtime, fine.send("POST", "/v1/x", Body::Bytes{"text/plain\nx: y", bytes}))),
      "InvalidInput:Content-Type invalide");
  // The file does not exist either, yet the error is about the content type: that check comes
  // before the file is opened.
  EXPECT_EQ(describe(test::run(
                *w.runtime, fine.send("POST", "/v1/x", Body::File{"/nonexistent", "a\x7f", {}, {}, 0, 1}))),
            "InvalidInput:Content-Type invalide");
  // These two bytes are not valid UTF-8, so the string cannot be written as JSON. Only the first
  // four characters are compared, because the rest of the description carries a detail the test
  // does not fix.
  EXPECT_EQ(describe(test::run(*w.runtime, fine.post("/v1/x", std::string("\xff\xfe")))).substr(0, 4),
            "Json");
  EXPECT_EQ(w.service.request_count(), 0u);
}

TEST(ApiSend, StreamsAPartOfAFileBetweenItsPrefixAndSuffix) {
  World w;
  std::string content;
  for (int i = 0; i < 300; ++i) content.push_back(static_cast<char>('a' + i % 26));
  const auto path = w.temp.path() / "upload.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream(path, std::ios::binary) << content;
  accept_only(w, "/v1/upload", "a1");
  w.issue_tokens();

  Api api(w.open(tokens_of("a0", "r0", 3600s)));
  // Sends 100 bytes starting at offset 7, so the file's part begins with 'h'. The declared length
  // must count all three pieces: 18 of prefix, 100 of file and 4 of suffix make 122.
  Body body = Body::File{path,
                         "multipart/form-data; boundary=b",
                         std::make_shared<const std::string>(18, 'P'),
                         std::make_shared<const std::string>("SUFF"),
                         7,
                         100};
  auto out = test::run(*w.runtime, api.send("POST", "/v1/upload", body));
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(out->status, 200);
  auto sent = w.service.requests_to("POST", "/v1/upload");
  ASSERT_EQ(sent.size(), 2u);  // refused with a0, then sent again: the file was read anew
  for (const auto& r : sent) {
    EXPECT_EQ(r.headers.get("content-length"), "122");
    EXPECT_EQ(r.body, std::string(18, 'P') + content.substr(7, 100) + "SUFF");
    EXPECT_EQ(r.headers.get("content-type"), "multipart/form-data; boundary=b");
  }

  // A missing file fails before anything is sent.
  Body missing = Body::File{w.temp.path() / "gone", "application/octet-stream", {}, {}, 0, 10};
  // The count already holds the requests of the upload above, so the missing file is judged by the
  // count not moving rather than by zero.
  const auto before = w.service.request_count();
  EXPECT_EQ(describe(test::run(*w.runtime, api.send("POST", "/v1/upload", missing))), "Io");
  EXPECT_EQ(w.service.request_count(), before);
}

TEST(ApiResponse, SuccessJsonAndCopies) {
  auto answer = [](int status) {
    ApiResponse r;
    r.status = static_cast<std::uint16_t>(status);
    return r;
  };
  for (int status : {200, 204, 299}) EXPECT_TRUE(answer(status).is_success()) << status;
  for (int status : {199, 300, 304, 401, 500}) EXPECT_FALSE(answer(status).is_success()) << status;

  // The body pointer is set but the text is empty, which is not a JSON document, so decoding
  // reports an error instead of giving a null value.
  ApiResponse empty{200, {}, std::make_shared<const std::string>()};
  EXPECT_EQ(describe(empty.json<nlohmann::json>()).substr(0, 4), "Json");
  ApiResponse missing{
      404, {{"content-type", "application/json"}}, std::make_shared<const std::string>(R"(["a",1])")};
  // Decoding does not look at the status: the body of a 404 is read like any other, so a caller
  // can take the details of an error from it. The same array read as a map fails, since its shape
  // does not match.
  auto list = missing.json<std::vector<nlohmann::json>>();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(describe(missing.json<std::map<std::string, int>>()).substr(0, 4), "Json");

  auto copy = missing.clone();
  EXPECT_EQ(copy.status, missing.status);
  EXPECT_EQ(copy.headers, missing.headers);
  // Compares the two shared pointers, not the text, so a clone that copied the bytes would fail
  // here.
  EXPECT_EQ(copy.body, missing.body);  // the same bytes, shared
}

TEST(ApiSend, AnEmptyBodyGivesAnEmptyResponseBody) {
  World w;
  w.service.route("DELETE", "/v1/x", Response::empty(204));
  auto out = test::run(*w.runtime, Api(w.open(tokens_of("a0", "r0", 3600s))).send("DELETE", "/v1/x"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  // A 204 has no content, yet the pointer must be set, so that readers can dereference it without
  // a check.
  ASSERT_TRUE(out->body);
  EXPECT_TRUE(out->body->empty());
}

// ---- Streamed answers ----

struct Collect {
  std::vector<std::string> chunks;
  int fail_on = 0;  // the call that fails, 0 for none
  Result<void> operator()(std::string_view chunk) {
    // Copies the bytes, since the view does not own them. The chunk is recorded before the failure
    // test, so with fail_on at 2 the list ends as "one", "two". The size is at least 1 by then, so
    // 0 matches no call.
    chunks.emplace_back(chunk);
    if (static_cast<int>(chunks.size()) == fail_on)
      return std::unexpected(error::Error::invalid_input("disque plein"));
    return {};
  }
};

// Keeps the Api in the coroutine's frame, and takes the sink by pointer so that the chunks land in
// the test's own object, which must outlive the run.
asio::awaitable<Result<ApiResponse>> download(Api api, std::string path, Collect* sink, Transfer transfer) {
  co_return co_await api.get_to(std::move(path), *sink, std::move(transfer));
}

// A successful body goes to the sink and leaves the response's own body empty. For a 404 it is the
// other way round: the sink stays untouched and the response holds the text. A 401 that leads to a
// refresh shows in neither, so the sink receives only the second answer.
TEST(ApiGetTo, HandsASuccessfulBodyToTheSinkAndKeepsOthersWhole) {
  struct Case {
    std::string name;
    std::vector<Response> answers;
    int fail_on;
    std::string outcome;
    int status;
    std::vector<std::string> chunks;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"three chunks",
                   {Response::chunked(200, {"one", "two", "three"}, 150ms).with_header("etag", "e1")},
                   0,
                   "ok",
                   200,
                   {"one", "two", "three"},
                   ""});
  cases.push_back({"empty", {Response::empty(200)}, 0, "ok", 200, {}, ""});
  cases.push_back(
      {"not found", {Response::json(404, R"({"error":"gone"})")}, 0, "ok", 404, {}, R"({"error":"gone"})"});
  cases.push_back({"after a refresh",
                   {Response::text(401, "refused body"), Response::text(200, "second")},
                   0,
                   "ok",
                   200,
                   {"second"},
                   ""});
  cases.push_back({"sink fails",
                   {Response::chunked(200, {"one", "two", "three"}, 150ms)},
                   2,
                   "InvalidInput:disque plein",
                   0,
                   {"one", "two"},
                   ""});
  // The connection breaks after 70000 of 200000 bytes. How many pieces reached the sink by then
  // depends on the network, so the check below leaves this row's chunks out.
  cases.push_back({"body breaks",
                   {Response::text(200, std::string(200000, 'z')).dropped_after(70000)},
                   0,
                   "Network",
                   0,
                   {},
                   ""});
  for (auto& c : cases) {
    World w;
    w.issue_tokens();
    for (auto& answer : c.answers) w.service.enqueue("GET", "/v1/file", std::move(answer));
    Api api(w.open(tokens_of("a0", "r0", 3600s)));
    Collect sink{.chunks = {}, .fail_on = c.fail_on};
    auto out = test::run(*w.runtime, download(api, "/v1/file", &sink, std::nullopt));
    EXPECT_EQ(describe(out), c.outcome) << c.name;
    if (c.name != "body breaks") {
      EXPECT_EQ(sink.chunks, c.chunks) << c.name;
    }
    // A failed download has no response to look at; the status 0 in those rows is only a filler.
    if (!out) continue;
    EXPECT_EQ(out->status, c.status) << c.name;
    EXPECT_EQ(out->text(), c.body) << c.name;
    if (c.name == "three chunks") {
      EXPECT_EQ(out->headers.get("etag"), "e1");
    }
  }
}

TEST(ApiGetTo, CountsReceivedBytesUnderATrackedTransfer) {
  World w;
  const std::string content(50000, 'd');
  w.service.route("GET", "/v1/file", Response::text(200, content, "application/octet-stream"));
  Api api(w.open(tokens_of("a0", "r0", 3600s)));
  auto totals = std::make_shared<net::pacing::Totals>();
  // The meter counts this one transfer and adds to the shared totals, so both must show 50000
  // after the download.
  net::pacing::Current transfer{w.network->throttle(), std::make_shared<net::pacing::Meter>(
                                                               net::pacing::Direction::Download, totals)};
  Collect sink;
  auto out = test::run(*w.runtime, download(api, "/v1/file", &sink, transfer));
  ASSERT_TRUE(out);
  // How the body is cut into chunks is not fixed, so the pieces are joined before they are
  // compared.
  std::string joined;
  for (const auto& c : sink.chunks) joined += c;
  EXPECT_EQ(joined, content);
  EXPECT_EQ(transfer.meter->done(), content.size());
  EXPECT_EQ(totals->down.load(), content.size());

  // Outside a transfer nothing is counted.
  Collect other;
  ASSERT_TRUE(test::run(*w.runtime, download(api, "/v1/file", &other, std::nullopt)));
  EXPECT_EQ(totals->down.load(), content.size());
}

TEST(ClientHeader, NamesTheVersionAndTheCommit) {
  // The whole string must match: the version, then a commit of twelve lower-case hexadecimal
  // digits in parentheses. The version is written out in the pattern, so it has to change here
  // whenever the application's version does.
  EXPECT_TRUE(std::regex_match(session::client_header(), std::regex(R"(desktop/0\.1\.3 \([0-9a-f]{12}\))")))
      << session::client_header();
}

}  // namespace
}  // namespace quelt::api
