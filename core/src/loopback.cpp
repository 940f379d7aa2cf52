/*
 * Runs a small HTTP server on the loopback interface that waits for a browser to come back from a
 * sign-in, checks the query it brings and answers with an HTML page built in memory. A listener is
 * bound first, gives out its redirect address, and is then moved into the wait, which handles
 * connections one by one until a code or a final error arrives. On success the acceptor moves on
 * to a detached task that answers reloads for a limited time. Redirects that arrive as deep links
 * pass instead through one global slot guarded by a mutex.
 */
#include "loopback.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <system_error>
#include <utility>

#include "rt/task.hpp"
#include "rt/time.hpp"
#include "url.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace quelt::loopback {

// There is one slot for the whole process, so one deep-link wait can be pending at a time. Senders
// enter and leave it by exchange under its mutex.
DeepLinkSlot PENDING_DEEP_LINK;

namespace {

constexpr std::string_view kUnreadableTitle = "Requête illisible";
constexpr std::string_view kUnreadableMessage = "Relancez la connexion depuis Quelt Desktop.";
constexpr std::string_view kNotFoundTitle = "Introuvable";
constexpr std::string_view kNotFoundMessage = "Cette adresse ne sert qu'au retour de connexion.";
constexpr std::string_view kConnectedTitle = "Vous êtes connecté";
constexpr std::string_view kConnectedMessage = "Vous pouvez fermer cet onglet et revenir à Quelt Desktop.";
// This title has no fixed message beside it: the wait builds the text from the error it met.
constexpr std::string_view kRefusedTitle = "Connexion refusée";

// The success page's only script. It takes code and state out of the address bar (a reload asks for
// "/connected"), and shows a button that closes the tab, or says how to when the browser refuses.
// The policy's hash is computed over this very text.
constexpr std::string_view kScript =
    "history.replaceState(null,\"\",\"/connected\");"
    "var b=document.getElementById(\"close\");"
    "b.hidden=false;"
    "b.addEventListener(\"click\",function(){"
    "window.close();"
    "setTimeout(function(){"
    "if(window.closed)return;"
    "var d=navigator.userAgentData;"
    "var mac=d&&d.platform?d.platform===\"macOS\":/Mac|iPhone|iPad/.test(navigator.platform);"
    "var p=document.createElement(\"p\");"
    "p.className=\"hint\";"
    "p.textContent=\"Fermez cet onglet (\"+(mac?\"\\u2318W\":\"Ctrl+W\")+\")\";"
    "b.replaceWith(p);"
    "},300);"
    "});";

// The policy admits inline styles without a hash, so this text can change freely. It reaches
// fmt::format as an argument, never as the format string, so its braces need no doubling. The
// "hint" class is used by the paragraph the script creates.
constexpr std::string_view kStyle =
    ":root{color-scheme:light dark;--bg:#f5f5f4;--card:#fff;--fg:#1c1917;--muted:#57534e;--line:#e7e5e4;"
    "--accent:#365314;--accent-hover:#3f6212}\n"
    "@media (prefers-color-scheme:dark){:root{--bg:#1c1917;--card:#292524;--fg:#fafaf9;--muted:#a8a29e;"
    "--line:#44403c;--accent:#4d7c0f;--accent-hover:#65a30d}}\n"
    "*{box-sizing:border-box}\n"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;background:var(--bg);color:var(--fg);"
    "font:16px/1.5 Inter,system-ui,-apple-system,\"Segoe UI\",sans-serif;padding:16px}\n"
    "main{background:var(--card);border:1px solid var(--line);border-radius:20px;padding:40px 36px;"
    "max-width:420px;width:100%;text-align:center;box-shadow:0 10px 30px rgba(0,0,0,.06)}\n"
    ".logo{position:relative;width:72px;height:72px;margin:0 auto 20px}\n"
    ".logo>svg:first-child{width:72px;height:72px;display:block}\n"
    ".badge{position:absolute;right:-6px;bottom:-6px;width:28px;height:28px;border-radius:50%;"
    "background:var(--card);padding:2px}\n"
    "h1{font-size:22px;font-weight:700;margin:0 0 8px}\n"
    "p{margin:0;color:var(--muted)}\n"
    "button{margin-top:24px;padding:10px 22px;border:0;border-radius:10px;background:var(--accent);"
    "color:#fff;font:inherit;font-weight:600;cursor:pointer}\n"
    "button:hover{background:var(--accent-hover)}\n"
    "button:focus-visible{outline:2px solid var(--accent);outline-offset:3px}\n"
    "button[hidden]{display:none}\n"
    ".hint{margin-top:24px;color:var(--fg);font-weight:600}\n";

// Drawn inline, so the page needs no image request. The group is centred in the 64-unit view box:
// scaled by 0.7 it spans 44.8, which leaves 19.2, or 9.6 on each side.
constexpr std::string_view kBrandMark =
    "<svg viewBox=\"0 0 64 64\" aria-hidden=\"true\">"
    "<rect x=\"2\" y=\"2\" width=\"60\" height=\"60\" rx=\"14\" fill=\"#365314\"/>"
    "<g transform=\"translate(9.6 9.6) scale(0.7)\">"
    "<path d=\"M32 58V30\" stroke=\"#fff\" stroke-width=\"6\" stroke-linecap=\"round\" fill=\"none\"/>"
    "<path d=\"M32 41C32 31 25 24 14 24C14 34 21 41 32 41Z\" fill=\"#fff\"/>"
    "<path d=\"M32 32C32 19 41 10 54 10C54 23 45 32 32 32Z\" fill=\"#a3e635\"/>"
    "</g></svg>";

constexpr std::string_view kSuccessBadge =
    "<svg class=\"badge\" viewBox=\"0 0 24 24\" aria-hidden=\"true\">"
    "<circle cx=\"12\" cy=\"12\" r=\"11\" fill=\"#4d7c0f\"/>"
    "<path d=\"M7 12.5l3.2 3.2L17 9\" stroke=\"#fff\" stroke-width=\"2.4\" fill=\"none\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"
    "</svg>";

constexpr std::string_view kFailureBadge =
    "<svg class=\"badge\" viewBox=\"0 0 24 24\" aria-hidden=\"true\">"
    "<circle cx=\"12\" cy=\"12\" r=\"11\" fill=\"#b91c1c\"/>"
    "<path d=\"M8.5 8.5l7 7M15.5 8.5l-7 7\" stroke=\"#fff\" stroke-width=\"2.4\" stroke-linecap=\"round\"/>"
    "</svg>";

// Statuses other than 200 and 404 fall through to the phrase for 400, so answering with a further
// status needs a case here first.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Bad Request";
  }
}

