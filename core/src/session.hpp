// The signed-in session: the configuration sign-in and restore start from, the API base rules,
// the headers that identify this client and device, the tokens with their stored form, and the
// token maintenance shared safely between processes of the same account.
//
//   auto token = co_await session.access_token();        // valid for more than 60 s
//   ... the server answers 401 ...
//   co_await session.refresh_after(token);                // one refresh per refused token
//
// Locks of an account, always in this order and released in reverse: the session's one-permit
// tokens mutex, then the flock on "session.lock" in the account directory, which every refresh and
// every retried save of every process of the account holds.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "device.hpp"
#include "keychain.hpp"
#include "net/http.hpp"
#include "result.hpp"
#include "rt/join_error.hpp"
#include "rt/mutex.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "session/token_endpoint.hpp"
#include "sqlite.hpp"
#include "util/file_lock.hpp"

namespace quelt::net {
class Network;
}
namespace quelt::system_keychain {
class SystemKeychain;
}
namespace quelt::url {
class Url;
}

namespace quelt::session {

// ---- Configuration ----

// Opens a URL with the desktop's default handler without waiting for it; Io when it cannot start.
using Opener = std::function<Result<void>(const std::string& url)>;

// What sign-in and restore need before an account is known. Copies share every shared part.
struct SessionConfig {
  std::filesystem::path data_root;
  std::chrono::seconds login_timeout{600};
  asio::ip::tcp::endpoint loopback{asio::ip::address_v4::loopback(), 0};
  std::shared_ptr<keychain::SecretStore> store;
  Opener opener;
  std::shared_ptr<net::Network> network;
  std::shared_ptr<system_keychain::SystemKeychain> system_keychain;
  // The concrete store, for the facade's keychain operations; none over another store.
  std::shared_ptr<keychain::KeychainOrMemory> keychain;

  // Any store: a network over the default settings that never saves them, no keychain diagnosis.
  static SessionConfig make(std::filesystem::path data_root, std::shared_ptr<keychain::SecretStore> store);
  // The core's store: the data root's network settings, the D-Bus keychain diagnosis.
  static SessionConfig with_store(std::filesystem::path data_root,
                                  std::shared_ptr<keychain::KeychainOrMemory> store);
  // The desktop's configuration: default data root, the system keychains with the session file the
  // user may choose. Never fails.
  static SessionConfig default_config();
};

// The desktop opener (GIO's default handler for the URL).
Result<void> open_in_browser(const std::string& url);

// ---- API base ----

// `text` without its trailing "/", when it is an absolute https URL (or plain http to this
// machine); otherwise InvalidInput. The text keeps its case: only the slashes go.
Result<std::string> checked_api_base(std::string_view text);
// https, or http to localhost, 127.0.0.0/8 or ::1.
bool secure(const url::Url& url);
// Same scheme, credentials, host, port (a default port counts as written), path without trailing
// "/", query and fragment. A text that does not parse is never the same.
bool same_url(std::string_view a, std::string_view b);

// ---- Headers ----

// A header value may hold tab and bytes 0x20 to 0xFF other than 0x7F, nothing else.
bool header_value_allowed(std::string_view value);

// "quelt-client", "x-queltapp-devicetype", then "quelt-device-id" with a device and
// "x-queltapp-device-name" with a name. A value with a forbidden byte leaves its header out.
net::Headers base_headers(const device::Device* device, std::optional<std::string_view> device_name);

// ---- Account and tokens ----

struct Account {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::string email;

  bool operator==(const Account&) const = default;
};

struct Tokens {
  std::string access;
  std::string refresh;
  // The newest refresh token known to be in the store when these were obtained.
  std::optional<std::string> replaced;
  std::chrono::system_clock::time_point expires_at;
  // After a failed save: no new attempt before this.
  std::optional<std::chrono::steady_clock::time_point> save_retry_at;
  bool unsaved = false;      // no store has accepted these tokens yet
  bool save_failed = false;  // a save failed and that failure was reported to a caller

  // New tokens from the token endpoint, expiring `expires_in` seconds from now, unsaved.
  static Tokens of(const TokenResponse& response, std::optional<std::string> replaced);
  // Strictly more than 60 s left.
  bool usable() const { return usable_at(std::chrono::system_clock::now()); }
  bool usable_at(std::chrono::system_clock::time_point now) const;
  keychain::StoredSession to_stored(std::string_view api_base, std::string_view account_id) const;
};

// The furthest expiry a token is given: larger lifetimes are clamped to it.
inline constexpr std::chrono::seconds kMaxLifetime{std::chrono::hours(24 * 365 * 100)};
// A token is handed out only with more than this left.
inline constexpr std::chrono::seconds kUsableMargin{60};

// The tokens behind their one-permit mutex.
struct TokensCell {
  explicit TokensCell(Tokens t) : tokens(std::move(t)) {}
  rt::Mutex mutex;
  Tokens tokens;  // read or written only by the holder of `mutex`
};

// The held permit of a TokensCell with access to its tokens; movable into another task.
class TokensGuard {
 public:
  TokensGuard(std::shared_ptr<TokensCell> cell, rt::MutexGuard guard)
      : m_cell(std::move(cell)), m_guard(std::move(guard)) {}
  TokensGuard(TokensGuard&&) noexcept = default;
  TokensGuard& operator=(TokensGuard&&) noexcept = default;

