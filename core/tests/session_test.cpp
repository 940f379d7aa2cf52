// test-label: net
#include "session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "api.hpp"
#include "rt/task.hpp"
#include "session/logout.hpp"
#include "support/session_world.hpp"

// POSIX leaves this declaration to the program. The two-process test copies the list into the
// environment of its child.
extern char** environ;

namespace quelt::session {
namespace {

using namespace std::chrono_literals;
using test::describe;
using test::FakeService;
using test::RecordedRequest;
using test::Response;
using test::tokens_of;
using test::World;

// ---- API base ----

TEST(CheckedApiBase, KeepsTheTextAndRefusesWhatMayNotCarryTokens) {
  // The two refusals are distinct: text that does not parse as a URL with a host, and a URL that
  // parses but whose scheme is not allowed for that host.
  constexpr std::string_view kUnreadable = "InvalidInput:adresse de l'API illisible";
  constexpr std::string_view kHttps = "InvalidInput:l'API doit être en https (http seulement en local)";
  struct Case {
    std::string_view text;
    std::string_view expected;  // the base, or the error
  };
  const Case cases[] = {
      {"https://api.example.org///", "https://api.example.org"},
      {"HTTPS://Api.Example.org/V1/", "HTTPS://Api.Example.org/V1"},
      {"", kUnreadable},
      {"/", kUnreadable},
      {"///", kUnreadable},
      {"not a url", kUnreadable},
      {"http://localhost", "http://localhost"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://LOCALHOST:1", "http://LOCALHOST:1"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.255.255.255", "http://127.255.255.255"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://192.168.1.20", kHttps},
      {"http://128.0.0.1", kHttps},
      {"http://localhost.example.org", kHttps},
      {"http://[::2]", kHttps},
      {"ftp://localhost", kHttps},
      {"wss://api.example.org", kHttps},
  };
  for (const auto& c : cases) {
    auto base = checked_api_base(c.text);
    EXPECT_EQ(base ? *base : describe(base.error()), c.expected) << c.text;
  }
}

TEST(SameUrl, ComparesWhatNamesTheResource) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // The default port, the case of the host and a final slash make no difference. The scheme,
  // another port, the user info, the case of the path, a fragment and a query do, even an empty
  // query. Text that is not a URL equals nothing, itself included, so two unreadable values do not
  // count as a match.
  const Case cases[] = {
      {"https://a.example/cb", "https://a.example:443/cb", true},
      {"https://a.example/cb/", "https://a.example/cb", true},
      {"https://A.example/cb", "https://a.example/cb", true},
      {"http://127.0.0.1:5/x", "http://127.0.0.1:5/x", true},
      {"http://a.example/cb", "https://a.example/cb", false},
      {"https://a.example/cb?x=1", "https://a.example/cb", false},
      {"https://a.example/cb?", "https://a.example/cb", false},
      {"https://a.example/cb#f", "https://a.example/cb", false},
      {"https://u@a.example/cb", "https://a.example/cb", false},
      {"https://u:p@a.example/cb", "https://u:q@a.example/cb", false},
      {"https://a.example:8443/cb", "https://a.example/cb", false},
      {"https://a.example/Cb", "https://a.example/cb", false},
      {"not a url", "not a url", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_url(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// ---- Headers ----

TEST(BaseHeaders, IdentifyTheClientAndLeaveOutForbiddenValues) {
  const device::Device device{"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", std::nullopt};
  struct Case {
    const device::Device* device;
    std::optional<std::string_view> name;
    std::vector<std::string> names;
  };
  // The order matters: the names are compared as a sequence with the order in which the headers
  // were added.
  const std::vector<std::string> all{"quelt-client", "x-queltapp-devicetype", "quelt-device-id",
                                     "x-queltapp-device-name"};
  // A tab and the accented letter pass, while a newline, DEL or NUL drops the device name header
  // and leaves the others in place. The last two names give their length explicitly; for "a\0b" a
  // plain literal would end at the NUL and the case would test "a".
  const Case cases[] = {
      {nullptr, std::nullopt, {"quelt-client", "x-queltapp-devicetype"}},
      {&device, std::nullopt, {"quelt-client", "x-queltapp-devicetype", "quelt-device-id"}},
      {&device, "PC de Zoé\tbis", all},
      {&device, "PC de Ana\nX", {"quelt-client", "x-queltapp-devicetype", "quelt-device-id"}},
      {&device, std::string_view("a\x7f", 2), {"quelt-client", "x-queltapp-devicetype", "quelt-device-id"}},
      {&device, std::string_view("a\0b", 3), {"quelt-client", "x-queltapp-devicetype", "quelt-device-id"}},
  };
  for (const auto& c : cases) {
    auto headers = base_headers(c.device, c.name);
    std::vector<std::string> names;
    for (const auto& [name, value] : headers.fields()) names.push_back(name);
    EXPECT_EQ(names, c.names) << (c.name ? *c.name : "none");
    EXPECT_EQ(headers.get("quelt-client"), session::client_header());
    EXPECT_EQ(headers.get("x-queltapp-devicetype"), "DESKTOP");
    if (c.device) {
      EXPECT_EQ(headers.get("quelt-device-id"), device.id);
    }
    // Four names mean that the device name was kept, which also makes it certain that c.name holds
    // a value to compare.
    if (names.size() == 4) {
      EXPECT_EQ(headers.get("x-queltapp-device-name"), std::string(*c.name));
    }
  }
}

// ---- Tokens ----

TEST(Tokens, UsableOnlyWithMoreThanSixtySecondsLeft) {
  // One reading of the clock serves both the expiry and the check, so the boundary is exact: 60 s
  // left is refused, 61 s accepted. Reading the clock again would turn 61 s into slightly less.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::seconds left;
    bool usable;
  };
  for (const Case c : {Case{-5s, false}, Case{0s, false}, Case{59s, false}, Case{60s, false}, Case{61s, true},
                       Case{3600s, true}}) {
    Tokens tokens;
    tokens.expires_at = now + c.left;
    EXPECT_EQ(tokens.usable_at(now), c.usable) << c.left.count();
  }
}

TEST(Tokens, NewTokensAreUnsavedAndTheirStoredFormDropsFractions) {
  const auto before = std::chrono::system_clock::now();
  // With a lifetime of 0 the tokens expire at the moment of their creation: not before the clock
  // reading above, yet already too late to be usable.
  auto tokens = Tokens::of(TokenResponse{"acc", "ref", 0}, std::string("old"));
  EXPECT_TRUE(tokens.unsaved);
  EXPECT_FALSE(tokens.save_failed);
  EXPECT_FALSE(tokens.save_retry_at);
  EXPECT_EQ(tokens.replaced, "old");
  EXPECT_GE(tokens.expires_at, before);
  EXPECT_FALSE(tokens.usable());

  // A lifetime too large to represent is clamped, never an overflow.
  auto forever = Tokens::of(TokenResponse{"a", "r", UINT64_MAX}, std::nullopt);
  EXPECT_TRUE(forever.usable());
  // UINT64_MAX seconds does not fit the clock's range. The clamped expiry must still lie more than
  // 99 years of 365 days ahead; a wrapped sum could land in the past.
  EXPECT_GT(forever.expires_at, before + std::chrono::hours(24 * 365 * 99));

  // 1'700'000'000'999 ms becomes 1'700'000'000 s. Rounding to the nearest second would give
  // 1'700'000'001 and stretch the lifetime.
  tokens.expires_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999));
  auto stored = tokens.to_stored("https://api.example.org", "u1");
  EXPECT_EQ(stored, (keychain::StoredSession{"https://api.example.org", "u1", "ref", "acc", 1'700'000'000}));
  // The stored expiry is unsigned, so a time before the epoch has no stored form and is left out.
  // Converted as it is, -1 would become a huge expiry.
  tokens.expires_at = std::chrono::system_clock::time_point(-1s);
  EXPECT_FALSE(tokens.to_stored("b", "u").expires_at);
}

// ---- Token endpoint ----

TEST(TokenCall, SortsEveryAnswerIntoOneOutcome) {
  struct Case {
    std::string name;
    Response response;
    std::string expected;
  };
  // What a success status with an unusable body gives. Status 299 ends here too, so the body is
  // judged for it as it is for 200.
  const std::string kBad = "InvalidResponse:réponse de /oauth/token illisible";
  const std::string kOauthBody = R"({"error":"invalid_grant","error_description":"used"})";
  // The status is weighed before the error body: 408, 429 and 503 read as Unavailable although
  // their body says invalid_grant, and a 302 with that body is an invalid response. Status 400
  // with a readable error object gives the OAuth outcome. A body cut short, 100 bytes out of 4000,
  // is a Network error even under status 500, so the answer has to arrive whole before it is
  // sorted.
  std::vector<Case> cases{
      {"extra member",
       Response::json(200, R"({"access_token":"A","refresh_token":"R","expires_in":7,"scope":"x"})"), "ok"},
      {"zero lifetime", Response::json(200, R"({"access_token":"A","refresh_token":"R","expires_in":0})"),
       "ok"},
      {"missing expires_in", Response::json(200, R"({"access_token":"A","refresh_token":"R"})"), kBad},
      {"string expires_in",
       Response::json(200, R"({"access_token":"A","refresh_token":"R","expires_in":"3600"})"), kBad},
      {"negative expires_in",
       Response::json(200, R"({"access_token":"A","refresh_token":"R","expires_in":-1})"), kBad},
      {"fractional expires_in",
       Response::json(200, R"({"access_token":"A","refresh_token":"R","expires_in":3600.5})"), kBad},
      {"null token", Response::json(200, R"({"access_token":null,"refresh_token":"R","expires_in":1})"),
       kBad},
      {"member twice",
       Response::json(200, R"({"access_token":"A","access_token":"B","refresh_token":"R","expires_in":1})"),
       kBad},
      {"empty 200", Response::empty(200), kBad},
      {"empty 204", Response::empty(204), kBad},
      {"invalid_grant alone", Response::json(400, R"({"error":"invalid_grant"})"), "OAuth:invalid_grant/"},
      {"with description", Response::json(400, kOauthBody), "OAuth:invalid_grant/used"},
      {"null description", Response::json(400, R"({"error":"invalid_grant","error_description":null})"),
       "InvalidResponse:/oauth/token : HTTP 400 Bad Request"},
      {"html 401", Response::text(401, "<html>no</html>", "text/html"),
       "InvalidResponse:/oauth/token : HTTP 401 Unauthorized"},
      {"redirect", Response::json(302, kOauthBody).with_header("location", "https://elsewhere.example/"),
       "InvalidResponse:/oauth/token : HTTP 302 Found"},
      {"odd status", Response::json(299, "[]"), kBad},
      {"unknown status", Response::json(499, "{}"),
       "InvalidResponse:/oauth/token : HTTP 499 <unknown status code>"},
      {"too many", Response::json(429, kOauthBody), "Unavailable:429"},
      {"timeout", Response::json(408, kOauthBody), "Unavailable:408"},
      {"down", Response::json(503, kOauthBody), "Unavailable:503"},
      {"body breaks", Response::text(500, std::string(4000, 'x')).dropped_after(100), "Network"},
      {"no answer", Response::drop(), "Network"},
  };
  // One world serves the whole table. Each turn queues one answer and makes one call, which keeps
  // answers and cases in step.
  World w;
  for (auto& c : cases) {
    w.service.enqueue("POST", "/oauth/token", std::move(c.response));
    auto out =
        test::run(*w.runtime, token_call(w.network->client(), w.service.base_url(), base_headers(nullptr, {}),
                                         Form{{"grant_type", "refresh_token"}, {"refresh_token", "R0"}}));
    EXPECT_EQ(describe(out), c.expected) << c.name;
    if (c.expected == "ok") {
      EXPECT_EQ(out->access_token, "A");
      EXPECT_EQ(out->refresh_token, "R");
    }
  }
  auto sent = w.service.requests_to("POST", "/oauth/token");
  // As many requests as cases: the redirect was not followed and the broken or missing answers
  // were not asked for again.
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].headers.get("content-type"), "application/x-www-form-urlencoded");
  // The refresh token travels in the form, and the call adds no authorization header of its own.
  EXPECT_FALSE(sent[0].headers.contains("authorization"));
  EXPECT_EQ(sent[0].form(), (test::Params{{"grant_type", "refresh_token"}, {"refresh_token", "R0"}}));
}

// The client and the URL are taken by value, so they live in the coroutine's frame across its
// suspensions. A reference to the temporary URL passed by the callers could dangle.
asio::awaitable<Result<std::string>> fetch(net::HttpClient client, std::string url) {
  CO_TRY(net::Response sent, co_await client.send(net::Request(std::move(url))));
  co_return co_await sent.collect();
}

// A kept-alive connection the server closes without answering: curl would send the request again
// on a new connection, and the second use of a refresh token reads as a revoked session.
TEST(TokenCall, NeverSentTwiceWhenTheServerClosesAKeptAliveConnection) {
  // The three calls reach the network by different ways: through the session's maintenance,
  // straight through token_call, and through logout.
  enum class Call { Refresh, Exchange, Revoke };
  struct Case {
    const char* name;
    Call call;
    const char* path;
  };
  const Case cases[] = {
      {"refresh", Call::Refresh, "/oauth/token"},
      {"code exchange", Call::Exchange, "/oauth/token"},
      {"revocation", Call::Revoke, "/oauth/revoke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.issue_tokens();
    w.service.route("POST", "/oauth/revoke", Response::empty(200));
    w.service.route("GET", "/ping", Response::text(200, "pong"));
    // With 3600 s left the access token needs no refresh, so the pings cause no traffic to the
    // token endpoint.
    auto session = w.open(tokens_of("a0", "r0", 3600s));
    // Twice, so that the pool surely holds a connection it has used before.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(test::run(*w.runtime, fetch(session.http(), w.service.url("/ping"))), "pong");
    // Both pings shared one connection, the one with id 1. Without a reused connection in the pool
    // the test would not reach the situation it is about.
    ASSERT_EQ(w.service.connection_count(), 1u);
    // A queued answer is used once, before the standing route. A request silently sent again would
    // therefore succeed and show up as a second entry in the list below.
    w.service.enqueue("POST", c.path, Response::drop());

    switch (c.call) {
      case Call::Refresh:
        EXPECT_EQ(describe(test::run(*w.runtime, session.refresh_after("a0"))), "Network");
        break;
      case Call::Exchange:
        EXPECT_EQ(describe(test::run(*w.runtime, token_call(session.http(), w.service.base_url(),
                                                             base_headers(nullptr, {}),
                                                             Form{{"grant_type", "authorization_code"},
                                                                  {"code", "c1"}}))),
                  "Network");
        break;
      case Call::Revoke:
        // Logging out succeeds even though the revocation got no answer. It takes the session
        // over, which is one reason the steps after the switch are left to the refresh case.
        EXPECT_EQ(describe(test::run(*w.runtime, logout(std::move(session)))), "ok");
        break;
    }
    const auto sent = w.service.requests_to("POST", c.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].connection_id, 1u);  // a connection of its own
    // The other two calls have no follow-up. For the refresh, a0 is still the token in use after
    // the failure, so asking again with a0 sends a real request.
    if (c.call != Call::Refresh) continue;
    // The next refresh goes through, on a connection that is not used again.
    EXPECT_EQ(describe(test::run(*w.runtime, session.refresh_after("a0"))), "ok");
    ASSERT_EQ(test::run(*w.runtime, fetch(session.http(), w.service.url("/ping"))), "pong");
    const auto requests = w.service.requests();
    ASSERT_GE(requests.size(), 2u);
    // The last two requests are the refresh and then the ping. Their different connection ids show
    // that the refresh left nothing in the pool for the ping to reuse.
    EXPECT_EQ(requests[requests.size() - 2].path, "/oauth/token");
    EXPECT_NE(requests.back().connection_id, requests[requests.size() - 2].connection_id);
  }
}

// ---- Opening a session ----

TEST(SessionOpen, NamesTheDeviceByDefaultEvenWhenTheNameCannotBeWritten) {
  World w;
  std::filesystem::create_directories(w.dir / "device.json");  // a directory: the write fails
  device::Device unnamed{"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", std::nullopt};
  auto opened = Session::open(w.service.base_url(), w.entry, Account{"u1", "Ana\nB", "L", "e"}, w.dir,
                              unnamed, tokens_of("a0", "r0", 3600s), w.store, w.network);
  ASSERT_TRUE(opened) << opened.error().debug();
  // The default name is kept in memory although device.json could not be written, so that failure
  // does not prevent the session from opening.
  EXPECT_EQ(opened->device_name(), "PC de Ana\nB");
  // The default name holds a newline: three base headers, no device name.
  EXPECT_EQ(opened->headers().size(), 3u);
  // The directory itself is writable: the obstacle concerns device.json alone, and the state
  // database is still created.
  EXPECT_TRUE(std::filesystem::exists(w.dir / "state.sqlite"));

  // The first 12 characters are exactly the error's kind, which leaves the wording of the message
  // free. A name made of spaces counts as empty.
  EXPECT_EQ(describe(opened->set_device_name("  ")).substr(0, 12), "InvalidInput");
  EXPECT_FALSE(opened->set_device_name("Bureau"));  // device.json still cannot be written
  // A rename that cannot be written leaves the old name in use, so memory does not run ahead of
  // the file.
  EXPECT_EQ(opened->device_name(), "PC de Ana\nB");
}

TEST(SessionOpen, SavesTheDefaultNameAndRenamesTheDevice) {
  World w;
  device::Device unnamed{"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", std::nullopt};
  auto opened = Session::open(w.service.base_url(), w.entry, Account{"u1", "Ana", "L", "e"}, w.dir, unnamed,
                              tokens_of("a0", "r0", 3600s), w.store, w.network);
  ASSERT_TRUE(opened);
  // Opening wrote the default name; reading the file back shows it would survive a restart.
  EXPECT_EQ(device::Device::load_or_create(w.dir)->name, "PC de Ana");
  // The surrounding spaces are trimmed before the name is stored, sent or shown.
  ASSERT_TRUE(opened->set_device_name("  Bureau  "));
  EXPECT_EQ(opened->device_name(), "Bureau");
  EXPECT_EQ(opened->headers().get("x-queltapp-device-name"), "Bureau");
  EXPECT_EQ(device::Device::load_or_create(w.dir)->name, "Bureau");
}

// ---- Token maintenance ----

asio::awaitable<std::vector<Result<std::string>>> tokens_at_once(Session session, int n) {
  // The calls are all spawned before the first is joined, so they overlap. Awaiting them one by
  // one would let the first finish its refresh before the second had even asked. The answers come
  // back in the order of the calls.
  auto executor = co_await asio::this_coro::executor;
  std::vector<rt::Task<Result<std::string>>> tasks;
  for (int i = 0; i < n; ++i) tasks.push_back(rt::spawn(executor, session.access_token()));
  std::vector<Result<std::string>> out;
  for (auto& task : tasks) out.push_back(rt::joined(co_await task.join(), rt::Unfinished::Io));
  co_return out;
}

TEST(AccessToken, AnswersFromMemoryWhileUsableAndRefreshesOnceWhenNot) {
  World w;
  // The delay keeps the first refresh in flight while the other callers arrive.
  w.issue_tokens(200ms);
  auto session = w.open(tokens_of("a0", "r0", 3600s));
  EXPECT_EQ(test::run(*w.runtime, session.access_token()), "a0");
  EXPECT_EQ(w.token_posts(), 0u);
  // A usable token is answered without touching the store, neither to read nor to write.
  EXPECT_EQ(w.store->loads + w.store->saves, 0);

  // The limit is strictly more than 60 s, so a token with 60 s left is already due.
  auto expired = w.open(tokens_of("a0", "r0", 60s));  // exactly 60 s left: refreshed
  auto all = test::run(*w.runtime, tokens_at_once(expired, 5));
  for (const auto& token : all) EXPECT_EQ(token, "a1");
  // Five callers shared one refresh. A request per caller would have sent r0 several times.
  ASSERT_EQ(w.token_posts(), 1u);
  auto form = w.service.requests_to("POST", "/oauth/token")[0].form();
  EXPECT_EQ(form,
            (test::Params{
                {"grant_type", "refresh_token"}, {"client_id", "quelt-desktop"}, {"refresh_token", "r0"}}));
  EXPECT_EQ(w.service.requests_to("POST", "/oauth/token")[0].headers.get("x-queltapp-device-name"), "Poste");

  auto stored = w.store->peek(w.entry);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "r1");
  EXPECT_EQ(stored->access_token, "a1");
  EXPECT_EQ(stored->account_id, "u1");
  EXPECT_FALSE(expired.unsaved());
  // The lock file stays behind after the refresh. Its presence means that the lock was used, not
  // that somebody holds it now.
  EXPECT_TRUE(std::filesystem::exists(w.dir / "session.lock"));
}

TEST(RefreshAfter, RefreshesOnlyTheTokenStillInUse) {
  World w;
  w.issue_tokens();
  auto session = w.open(tokens_of("a0", "r0", 3600s));
  // Removed so that its return would reveal that the lock had been taken.
  std::filesystem::remove(w.dir / "session.lock");
  // The argument is the access token the caller saw refused. "stale" is not the one in use, so
  // somebody is taken to have replaced it already: the call succeeds with no lock and no request.
  EXPECT_TRUE(test::run(*w.runtime, session.refresh_after("stale")));
  EXPECT_EQ(w.token_posts(), 0u);
  EXPECT_FALSE(std::filesystem::exists(w.dir / "session.lock"));

  EXPECT_TRUE(test::run(*w.runtime, session.refresh_after("a0")));
  EXPECT_EQ(w.token_posts(), 1u);
  EXPECT_EQ(test::run(*w.runtime, session.access_token()), "a1");
  // This is the situation of two callers refused with the same a0: the second finds a1 in place
  // and sends nothing.
  EXPECT_TRUE(test::run(*w.runtime, session.refresh_after("a0")));  // already replaced
  EXPECT_EQ(w.token_posts(), 1u);
}

TEST(RefreshAfter, TellsEachFailureAndKeepsTheTokens) {
  struct Case {
    Response answer;
    std::string expected;
    // Left empty where the text shown to the user is not checked.
    std::string display;
  };
  // An error of invalid_grant or invalid_client means Revoked. The name has to match whole:
  // invalid_grant_type stays an ordinary OAuth error. Under status 429 even invalid_grant is a
  // passing condition, so the user is not told to sign in again.
  std::vector<Case> cases{
      {Response::json(400, R"({"error":"invalid_grant"})"), "Revoked", "session révoquée : reconnectez-vous"},
      {Response::json(401, R"({"error":"invalid_client","error_description":"x"})"), "Revoked", ""},
      {Response::json(400, R"({"error":"invalid_grant_type"})"), "OAuth:invalid_grant_type/", ""},
      {Response::json(400, R"({"error":"invalid_request"})"), "OAuth:invalid_request/", ""},
      {Response::json(429, R"({"error":"invalid_grant"})"), "Unavailable:429",
       "serveur indisponible (HTTP 429)"},
      {Response::json(200, R"({"access_token":"A","refresh_token":"R","expires_in":"soon"})"),
       "InvalidResponse:réponse de /oauth/token illisible", ""},
      {Response::json(200, std::string(3000, ' ')).dropped_after(10), "Network", ""},
  };
  World w;
  // The access token has an hour left, so the failures below cannot be confused with an expiry.
  auto session = w.open(tokens_of("a0", "r0", 3600s));
  for (auto& c : cases) {
    w.service.enqueue("POST", "/oauth/token", std::move(c.answer));
    auto out = test::run(*w.runtime, session.refresh_after("a0"));
    EXPECT_EQ(describe(out), c.expected);
    // error() is read only after checking that the call did fail, as a result holding a value has
    // no error to give.
    if (!c.display.empty() && !out) {
      EXPECT_EQ(out.error().display(), c.display);
    }
  }
  // Each failure was tried anew with the same refresh token, and nothing was saved.
  auto posts = w.service.requests_to("POST", "/oauth/token");
  ASSERT_EQ(posts.size(), cases.size());
  for (const auto& post : posts) EXPECT_EQ(post.form_param("refresh_token"), "r0");
  EXPECT_EQ(w.store->saves, 0);
  // A failed refresh does not discard the access token: a0 is still within its lifetime and is
  // still handed out.
  EXPECT_EQ(test::run(*w.runtime, session.access_token()), "a0");
}

TEST(Refresh, AdoptsTokensAnotherProcessRotated) {
  struct Case {
    std::string name;
    keychain::StoredSession stored;
    std::string token;  // after the refresh
    std::size_t posts;  // to the token endpoint
    std::string sent_refresh;
  };
  // Computed at run time, because adoption depends on the time left when the refresh looks at the
  // store.
  const auto in_an_hour = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3600);
  // A stored session is adopted without a request when it is for the same account, has another
  // refresh token and another access token, and is still usable. With a0 stored, or with
  // in_an_hour - 3590, which leaves 10 s, the access token is no help but rX is newer, so rX is
  // sent. For another account, or when the stored refresh token is our own r0, the session sends
  // r0.
  const Case cases[] = {
      {"valid rotated access", {"b", "u1", "rX", "aX", in_an_hour}, "aX", 0, ""},
      {"same access", {"b", "u1", "rX", "a0", in_an_hour}, "a1", 1, "rX"},
      {"access about to expire", {"b", "u1", "rX", "aX", in_an_hour - 3590}, "a1", 1, "rX"},
      {"no expiry", {"b", "u1", "rX", "aX", std::nullopt}, "a1", 1, "rX"},
      {"expiry beyond time", {"b", "u1", "rX", "aX", UINT64_MAX}, "a1", 1, "rX"},
      {"another account", {"b", "u2", "rX", "aX", in_an_hour}, "a1", 1, "r0"},
      {"our own", {"b", "u1", "r0", "aX", in_an_hour}, "a1", 1, "r0"},
  };
  for (const auto& c : cases) {
    World w;
    w.issue_tokens();
    auto session = w.open(tokens_of("a0", "r0", 3600s));
    // Put in place after the session opened, as if another process had written it while this one
    // still held r0 in memory.
    w.store->put(w.entry, c.stored);
    ASSERT_TRUE(test::run(*w.runtime, session.refresh_after("a0"))) << c.name;
    EXPECT_EQ(test::run(*w.runtime, session.access_token()), c.token) << c.name;
    ASSERT_EQ(w.token_posts(), c.posts) << c.name;
    if (c.posts == 1) {
      EXPECT_EQ(w.service.requests_to("POST", "/oauth/token")[0].form_param("refresh_token"), c.sent_refresh);
      // The new tokens overwrite the entry, even the one that belonged to u2.
      EXPECT_EQ(w.store->peek(w.entry)->refresh_token, "r1") << c.name;
    } else {
      EXPECT_EQ(w.store->saves, 0) << c.name;  // the store already holds them
    }
  }
}

TEST(Refresh, ReportsTheFirstRefusedSaveThenRetriesEveryThirtySeconds) {
  World w;
  w.issue_tokens();
  auto session = w.open(tokens_of("a0", "r0", 3600s));
  w.store->refuse_saves = true;

  // The refresh itself worked and a1 is already in memory. The error concerns the save, so the
  // caller learns once that the session may be lost on restart.
  auto first = test::run(*w.runtime, session.refresh_after("a0"));
  EXPECT_EQ(describe(first), "Keychain:refused by the test");
  EXPECT_EQ(w.store->saves, 1);
  EXPECT_TRUE(session.unsaved());

  // The next caller tries the save at once, fails quietly and gets its token.
  EXPECT_EQ(test::run(*w.runtime, session.access_token()), "a1");
  EXPECT_EQ(w.store->saves, 2);
  // Then no attempt before 30 s.
  EXPECT_EQ(test::run(*w.runtime, session.access_token()), "a1");
  EXPECT_EQ(w.store->saves, 2);
  // A save asked for after a repair is tried at once, and a refusal leaves the 30 s wait in place.
  EXPECT_EQ(describe(test::run(*w.runtime, session.save_pending())),
            "Keychain:the keychain still refuses the session");
  // An explicit save ignores the wait and reports its failure, while access_token() kept quiet
  // about the same refusal.
  EXPECT_EQ(w.store->saves, 3);
  EXPECT_EQ(test::run(*w.runtime, session.access_token()), "a1");
  // The count stays at 3: the explicit attempt did not open the way for an automatic one.
  EXPECT_EQ(w.store->saves, 3);

  // Inside the wait, a mended keychain takes the session at the first asked save.
  w.store->refuse_saves = false;
  // The entry has to hold r0, the token that r1 replaced. Another refresh token of u1 would read
  // as a newer rotation and be left in place.
  w.store->put(w.entry,
               keychain::StoredSession{"b", "u1", "r0", "a0", std::nullopt});  // the state a1 replaced
  EXPECT_TRUE(test::run(*w.runtime, session.save_pending()));
  EXPECT_EQ(w.store->peek(w.entry)->refresh_token, "r1");
  EXPECT_FALSE(session.unsaved());
  // The saves reused the tokens of the single refresh; r0 was not sent again.
  EXPECT_EQ(w.token_posts(), 1u);
}

TEST(SavePending, LeavesSavedTokensAloneAndKeepsARotationDoneElsewhere) {
  World w;
  auto saved = w.open(tokens_of("a0", "r0", 3600s));
  // Cleared so that the check below sees a lock taken by save_pending() and not one left from
  // opening.
  std::filesystem::remove(w.dir / "session.lock");
  EXPECT_TRUE(test::run(*w.runtime, saved.save_pending()));
  EXPECT_EQ(w.store->loads + w.store->saves, 0);
  EXPECT_FALSE(std::filesystem::exists(w.dir / "session.lock"));

  struct Case {
    std::optional<std::string> replaced;
    keychain::StoredSession stored;
    std::string kept;  // the stored refresh token afterwards
  };
  // The stored entry is kept when three things hold: the predecessor is known, the account is the
  // same, and the stored refresh token differs from that predecessor. In the first case rOther is
  // not rOld, so it is newer than what this session replaced. If one condition fails, r1 is
  // written.
  const Case cases[] = {
      {"rOld", {"b", "u1", "rOther", "aO", std::nullopt}, "rOther"},  // rotated elsewhere: kept
      {"rOld", {"b", "u1", "rOld", "aO", std::nullopt}, "r1"},        // our predecessor: overwritten
      {std::nullopt, {"b", "u1", "rOther", "aO", std::nullopt}, "r1"},
      {"rOld", {"b", "u2", "rOther", "aO", std::nullopt}, "r1"},
  };
  for (const auto& c : cases) {
    World v;
    // The last argument marks the tokens as not yet saved, which save_pending() needs in order to
    // do anything.
    auto tokens = tokens_of("a1", "r1", 3600s, true);
    tokens.replaced = c.replaced;
    auto session = v.open(std::move(tokens));
    v.store->put(v.entry, c.stored);
    EXPECT_TRUE(test::run(*v.runtime, session.save_pending()));
    // The flag is cleared even when the other process's tokens were kept: the pending save is
    // settled, not postponed.
    EXPECT_FALSE(session.unsaved());
    EXPECT_EQ(v.store->peek(v.entry)->refresh_token, c.kept);
  }
}

TEST(Unsaved, AnswersFalseWhileTheTokensAreHeld) {
  World w;
  auto session = w.open(tokens_of("a0", "r0", 3600s, true));
  EXPECT_TRUE(session.unsaved());
  // Stands for maintenance that has the tokens in hand. The guard must be released explicitly
  // below for the last check to see the flag again.
  auto held = session.try_lock_tokens();
  ASSERT_TRUE(held);
  // unsaved() does not wait for the holder, so false can also mean that the answer was not
  // available. It is no proof that the tokens are stored.
  EXPECT_FALSE(session.unsaved());
  held->unlock();
  EXPECT_TRUE(session.unsaved());
}

// The session is taken by value, so the coroutine keeps its own handle and aborting it drops that
// one alone, not the session in the test.
asio::awaitable<Result<std::string>> ask_then_abandon(Session session) {
  co_return co_await session.access_token();
}

TEST(AccessToken, ARefreshWhoseCallerIsDroppedStillCompletesAndSaves) {
  World w;
  w.issue_tokens(500ms);
  // With 10 s left, below the 60 s limit, the first request for a token starts a refresh.
  auto session = w.open(tokens_of("a0", "r0", 10s));
  {
    auto caller = rt::spawn(w.runtime->executor(), ask_then_abandon(session));
    // The caller is aborted only once the server has the request. Aborted earlier, it might not
    // have spent r0 and the test would prove nothing.
    ASSERT_TRUE(w.service.wait_for_requests(1, 5s));
    caller.abort();
  }
  // The maintenance goes on: the tokens are saved once the answer comes.
  for (int i = 0; i < 100 && !w.store->peek(w.entry); ++i) std::this_thread::sleep_for(50ms);
  auto stored = w.store->peek(w.entry);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "r1");
  EXPECT_EQ(test::run(*w.runtime, session.access_token()), "a1");
  // The later call found a1 in memory. A refresh lost with its caller would have needed a second
  // request.
  EXPECT_EQ(w.token_posts(), 1u);
}

// ---- End of the session ----

TEST(FinalSave, SavesUnsavedTokensUnlessAnotherProcessRotatedThem) {
  struct Case {
    std::string name;
    bool unsaved;
    std::optional<std::string> replaced;
    std::optional<keychain::StoredSession> stored;
    std::optional<std::string> after;  // the stored refresh token
    // The number of times the store is read while the session ends; 0 means it was left alone.
    int loads;
  };
  // The rule is that of save_pending(): a stored token of the same account that differs from the
  // known predecessor wins, so rX stays when r0 was replaced. With no predecessor known, or with
  // an entry of u2, r1 is written over it.
  const Case cases[] = {
      {"saved tokens", false, std::nullopt, std::nullopt, std::nullopt, 0},
      {"nothing stored", true, std::nullopt, std::nullopt, "r1", 1},
      {"rotated elsewhere", true, "r0", keychain::StoredSession{"b", "u1", "rX", "aX", std::nullopt}, "rX",
       1},
      {"our predecessor", true, "r0", keychain::StoredSession{"b", "u1", "r0", "a0", std::nullopt}, "r1", 1},
      {"no predecessor known", true, std::nullopt,
       keychain::StoredSession{"b", "u1", "rX", "aX", std::nullopt}, "r1", 1},
      {"another account", true, "r0", keychain::StoredSession{"b", "u2", "rX", "aX", std::nullopt}, "r1", 1},
  };
  for (const auto& c : cases) {
    World w;
    if (c.stored) w.store->put(w.entry, *c.stored);
    {
      auto tokens = tokens_of("a1", "r1", 3600s, c.unsaved);
      tokens.replaced = c.replaced;
      // The session lives in the inner block, so its destruction at the closing brace runs the
      // final save before the checks below.
      auto session = w.open(std::move(tokens));
      // Done while the session is still open, so a lock file found afterwards was created by the
      // final save.
      std::filesystem::remove(w.dir / "session.lock");
    }
    auto stored = w.store->peek(w.entry);
    EXPECT_EQ(stored ? std::optional(stored->refresh_token) : std::nullopt, c.after) << c.name;
    EXPECT_EQ(w.store->loads, c.loads) << c.name;
    // Tokens already saved end without taking the lock; unsaved ones create the file again.
    EXPECT_EQ(std::filesystem::exists(w.dir / "session.lock"), c.unsaved) << c.name;
  }
}

TEST(FinalSave, SavesWithoutTheLockWhenAnotherHolderKeepsIt) {
  World w;
  // Held until the end of the test, so the session being closed cannot obtain it.
  auto other = util::FileLock::lock(w.dir / "session.lock");  // another open file: flock excludes it
  ASSERT_TRUE(other);
  const auto started = std::chrono::steady_clock::now();
  { auto session = w.open(tokens_of("a1", "r1", 3600s, true)); }
  // The elapsed time shows that closing waited for the lock before going on without it. The bound
  // is a minimum, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
  // Losing the only copy of r1 would be worse than writing without the lock, so the save is
  // expected to happen all the same.
  ASSERT_TRUE(w.store->peek(w.entry));
  EXPECT_EQ(w.store->peek(w.entry)->refresh_token, "r1");
}

// ---- Two processes of one account ----

constexpr const char* kChildEnv = "QUELT_SESSION_TEST_CHILD";

// What two processes must have in common to be one account: the API base that leads to the store
// entry, the directory with session.lock, and the file that holds the stored session.
struct Shared {
  std::string api;
  std::filesystem::path dir;
  std::filesystem::path file;