// The listener's socket lives on the context itself, not on the strand of the coroutine that bound it:
// it passes from the sign-in's task to the linger task.
asio::any_io_executor plain_executor(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  // target() gives null unless the stored type matches exactly, so a strand over the concrete
  // io_context executor and one over the type-erased executor each need their own test.
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return strand->get_inner_executor();
  return ex;
}

error::IoError io_error(const std::error_code& ec) { return error::IoError::from_error_code(ec); }

// Cancellation (an aborted task, a lost select) ends the coroutine as it ends every rt wait.
void rethrow_if_cancelled(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

// The target of the head's first line when it is a GET; anything after the target is not examined.
std::optional<std::string> target_of(std::string_view head) {
  // The test covers everything received, header fields included, not just the request line that is
  // used below.
  if (!util::is_valid_utf8(head)) return std::nullopt;
  // Without a line feed, as when the browser closed early, find gives npos and the whole text
  // counts as the first line.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, space) != "GET") return std::nullopt;
  const std::string_view rest = line.substr(space + 1);
  // "GET /callback?code=a HTTP/1.1" leaves "/callback?code=a HTTP/1.1" in rest and gives
  // "/callback?code=a". With no second space the whole rest is the target, which may be empty.
  return std::string(rest.substr(0, rest.find(' ')));
}

// Compares in time independent of where the texts differ; only the length may show.
bool same_secret(std::string_view a, std::string_view b) {
  // The sizes must be compared first: CRYPTO_memcmp reads a.size() bytes from both sides and would
  // run past the end of a shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The socket is taken by value so that the detached task's frame owns it and closes it at the end.
// The query is not looked at: the sign-in already has its code, and this only redraws the page.
asio::awaitable<void> serve_lingering(Tcp::socket socket, Duration read_limit) {
  auto request = co_await read_request(socket, read_limit);
  // read_request has already sent the 400 page, so nothing more may be written here.
  if (!request) co_return;
  if (request->path == "/callback" || request->path == "/connected") {
    auto written = co_await respond(socket, 200, kConnectedTitle, kConnectedMessage);
    (void)written;
  } else {
    auto written = co_await respond(socket, 404, kNotFoundTitle, kNotFoundMessage);
    (void)written;
  }
}

// The reference stays valid because the acceptor lives in the frame of lingering, which awaits
// this loop.
asio::awaitable<void> accept_each(Tcp::acceptor& acceptor, Duration read_limit) {
  for (;;) {
    std::error_code ec;
    Tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // An aborted accept is the ordinary end, when the linger time runs out, so only other errors
      // are logged.
      if (ec != asio::error::operation_aborted)
        spdlog::debug("loopback: lingering ended early ({})", ec.message());
      co_return;
    }
    // A slow tab must not hold up another one.
    rt::spawn_detached(acceptor.get_executor(), serve_lingering(std::move(socket), read_limit));
  }
}

asio::awaitable<void> lingering(Tcp::acceptor acceptor, Timing timing) {
  // The limit covers accepting only. A connection accepted just before the end still gets its full
  // read limit in its own task.
  auto ended = co_await rt::timeout(timing.linger_time, accept_each(acceptor, timing.read_limit));
  (void)ended;
  // The acceptor closes with this frame; connection tasks still running finish on their own.
}

}  // namespace

