// test-label: net
#include "session/login.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "datadir.hpp"
#include "loopback.hpp"
#include "pkce.hpp"
#include "rt/task.hpp"
#include "session/on_pool.hpp"
#include "support/session_world.hpp"
#include "support/sign_in.hpp"
#include "url.hpp"

namespace quelt::session {
namespace {

using namespace std::chrono_literals;
using test::Browser;
using test::describe;
using test::eventually;
using test::jwt;
using test::jwt_for;
using test::RecordedRequest;
using test::Response;
using test::token_json;

// Sent back by `authorize` and expected again in the exchange form, so both ends of a test have to
// use this one constant.
constexpr std::string_view kCode = "code-1";

// Keeps the order and any repeated name. Comparing the result with a fixed list therefore fails on
// a missing, extra, duplicated or reordered parameter, which separate lookups by name would not
// notice.
std::vector<std::string> names_of(const test::Params& params) {
  std::vector<std::string> names;
  for (const auto& [name, value] : params) names.push_back(name);
  return names;
}

// An unreadable URL and an absent parameter both give an empty string, so a caller that needs the
// difference has to check the URL itself. If a name is repeated, the first value wins.
std::string param_of(const std::string& url, std::string_view name) {
  auto parsed = url::Url::parse(url);
  if (!parsed) return {};
  for (auto& [n, v] : parsed->query_pairs())
    if (n == name) return v;
  return {};
}

// The authorization server as a browser meets it: it signs the user in at once and sends the browser
// back to the redirect URI with a code (or with what `back` says instead).
Response authorize(const RecordedRequest& request, std::string_view back) {
  // A parameter missing from the request becomes an empty string here. The fake server does not
  // complain about it; the tests check the recorded request afterwards.
  const auto redirect = request.param("redirect_uri").value_or("");
  const auto state = request.param("state").value_or("");
  // The state is echoed in both branches, so a case that passes `back` changes only the rest of
  // the answer. With `code=` the query becomes `code=&state=...`. `back` is pasted as it stands
  // and has to be percent-encoded already, while the state was read from a parameter and is
  // encoded again.
  const std::string query = back.empty()
                                ? "code=" + std::string(kCode) + "&state=" + url::form_urlencode(state)
                                : std::string(back) + "&state=" + url::form_urlencode(state);
  return Response::empty(302).with_header("Location", redirect + "?" + query);
}

// A signed-out desktop against the fake service, whose browser is curl.
struct SignInWorld : test::World {
  // Uses `temp` from the base class, which is constructed before the members of this struct.
  Browser browser{temp.path() / "browser"};
  SessionConfig config;
  std::string access = jwt_for("u1");

  // Sets up a sign-in that succeeds without further help: matching metadata, an authorization page
  // that redirects at once and a token answer. Tests then change `config` or register a path again
  // before they start the sign-in, and they count on the later registration replacing the one made
  // here.
  explicit SignInWorld(std::string_view back = {}) {
    config = SessionConfig::make(temp.path() / "data", store);
    config.network = network;
    config.opener = browser.opener();
    config.login_timeout = 30s;
    serve_metadata(service.base_url(), service.url("/authorize"));
    // The route handler runs long after the constructor has returned, so it owns a copy of the
    // text. Capturing the `string_view` would leave it pointing at memory the caller may have
    // released.
    const std::string redirect_back(back);
    service.route("GET", "/authorize",
                  [redirect_back](const RecordedRequest& r) { return authorize(r, redirect_back); });
    service.route("POST", "/oauth/token", Response::json(200, token_json(access, "r1")));
  }

  // Both values are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes. The issuer has to name the API base that is passed to the sign-in, or the sign-in
  // is refused before the browser opens.
  void serve_metadata(const std::string& issuer, const std::string& endpoint) {
    service.route("GET", std::string(kMetadataPath),
                  Response::json(200, R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" +
                                          endpoint + R"(","scopes_supported":["desktop"]})"));
  }

  // Blocks the test until the sign-in has ended. Whatever answers it must therefore be started by
  // the opener; tests that act in the middle of a sign-in spawn `login_with` themselves. An empty
  // `base` stands for the fake service.
  Result<Session> login(std::string base = {}) {
    if (base.empty()) base = service.base_url();
    return test::run(*runtime, login_with(config, base));
  }