  Session open(const std::shared_ptr<keychain::SecretStore>& store,
               const std::shared_ptr<net::Network>& network) const {
    auto entry = *keychain::entry_for(api);
    auto stored = store->load(entry);
    // Two checks: load() may fail, or succeed and find no entry.
    if (!stored || !*stored) throw std::runtime_error("no stored session");
    Tokens tokens;
    // The entry must hold an access token and, below, an expiry: both are dereferenced without a
    // check. The entry saved by OneRefreshBetweenThem has them.
    tokens.access = *(*stored)->access_token;
    tokens.refresh = (*stored)->refresh_token;
    tokens.expires_at = std::chrono::system_clock::time_point(std::chrono::seconds(*(*stored)->expires_at));
    device::Device device{"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", std::string("Poste")};
    auto opened =
        Session::open(api, entry, Account{"u1", "Ana", "L", "e"}, dir, device, tokens, store, network);
    if (!opened) throw std::runtime_error(opened.error().debug());
    return *opened;
  }
};

std::shared_ptr<keychain::SecretStore> file_store(const std::filesystem::path& file) {
  // The list of keychains is empty and a file path is given, so what one process saves the other
  // can load. A store in memory would not reach across.
  return std::make_shared<keychain::KeychainOrMemory>(std::vector<std::shared_ptr<keychain::SecretStore>>{},
                                                      file, true);
}

std::shared_ptr<net::Network> plain_network(std::shared_ptr<keychain::SecretStore> store) {
  net::Settings settings;
  // No proxy, so that requests go straight to the fake service whatever the machine's settings
  // are.
  settings.proxy = net::ProxyMode::None{};
  return net::Network::with(std::nullopt, settings, std::move(store));
}

// The second process: refreshes the shared session and writes the token it ends with.
TEST(TwoProcesses, ChildSide) {
  // In an ordinary run the variable is absent and the test skips itself. The parent sets it to the
  // path of the file where the child writes its token.
  const char* out = std::getenv(kChildEnv);
  if (out == nullptr) GTEST_SKIP() << "run by TwoProcesses.OneRefreshBetweenThem";
  // The three variables are used without a null check, so they have to be set together with
  // kChildEnv, as the parent does.
  Shared shared{std::getenv("QUELT_SESSION_TEST_API"), std::getenv("QUELT_SESSION_TEST_DIR"),
                std::getenv("QUELT_SESSION_TEST_FILE")};
  auto runtime = test::make_runtime();
  auto store = file_store(shared.file);
  auto session = shared.open(store, plain_network(store));
  auto token = test::run(*runtime, session.access_token());
  // A failure here makes the child exit with a status other than 0, which is how the parent hears
  // of it.
  ASSERT_TRUE(token) << token.error().debug();
  std::ofstream(out) << *token;
}

TEST(TwoProcesses, OneRefreshBetweenThem) {
  World w;
  // The delay keeps the child inside its refresh, with the lock held, long enough for this process
  // to open the same session and ask for a token.
  w.issue_tokens(1500ms);
  const Shared shared{w.service.base_url(), w.dir, w.temp.path() / "session"};
  auto store = file_store(shared.file);
  // An expiry 10 s in the past, so either process would refresh if it were alone.
  const auto past = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch() - 10s)
                        .count();
  ASSERT_TRUE(store->save(
      w.entry, keychain::StoredSession{shared.api, "u1", "r0", "a0", static_cast<std::uint64_t>(past)}));

