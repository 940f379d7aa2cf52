// The interactive sign-in: the OAuth authorization-code flow with PKCE (S256) through the user's
// browser. It reads the authorization server's metadata, opens the authorization page, waits for the
// redirect (on a loopback listener, or as a deep link when no port can be opened), exchanges the code
// in a task of its own, stores the new session and opens it.
//
//   auto signed_in = co_await session::login_with(config, "https://api.example.org");
//
// The facade runs sign-in and restore in one task (`sign_in`) that ends with its start step.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "keychain.hpp"
#include "result.hpp"
#include "rt/pool.hpp"
#include "session.hpp"

namespace quelt::url {
class Url;
}

namespace quelt::session {

// The redirect URI of a sign-in that waits for a deep link.
inline constexpr std::string_view kDeepLinkRedirect = "fr.queltapp.desktop:/callback";
// The scope the desktop asks for.
inline constexpr std::string_view kScope = "desktop";
// Where the authorization server describes itself, under the API base.
inline constexpr std::string_view kMetadataPath = "/.well-known/oauth-authorization-server";

// The authorization server metadata the sign-in reads; other members are ignored.
struct Metadata {
  std::string issuer;
  std::string authorization_endpoint;

  bool operator==(const Metadata&) const = default;
};

// Strict: a missing, repeated or non-string member, or a body that is not one JSON object, refuses it.
Result<Metadata> read_metadata(std::string_view body);

// `endpoint` with response_type, client_id, redirect_uri, scope, state, code_challenge and
// code_challenge_method appended after its own query, as its canonical text.
std::string authorization_url(const url::Url& endpoint, std::string_view redirect_uri, std::string_view state,
                              std::string_view challenge);

// The signed-in user named by the "user" claim of a JSON web token; InvalidResponse "jeton d'accès
// illisible" when it names none.
Result<Account> account_of(std::string_view access_token);

// The first save of new tokens, without any lock. Clears `unsaved` when the store accepts them;
// a refusal is only logged. `tokens` must outlive the awaiting.
asio::awaitable<void> persist_first(std::shared_ptr<keychain::SecretStore> store, std::string entry,
                                    std::string api_base, std::string account_id, Tokens& tokens);

// The browser sign-in against `api_base`; see the top of this file. Deadline: `login_timeout` from
// the moment the opener returned.
asio::awaitable<Result<Session>> login_with(SessionConfig config, std::string api_base);

// ---- The facade's sign-in task ----

// What a start step makes of a session: Result<Signed>.
template <class Start>
using StartResult = std::invoke_result_t<Start&, Session>;

// Runs the sign-in (or restore) `future`; a session goes to `start`, called on the blocking pool (it
// opens the account's databases), whose result is the task's output. `done` (the completion sender)
// is released once the task is over: after `start` returned, or at once when the future failed,
// before `start` and what it holds (the listener feed, the drive options). Aborting the task releases
// all three where it stands; a `start` already running goes when it returns.
template <class Start, class Done>
asio::awaitable<StartResult<Start>> sign_in(asio::awaitable<Result<Session>> future, Start start, Done done) {
  Result<Session> opened = co_await std::move(future);
  if (!opened) {
    StartResult<Start> out = std::unexpected(std::move(opened).error());
    { Done released = std::move(done); }
    { Start released = std::move(start); }
    co_return out;
  }
  auto step = std::make_shared<Start>(std::move(start));
  auto job = [step, session = std::move(*opened)]() mutable {
    auto out = (*step)(std::move(session));
    step.reset();  // this task releases the step, after `done`
    return out;
  };
  StartResult<Start> out = co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
  { Done released = std::move(done); }
  co_return out;
}

}  // namespace quelt::session
