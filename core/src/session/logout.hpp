// Logout: the session's refresh token is offered to the server for revocation, then the stored
// session is wiped, so the next start finds nothing to restore. The revocation's outcome is only
// logged: a sign-out succeeds offline.
//
//   auto out = co_await session::logout(std::move(session));   // the handle is let go at the end
#pragma once

#include <asio.hpp>

#include "result.hpp"
#include "session.hpp"

namespace quelt::session {

// Takes the session over. Fails only with the wipe's error (Keychain when its blocking job failed).
asio::awaitable<Result<void>> logout(Session session);

}  // namespace quelt::session
