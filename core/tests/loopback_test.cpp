// test-label: net
#include "loopback.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "rt/harness.hpp"
#include "rt/task.hpp"
#include "util/base64.hpp"

namespace quelt::loopback {
namespace {

using namespace std::chrono_literals;
using rt::testing::make_runtime;
using rt::testing::run;

constexpr std::string_view kState = "k2oFbq3nDq0mW4a6-Vx1_3TzY9rJq8cN5bLh7eUgQfA";
// It has the same length as kState and differs in the last character alone, so a comparison that
// stopped early or looked at a prefix would let it through.
constexpr std::string_view kOtherState = "k2oFbq3nDq0mW4a6-Vx1_3TzY9rJq8cN5bLh7eUgQfB";

// ---- A raw client: exactly the bytes we choose, and every byte of the answer ----

int connect_to(const char* address, std::uint16_t port) {
  // The caller owns the returned descriptor. A socket that cannot be created throws, while a
  // failed connection gives -1, so accepts_connections can report false for a closed port without
  // hiding a broken setup.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool accepts_connections(std::uint16_t port, const char* address = "127.0.0.1") {
  const int fd = connect_to(address, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error here; without it SIGPIPE
    // would end the test process. A send may take fewer bytes than offered, so the loop drops what
    // was sent and goes on with the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes; a hang fails instead of blocking the test.
std::string receive_all(int fd) {
  std::string out;
  std::array<char, 4096> buffer{};
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 15 seconds start again with each read, so they bound the silence between two pieces and
    // not the whole answer.
    if (::poll(&p, 1, 15'000) != 1) throw std::runtime_error("the server did not answer in time");
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Zero is the orderly close that ends a page; a read error also ends the loop with what has
    // come so far. A body cut short would then disagree with its Content-Length in expect_page.
    if (n <= 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

enum class HalfClose { No, Yes };

std::string converse(std::uint16_t port, std::string_view request, HalfClose half_close = HalfClose::No) {
  const int fd = connect_to("127.0.0.1", port);
  if (fd < 0) throw std::runtime_error("connect");
  send_all(fd, request);
  // Closing the writing side alone shows the server the end of the request while the answer can
  // still be read.
  if (half_close == HalfClose::Yes) ::shutdown(fd, SHUT_WR);
  auto answer = receive_all(fd);
  ::close(fd);
  return answer;
}

std::string get(std::uint16_t port, std::string_view target) {
  // The target goes in as it is, with no encoding, so each test decides on its own percent signs
  // and odd paths.
  return converse(
      port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/html\r\n\r\n", target, port));
}

// ---- What a page must be ----

struct Page {
  // The views do not own their text and are given literals. The message is a std::string because
  // some tests build it at run time.
  std::string_view status_line;
  std::string_view title;
  std::string message;
};

const Page kConnected{"HTTP/1.1 200 OK", "Vous êtes connecté",
                      "Vous pouvez fermer cet onglet et revenir à Quelt Desktop."};
const Page kNotFound{"HTTP/1.1 404 Not Found", "Introuvable",
                     "Cette adresse ne sert qu'au retour de connexion."};
const Page kUnreadable{"HTTP/1.1 400 Bad Request", "Requête illisible",
                       "Relancez la connexion depuis Quelt Desktop."};
const Page kForeignState{"HTTP/1.1 400 Bad Request", "Connexion refusée",
                         "retour de connexion refusé : state inattendu."};

std::string sha256_base64(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  // SHA-256 fills the 32 bytes exactly. A policy's hash source is the base64 of these raw bytes,
  // not of their hexadecimal form.
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return util::base64_encode(digest);
}

// Returns the text after the first opening mark up to the next closing one, or an empty view if
// either is missing. In "[xy]" with the two brackets, start is 0 and end is 3, so it takes 3 - 0 -
// 1 = 2 characters from position 1: "xy". The view points into the text passed in, which must
// outlive it.
std::string_view between(std::string_view text, std::string_view open, std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string_view::npos) return {};
  const auto end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return {};
  return text.substr(start + open.size(), end - start - open.size());
}

// The head, line by line, as it must be sent; the body, checked for its texts.
void expect_page(const std::string& answer, const Page& page) {
  const auto blank = answer.find("\r\n\r\n");
  // In a helper, ASSERT returns from the helper alone; the calling test goes on to its next step
  // with the failure recorded.
  ASSERT_NE(blank, std::string::npos) << answer;
  const std::string body = answer.substr(blank + 4);
  // The head is compared as one text, so an extra, missing or reordered header fails. The length
  // is taken from the body received and counts bytes, which matters for the accented letters.
  EXPECT_EQ(answer.substr(0, blank + 4),
            fmt::format("{}\r\n"
                        "Content-Type: text/html; charset=utf-8\r\n"
                        "Content-Length: {}\r\n"
                        "Cache-Control: no-store\r\n"
                        "Referrer-Policy: no-referrer\r\n"
                        "Content-Security-Policy: {}\r\n"
                        "X-Content-Type-Options: nosniff\r\n"
                        "Connection: close\r\n"
                        "\r\n",
                        page.status_line, body.size(), content_security_policy()));
  EXPECT_NE(body.find(fmt::format("<title>{} · Quelt Desktop</title>", page.title)), std::string::npos);
  EXPECT_NE(body.find(fmt::format("<h1>{}</h1>", page.title)), std::string::npos) << body;
  EXPECT_NE(body.find(fmt::format("<p>{}</p>", page.message)), std::string::npos) << body;
  // The status line decides what else to expect: the script and the close button belong to the 200
  // page and must be absent from the others.
  const bool success = page.status_line.ends_with("200 OK");
  EXPECT_EQ(body.find("<script>") != std::string::npos, success);
  EXPECT_EQ(body.find("id=\"close\"") != std::string::npos, success);
}

// ---- Running the listener ----

// The harness hands back a default-constructible value.
asio::awaitable<std::optional<Result<CallbackListener>>> bind_on(Tcp::endpoint address, Timing timing) {
  co_return co_await CallbackListener::bind(address, timing);
}

Tcp::endpoint any_port(const char* address) {
  // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
  // real number is read back from local_endpoint.
  return Tcp::endpoint(asio::ip::make_address(address), 0);
}

class LoopbackTest : public ::testing::Test {
 protected:
  Result<CallbackListener> bind_at(Tcp::endpoint address, Timing timing = {}) {
    return std::move(*run(*m_runtime, bind_on(address, timing)));
  }

  CallbackListener bind_listener(Timing timing = {}) {
    auto listener = bind_at(any_port("127.0.0.1"), timing);
    // An ASSERT cannot be used in a function that returns a value, so a failure to bind throws,
    // which GoogleTest reports as a failed test.
    if (!listener) throw std::runtime_error(listener.error().debug());
    return std::move(*listener);
  }

  rt::Task<Result<std::string>> start_wait(CallbackListener listener, std::string_view state = kState) {
    // The listener moves into the wait, so a test must read its port before calling this. The
    // state is copied into a string because the task outlives the view.
    return rt::spawn(m_runtime->executor(), CallbackListener::wait(std::move(listener), std::string(state)));
  }

  Result<std::string> result_of(rt::Task<Result<std::string>>& task) {
    auto joined = run(*m_runtime, task.join());
    // Two levels of failure are kept apart. A task that was cancelled or that threw ends the test
    // here; a refused sign-in is a normal end and comes back inside the Result.
    if (!joined) throw std::runtime_error("the wait did not end normally: " + joined.error().message());
    return std::move(*joined);
  }

  // Its work goes on while the test thread blocks in connect, poll or curl. The raw client depends
  // on that, because it waits for answers that the listener gives on this runtime.
  std::shared_ptr<rt::Runtime> m_runtime = make_runtime();
};

TEST_F(LoopbackTest, RedirectUriCarriesTheBoundAddressAndPort) {
  struct Case {
    const char* address;
    const char* host;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto listener = bind_at(any_port(c.address));
    // The IPv6 case comes last, so a machine without it skips the test once the IPv4 case has been
    // checked. The address needs brackets in the URI to keep its colons apart from the port.
    if (!listener && std::string_view(c.address) == "::1") GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(listener.has_value()) << listener.error().debug();
    const auto port = listener->local_endpoint().port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(listener->redirect_uri(), fmt::format("http://{}:{}/callback", c.host, port));
  }
}

TEST_F(LoopbackTest, BindRefusesATakenPortAndAnyAddressOffTheLoopback) {
  auto first = bind_listener();
  const auto taken = first.local_endpoint();
  // The first listener must still be alive here, as it is what holds the port.
  auto again = bind_at(taken);
  ASSERT_FALSE(again.has_value());
  ASSERT_TRUE(again.error().is<error::Io>());
  EXPECT_EQ(again.error().get<error::Io>()->error.raw_os_error(), EADDRINUSE);

  // With port 0 no conflict is possible, so the refusal must come from the address. Both are
  // wildcards, which would open the callback to other machines.
  for (const char* address : {"0.0.0.0", "::"}) {
    auto wide = bind_at(any_port(address));
    ASSERT_FALSE(wide.has_value()) << address;
    EXPECT_TRUE(wide.error().is<error::Io>());
  }

  // Bound to 127.0.0.1 only: another loopback address of this machine finds nothing on the port.
  EXPECT_TRUE(accepts_connections(taken.port()));
  EXPECT_FALSE(accepts_connections(taken.port(), "127.0.0.2"));
}

TEST_F(LoopbackTest, WaitRefusesWhatIsNotTheRedirectAndReturnsTheCode) {
  auto listener = bind_listener();
  const auto port = listener.local_endpoint().port();
  auto task = start_wait(std::move(listener));

  // A foreign state, the root and an icon: each answered, none ends the wait.
  expect_page(get(port, fmt::format("/callback?state={}&code=stolen", kOtherState)), kForeignState);
  // A callback with no state at all is treated like one with a foreign state: the code is not
  // taken and the wait goes on, so a stray request cannot end a sign-in.
  expect_page(get(port, fmt::format("/callback?code=stolen")), kForeignState);
  expect_page(get(port, "/"), kNotFound);
  expect_page(get(port, "/favicon.ico"), kNotFound);
  // The path must match exactly. Another letter case or a final slash gives the not-found page,
  // even with the right state and a code.
  expect_page(get(port, fmt::format("/Callback?state={}&code=c", kState)), kNotFound);
  expect_page(get(port, fmt::format("/callback/?state={}&code=c", kState)), kNotFound);
  EXPECT_FALSE(task.is_finished());

  // The order of the parameters does not matter and an unknown one is ignored. The code is handed
  // over decoded: 4%2F0Ab-x becomes 4/0Ab-x.
  expect_page(get(port, fmt::format("/callback?code=4%2F0Ab-x&state={}&scope=desktop", kState)), kConnected);
  EXPECT_EQ(result_of(task), "4/0Ab-x");
}

TEST_F(LoopbackTest, WaitEndsWithTheRefusalAfterAnsweringIt) {
  struct Case {
    std::string query;
    std::string message;  // as the page shows it
    error::Error error;
  };
  // The second case carries markup in the error: the page shows it escaped while the returned
  // error keeps it raw. Its code is ignored because an error is present. An empty code and a
  // missing one are the same refusal.
  const Case cases[] = {
      {fmt::format("state={}&error=access_denied", kState), "connexion refusée : access_denied.",
       error::OAuth{"access_denied", ""}},
      {fmt::format("state={}&error=%3Cb%3Ebold%3C%2Fb%3E&error_description=x&code=c", kState),
       "connexion refusée : &lt;b&gt;bold&lt;/b&gt;.", error::OAuth{"<b>bold</b>", "x"}},
      {fmt::format("state={}&code=", kState), "réponse inattendue de l'API : retour de connexion sans code.",
       error::Error::invalid_response("retour de connexion sans code")},
      {fmt::format("state={}", kState), "réponse inattendue de l'API : retour de connexion sans code.",
       error::Error::invalid_response("retour de connexion sans code")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // With the right state a refusal ends the wait, so each case needs a listener of its own.
    auto listener = bind_listener();
    const auto port = listener.local_endpoint().port();
    auto task = start_wait(std::move(listener));
    // The page is read in full before the result is collected: the browser gets its explanation
    // even though the sign-in has failed.
    expect_page(get(port, "/callback?" + c.query),
                Page{"HTTP/1.1 400 Bad Request", "Connexion refusée", c.message});
    const auto result = result_of(task);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug(), c.error.debug());
    EXPECT_FALSE(accepts_connections(port));  // the listener closed with the wait
  }
}

TEST_F(LoopbackTest, UnreadableRequestsGetTheBadRequestPageAndTheWaitGoesOn) {
  // The silent and the incomplete request never end by themselves, so it is this limit that gets
  // them answered. It is kept short for the sake of the test's duration.
  auto listener = bind_listener(Timing{.read_limit = 300ms});
  const auto port = listener.local_endpoint().port();
  auto task = start_wait(std::move(listener));
  const std::string good = fmt::format("/callback?state={}&code=c", kState);

  struct Case {
    const char* name;
    std::string request;
    const Page& page;
    HalfClose half_close = HalfClose::No;
  };
  // "GET /callback?" is 14 bytes long, so adding kHeadLimit + 1 - 14 letters makes a request of
  // kHeadLimit + 1 bytes, one past the limit and with no line end. In the last case the half-close
  // ends the head, and the line is read although it has no version and no blank line.
  const Case cases[] = {
      {"post", fmt::format("POST {} HTTP/1.1\r\n\r\n", good), kUnreadable},
      {"lower-case get", fmt::format("get {} HTTP/1.1\r\n\r\n", good), kUnreadable},
      {"no space", "GET\r\n\r\n", kUnreadable},
      {"not UTF-8", "GET " + good + "\xff HTTP/1.1\r\n\r\n", kUnreadable},
      {"head past the limit", "GET /callback?" + std::string(kHeadLimit + 1 - 14, 'a'), kUnreadable},
      {"silent", "", kUnreadable},
      {"incomplete", "GET /callback?state=", kUnreadable},
      // A long head that ends in time is read; the empty target is a path like any other.
      {"long head", "GET /elsewhere HTTP/1.1\r\nX-Pad: " + std::string(16000, 'p') + "\r\n\r\n", kNotFound},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", kNotFound},
      {"closed after the line", "GET /elsewhere", kNotFound, HalfClose::Yes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_page(converse(port, c.request, c.half_close), c.page);
    // One and the same wait goes through all the cases, which shows that none of them ends it or
    // uses up the listener.
    EXPECT_FALSE(task.is_finished());
  }
  expect_page(get(port, good), kConnected);
  EXPECT_EQ(result_of(task), "c");
}

TEST_F(LoopbackTest, LingeringAnswersTheTabThenCloses) {
  // The linger time leaves room for the requests below and is still short enough to watch it end.
  // The read limit is longer, so the silent connection is not answered with the bad-request page
  // in the meantime.
  auto listener = bind_listener(Timing{.read_limit = 5s, .linger_time = 1500ms});
  const auto port = listener.local_endpoint().port();
  auto task = start_wait(std::move(listener));
  expect_page(get(port, fmt::format("/callback?state={}&code=c", kState)), kConnected);
  // The result is available while the port still answers: lingering goes on after the wait has
  // returned and does not delay the sign-in.
  ASSERT_EQ(result_of(task), "c");

  // A silent tab holds up no other: each lingering connection has a task of its own.
  const int silent = connect_to("127.0.0.1", port);
  ASSERT_GE(silent, 0);
  expect_page(get(port, "/connected"), kConnected);
  // Once the code has been taken, the callback path shows the success page whatever its query
  // says. Reloading the tab therefore does not turn a successful sign-in into a refusal.
  expect_page(get(port, "/callback?state=anything&code=again"), kConnected);
  expect_page(get(port, "/callback"), kConnected);
  expect_page(get(port, "/"), kNotFound);
  expect_page(get(port, "/connected/x"), kNotFound);
  pollfd p{silent, POLLIN, 0};
  // A poll with no timeout returns 0 when there is neither data nor a close to report, so the
  // server has left this connection open.
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // still waiting for its request, nothing answered
  ::close(silent);

  // After the linger time the port no longer accepts connections.
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  // The exact moment of closing is not known, so the port is tried again every 50 ms. The 15
  // seconds only keep a listener that never closes from hanging the test.
  while (accepts_connections(port) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(accepts_connections(port));
}

TEST_F(LoopbackTest, AbortingTheWaitClosesTheListener) {
  auto listener = bind_listener();
  const auto port = listener.local_endpoint().port();
  auto task = start_wait(std::move(listener));
  ASSERT_TRUE(accepts_connections(port));
  task.abort();
  auto joined = run(*m_runtime, task.join());
  // An aborted task gives a cancellation from join and not a refused sign-in inside the Result.
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  // There is no retry loop here, unlike after a success: the port must be closed by the time join
  // returns, with no lingering.
  EXPECT_FALSE(accepts_connections(port));
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // libcurl aborts the transfer if the returned count differs from the bytes it offered. It may
  // call this several times for one answer, hence the append.
  return size * count;
}

TEST_F(LoopbackTest, AnHttpClientReadsTheSuccessPage) {
  auto listener = bind_listener();
  const std::string url =
      fmt::format("http://127.0.0.1:{}/callback?state={}&code=c", listener.local_endpoint().port(), kState);
  auto task = start_wait(std::move(listener));

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string head;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps a proxy set in the environment out of the way, since it could not reach the loopback
  // address of this machine.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  // The type points into memory owned by the handle, so it is copied before the cleanup frees it.
  const std::string content_type = type ? type : "";
  curl_easy_cleanup(curl);

  // The checks wait until the handle has been released, because a failed ASSERT returns at once
  // and would leak it.
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(content_type, "text/html; charset=utf-8");
  EXPECT_NE(body.find("<h1>Vous êtes connecté</h1>"), std::string::npos);
  EXPECT_EQ(result_of(task), "c");
}

// ---- Pages ----

TEST(PageTest, EscapesMarkupButNotTheApostrophe) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  // An entity already present in the text is escaped again, so the page shows it as it was typed.
  // Accented letters pass unchanged, as the page is sent in UTF-8.
  const Case cases[] = {
      {"<b>gras</b>", "&lt;b&gt;gras&lt;/b&gt;"},
      {"a \"b\" & 'c'", "a &quot;b&quot; &amp; 'c'"},
      {"&lt;", "&amp;lt;"},
      {"déjà vu", "déjà vu"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_escape(c.text), c.escaped);

  const auto shown = page("<b>titre</b>", "<script>alert(1)</script>", Outcome::Failure);
  EXPECT_NE(shown.find("<h1>&lt;b&gt;titre&lt;/b&gt;</h1>"), std::string::npos);
  EXPECT_NE(shown.find("<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"), std::string::npos);
  // A failure page has no script of its own, so one found here could only have come from the
  // message.
  EXPECT_EQ(shown.find("<script>"), std::string::npos);
}

TEST(PageTest, PolicyAllowsExactlyTheEmbeddedScript) {
  const auto success = page("Vous êtes connecté", "m", Outcome::Success);
  // The hash covers the exact bytes between the two tags, blanks and line ends included. Changing
  // the script without changing the policy would make the browser refuse to run it, and the tab
  // would keep its original address.
  const auto script = between(success, "<script>", "</script>");
  ASSERT_FALSE(script.empty());
  // The second search starts one character after the first match. The policy holds a single hash,
  // so a second script would be blocked.
  EXPECT_EQ(success.find("<script", success.find("<script>") + 1), std::string::npos);  // only one
  EXPECT_NE(script.find("history.replaceState"), std::string::npos);
  EXPECT_NE(script.find("\"/connected\""), std::string::npos);
  EXPECT_NE(script.find("window.close()"), std::string::npos);
  EXPECT_EQ(
      content_security_policy(),
      fmt::format("default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-{}'; img-src data:; "
                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
                  sha256_base64(script)));
}

TEST(PageTest, PagesHoldTheirPartsInOrder) {
  struct Case {
    Outcome outcome;
    std::vector<std::string_view> parts;
  };
  const Case cases[] = {
      {Outcome::Success,
       {"<!doctype html>",
        "<html lang=\"fr\">",
        "<meta charset=\"utf-8\">",
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
        "<meta name=\"referrer\" content=\"no-referrer\">",
        "<link rel=\"icon\" href=\"data:,\">",
        "<title>T · Quelt Desktop</title>",
        "<style>",
        "--accent-hover:#3f6212",
        "prefers-color-scheme:dark",
        "--accent-hover:#65a30d",
        "</style>",
        "<main>",
        "<div class=\"logo\">",
        "<svg viewBox=\"0 0 64 64\"",
        "fill=\"#365314\"",
        "translate(9.6 9.6) scale(0.7)",
        "M32 58V30",
        "fill=\"#a3e635\"",
        "<svg class=\"badge\" viewBox=\"0 0 24 24\"",
        "fill=\"#4d7c0f\"",
        "M7 12.5l3.2 3.2L17 9",
        "<h1>T</h1>",
        "<p>M</p>",
        "<button id=\"close\" type=\"button\" hidden>Fermer l'onglet</button>",
        "<script>",
        "</script>",
        "</main>",
        "</html>"}},
      {Outcome::Failure,
       {"<!doctype html>", "<html lang=\"fr\">", "<title>T · Quelt Desktop</title>", "<style>", "</style>",
        "<main>", "<div class=\"logo\">", "<svg viewBox=\"0 0 64 64\"", "<svg class=\"badge\"",
        "fill=\"#b91c1c\"", "M8.5 8.5l7 7M15.5 8.5l-7 7", "<h1>T</h1>", "<p>M</p>", "</main>", "</html>"}},
  };
  for (const auto& c : cases) {
    const auto text = page("T", "M", c.outcome);
    std::size_t at = 0;
    for (const auto part : c.parts) {
      const auto found = text.find(part, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
      // The next search starts after the part just found, which is what checks the order. The 15
      // characters of the doctype, found at 0, make it start at 15. It also lets similar parts be
      // told apart: the light accent colour must come before the dark one.
      at = found + part.size();
    }
  }
}

// ---- Redirect checks ----

std::string outcome_of(const Result<std::string>& r) {
  // Puts success and refusal into one comparable text, so that a table needs a single column for
  // both. The prefix marks a code as a success.
  return r ? "code " + *r : r.error().debug();
}

TEST(CheckQueryTest, GivesTheCodeOrTheRefusal) {
  const std::string s(kState);
  const std::string mismatch = error::Error(error::StateMismatch{}).debug();
  const std::string no_code = error::Error::invalid_response("retour de connexion sans code").debug();
  struct Case {
    std::string query;
    std::string outcome;
  };
  // The state is judged first, then an error, then the code. Without the right state neither of
  // the other two is looked at. Where a name is repeated the last value counts, a plus sign
  // decodes to a space, and names are case-sensitive, so "Code" is no code. The altered states
  // cover one character too many, one too few and none.
  const Case cases[] = {
      {"state=" + s + "&code=abc", "code abc"},
      {"code=abc&state=" + s, "code abc"},
      {"state=" + s + "&code=a%2Fb+c%C3%A9", "code a/b cé"},
      {"state=" + s + "&code=1&code=2", "code 2"},
      {"state=other&state=" + s + "&code=abc", "code abc"},
      {"state=" + s + "&state=other&code=abc", mismatch},  // the last value wins
      {"state=" + std::string(kOtherState) + "&code=abc", mismatch},
      {"state=" + s + "x&code=abc", mismatch},
      {"state=" + s.substr(1) + "&code=abc", mismatch},
      {"state=&code=abc", mismatch},
      {"code=abc", mismatch},
      {"", mismatch},
      {"error=access_denied", mismatch},  // no error is believed without the state
      {"state=" + s + "&error=access_denied", error::Error(error::OAuth{"access_denied", ""}).debug()},
      {"state=" + s + "&error=access_denied&error_description=Refus%C3%A9+par+vous",
       error::Error(error::OAuth{"access_denied", "Refusé par vous"}).debug()},
      {"state=" + s + "&code=abc&error=server_error",  // an error wins over a code
       error::Error(error::OAuth{"server_error", ""}).debug()},
      {"state=" + s + "&code=", no_code},
      {"state=" + s, no_code},
      {"state=" + s + "&Code=abc", no_code},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(outcome_of(check_query(c.query, kState)), c.outcome);
  }
}

TEST(ParseCallbackTest, ChecksTheQueryOfADeepLink) {
  const std::string s(kState);
  const std::string unreadable = error::Error::invalid_response("URL de retour illisible").debug();
  struct Case {
    std::string link;
    std::string outcome;
  };
  // The query alone decides: the path is not compared and the fragment is dropped. A link with no
  // query behaves like an empty one and fails on the state. The last three have no scheme and do
  // not parse as a URL, so the right state in the first of them does not help.
  const Case cases[] = {
      {"fr.queltapp.desktop:/callback?state=" + s + "&code=abc", "code abc"},
      {"fr.queltapp.desktop:/callback?code=abc&state=" + s + "#ignored", "code abc"},
      {"fr.queltapp.desktop:/other?code=abc&state=" + s, "code abc"},  // path not examined
      {"fr.queltapp.desktop:/callback?code=abc&state=" + std::string(kOtherState),
       error::Error(error::StateMismatch{}).debug()},
      {"fr.queltapp.desktop:/callback", error::Error(error::StateMismatch{}).debug()},
      {"fr.queltapp.desktop:/callback?state=" + s + "&error=access_denied&error_description=non",
       error::Error(error::OAuth{"access_denied", "non"}).debug()},
      {"fr.queltapp.desktop:/callback?state=" + s,
       error::Error::invalid_response("retour de connexion sans code").debug()},
      {"/callback?state=" + s + "&code=abc", unreadable},
      {"callback", unreadable},
      {"", unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(outcome_of(parse_callback(c.link, kState)), c.outcome);
  }
}

// ---- Deep links ----

asio::awaitable<Result<std::string>> deep_link_wait(rt::OneshotReceiver<std::string> link,
                                                    std::string state) {
  // The receiver gives nothing when its sending side has gone away, as happens when a later wait
  // takes its place. The function owns both the receiver and the state, because the coroutine
  // outlives the call that starts it.
  auto url = co_await link.recv();
  if (!url) co_return std::unexpected(error::LoginTimeout{});
  co_return parse_callback(*url, state);
}

TEST(DeepLinkTest, ReachesOnlyAWaitingSignIn) {
  auto runtime = make_runtime();
  const std::string link = fmt::format("fr.queltapp.desktop:/callback?state={}&code=deep", kState);

  EXPECT_FALSE(deliver_deep_link(link));  // nobody waits

  // await_deep_link runs here as an argument, before the task is started, so the slot is filled
  // when the next line delivers. The result does not depend on how soon the coroutine runs.
  auto task = rt::spawn(runtime->executor(), deep_link_wait(await_deep_link(), std::string(kState)));
  EXPECT_TRUE(deliver_deep_link(link));
  EXPECT_FALSE(deliver_deep_link(link));  // taken once: the slot is empty again
  auto joined = run(*runtime, task.join());
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(outcome_of(*joined), "code deep");
}

TEST(DeepLinkTest, ALaterWaitClosesTheEarlierOne) {
  auto runtime = make_runtime();
  auto earlier = rt::spawn(runtime->executor(), deep_link_wait(await_deep_link(), std::string(kState)));
  // Registering the second wait drops the sender of the first, which then ends by itself with
  // LoginTimeout; no link has been delivered yet.
  auto later = rt::spawn(runtime->executor(), deep_link_wait(await_deep_link(), std::string(kState)));

  auto first = run(*runtime, earlier.join());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(outcome_of(*first), error::Error(error::LoginTimeout{}).debug());

  // Delivery reports true even for a foreign state: it hands over the link without reading it. The
  // refusal comes from the wait that receives it.
  EXPECT_TRUE(deliver_deep_link(fmt::format("fr.queltapp.desktop:/callback?state={}&code=x", kOtherState)));
  auto second = run(*runtime, later.join());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(outcome_of(*second), error::Error(error::StateMismatch{}).debug());
}

TEST(DeepLinkTest, AWaitThatEndedTakesNothing) {
  { auto receiver = await_deep_link(); }
  // The receiver of the block above is already destroyed, so nothing can take the link and the
  // caller is told so. The second try must give the same answer.
  EXPECT_FALSE(deliver_deep_link("fr.queltapp.desktop:/callback?code=x"));
  EXPECT_FALSE(deliver_deep_link("fr.queltapp.desktop:/callback?code=x"));
}

}  // namespace
}  // namespace quelt::loopback
