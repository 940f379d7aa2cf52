/*
 * Drives the browser sign-in from a checked API base to an open Session. login_with fetches the
 * metadata, binds the way back before it builds the authorization address, since that address
 * carries the redirect URI, then opens the browser and waits for a code under a deadline. The code
 * and the PKCE verifier go to a detached task, which trades them for tokens, reads the account out
 * of the access token and saves both. The account and tokens then pass through two pool jobs that
 * prepare the files and open the session. Restore reuses account_of and persist_first.
 */
#include "session/login.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <variant>
#include <vector>

#include "loopback.hpp"
#include "net/network.hpp"
#include "pkce.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "session/on_pool.hpp"
#include "session/token_endpoint.hpp"
#include "url.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace quelt::session {
namespace {

using std::chrono::steady_clock;

constexpr std::string_view kUnreadableToken = "jeton d'accès illisible";

// What the code exchange hands back to the sign-in.
struct Exchanged {
  Account account;
  // Carries the `unsaved` flag as persist_first left it, so the opened session knows whether the
  // store has these tokens.
  Tokens tokens;
};

// How the browser comes back: a loopback listener, or the receiver of a deep link.
using WayBack = std::variant<loopback::CallbackListener, rt::OneshotReceiver<std::string>>;

// The caller passes 400 to 599 only, so anything below 500 is a client error: 404 gives "HTTP
// status client error (404 Not Found)".
error::Error status_error(std::uint16_t status) {
  const std::string_view kind = status < 500 ? "client" : "server";
  return error::TransportError::make(
      error::TransportError::Kind::Request,
      fmt::format("HTTP status {} error ({} {})", kind, status, reason_phrase(status)));
}

// For a body that arrived whole but did not read as metadata; the parser's own error is dropped. A
// failed transfer keeps the error that collect() gave.
error::Error decoding_error() {
  return error::TransportError::make(error::TransportError::Kind::Body, "error decoding response body");
}

// Parameters are taken by value so that the coroutine frame owns them across its suspensions.
asio::awaitable<Result<Metadata>> fetch_metadata(net::HttpClient client, std::string base) {
  net::Request request("GET", base + std::string(kMetadataPath), base_headers(nullptr, std::nullopt));
  CO_TRY(net::Response sent, co_await client.send(std::move(request)));
  // No redirect is followed: a 3xx goes on with its own body.
  if (sent.status() >= 400 && sent.status() <= 599) co_return std::unexpected(status_error(sent.status()));
  CO_TRY(std::string body, co_await sent.collect());
  auto metadata = read_metadata(body);
  if (!metadata) co_return std::unexpected(decoding_error());
  co_return std::move(*metadata);
}

std::string address_text(const loopback::Tcp::endpoint& address) {
  const auto ip = address.address();
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), address.port())
                    : fmt::format("{}:{}", ip.to_string(), address.port());
}

// The way back and its redirect URI. A listener that cannot be bound leaves the deep link.
asio::awaitable<std::pair<WayBack, std::string>> choose_way_back(loopback::Tcp::endpoint address) {
  auto listener = co_await loopback::CallbackListener::bind(address);
  if (listener) {
    // Read before the listener is moved into the variant; afterwards `listener` no longer holds a
    // usable one.
    std::string redirect = listener->redirect_uri();
    co_return std::pair<WayBack, std::string>(WayBack(std::move(*listener)), std::move(redirect));
  }
  spdlog::warn("loopback {} unavailable ({}), using the deep link", address_text(address),
               listener.error().display());
  // The receiver is created here, before the browser opens, so a link that comes back quickly
  // already has somewhere to go.
  co_return std::pair<WayBack, std::string>(WayBack(loopback::await_deep_link()),
                                            std::string(kDeepLinkRedirect));
}

// A deep link is taken once: whatever it carries ends the wait.
asio::awaitable<Result<std::string>> wait_deep_link(rt::OneshotReceiver<std::string> receiver,
                                                    std::string state) {
  auto link = co_await receiver.recv();
  // Closed without a link: a later sign-in took the slot.
  if (!link) co_return std::unexpected(error::Error(error::LoginTimeout{}));
  co_return loopback::parse_callback(*link, state);
}

// Owns the way back by value: destroying this coroutine, as a lost race against the timer does,
// also destroys the listener or receiver.
asio::awaitable<Result<std::string>> wait_redirect(WayBack way, std::string state) {
  if (auto* listener = std::get_if<loopback::CallbackListener>(&way))
    co_return co_await loopback::CallbackListener::wait(std::move(*listener), std::move(state));
  co_return co_await wait_deep_link(std::move(std::get<rt::OneshotReceiver<std::string>>(way)),
                                    std::move(state));
}