  Tokens& operator*() const { return m_cell->tokens; }
  Tokens* operator->() const { return &m_cell->tokens; }
  void unlock() { m_guard.unlock(); }

 private:
  std::shared_ptr<TokensCell> m_cell;
  rt::MutexGuard m_guard;
};

// ---- The session ----

// The state behind a Session; fixed at creation but for the tokens and the device.
struct Inner {
  Inner(std::string api_base, std::string entry, Account account, std::filesystem::path dir,
        device::Device device, Tokens tokens, std::shared_ptr<keychain::SecretStore> store,
        std::shared_ptr<net::Network> network);
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  // The end-of-session save: tokens no store accepted yet are saved, on this thread.
  ~Inner();

  const std::string api_base;
  const std::string entry;
  const Account account;
  const std::filesystem::path dir;
  const std::shared_ptr<TokensCell> tokens;
  const std::shared_ptr<keychain::SecretStore> store;
  const std::shared_ptr<net::Network> network;

  mutable std::shared_mutex device_mutex;
  device::Device device;  // under device_mutex
};

// What a maintenance run must do besides saving tokens that are due.
enum class Refresh { No, Yes };

class Session {
 public:
  // Takes over the device and the tokens. Names the device by default when it has no name yet
  // (a failed write is only logged), and brings the account's state database up to date; that
  // error releases the new session.
  static Result<Session> open(std::string api_base, std::string entry, Account account,
                              std::filesystem::path dir, device::Device device, Tokens tokens,
                              std::shared_ptr<keychain::SecretStore> store,
                              std::shared_ptr<net::Network> network);

  const std::string& api_base() const { return m_inner->api_base; }
  const std::string& entry() const { return m_inner->entry; }
  const Account& account() const { return m_inner->account; }
  const std::filesystem::path& dir() const { return m_inner->dir; }
  const std::shared_ptr<keychain::SecretStore>& store() const { return m_inner->store; }
  const std::shared_ptr<net::Network>& network() const { return m_inner->network; }
  const std::shared_ptr<Inner>& inner() const { return m_inner; }

  // The four base headers, the device name being its display name.
  net::Headers headers() const;
  // The network's current client.
  net::HttpClient http() const;
  std::string device_name() const;
  // InvalidInput for a refused name, the file's error when device.json cannot be written.
  Result<void> set_device_name(std::string_view name);
  // False while another operation holds the tokens.
  bool unsaved() const;
  // A new connection to the account's state database.
  Result<sqlite::Connection> open_state() const;

  // An access token valid for more than 60 s, refreshing or saving first when due.
  asio::awaitable<Result<std::string>> access_token() const;
  // After the server refused `seen`: refreshes unless the tokens changed since.
  asio::awaitable<Result<void>> refresh_after(std::string seen) const;
  // Saves tokens no store accepted yet; Keychain "the keychain still refuses the session" when
  // they stay unsaved.
  asio::awaitable<Result<void>> save_pending() const;

  // The tokens mutex, for sign-in, restore and logout.
  asio::awaitable<TokensGuard> lock_tokens() const;
  std::optional<TokensGuard> try_lock_tokens() const;
  // Runs the maintenance as a task of its own that finishes (and saves) even when the caller goes
  // away; the guard moves into it. The access token held afterwards.
  asio::awaitable<Result<std::string>> detached(TokensGuard guard, Refresh refresh) const;

 private:
  explicit Session(std::shared_ptr<Inner> inner) : m_inner(std::move(inner)) {}
  std::shared_ptr<Inner> m_inner;
};

// ---- Pieces shared with restore and logout ----

inline constexpr std::string_view kLockFileName = "session.lock";

// The account's "session.lock", open and exclusively locked; waits as long as another holder
// keeps it (on the blocking pool). Io on failure.
asio::awaitable<Result<util::FileLock>> lock_session(std::filesystem::path dir);
// The stored session of `entry`, read on the blocking pool.
asio::awaitable<Result<std::optional<keychain::StoredSession>>> load(
    std::shared_ptr<keychain::SecretStore> store, std::string entry);
// The refresh grant; "invalid_grant" and "invalid_client" become Revoked.
asio::awaitable<Result<TokenResponse>> refresh_call(net::Headers headers, net::HttpClient client,
                                                    std::string api_base, std::string refresh_token);

}  // namespace quelt::session