  std::vector<RecordedRequest> exchanges() const { return service.requests_to("POST", "/oauth/token"); }
};

// ---- account_of ----

TEST(AccountOf, ReadsOnlyTheUserClaim) {
  constexpr std::string_view kUnreadable = "InvalidResponse:jeton d'accès illisible";
  const std::string full = R"({"user":{"id":"u1","first_name":"Ana","last_name":"Lopez","email":"a@b.fr"}})";
  // "{"user":{"id":"u2"}}" is 20 bytes: its encoding needs one "=" of padding in the padded form.
  const std::string padded = jwt(R"({"user":{"id":"u2"}})");
  // Cuts the token at its last dot, the one before the signature, so that the padding lands at the
  // end of the payload part. This token is accepted, while the case below with a `=` inserted at
  // offset 4 of the payload is refused.
  const std::string with_padding = padded.substr(0, padded.rfind('.')) + "==.sig";
  struct Case {
    std::string token;
    std::string expected;  // "id|first|last|email" or the error
  };
  // Only the user's id is indispensable. A null, a number or an object in place of a name or email
  // reads as empty, so `last_name: 7` gives `u3|||`. An id that is missing, empty or not a string
  // makes the whole token unreadable, even when the rest is valid JSON.
  const Case cases[] = {
      {jwt(full), "u1|Ana|Lopez|a@b.fr"},
      {with_padding, "u2|||"},
      {"h." + util::base64url_encode(full), "u1|Ana|Lopez|a@b.fr"},  // no signature part
      {jwt(R"({"user":{"id":"u3","first_name":null,"last_name":7,"email":{}}})"), "u3|||"},
      {"no-dot-at-all", std::string(kUnreadable)},
      {"h.bm90IGpzb24.s", std::string(kUnreadable)},  // "not json"
      {"h.!!!.s", std::string(kUnreadable)},
      {"h." + util::base64url_encode(full).insert(4, "=") + ".s", std::string(kUnreadable)},
      {jwt(R"({"sub":"u1"})"), std::string(kUnreadable)},
      {jwt(R"([1,2])"), std::string(kUnreadable)},
      {jwt(R"({"user":"u1"})"), std::string(kUnreadable)},
      {jwt(R"({"user":{"id":""}})"), std::string(kUnreadable)},
      {jwt(R"({"user":{"id":12}})"), std::string(kUnreadable)},
  };
  for (const auto& c : cases) {
    auto account = account_of(c.token);
    // Success and failure are both turned into one string, so a token that is wrongly accepted
    // shows up as a plain mismatch instead of a dereferenced error.
    const std::string got =
        account ? account->id + "|" + account->first_name + "|" + account->last_name + "|" + account->email
                : describe(account.error());
    EXPECT_EQ(got, c.expected) << c.token;
  }
}

// ---- The whole flow ----

TEST(LoginWith, SignsInThroughTheBrowserAndStoresTheSession) {
  SignInWorld world;
  // The two extra slashes must disappear: further down, the session, its directory and the stored
  // entry are all compared with the base without them. If they were kept, one service could end up
  // with several account directories.
  auto signed_in = world.login(world.service.base_url() + "//");
  ASSERT_TRUE(signed_in) << describe(signed_in.error());
  // The text collected from the browser ends with the HTTP status on a line of its own, which is
  // why the page checks look for endings such as `\n200\n`.
  const std::string page = world.browser.finish();
  const std::string base = world.service.base_url();

  // The metadata request carries the client's identity, not the device's.
  const auto metadata = world.service.requests_to("GET", std::string(kMetadataPath));
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_TRUE(metadata[0].headers.contains("quelt-client"));
  EXPECT_EQ(metadata[0].headers.get("x-queltapp-devicetype"), "DESKTOP");
  EXPECT_FALSE(metadata[0].headers.contains("quelt-device-id"));

  // The authorization request, exactly as the opener received it.
  const auto authorizations = world.service.requests_to("GET", "/authorize");
  ASSERT_EQ(authorizations.size(), 1u);
  const RecordedRequest& request = authorizations[0];
  ASSERT_EQ(world.browser.opened().size(), 1u);
  // The opener gets a full URL and the server sees only the path and query. Joining the base and
  // the target shows that the address reached the server unchanged.
  EXPECT_EQ(world.browser.opened()[0], base + request.target);
  EXPECT_EQ(names_of(request.params),
            (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                      "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(request.param("response_type"), "code");
  EXPECT_EQ(request.param("client_id"), "quelt-desktop");
  EXPECT_EQ(request.param("scope"), "desktop");
  EXPECT_EQ(request.param("code_challenge_method"), "S256");
  EXPECT_EQ(request.param("state")->size(), 43u);
  const std::string redirect = *request.param("redirect_uri");
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  ASSERT_TRUE(redirect.ends_with("/callback")) << redirect;
  // Port 0 only asks the system to pick a free port. The redirect URI has to carry the port that
  // was really bound, otherwise the browser could not come back.
  EXPECT_NE(redirect, "http://127.0.0.1:0/callback");

  // The browser was sent back and shown the success page.
  EXPECT_NE(page.find("Vous êtes connecté"), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("\n200\n")) << page;

  // The code exchange: five pairs in order, the same redirect URI, the verifier behind the challenge.
  const auto exchanges = world.exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  const auto form = exchanges[0].form();
  EXPECT_EQ(names_of(form),
            (std::vector<std::string>{"grant_type", "client_id", "code", "redirect_uri", "code_verifier"}));
  EXPECT_EQ(exchanges[0].form_param("grant_type"), "authorization_code");
  EXPECT_EQ(exchanges[0].form_param("client_id"), "quelt-desktop");
  EXPECT_EQ(exchanges[0].form_param("code"), kCode);
  // Has to repeat the URI of the authorization request exactly, including the port chosen for this
  // sign-in, because an OAuth server compares the two.
  EXPECT_EQ(exchanges[0].form_param("redirect_uri"), redirect);
  const std::string verifier = exchanges[0].form_param("code_verifier").value_or("");
  EXPECT_EQ(verifier.size(), 43u);
  // Ties the two requests together: hashing the verifier sent with the code must give the
  // challenge that went through the browser earlier.
  EXPECT_EQ(pkce::Pkce::challenge(verifier), request.param("code_challenge"));
  // The state is visible in the browser's address, whereas the verifier must appear only in the
  // exchange. Using one value for both would reveal the verifier along with the redirect.
  EXPECT_NE(verifier, request.param("state"));
  EXPECT_TRUE(exchanges[0].headers.contains("quelt-client"));
  EXPECT_FALSE(exchanges[0].headers.contains("quelt-device-id"));
  EXPECT_FALSE(exchanges[0].headers.contains("x-queltapp-device-name"));
  EXPECT_FALSE(exchanges[0].headers.contains("authorization"));

  // The session, stored and opened.
  const Session& session = *signed_in;
  EXPECT_EQ(session.api_base(), base);
  EXPECT_EQ(session.account(), (Account{"u1", "Ana", "Lopez", "ana@example.org"}));
  EXPECT_FALSE(session.unsaved());
  // The directory depends on the data root, the API base and the account id together, so the
  // normalized base matters here as well.
  EXPECT_EQ(session.dir(), *datadir::account_dir(world.config.data_root, base, "u1"));
  EXPECT_TRUE(std::filesystem::exists(session.dir() / "device.json"));
  const auto stored = world.store->peek(world.entry);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->api_base, base);
  EXPECT_EQ(stored->account_id, "u1");
  EXPECT_EQ(stored->refresh_token, "r1");
  EXPECT_EQ(stored->access_token, world.access);
  EXPECT_TRUE(stored->expires_at);
}

TEST(LoginWith, TheLoopbackServesOtherRequestsAndWaitsForTheRightState) {
  SignInWorld world;
  // The tab first asks for an icon, an old tab comes back with another sign-in's state, then the user
  // signs in.
  world.config.opener = world.browser.opener([&world](const std::string& url) -> Result<void> {
    const std::string callback = param_of(url, "redirect_uri");
    const std::string root = callback.substr(0, callback.rfind('/'));
    // The order matters. The two requests that must not end the wait come first, and the real
    // authorization URL comes last; if either of the first two stopped the listener, the last page
    // could not be served.
    world.browser.visit({root + "/favicon.ico", callback + "?code=stolen&state=another-sign-in", url});
    return {};
  });
  // Has to exist before the sign-in starts, because the refusal is logged while the sign-in is
  // still waiting.
  test::LogCapture capture(1024, spdlog::level::trace);
  auto signed_in = world.login();
  const std::string log = capture.text();
  ASSERT_TRUE(signed_in) << describe(signed_in.error());

  const std::string pages = world.browser.finish();
  const auto not_found = pages.find("Introuvable");
  const auto refused = pages.find("Connexion refusée");
  const auto connected = pages.find("Vous êtes connecté");
  ASSERT_NE(not_found, std::string::npos) << pages;
  ASSERT_NE(refused, std::string::npos) << pages;
  ASSERT_NE(connected, std::string::npos) << pages;
  // The pages arrive in one text, so their positions show the order in which the loopback
  // answered: 404, then 400, then 200.
  EXPECT_LT(not_found, refused);
  EXPECT_LT(refused, connected);
  EXPECT_NE(pages.find("\n404\n"), std::string::npos);
  EXPECT_NE(pages.find("retour de connexion refusé : state inattendu."), std::string::npos);
  EXPECT_NE(pages.find("\n400\n"), std::string::npos);
  EXPECT_TRUE(pages.ends_with("\n200\n"));
  EXPECT_NE(log.find("loopback: a callback with another state was refused"), std::string::npos) << log;
  // The code that came with the foreign state must not be exchanged. A single request carrying
  // `kCode` shows that the refused callback left no trace in the sign-in.
  ASSERT_EQ(world.exchanges().size(), 1u);
  EXPECT_EQ(world.exchanges()[0].form_param("code"), kCode);
}

TEST(LoginWith, ARefusalOrAMissingCodeOnTheLoopbackEndsTheSignIn) {
  struct Case {
    std::string back;  // what the server sends back besides the state
    std::string expected;
    std::string page;
  };
  // The state is right in both cases, so the callback belongs to this sign-in and ends it, unlike
  // one with a foreign state. `refus%C3%A9` is decoded to `refusé` in the returned error, but the
  // page stops after the error code. An empty `code=` counts as no code.
  const Case cases[] = {
      {"error=access_denied&error_description=refus%C3%A9", "OAuth:access_denied/refusé",
       "connexion refusée : access_denied."},
      {"code=", "InvalidResponse:retour de connexion sans code",
       "réponse inattendue de l'API : retour de connexion sans code."},
  };
  for (const auto& c : cases) {
    SignInWorld world(c.back);
    auto signed_in = world.login();
    EXPECT_EQ(describe(signed_in), c.expected);
    const std::string page = world.browser.finish();
    EXPECT_TRUE(page.ends_with("\n400\n")) << page;
    EXPECT_NE(page.find("Connexion refusée"), std::string::npos) << page;
    EXPECT_NE(page.find(c.page), std::string::npos) << page;
    EXPECT_TRUE(world.exchanges().empty());
    EXPECT_FALSE(world.store->peek(world.entry));
  }
}

TEST(LoginWith, TheMetadataDecidesWhetherTheSignInGoesOn) {
  constexpr std::string_view kIssuer =
      "InvalidResponse:l'émetteur des métadonnées OAuth n'est pas l'API demandée";
  struct Case {
    std::string name;
    std::optional<Response> answer;  // none: issuer and endpoint below
    std::string issuer;              // "{base}" is replaced
    std::string endpoint;
    std::string expected;     // LoginTimeout when the sign-in got as far as waiting for the browser
    std::string opened_with;  // the start of what the opener got ("{base}" replaced)
  };
  // Rows that expect `LoginTimeout` are the accepted ones: the metadata passed and the sign-in got
  // as far as waiting. In the query row, `{base}/authorize?tenant=a+b#top` keeps its own query
  // first, the sign-in's parameters follow after `&`, and the fragment moves to the end. Plain
  // http passes for localhost only, and a relative endpoint is unreadable rather than resolved
  // against the base.
  const Case cases[] = {
      {"extra members, trailing slash on the issuer",
       {},
       "{base}/",
       "{base}/authorize",
       "LoginTimeout",
       "{base}/authorize?response_type=code&client_id=quelt-desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A"},
      {"a query and a fragment kept",
       {},
       "{base}",
       "{base}/authorize?tenant=a+b#top",
       "LoginTimeout",
       "{base}/authorize?tenant=a+b&response_type=code&"},
      {"plain http on localhost",
       {},
       "{base}",
       "http://LOCALHOST:1/authorize",
       "LoginTimeout",
       "http://localhost:1/authorize?response_type=code"},
      {"https elsewhere, default port removed",
       {},
       "{base}",
       "HTTPS://Auth.Example.org:443/a",
       "LoginTimeout",
       "https://auth.example.org/a?response_type=code"},
      {"another host as issuer", {}, "http://localhost:1", "{base}/authorize", std::string(kIssuer), ""},
      {"another scheme as issuer",
       {},
       "https://127.0.0.1:{port}",
       "{base}/authorize",
       std::string(kIssuer),
       ""},
      {"plain http elsewhere",
       {},
       "{base}",
       "http://auth.example.org/a",
       "InvalidResponse:authorization_endpoint n'est pas en https",
       ""},
      {"endpoint not a URL",
       {},
       "{base}",
       "/authorize",
       "InvalidResponse:authorization_endpoint illisible",
       ""},
      {"404", Response::json(404, R"({"issuer":"x"})"), "", "", "Network", ""},
      {"503", Response::json(503, "{}"), "", "", "Network", ""},
      {"no endpoint", Response::json(200, R"({"issuer":"{base}"})"), "", "", "Network", ""},
      {"null endpoint", Response::json(200, R"({"issuer":"{base}","authorization_endpoint":null})"), "", "",
       "Network", ""},
      {"not JSON", Response::text(200, "<html>"), "", "", "Network", ""},
      {"dropped", Response::drop(), "", "", "Network", ""},
  };
  for (const auto& c : cases) {
    SignInWorld world;
    const std::string base = world.service.base_url();
    const std::string port = std::to_string(world.service.port());
    // The port is only known once the fake service runs, so the table holds placeholders that are
    // filled in for each case.
    auto fill = [&base, &port](std::string text) {
      // Searches again from the start after each replacement, which ends because the inserted
      // address does not contain the placeholder. The 6 is the length of `{base}`, and `{port}`
      // has the same length.
      for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}"))
        text.replace(at, 6, base);
      if (auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, port);
      return text;
    };
    if (c.answer) {
      // The table is const, so the placeholders are filled in on a copy of the answer.
      Response answer = *c.answer;
      answer.body = fill(answer.body);
      world.service.route("GET", std::string(kMetadataPath), answer);
    } else {
      world.serve_metadata(fill(c.issuer), fill(c.endpoint));
    }
    // Does nothing with the address, but the test browser still records it, which is how the
    // checks below see what would have been opened.
    world.config.opener = world.browser.opener([](const std::string&) -> Result<void> { return {}; });
    // With no time to wait, an accepted sign-in ends at once in `LoginTimeout`. A refused one has
    // to fail earlier with its own error, so the two outcomes cannot be confused.
    world.config.login_timeout = 0s;
    auto signed_in = world.login();
    EXPECT_EQ(describe(signed_in), c.expected) << c.name;
    const auto opened = world.browser.opened();
    // Refused metadata must stop the sign-in before the user sees anything, so the opener must not
    // have been called at all.
    if (c.opened_with.empty()) {
      EXPECT_TRUE(opened.empty()) << c.name;
    } else {
      ASSERT_EQ(opened.size(), 1u) << c.name;
      EXPECT_TRUE(opened[0].starts_with(fill(c.opened_with))) << c.name << ": " << opened[0];
      EXPECT_NE(opened[0].find("&code_challenge_method=S256"), std::string::npos) << opened[0];
      // The challenge method is the last parameter added, so the fragment has to follow it
      // directly. A parameter placed after `#` would not be sent to the server.
      if (c.endpoint.ends_with("#top")) {
        EXPECT_TRUE(opened[0].ends_with("=S256#top")) << opened[0];
      }
    }
  }
}

// ---- Deep links ----

TEST(LoginWith, FallsBackToTheDeepLinkWhenNoPortCanBeOpened) {
  struct Case {
    std::string link;  // "{state}" is replaced by the sign-in's state
    std::string expected;
  };
  // A link with a wrong state ends the sign-in with `StateMismatch`, whereas the loopback refuses
  // such a callback and goes on waiting. The unreadable link carries the placeholder too, because
  // the replacement below needs to find one.
  const Case cases[] = {
      {"fr.queltapp.desktop:/callback?code=code-1&state={state}", "ok"},
      {"fr.queltapp.desktop:/callback?code=code-1&state={state}x", "StateMismatch"},
      {"fr.queltapp.desktop:/callback?error=access_denied&state={state}", "OAuth:access_denied/"},
      {"not a url {state}", "InvalidResponse:URL de retour illisible"},
  };
  for (const auto& c : cases) {
    SignInWorld world;
    // The fake service holds the configured port: binding it fails.
    world.config.loopback =
        loopback::Tcp::endpoint(asio::ip::make_address("127.0.0.1"), world.service.port());
    // A promise accepts one value only and a second `set_value` throws, so each case has its own
    // and the opener must be called once per sign-in.
    std::promise<std::string> opened;
    world.config.opener = world.browser.opener([&opened](const std::string& url) -> Result<void> {
      opened.set_value(url);
      return {};
    });
    test::LogCapture capture(1024, spdlog::level::trace);
    // Spawned rather than run through `login`, because this thread has to deliver the link while
    // the sign-in is waiting for it.
    auto task = rt::spawn(world.runtime->executor(), login_with(world.config, world.service.base_url()));
    auto future = opened.get_future();
    // The bounded wait turns a sign-in that never reaches the opener into a failed test; `get`
    // alone would block forever. A value set before `get_future` is called is not lost.
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    const std::string url = future.get();
    EXPECT_EQ(param_of(url, "redirect_uri"), kDeepLinkRedirect);
    std::string link = c.link;
    // The 7 is the length of `{state}`. A link without the placeholder would make `find` return
    // `npos` and `replace` throw.
    link.replace(link.find("{state}"), 7, param_of(url, "state"));
    // Delivered from another thread, as the desktop's command line hands it over.
    EXPECT_TRUE(loopback::deliver_deep_link(link));
    auto signed_in = test::run(*world.runtime, task.join());
    const std::string log = capture.text();
    // `join` gives two layers: the outer one tells whether the task ran to its end, the inner one
    // holds the outcome of the sign-in.
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(describe(*signed_in), c.expected) << c.link;
    EXPECT_NE(
        log.find("loopback 127.0.0.1:" + std::to_string(world.service.port()) + " unavailable (fichier : "),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("), using the deep link"), std::string::npos) << log;
    if (c.expected == "ok") {
      ASSERT_EQ(world.exchanges().size(), 1u);
      // The exchange must name the redirect URI that was really used, here the deep link and not a
      // loopback address.
      EXPECT_EQ(world.exchanges()[0].form_param("redirect_uri"), kDeepLinkRedirect);
    } else {
      EXPECT_TRUE(world.exchanges().empty());
    }
  }
}

TEST(LoginWith, ALaterDeepLinkWaitEndsTheEarlierOne) {
  SignInWorld world;
  world.config.loopback = loopback::Tcp::endpoint(asio::ip::make_address("127.0.0.1"), world.service.port());
  world.config.opener = world.browser.opener([](const std::string&) -> Result<void> { return {}; });
  auto first = rt::spawn(world.runtime->executor(), login_with(world.config, world.service.base_url()));
  // The first sign-in has to be waiting before the second starts, otherwise it would be open which
  // of them replaces the other.
  ASSERT_TRUE(eventually([&] { return world.browser.opened().size() == 1; }));
  auto second = rt::spawn(world.runtime->executor(), login_with(world.config, world.service.base_url()));
  // The limit is still 30 seconds, so this early end comes from the second sign-in taking over the
  // wait and not from the clock. The first caller sees it as an ordinary timeout.
  auto ended = test::run(*world.runtime, first.join());
  ASSERT_TRUE(ended);
  EXPECT_EQ(describe(*ended), "LoginTimeout");

  ASSERT_TRUE(eventually([&] { return world.browser.opened().size() == 2; }));
  // Index 1 is the address of the second sign-in. The state in the first address belongs to the
  // wait that has already ended and would not match.
  const std::string state = param_of(world.browser.opened()[1], "state");
  EXPECT_TRUE(loopback::deliver_deep_link("fr.queltapp.desktop:/callback?code=c&state=" + state));
  auto signed_in = test::run(*world.runtime, second.join());
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(describe(*signed_in), "ok");
}

TEST(LoginWith, AbortingTheWaitClosesTheListenerAtOnce) {
  SignInWorld world;
  world.config.opener = world.browser.opener([](const std::string&) -> Result<void> { return {}; });
  auto task = rt::spawn(world.runtime->executor(), login_with(world.config, world.service.base_url()));
  ASSERT_TRUE(eventually([&] { return world.browser.opened().size() == 1; }));
  task.abort();
  auto ended = test::run(*world.runtime, task.join());
  // An abort shows in the outer result of `join`, as a cancellation. There is no inner sign-in
  // result to look at, unlike after a timeout.
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_cancelled());
  // The browser comes back too late: nobody listens any more (curl's status for no answer is 000).
  const std::string callback = param_of(world.browser.opened()[0], "redirect_uri");
  // The visit starts only after `join` has returned, so the listener has to be closed by then and
  // not at some later moment.
  world.browser.visit({callback + "?code=c&state=" + param_of(world.browser.opened()[0], "state")});
  EXPECT_EQ(world.browser.finish(), "\n000\n");
  EXPECT_TRUE(world.exchanges().empty());
}

// ---- The browser and the time limit ----

TEST(LoginWith, WhenNoBrowserOpensTheUserIsToldTheAddress) {
  SignInWorld world;
  // An opener that fails does not end the sign-in: the listener stays up and waits for the user to
  // open the address by hand.
  world.config.opener = world.browser.opener(
      [](const std::string&) -> Result<void> { return std::unexpected(error::Error::io("no handler")); });
  test::LogCapture capture(1024, spdlog::level::trace);
  // Has to start before the sign-in, as the hint is written in the middle of it. GoogleTest allows
  // one stderr capture at a time, so it is closed again below before the checks.
  testing::internal::CaptureStderr();
  auto task = rt::spawn(world.runtime->executor(), login_with(world.config, world.service.base_url()));
  ASSERT_TRUE(eventually([&] { return world.browser.opened().size() == 1; }));
  const std::string url = world.browser.opened()[0];
  // The user copies the address into a browser.
  world.browser.visit({url});
  auto signed_in = test::run(*world.runtime, task.join());
  const std::string hint = testing::internal::GetCapturedStderr();
  const std::string log = capture.text();
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(describe(*signed_in), "ok");
  EXPECT_NE(log.find("the browser could not be opened (fichier : no handler)"), std::string::npos) << log;
  EXPECT_NE(hint.find("Ouvrez cette adresse dans un navigateur pour vous connecter :\n" + url + "\n"),
            std::string::npos)
      << hint;
  EXPECT_TRUE(world.browser.finish().ends_with("\n200\n"));
}

TEST(LoginWith, TheTimeLimitCountsFromTheOpenersReturn) {
  struct Case {
    std::chrono::milliseconds metadata_delay;
    std::chrono::seconds limit;
    bool browser;
    std::string expected;
  };
  // In the first row, a limit counted from the start would have run out after 6 seconds, before
  // the metadata arrived at 7. The second row shows that the limit does apply once nobody answers.
  const Case cases[] = {
      // The metadata takes longer than the whole limit; the user still has all of it (long enough
      // for a browser process to start on a loaded machine).
      {7s, 6s, true, "ok"},
      {0ms, 1s, false, "LoginTimeout"},
  };
  for (const auto& c : cases) {
    SignInWorld world;
    // Takes the place of the undelayed metadata route that the world has registered.
    world.service.route(
        "GET", std::string(kMetadataPath),
        Response::json(200, R"({"issuer":")" + world.service.base_url() + R"(","authorization_endpoint":")" +
                                world.service.url("/authorize") + R"("})")
            .with_delay(c.metadata_delay));
    if (!c.browser)
      world.config.opener = world.browser.opener([](const std::string&) -> Result<void> { return {}; });
    world.config.login_timeout = c.limit;
    EXPECT_EQ(describe(world.login()), c.expected);
  }
}