// The wait under `deadline` (none: no limit). Running out releases the listener or the receiver.
asio::awaitable<Result<std::string>> wait_until(WayBack way, std::string state,
                                                std::optional<steady_clock::time_point> deadline) {
  if (!deadline) co_return co_await wait_redirect(std::move(way), std::move(state));
  // Index 0 is the redirect's result and index 1 the timer, in argument order.
  auto first =
      co_await rt::select(wait_redirect(std::move(way), std::move(state)), rt::sleep_until(*deadline));
  if (first.index() == 1) co_return std::unexpected(error::Error(error::LoginTimeout{}));
  co_return std::move(std::get<0>(first));
}

// Turns the configured limit into a point in time. With 300 s it is now + 300 s; a negative limit
// gives now, which has already run out; one too large for the clock gives nullopt, which
// wait_until takes as no limit.
std::optional<steady_clock::time_point> deadline_after(std::chrono::seconds limit) {
  const auto now = steady_clock::now();
  if (limit.count() < 0) return now;
  // The room left is rounded down to whole seconds and compared in seconds. Adding first would
  // convert the limit to the clock's finer unit, where a huge value overflows.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - now);
  if (limit >= room) return std::nullopt;
  return now + limit;
}

// Returns nothing because a failure here does not end the sign-in: the caller goes on waiting, and
// the user can still finish by hand.
void open_browser(const Opener& opener, const std::string& url) {
  // An empty std::function would throw when called, so a missing opener becomes an ordinary error
  // and takes the same fallback.
  Result<void> opened =
      opener ? opener(url) : Result<void>(std::unexpected(error::Error::io("no browser opener")));
  if (opened) return;
  spdlog::warn("the browser could not be opened ({})", opened.error().display());
  // Written whatever the log filter lets through: the user can open the address by hand.
  fmt::print(stderr, "Ouvrez cette adresse dans un navigateur pour vous connecter :\n{}\n", url);
  std::fflush(stderr);
}

// The code exchange: runs to its end even when the sign-in that started it is gone, so the session
// a server has already issued is stored.
asio::awaitable<Result<Exchanged>> exchange(std::shared_ptr<keychain::SecretStore> store,
                                            net::HttpClient client, std::string base, std::string entry,
                                            std::string code, std::string redirect_uri,
                                            std::string verifier) {
  // The redirect URI must be the one sent in the authorization request, and the verifier the one
  // behind its challenge, or the server refuses the code.
  Form form{{"grant_type", "authorization_code"},
            {"client_id", std::string(kClientId)},
            {"code", std::move(code)},
            {"redirect_uri", std::move(redirect_uri)},
            {"code_verifier", std::move(verifier)}};
  CO_TRY(auto answer,
         co_await token_call(std::move(client), base, base_headers(nullptr, std::nullopt), std::move(form)));
  // There is no earlier refresh token to pass at a first sign-in; a restore passes the one it has
  // just spent.
  Tokens tokens = Tokens::of(answer, std::nullopt);
  // Comes before the save because the stored record needs the account id. A token that names no
  // user ends the exchange with nothing stored.
  CO_TRY(Account account, account_of(tokens.access));
  // A refused save does not fail the exchange. `tokens` is passed by reference and lives in this
  // frame, which outlasts the await.
  co_await persist_first(std::move(store), std::move(entry), std::move(base), account.id, tokens);
  co_return Exchanged{std::move(account), std::move(tokens)};
}

}  // namespace

// TRY returns at the first missing or unsuitable member, so a caller gets both values or an error.
Result<Metadata> read_metadata(std::string_view body) {
  auto json = TRY(util::parse_strict(body));
  Metadata metadata;
  metadata.issuer = TRY(util::require_string(json, "issuer"));
  metadata.authorization_endpoint = TRY(util::require_string(json, "authorization_endpoint"));
  return metadata;
}

std::string authorization_url(const url::Url& endpoint, std::string_view redirect_uri, std::string_view state,
                              std::string_view challenge) {
  const std::vector<url::QueryPair> pairs{
      {"response_type", "code"},
      {"client_id", std::string(kClientId)},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", std::string(kScope)},
      {"state", std::string(state)},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},
  };
  // Works on a copy, leaving the caller's endpoint and its query as they were.
  url::Url url = endpoint;
  url.append_query_pairs(pairs);
  return url.serialize();
}