  const auto out = w.temp.path() / "child-token";
  // The list must be complete before envp takes pointers into it: a string added later could make
  // the vector move its elements and leave those pointers dangling.
  std::vector<std::string> env{
      std::string(kChildEnv) + "=" + out.string(), "QUELT_SESSION_TEST_API=" + shared.api,
      "QUELT_SESSION_TEST_DIR=" + shared.dir.string(), "QUELT_SESSION_TEST_FILE=" + shared.file.string()};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  // posix_spawn finds the end of the environment by this null pointer, as it does for argv.
  envp.push_back(nullptr);
  // On Linux this link names the running executable, so the child is the same test binary.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // Limits the child to its own half. Without the filter it would run this test too and start a
  // child in turn.
  std::string filter = "--gtest_filter=TwoProcesses.ChildSide";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  // posix_spawn returns an error number directly, 0 for success, and does not report through
  // errno.
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  // The child is refreshing (it holds session.lock): this process waits for it, then adopts. A
  // sanitizer build's child may take long to start on a loaded machine: the wait ends with its
  // request, or with its exit.
  int status = 0;
  // Remembers that waitpid has already collected the child. A second waitpid for it would fail and
  // overwrite the result.
  bool exited = false;
  for (auto until = std::chrono::steady_clock::now() + 240s;
       !w.service.wait_for_requests(1, 100ms) && std::chrono::steady_clock::now() < until;) {
    // With WNOHANG the call returns 0 while the child is running, its pid once it has ended and -1
    // on error. The body runs after each 100 ms without a request, so an early death of the child
    // ends the wait long before the 240 s are up.
    const pid_t ended = waitpid(child, &status, WNOHANG);
    ASSERT_NE(ended, -1);
    if (ended == child) {
      exited = true;
      break;
    }
  }
  ASSERT_EQ(w.service.request_count(), 1u) << (exited ? "the child ended without a request" : "no request");
  // Opened while the child's answer is still delayed, so this session starts from the expired a0
  // and r0, as the child did.
  auto session = shared.open(store, plain_network(store));
  // The refresh waits for session.lock, reads the store again once it has it, finds the child's r1
  // and a1, and takes them without a request.
  auto token = test::run(*w.runtime, session.access_token());

  if (!exited) {
    // Waiting for the exit also makes sure that the token file is complete before it is read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string child_token;
  std::ifstream(out) >> child_token;

  // The count covers both processes, since they talk to the same service. Two posts would mean
  // that r0 had been sent twice.
  EXPECT_EQ(w.token_posts(), 1u);
  EXPECT_EQ(token, "a1");
  EXPECT_EQ(child_token, "a1");
  auto stored = store->load(w.entry);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->refresh_token, "r1");
  // Adopted tokens came from the store, so this session has nothing left to save when it closes.
  EXPECT_FALSE(session.unsaved());
}

}  // namespace
}  // namespace quelt::session