// ---- The code exchange ----

TEST(LoginWith, ASignInCancelledDuringTheExchangeStillStoresTheSession) {
  SignInWorld world;
  // The delay leaves room to abort while the request is on its way: the server has recorded it but
  // has not answered yet.
  world.service.route("POST", "/oauth/token",
                      Response::json(200, token_json(world.access, "r1")).with_delay(1500ms));
  auto task = rt::spawn(world.runtime->executor(), login_with(world.config, world.service.base_url()));
  // Aborting earlier would test something else. Once the code has been sent it may be used up, so
  // dropping the answer would lose a refresh token the server has already issued.
  ASSERT_TRUE(eventually([&] { return world.exchanges().size() == 1; }));
  task.abort();
  auto ended = test::run(*world.runtime, task.join());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_cancelled());

  // `join` returns before the exchange is over, so the stored session appears later and has to be
  // polled for.
  ASSERT_TRUE(eventually([&] { return world.store->peek(world.entry).has_value(); }));
  const auto stored = world.store->peek(world.entry);
  EXPECT_EQ(stored->account_id, "u1");
  EXPECT_EQ(stored->refresh_token, "r1");
  // No session was opened from it.
  EXPECT_FALSE(std::filesystem::exists(
      *datadir::account_dir(world.config.data_root, world.service.base_url(), "u1") / "device.json"));
}

