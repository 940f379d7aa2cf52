#include "session/restore.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "net/network.hpp"
#include "rt/task.hpp"
#include "session/login.hpp"
#include "session/on_pool.hpp"

namespace quelt::session {
namespace {

using std::chrono::system_clock;

// The stored expiry as a time; too large for one counts as absent.
system_clock::time_point offline_expiry(std::optional<std::uint64_t> seconds) {
  if (!seconds) return system_clock::time_point{};
  const auto limit =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::time_point::max().time_since_epoch());
  if (*seconds >= static_cast<std::uint64_t>(limit.count())) return system_clock::time_point{};
  return system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(*seconds)));
}

// Spends the stored refresh token once, under session.lock, which stays held until the new tokens are
// saved. Runs to its end even when the restore is abandoned: a refresh token the server has already
// replaced must not be lost.
asio::awaitable<Result<Restored>> refresh_stored(net::HttpClient client, net::Headers headers,
                                                 std::string base, std::string entry,
                                                 std::filesystem::path dir,
                                                 std::shared_ptr<keychain::SecretStore> store,
                                                 keychain::StoredSession first) {
  CO_TRY(util::FileLock lock, co_await lock_session(dir));

  // Another process may have rotated the session while this one waited for the lock.
  CO_TRY(std::optional<keychain::StoredSession> loaded, co_await load(store, entry));
  if (!loaded) co_return std::unexpected(error::Error(error::NotSignedIn{}));
  keychain::StoredSession stored = std::move(*loaded);
  if (stored.account_id != first.account_id)
    co_return std::unexpected(
        error::Error(error::Keychain{"la session enregistrée a changé de compte entre-temps"}));

  auto answer = co_await refresh_call(std::move(headers), std::move(client), base, stored.refresh_token);
  if (!answer) co_return opened_offline(stored, std::move(answer).error());

  Tokens tokens = Tokens::of(*answer, stored.refresh_token);
  co_await persist_first(std::move(store), std::move(entry), std::move(base), stored.account_id, tokens);
  // `lock` goes with this frame, after the save.
  co_return Restored{std::move(stored.account_id), std::move(tokens)};
}

}  // namespace

Result<Restored> opened_offline(const keychain::StoredSession& stored, error::Error refresh_error) {
  const bool out_of_reach = refresh_error.is<error::Unavailable>() || refresh_error.is<error::Network>();
  if (!out_of_reach || !stored.access_token) return std::unexpected(std::move(refresh_error));
  spdlog::info("restore: the token endpoint is out of reach, the stored session opens");
  Tokens tokens;
  tokens.access = *stored.access_token;
  tokens.refresh = stored.refresh_token;
  tokens.expires_at = offline_expiry(stored.expires_at);
  tokens.unsaved = false;  // they come from the store
  return Restored{stored.account_id, std::move(tokens)};
}

asio::awaitable<Result<Session>> restore_with(SessionConfig config, std::string api_base) {
  CO_TRY(std::string base, checked_api_base(api_base));
  CO_TRY(std::string entry, keychain::entry_for(base));
  // Nothing before this read touches the network: a machine without a session makes no request.
  CO_TRY(std::optional<keychain::StoredSession> loaded, co_await load(config.store, entry));
  if (!loaded) co_return std::unexpected(error::Error(error::NotSignedIn{}));
  keychain::StoredSession first = std::move(*loaded);

  co_await config.network->ready();
  net::HttpClient client = config.network->client();
  CO_TRY(AccountFiles files, co_await account_files(config.data_root, base, first.account_id));
  // Only a name the user chose is sent; the default one is not.
  net::Headers headers = base_headers(&files.device, files.device.name);

  auto executor = co_await asio::this_coro::executor;
  auto task = rt::spawn_detached(executor, refresh_stored(std::move(client), std::move(headers), base, entry,
                                                          files.dir, config.store, first));
  auto outcome = co_await task.join();
  CO_TRY(Restored restored, rt::joined(std::move(outcome), rt::Unfinished::Io));

  CO_TRY(Account account, account_of(restored.tokens.access));
  if (account.id != restored.account_id)
    co_return std::unexpected(
        error::Error::invalid_response("le jeton ne correspond pas au compte enregistré"));
  co_return co_await open_on_pool(std::move(base), std::move(entry), std::move(account), std::move(files.dir),
                                  std::move(files.device), std::move(restored.tokens), config.store,
                                  config.network);
}

}  // namespace quelt::session