// Takes the second dot-separated segment, decodes it and reads the "user" object: from
// "aaa.bbb.ccc" it decodes "bbb". Each failure gives the same error. Restore compares the id found
// here with the stored account's.
Result<Account> account_of(std::string_view access_token) {
  const auto unreadable = [] {
    return std::unexpected(error::Error::invalid_response(std::string(kUnreadableToken)));
  };
  const auto dot = access_token.find('.');
  if (dot == std::string_view::npos) return unreadable();
  std::string_view payload = access_token.substr(dot + 1);
  // Without a second dot, find gives npos and the rest of the text is kept.
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  // Token segments use the URL-safe alphabet without padding; the loop above has removed trailing
  // "=" signs, so padded text is decoded the same way.
  const auto bytes = util::base64_decode(payload, util::Base64Alphabet::Url);
  if (!bytes) return unreadable();
  const auto claims = util::parse_strict(*bytes);
  if (!claims || !claims->is_object()) return unreadable();
  const auto user = claims->find("user");
  if (user == claims->end() || !user->is_object()) return unreadable();
  // A missing or non-string member becomes empty text instead of a JSON type exception. The names
  // and the email may be empty, but an "id" given as the number 42 also reads as empty and is
  // refused below.
  const auto text = [&user](const char* name) {
    const auto member = user->find(name);
    return member != user->end() && member->is_string() ? member->get<std::string>() : std::string();
  };
  Account account{text("id"), text("first_name"), text("last_name"), text("email")};
  if (account.id.empty()) return unreadable();
  return account;
}

asio::awaitable<void> persist_first(std::shared_ptr<keychain::SecretStore> store, std::string entry,
                                    std::string api_base, std::string account_id, Tokens& tokens) {
  // The job owns the store, the entry and a snapshot of the tokens, so nothing it uses on the pool
  // thread refers to the caller's frame.
  auto job = [store = std::move(store), entry = std::move(entry),
              stored = tokens.to_stored(api_base, account_id)] { return store->save(entry, stored); };
  auto saved = co_await rt::on_pool(std::move(job), rt::Unfinished::Keychain);
  if (saved) {
    tokens.unsaved = false;
    co_return;
  }
  // `unsaved` is not cleared on this path, which leaves the save to a later attempt by the
  // session.
  spdlog::error("keychain: the new session could not be saved yet ({})", saved.error().display());
}

asio::awaitable<Result<Session>> login_with(SessionConfig config, std::string api_base) {
  // From here on the checked base is used, not the caller's text: it selects the keychain entry,
  // is compared with the issuer and goes into the stored record.
  CO_TRY(std::string base, checked_api_base(api_base));
  CO_TRY(std::string entry, keychain::entry_for(base));
  co_await config.network->ready();
  // One client serves the metadata request and the code exchange.
  net::HttpClient client = config.network->client();

  CO_TRY(Metadata metadata, co_await fetch_metadata(client, base));
  // The metadata must speak for the server that was asked; otherwise its endpoint could send the
  // user to another server's page.
  if (!same_url(metadata.issuer, base))
    co_return std::unexpected(
        error::Error::invalid_response("l'émetteur des métadonnées OAuth n'est pas l'API demandée"));
  auto endpoint = url::Url::parse(metadata.authorization_endpoint);
  if (!endpoint)
    co_return std::unexpected(error::Error::invalid_response("authorization_endpoint illisible"));
  if (!secure(*endpoint))
    co_return std::unexpected(error::Error::invalid_response("authorization_endpoint n'est pas en https"));

  // The verifier stays in this process until the exchange; the browser's address carries only the
  // challenge derived from it.
  const pkce::Pkce pkce = pkce::Pkce::generate();
  std::string state = pkce::random_state();
  // Must precede both the address and the browser: a listener's redirect URI is known only once it
  // is bound, and it has to be there when the browser returns.
  auto chosen = co_await choose_way_back(config.loopback);
  WayBack way = std::move(chosen.first);
  const std::string redirect_uri = std::move(chosen.second);
  const std::string url =
      authorization_url(*endpoint, redirect_uri, state, pkce::Pkce::challenge(pkce.verifier()));

  open_browser(config.opener, url);
  // Counted from here: a slow metadata answer does not shorten the user's time in the browser.
  const auto deadline = deadline_after(config.login_timeout);
  CO_TRY(std::string code, co_await wait_until(std::move(way), std::move(state), deadline));

  auto executor = co_await asio::this_coro::executor;
  // Arguments are copied or moved into the task, which can outlive this frame if the sign-in is
  // aborted during the join.
  auto task = rt::spawn_detached(
      executor, exchange(config.store, client, base, entry, std::move(code), redirect_uri, pkce.verifier()));
  auto outcome = co_await task.join();
  CO_TRY(Exchanged exchanged, rt::joined(std::move(outcome), rt::Unfinished::Io));

  // A failure from here on ends this sign-in, but a session the exchange has saved stays in the
  // store for restore_with to find.
  CO_TRY(AccountFiles files, co_await account_files(config.data_root, base, exchanged.account.id));
  co_return co_await open_on_pool(std::move(base), std::move(entry), std::move(exchanged.account),
                                  std::move(files.dir), std::move(files.device), std::move(exchanged.tokens),
                                  config.store, config.network);
}

}  // namespace quelt::session