TEST(LoginWith, AFailedExchangeEndsTheSignInAfterTheSuccessPage) {
  struct Case {
    Response answer;
    std::string expected;
  };
  // The last row is a successful HTTP answer whose token names no user. It must fail like the
  // others and leave nothing stored, since there is no account to file the session under.
  const Case cases[] = {
      {Response::json(503, R"({"error":"later"})"), "Unavailable:503"},
      {Response::json(400, R"({"error":"invalid_grant"})"), "OAuth:invalid_grant/"},
      {Response::json(200, token_json(jwt(R"({"user":{}})"), "r1")),
       "InvalidResponse:jeton d'accès illisible"},
  };
  for (const auto& c : cases) {
    SignInWorld world;
    world.service.route("POST", "/oauth/token", c.answer);
    EXPECT_EQ(describe(world.login()), c.expected);
    // The browser gets its page when the code arrives, before the exchange is made, so it shows
    // success even though the sign-in then fails.
    EXPECT_TRUE(world.browser.finish().ends_with("\n200\n"));
    EXPECT_FALSE(world.store->peek(world.entry));
  }
}

TEST(LoginWith, AStoreThatRefusesTheFirstSaveStillSignsIn) {
  SignInWorld world;
  // Set before the sign-in, so that the very first save is the one refused. The sign-in must still
  // succeed, with the tokens held in memory and marked unsaved.
  world.store->refuse_saves = true;
  test::LogCapture capture(1024, spdlog::level::trace);
  auto signed_in = world.login();
  const std::string log = capture.text();
  ASSERT_TRUE(signed_in) << describe(signed_in.error());
  EXPECT_TRUE(signed_in->unsaved());
  EXPECT_NE(log.find("keychain: the new session could not be saved yet (trousseau : refused by the test)"),
            std::string::npos)
      << log;
  // The next save the session makes goes through once the store accepts it.
  world.store->refuse_saves = false;
  // Asking for the access token also retries the pending save. The token itself is unchanged,
  // which shows that no refresh was needed to get it stored.
  auto token = test::run(*world.runtime, signed_in->access_token());
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, world.access);
  EXPECT_FALSE(signed_in->unsaved());
  EXPECT_EQ(world.store->peek(world.entry)->refresh_token, "r1");
}

