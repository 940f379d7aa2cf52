// Session restore: reopens, without the browser, the session kept in the secret store for an API
// base. Under the account's "session.lock" the stored refresh token is spent once and the new tokens
// saved at once; when the token endpoint is out of reach, the session opens offline with the stored
// tokens and the first API call refreshes them later.
//
//   auto restored = co_await session::restore_with(config, "https://api.example.org");
#pragma once

#include <asio.hpp>
#include <string>

#include "keychain.hpp"
#include "result.hpp"
#include "session.hpp"

namespace quelt::session {

// An account id with its tokens, as the refresh of a restore hands them back.
struct Restored {
  std::string account_id;
  Tokens tokens;
};

// The stored tokens, saved and without a replaced token, when `refresh_error` says the token endpoint
// is out of reach (Unavailable or Network) and an access token is stored; otherwise the error back.
// Without "expiresAt" (or with one too large for a time) they expired at the Unix epoch.
Result<Restored> opened_offline(const keychain::StoredSession& stored, error::Error refresh_error);

// NotSignedIn, without touching the network, when nothing is stored for `api_base`.
asio::awaitable<Result<Session>> restore_with(SessionConfig config, std::string api_base);

}  // namespace quelt::session
