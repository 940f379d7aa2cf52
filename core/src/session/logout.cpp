#include "session/logout.hpp"

#include <spdlog/spdlog.h>

#include <span>
#include <string>
#include <utility>

#include "session/token_endpoint.hpp"
#include "url.hpp"

namespace quelt::session {
namespace {

// The refresh token to revoke: the one in memory when no store has it yet, else the stored one of
// this account, which another process may have rotated since.
asio::awaitable<std::string> token_to_revoke(const Session& session, const Tokens& tokens) {
  if (tokens.unsaved) co_return tokens.refresh;
  auto stored = co_await load(session.store(), session.entry());
  if (stored && *stored && (*stored)->account_id == session.account().id) co_return (*stored)->refresh_token;
  co_return tokens.refresh;
}

asio::awaitable<void> revoke(const Session& session, std::string token) {
  const url::QueryPair form[] = {{"token", std::move(token)}, {"client_id", std::string(kClientId)}};
  net::Headers headers = session.headers();
  headers.set("content-type", "application/x-www-form-urlencoded");
  net::Request request("POST", session.api_base() + "/oauth/revoke", std::move(headers),
                       net::Body::bytes(url::form_urlencode(std::span<const url::QueryPair>(form))));
  request.resend = net::Resend::Never;
  net::HttpClient client = session.http();
  auto answer = co_await client.send(std::move(request));
  if (!answer) {
    const auto* network = answer.error().get<error::Network>();
    spdlog::warn("logout: revocation failed ({})",
                 network ? network->error.message() : answer.error().display());
    co_return;
  }
  const std::uint16_t status = answer->status();
  if (status < 200 || status > 299)
    spdlog::warn("logout: revocation answered HTTP {} {}", status, reason_phrase(status));
  // The answer's body is not read.
}

}  // namespace

asio::awaitable<Result<void>> logout(Session session) {
  {
    // Held through the revocation: no refresh of this session may rotate the token meanwhile.
    TokensGuard tokens = co_await session.lock_tokens();
    std::string token = co_await token_to_revoke(session, *tokens);
    co_await revoke(session, std::move(token));
    // Letting the session go later must not write it back.
    tokens->unsaved = false;
  }
  auto job = [store = session.store(), entry = session.entry()] { return store->wipe(entry); };
  co_return co_await rt::on_pool(std::move(job), rt::Unfinished::Keychain);
}

}  // namespace quelt::session