// ---- The facade's task ----

// Appends its name to a shared log when released.
struct Released {
  std::shared_ptr<std::vector<std::string>> log;
  std::string name;
  Released(std::shared_ptr<std::vector<std::string>> l, std::string n)
      : log(std::move(l)), name(std::move(n)) {}
  // Moving leaves the source's `log` null, so its destructor stays silent. However often the
  // object is moved, its name is logged once, when the last owner goes away.
  Released(Released&& other) noexcept : log(std::move(other.log)), name(std::move(other.name)) {}
  Released& operator=(Released&&) = delete;
  ~Released() {
    if (log) log->push_back(name);
  }
};

// The coroutine keeps the raw pointer, so `world` must outlive it; the test ensures this by
// running it to the end inside the loop. With `fails` set, it ends before a session exists.
asio::awaitable<Result<Session>> opened(SignInWorld* world, bool fails) {
  if (fails) co_return std::unexpected(error::Error(error::LoginTimeout{}));
  // Named: g++ 12 destroys temporaries built inside a co_await expression twice.
  std::string base = world->service.base_url();
  Account account{"u1", "Ana", "", ""};
  device::Device device{"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", std::string("Poste")};
  Tokens tokens = test::tokens_of("a", "r", 3600s);
  co_return co_await open_on_pool(std::move(base), world->entry, std::move(account), world->dir,
                                  std::move(device), std::move(tokens), world->store, world->network);
}