// ---- Pages ----

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an inserted entity is never escaped again: "a<b"
  // becomes "a&lt;b". Going byte by byte is correct for UTF-8, whose multi-byte characters contain
  // no ASCII bytes.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string page(std::string_view title, std::string_view message, Outcome outcome) {
  // Both texts are escaped before they are placed, because a message can come from an error's
  // display and not only from the constants above.
  const std::string t = html_escape(title);
  const std::string m = html_escape(message);
  const bool success = outcome == Outcome::Success;
  std::string out;
  // Only a first allocation to avoid regrowth; a longer page still fits.
  out.reserve(6000);
  out += "<!doctype html>\n<html lang=\"fr\">\n<head>\n";
  out += "<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
  out += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  // An empty data URL as icon keeps the browser from requesting /favicon.ico, which would take up
  // a connection of its own. The policy's "img-src data:" goes with it.
  out += "<link rel=\"icon\" href=\"data:,\">\n";
  out += fmt::format("<title>{} · Quelt Desktop</title>\n", t);
  out += fmt::format("<style>\n{}</style>\n", kStyle);
  out += "</head>\n<body>\n<main>\n";
  out += fmt::format("<div class=\"logo\">{}{}</div>\n", kBrandMark, success ? kSuccessBadge : kFailureBadge);
  out += fmt::format("<h1>{}</h1>\n<p>{}</p>\n", t, m);
  // The button starts hidden and the script reveals it, so a browser that does not run the script
  // shows no button that does nothing.
  if (success) {
    out += "<button id=\"close\" type=\"button\" hidden>Fermer l'onglet</button>\n";
    // No space or line break may come between the tags and the script: the browser hashes the
    // element's exact text, and one extra byte would make the policy block it.
    out += fmt::format("<script>{}</script>\n", kScript);
  }
  out += "</main>\n</body>\n</html>\n";
  return out;
}

