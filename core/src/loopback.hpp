// The way back from the browser to a sign-in: a small HTTP server on the loopback interface that
// receives the authorization redirect on "/callback" and answers with a self-contained French page,
// the checks of the redirect's query, and the hand-over of a redirect that arrives as a deep link
// ("fr.queltapp.desktop:/callback?…") when no port could be opened.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "rt/oneshot.hpp"

namespace quelt::loopback {

using Tcp = asio::ip::tcp;
using Duration = std::chrono::steady_clock::duration;

// What a client may send before the blank line ending the request head, and how long it may take.
inline constexpr std::size_t kHeadLimit = 16384;
inline constexpr Duration kReadLimit = std::chrono::seconds(5);
// How long the listener keeps answering the browser after the redirect arrived.
inline constexpr Duration kLingerTime = std::chrono::seconds(300);

struct Timing {
  Duration read_limit = kReadLimit;
  Duration linger_time = kLingerTime;
};

// A GET request's target, split at its first "?" (the query is empty without one).
struct Request {
  std::string path;
  std::string query;
};

enum class Outcome { Success, Failure };

// ---- Pages ----

// "&", "<", ">" and the double quote as entities; the apostrophe stays.
std::string html_escape(std::string_view text);

// The whole French HTML document; `title` and `message` are escaped here. Only the success page
// carries the script (the close button).
std::string page(std::string_view title, std::string_view message, Outcome outcome);

// The Content-Security-Policy of every page: nothing may load, and the only script allowed is the
// one the success page embeds (by its SHA-256).
std::string content_security_policy();

// ---- Connections ----

// The request target of a GET, read from `socket` with no time limit: nothing when the head runs
// past kHeadLimit bytes, is not UTF-8, is not a GET, or the read fails.
asio::awaitable<std::optional<std::string>> read_target(Tcp::socket& socket);

// read_target under `limit`, split into path and query. On failure it answers the 400 page
// "Requête illisible" itself (a write error is ignored) and gives nothing.
asio::awaitable<std::optional<Request>> read_request(Tcp::socket& socket, Duration limit = kReadLimit);

// Writes one whole answer (head, then `page`) and shuts down the sending side. The connection
// serves nothing else afterwards. Failure: the Io error of writing.
asio::awaitable<Result<void>> respond(Tcp::socket& socket, int status, std::string_view title,
                                      std::string_view message);

// ---- Redirect checks ----

// The authorization code of a redirect query, or StateMismatch (state absent or another one), OAuth
// (the server sent "error"), InvalidResponse "retour de connexion sans code". A repeated name keeps
// its last value.
Result<std::string> check_query(std::string_view query, std::string_view expected_state);

// check_query over the query of a deep link; InvalidResponse "URL de retour illisible" when `url` is
// not an absolute URL. Its scheme, host and path are not examined.
Result<std::string> parse_callback(std::string_view url, std::string_view expected_state);

// ---- The listener ----

class CallbackListener {
 public:
  // Listens on `address`, which must be a loopback address, and reads back the bound one (with the
  // port the system chose for port 0). Failure: the Io error of binding or of reading the address.
  static asio::awaitable<Result<CallbackListener>> bind(Tcp::endpoint address, Timing timing = {});

  CallbackListener(CallbackListener&&) noexcept = default;
  CallbackListener& operator=(CallbackListener&&) noexcept = default;

  const Tcp::endpoint& local_endpoint() const { return m_local; }
  // "http://127.0.0.1:PORT/callback"; an IPv6 address in square brackets.
  std::string redirect_uri() const;

  // Serves connections one at a time until a "/callback" carries `state` and a code, which it
  // returns after answering the success page; the listener then lingers. Other paths get the 404
  // page, unreadable requests the 400 page, a foreign state the 400 page and a warning, and the
  // wait goes on. An OAuth error or a missing code ends it with that error after the 400 page; an
  // accept failure ends it with Io. The listener closes when the wait ends or is cancelled.
  static asio::awaitable<Result<std::string>> wait(CallbackListener listener, std::string state);

  // Spawns the task that keeps answering for `linger_time` from now: the success page for
  // "/callback" and "/connected" (so the browser tab can reload), the 404 page elsewhere, each
  // connection in a task of its own. Then the listener closes.
  static void linger(CallbackListener listener);

 private:
  CallbackListener(Tcp::acceptor acceptor, Tcp::endpoint local, Timing timing)
      : m_acceptor(std::move(acceptor)), m_local(local), m_timing(timing) {}

  Tcp::acceptor m_acceptor;
  Tcp::endpoint m_local;
  Timing m_timing;
};

// ---- Deep links ----

// The sending end a deep-link sign-in waits on, if any. Held only to put or take the sender.
struct DeepLinkSlot {
  std::mutex mutex;
  std::optional<rt::OneshotSender<std::string>> sender;
};
extern DeepLinkSlot PENDING_DEEP_LINK;

// Registers a new deep-link wait and returns its receiving end. A wait registered before is
// closed: its receiver yields none.
rt::OneshotReceiver<std::string> await_deep_link();

// Hands `url` to the waiting sign-in and empties the slot: true when a receiver took it, false when
// nobody waits (or the waiting sign-in has ended). Never blocks beyond the slot's lock.
bool deliver_deep_link(std::string_view url);

}  // namespace quelt::loopback