TEST(SignIn, SignalsItsEndOnlyOnceTheStartStepIsOver) {
  struct Case {
    bool future_fails;
    bool start_fails;
    std::string expected;
    std::vector<std::string> order;
  };
  // `done` comes from the last argument of `sign_in` and `feed` from what the start step captured.
  // The end is signalled after the start step has run, whether it succeeded or not, but before its
  // captures are released. If the sign-in fails, the start step is skipped and both are still
  // released in that order.
  const Case cases[] = {
      {false, false, "ok:u1", {"start", "done", "feed"}},
      {false, true, "Io", {"start", "done", "feed"}},
      {true, false, "LoginTimeout", {"done", "feed"}},
  };
  for (const auto& c : cases) {
    SignInWorld world;
    auto log = std::make_shared<std::vector<std::string>>();
    auto feed = std::make_shared<Released>(log, "feed");
    const bool start_fails = c.start_fails;
    auto start = [log, feed, start_fails](Session session) -> Result<std::string> {
      log->push_back("start");
      if (start_fails) return std::unexpected(error::Error::io("a feature did not open"));
      return "ok:" + session.account().id;
    };
    // Without this, the local handle would keep the object alive until the end of the loop body,
    // and `feed` would be missing from the log when it is compared.
    feed.reset();  // the start step holds the only handle
    auto out = test::run(*world.runtime,
                         sign_in(opened(&world, c.future_fails), std::move(start), Released(log, "done")));
    EXPECT_EQ(out ? *out : describe(out.error()), c.expected);
    EXPECT_EQ(*log, c.order);
  }
}

}  // namespace
}  // namespace quelt::session