std::string content_security_policy() {
  // Computed from the constant for each answer, so an edit of the script changes the hash with it.
  const auto digest = util::sha256(kScript);
  return fmt::format(
      "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-{}'; img-src data:; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      util::base64_encode(digest));
}

// ---- Connections ----

asio::awaitable<std::optional<std::string>> read_target(Tcp::socket& socket) {
  std::string buffer;
  std::array<char, 1024> chunk{};
  for (;;) {
    std::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // An early close is not a failure: target_of judges whatever arrived, even without the blank
    // line.
    if (ec == asio::error::eof) break;  // the browser closed its side: take what came
    // Must come before the general test, or a cancelled read would pass for an unreadable request.
    rethrow_if_cancelled(ec);
    if (ec) co_return std::nullopt;
    // The blank line may be split between two reads, so the search restarts three bytes back. With
    // 100 bytes ending in "\r\n\r", it starts at 97 and finds the match once "\n" arrives. The
    // size test keeps the unsigned subtraction from wrapping.
    const std::size_t from = buffer.size() < 3 ? 0 : buffer.size() - 3;
    buffer.append(chunk.data(), n);
    if (buffer.find("\r\n\r\n", from) != std::string::npos) break;
    // Tested after the append, so the buffer can reach 16384 + 1024 = 17408 bytes before reading
    // stops.
    if (buffer.size() > kHeadLimit) co_return std::nullopt;
  }
  co_return target_of(buffer);
}

asio::awaitable<std::optional<Request>> read_request(Tcp::socket& socket, Duration limit) {
  auto target = co_await rt::timeout(limit, read_target(socket));
  // The outer layer is empty when the time ran out, the inner one when read_target found no usable
  // GET. Both get the same page.
  if (!target || !*target) {
    auto written = co_await respond(socket, 400, kUnreadableTitle, kUnreadableMessage);
    (void)written;
    co_return std::nullopt;
  }
  const std::string& text = **target;
  // "/callback?code=a&state=b" splits into "/callback" and "code=a&state=b"; a later "?" stays in
  // the query. The path is not percent-decoded, so callers compare it literally.
  const auto question = text.find('?');
  if (question == std::string::npos) co_return Request{text, {}};
  co_return Request{text.substr(0, question), text.substr(question + 1)};
}

asio::awaitable<Result<void>> respond(Tcp::socket& socket, int status, std::string_view title,
                                      std::string_view message) {
  // The status alone picks the page's look: 200 gets the success badge and script, anything else
  // the failure badge.
  const std::string body = page(title, message, status == 200 ? Outcome::Success : Outcome::Failure);
  // Content-Length must count bytes, not characters; body.size() does, accented letters included.
  const std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Length: {}\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: {}\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n"
      "\r\n",
      status, reason_phrase(status), body.size(), content_security_policy());
  // These buffers only point into head and body, so both strings must stay alive in this frame
  // until the write has completed.
  const std::array buffers{asio::buffer(head), asio::buffer(body)};
  std::error_code ec;
  co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
  rethrow_if_cancelled(ec);
  if (ec) co_return std::unexpected(io_error(ec));
  socket.shutdown(Tcp::socket::shutdown_send, ec);  // the page is out; a peer gone by now is no matter
  co_return Result<void>{};
}

// ---- Redirect checks ----

Result<std::string> check_query(std::string_view query, std::string_view expected_state) {
  std::map<std::string, std::string, std::less<>> pairs;
  for (auto& [name, value] : url::form_urldecode(query))
    pairs.insert_or_assign(std::move(name), std::move(value));

  const auto state = pairs.find("state");
  // The state comes before everything else. Were "error" read first, a request with a foreign
  // state could yield an OAuth error, which ends the wait instead of being refused and passed
  // over.
  if (state == pairs.end() || !same_secret(state->second, expected_state))
    return std::unexpected(error::StateMismatch{});
  // An error wins even when a code is present as well.
  if (const auto error = pairs.find("error"); error != pairs.end()) {
    const auto description = pairs.find("error_description");
    return std::unexpected(
        error::OAuth{error->second, description == pairs.end() ? std::string() : description->second});
  }
  // An empty value, as in "code=", counts as no code.
  if (const auto code = pairs.find("code"); code != pairs.end() && !code->second.empty()) return code->second;
  return std::unexpected(error::Error::invalid_response("retour de connexion sans code"));
}

Result<std::string> parse_callback(std::string_view url, std::string_view expected_state) {
  const auto parsed = url::Url::parse(url);
  if (!parsed) return std::unexpected(error::Error::invalid_response("URL de retour illisible"));
  // A URL without a query is checked as an empty one and so ends as StateMismatch, its state being
  // absent.
  return check_query(parsed->query().value_or(std::string_view()), expected_state);
}

// ---- The listener ----

asio::awaitable<Result<CallbackListener>> CallbackListener::bind(Tcp::endpoint address, Timing timing) {
  // The redirect carries the authorization code: it must never be reachable from another machine.
  if (!address.address().is_loopback())
    co_return std::unexpected(
        error::IoError::of_kind(error::IoKind::InvalidInput, "adresse de retour hors de la boucle locale"));

  Tcp::acceptor acceptor(plain_executor(co_await asio::this_coro::executor));
  // Each step below runs only if the previous ones succeeded, so ec still holds the first failure
  // when it is tested.
  std::error_code ec;
  acceptor.open(address.protocol(), ec);
  // Has to be set before bind to take effect; it lets a port be bound again while old connections
  // on it are still winding down.
  if (!ec) acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(io_error(ec));
  // Read after binding, since redirect_uri needs the real port: a request for port 0 would
  // otherwise give ":0".
  const Tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return CallbackListener(std::move(acceptor), local, timing);
}

std::string CallbackListener::redirect_uri() const {
  const auto address = m_local.address();
  const std::string host = address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
  return fmt::format("http://{}:{}/callback", host, m_local.port());
}

// The listener is taken by value, so this frame owns the open port and closes it on every exit
// except success, where linger takes it over. As connections are served in turn, a silent client
// holds up the next one for up to the read limit.
asio::awaitable<Result<std::string>> CallbackListener::wait(CallbackListener listener, std::string state) {
  for (;;) {
    std::error_code ec;
    Tcp::socket socket =
        co_await listener.m_acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    rethrow_if_cancelled(ec);
    if (ec) co_return std::unexpected(io_error(ec));

    auto request = co_await read_request(socket, listener.m_timing.read_limit);
    // The 400 page has already gone out; the socket closes as this round ends.
    if (!request) continue;
    if (request->path != "/callback") {
      auto written = co_await respond(socket, 404, kNotFoundTitle, kNotFoundMessage);
      (void)written;
      continue;
    }
    auto code = check_query(request->query, state);
    if (code) {
      // The page is sent before the code is returned. A failed write is ignored, since the code is
      // valid whether or not the browser saw the page.
      auto written = co_await respond(socket, 200, kConnectedTitle, kConnectedMessage);
      (void)written;
      // The listener is moved from after this line, so the function has to return without touching
      // it again.
      linger(std::move(listener));
      co_return code;
    }
    const std::string message = code.error().display() + ".";
    auto written = co_await respond(socket, 400, kRefusedTitle, message);
    (void)written;
    // Any other error came with the right state, because check_query tests that first, so it is
    // the real answer to this sign-in and ends the wait. A foreign state belongs to something
    // else, and listening goes on.
    if (!code.error().is<error::StateMismatch>()) co_return code;
    spdlog::warn("loopback: a callback with another state was refused");
  }
}

void CallbackListener::linger(CallbackListener listener) {
  // Fetched before the acceptor is moved, as the order in which call arguments are evaluated is
  // not fixed. It is the context's own executor, so the task does not depend on the sign-in's
  // strand.
  const auto ex = listener.m_acceptor.get_executor();
  rt::spawn_detached(ex, lingering(std::move(listener.m_acceptor), listener.m_timing));
}

// ---- Deep links ----

rt::OneshotReceiver<std::string> await_deep_link() {
  auto [sender, receiver] = rt::oneshot<std::string>();
  std::optional<rt::OneshotSender<std::string>> replaced;  // closed after the lock is released
  {
    std::lock_guard lock(PENDING_DEEP_LINK.mutex);
    // A single exchange under the lock means a delivery at the same moment finds either the old
    // sender or the new one, never an empty slot in between.
    replaced = std::exchange(PENDING_DEEP_LINK.sender, std::move(sender));
  }
  // A structured binding is not moved implicitly on return, so std::move is needed to avoid a
  // copy.
  return std::move(receiver);
}

bool deliver_deep_link(std::string_view url) {
  std::optional<rt::OneshotSender<std::string>> sender;
  {
    std::lock_guard lock(PENDING_DEEP_LINK.mutex);
    // Taking the sender out makes each wait good for one delivery: a second link finds the slot
    // empty and gets false. Sending happens after the lock is released.
    sender = std::exchange(PENDING_DEEP_LINK.sender, std::nullopt);
  }
  if (!sender) return false;
  return sender->send(std::string(url)).has_value();
}

}  // namespace quelt::loopback
