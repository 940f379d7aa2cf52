/*
 * Keeps an account's tokens fresh and saved while several tasks and processes use them, and
 * supplies the configuration, URL checks and headers that requests start from. A token request
 * takes the tokens mutex and returns at once when the tokens are saved and usable. Otherwise the
 * held permit moves into a detached task, which takes the lock file, retries a due save, refreshes
 * if asked and saves the result. The store is read again under that lock, so that a rotation by
 * another process can be recognised. Tokens still unsaved when Inner is destroyed get a last save
 * there.
 */
#include "session.hpp"

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <variant>

#include "session/client_header.hpp"
#include "datadir.hpp"
#include "net/network.hpp"
#include "rt/task.hpp"
#include "system_keychain.hpp"
#include "url.hpp"
#include "util/glib.hpp"

namespace quelt::session {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::chrono::seconds kSaveRetryDelay{30};
// Tries are separated by a pause, with none after the last: 49 pauses of 100 ms, so a held lock
// file delays the releasing thread by about 4.9 s.
constexpr int kFinalLockAttempts = 50;
constexpr std::chrono::milliseconds kFinalLockPause{100};

net::Headers headers_of(const Inner& inner) {
  // Held until the headers are built, because base_headers reads the device through a pointer
  // while set_device_name may replace it.
  std::shared_lock lock(inner.device_mutex);
  const std::string name = inner.device.display_name(inner.account.first_name);
  return base_headers(&inner.device, name);
}

// Tokens of another process are kept when the store holds a newer state of this same session:
// a session of this account whose refresh token is neither ours nor the one ours replaced.
bool rotated_elsewhere(const Tokens& tokens, const Inner& inner,
                       const std::optional<keychain::StoredSession>& stored) {
  // Example: we hold R2, which replaced R1. A store with R1 is merely behind and one with R2 is up
  // to date, so both give false; R3 can only come from another rotation and gives true. Without a
  // known replaced token the two cases cannot be told apart, so the answer is false.
  return stored && tokens.replaced && stored->account_id == inner.account.id &&
         stored->refresh_token != tokens.refresh && stored->refresh_token != *tokens.replaced;
}

// The errors flock itself gives, as opposed to those of opening the file.
bool lock_call_failed(const error::Error& e) {
  const auto* io = e.get<error::Io>();
  // An error that is not Io yields 0, which matches none of the codes below.
  const int err = io ? io->error.raw_os_error() : 0;
  return err == ENOLCK || err == EINVAL || err == EBADF;
}

// The end-of-session save, on the releasing thread: bounded tries of the lock file, then the store.
void final_save(const Inner& inner) {
  // Never waits: a holder of the permit is still working on these tokens, so this save leaves them
  // to it.
  auto guard = inner.tokens->mutex.try_lock();
  if (!guard) return;
  const Tokens& tokens = inner.tokens->tokens;
  // The retry delay is not consulted here, since this Inner will make no later attempt.
  if (!tokens.unsaved) return;

  std::optional<util::FileLock> lock;
  const auto path = inner.dir / kLockFileName;
  for (int attempt = 1; attempt <= kFinalLockAttempts; ++attempt) {
    // Two levels of result: an error means the lock could not be tried, while an empty value means
    // another holder has it and only that case is worth another try.
    auto tried = util::FileLock::try_lock(path);
    if (!tried) {
      // A file that cannot be opened is passed over quietly; a refused lock is worth a line.
      if (lock_call_failed(tried.error()))
        spdlog::warn("session.lock unavailable ({})", tried.error().display());
      break;
    }
    if (*tried) {
      lock = std::move(*tried);
      break;
    }
    if (attempt == kFinalLockAttempts) {
      spdlog::warn("session.lock still held elsewhere: saving the session without it");
      break;
    }
    std::this_thread::sleep_for(kFinalLockPause);
  }

  // An unreadable store only skips the comparison; the save is still tried, because these tokens
  // exist nowhere but in memory.
  auto stored = inner.store->load(inner.entry);
  if (!stored) {
    spdlog::warn("keychain unreadable before saving the session ({})", stored.error().display());
  } else if (rotated_elsewhere(tokens, inner, *stored)) {
    spdlog::info("another process rotated the session since: keeping its tokens");
    return;
  }
  auto saved = inner.store->save(inner.entry, tokens.to_stored(inner.api_base, inner.account.id));
  if (!saved) spdlog::error("keychain: the rotated session could not be saved ({})", saved.error().display());
}

// ---- Maintenance ----

asio::awaitable<Result<void>> persist(std::shared_ptr<Inner> inner, Tokens& tokens) {
  // The stored form is built before leaving for the pool and moved into the job, so the pool
  // thread never touches the guarded tokens.
  auto stored = tokens.to_stored(inner->api_base, inner->account.id);
  auto job = [store = inner->store, entry = inner->entry, stored = std::move(stored)] {
    return store->save(entry, stored);
  };
  auto saved = co_await rt::on_pool(std::move(job), rt::Unfinished::Keychain);
  if (saved) {
    tokens.unsaved = false;
    tokens.save_failed = false;
    tokens.save_retry_at.reset();
    co_return Result<void>{};
  }
  tokens.unsaved = true;
  // The first failure of a token set is returned to the caller and sets no delay, so the next
  // request may retry at once. A further failure is only logged at debug level, counts as success
  // so that callers still get their access token, and puts the next attempt 30 s away.
  if (tokens.save_failed) {
    tokens.save_retry_at = steady_clock::now() + kSaveRetryDelay;
    spdlog::debug("keychain: the rotated session still could not be saved ({})", saved.error().display());
    co_return Result<void>{};
  }
  spdlog::error("keychain: the rotated session could not be saved ({})", saved.error().display());
  tokens.save_failed = true;
  co_return std::unexpected(std::move(saved).error());
}

// Needs the tokens mutex and the lock file held: between the load and the save, no other process
// following the same locking may write the entry.
asio::awaitable<Result<void>> retry_dirty(std::shared_ptr<Inner> inner, Tokens& tokens) {
  auto stored = co_await load(inner->store, inner->entry);
  if (!stored) {
    spdlog::warn("keychain unreadable before saving the session ({})", stored.error().display());
  } else if (rotated_elsewhere(tokens, *inner, *stored)) {
    spdlog::info("another process rotated the session since: keeping its tokens");
    // Clearing the flag stops our older tokens from being written later. They stay in memory, and
    // the next refresh, seeing nothing unsaved, reads the store and adopts the other process's
    // refresh token.
    tokens.unsaved = false;
    tokens.save_failed = false;
    co_return Result<void>{};
  }
  co_return co_await persist(inner, tokens);
}

// The stored expiry as a time, when it can be one.
std::optional<system_clock::time_point> expiry_of(std::uint64_t seconds) {
  const auto limit =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::time_point::max().time_since_epoch());
  // Compared as unsigned seconds before any cast, since a larger count would overflow the clock's
  // own unit. With a 64-bit nanosecond clock the limit is 9223372036 s, and that value itself is
  // refused too.
  if (seconds >= static_cast<std::uint64_t>(limit.count())) return std::nullopt;
  return system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

asio::awaitable<Result<void>> refresh_locked(std::shared_ptr<Inner> inner, Tokens& tokens) {
  // Unsaved tokens are newer than what the store was last known to hold, so reading it back could
  // restore the refresh token that ours replaced.
  if (!tokens.unsaved) {
    auto stored = co_await load(inner->store, inner->entry);
    if (!stored) {
      spdlog::warn("keychain unreadable before a refresh ({})", stored.error().display());
    } else if (*stored && (*stored)->account_id == inner->account.id &&
               (*stored)->refresh_token != tokens.refresh) {
      const auto& other = **stored;
      spdlog::info("another process rotated the session: adopting its tokens");
      // Adopted even when the access token beside it is of no use: the refresh call below must
      // then present the newest refresh token, not the one already rotated away.
      tokens.refresh = other.refresh_token;
      // An access token equal to ours is not accepted as a result, because the caller may be here
      // precisely because the server refused it.
      if (other.expires_at && other.access_token && *other.access_token != tokens.access) {
        auto expiry = expiry_of(*other.expires_at);
        if (expiry && system_clock::now() + kUsableMargin < *expiry) {
          tokens.access = *other.access_token;
          tokens.expires_at = *expiry;
          co_return Result<void>{};
        }
      }
    }
  }

  CO_TRY(auto answer, co_await refresh_call(headers_of(*inner), inner->network->client(), inner->api_base,
                                            tokens.refresh));
  // Tracks what the store holds, not simply the previous token. If R1 is stored and R2 failed to
  // save, refreshing to R3 keeps R1 here; recording R2 would make the stored R1 look like another
  // process's rotation, and R3 would be dropped.
  std::optional<std::string> replaced =
      tokens.unsaved ? tokens.replaced : std::optional<std::string>(tokens.refresh);
  // Replaced in memory before the save, so a failing store does not lose the new refresh token.
  tokens = Tokens::of(answer, std::move(replaced));
  co_return co_await persist(inner, tokens);
}

asio::awaitable<Result<std::string>> maintain(std::shared_ptr<Inner> inner, TokensGuard guard,
                                              Refresh refresh) {
  Tokens& tokens = *guard;
  // Without a retry time the save is due immediately; with one, it waits until that moment on the
  // steady clock, which changes to the system time do not affect.
  const bool save_due =
      tokens.unsaved && (!tokens.save_retry_at || steady_clock::now() >= *tokens.save_retry_at);
  if (!save_due && refresh == Refresh::No) co_return tokens.access;

  CO_TRY(std::optional<util::FileLock> file, co_await lock_session(inner->dir));

  Result<void> outcome;
  // A failed retry that is reported also skips the refresh below, and the caller gets the keychain
  // error.
  if (save_due) outcome = co_await retry_dirty(inner, tokens);
  if (outcome && refresh == Refresh::Yes) outcome = co_await refresh_locked(inner, tokens);

  // Copied while the permit is held, since the next holder may replace the tokens as soon as it is
  // released.
  std::string access = tokens.access;
  file.reset();  // the lock file goes first, the tokens mutex second
  guard.unlock();
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return access;
}

// The cell is taken by value, so it outlives the wait for the permit, and the returned guard then
// keeps it alive.
asio::awaitable<TokensGuard> lock_cell(std::shared_ptr<TokensCell> cell) {
  rt::MutexGuard guard = co_await cell->mutex.lock();
  co_return TokensGuard(cell, std::move(guard));
}

asio::awaitable<Result<std::string>> run_detached(std::shared_ptr<Inner> inner, TokensGuard guard,
                                                  Refresh refresh) {
  auto executor = co_await asio::this_coro::executor;
  // The permit travels with the task, so no other operation can see or change the tokens halfway
  // through a refresh, even if the caller stops waiting.
  auto task = rt::spawn_detached(executor, maintain(std::move(inner), std::move(guard), refresh));
  auto outcome = co_await task.join();
  co_return rt::joined(std::move(outcome), rt::Unfinished::Io);
}

asio::awaitable<Result<std::string>> access_token_of(std::shared_ptr<Inner> inner) {
  TokensGuard guard = co_await lock_cell(inner->tokens);
  if (!guard->unsaved && guard->usable()) co_return guard->access;
  // Usable but unsaved tokens only need a save: with 61 s left no refresh is asked for, with
  // exactly 60 s left one is.
  const Refresh refresh = guard->usable() ? Refresh::No : Refresh::Yes;
  co_return co_await run_detached(std::move(inner), std::move(guard), refresh);
}

asio::awaitable<Result<void>> refresh_after_of(std::shared_ptr<Inner> inner, std::string seen) {
  TokensGuard guard = co_await lock_cell(inner->tokens);
  // Several requests may be refused with the same token A1. The first to get the permit refreshes
  // to A2; the others then find A2 instead of A1 and return without spending another refresh.
  if (guard->access != seen) co_return Result<void>{};
  CO_TRY_VOID(co_await run_detached(std::move(inner), std::move(guard), Refresh::Yes));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> save_pending_of(std::shared_ptr<Inner> inner) {
  TokensGuard guard = co_await lock_cell(inner->tokens);
  if (!guard->unsaved) co_return Result<void>{};
  // Asked for once the user has mended the keychain: the wait after a failed save spares the keychain
  // from every token request, not from this one.
  guard->save_retry_at.reset();
  CO_TRY_VOID(co_await run_detached(inner, std::move(guard), Refresh::No));
  auto cell = inner->tokens;
  // A repeated save failure comes back from the task as success, so the flag has to be read again.
  // If another operation already holds the permit, the check is skipped and the result is success.
  if (auto again = cell->mutex.try_lock(); again && cell->tokens.unsaved)
    co_return std::unexpected(error::Error(error::Keychain{"the keychain still refuses the session"}));
  co_return Result<void>{};
}

}  // namespace

// ---- Configuration ----

Result<void> open_in_browser(const std::string& url) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) return {};
  // Takes ownership of the GError, so it is freed on return; the message is copied into a string
  // first.
  const util::GErrorPtr failure(raw);
  std::string text = failure ? failure->message : "the default handler could not be started";
  return std::unexpected(error::Error::io(text));
}

SessionConfig SessionConfig::make(std::filesystem::path data_root,
                                  std::shared_ptr<keychain::SecretStore> store) {
  SessionConfig config;
  config.data_root = std::move(data_root);
  config.store = store;
  config.opener = open_in_browser;
  config.network = net::Network::with(std::nullopt, net::Settings{}, std::move(store));
  config.system_keychain = std::make_shared<system_keychain::NoSystemKeychain>();
  return config;
}

SessionConfig SessionConfig::with_store(std::filesystem::path data_root,
                                        std::shared_ptr<keychain::KeychainOrMemory> store) {
  // The store is copied here because the network and the keychain field need it below. The network
  // that make built over default settings is then replaced by the loaded one.
  SessionConfig config = make(data_root, store);
  config.network = net::Network::load(data_root, store);
  config.keychain = std::move(store);
  config.system_keychain = std::make_shared<system_keychain::DBusKeychain>();
  return config;
}

SessionConfig SessionConfig::default_config() {
  auto root = datadir::default_data_root();
  std::shared_ptr<keychain::KeychainOrMemory> store;
  if (auto file = keychain::default_session_file()) {
    // The settings are loaded early because they decide how the session file is used; with_store
    // loads the network from the same root afterwards.
    auto settings = net::Settings::load(root);
    store = keychain::KeychainOrMemory::os(std::move(*file), settings.session_file);
  } else {
    store = keychain::KeychainOrMemory::os();
  }
  return with_store(std::move(root), std::move(store));
}

// ---- API base ----

Result<std::string> checked_api_base(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // Parsed after the slashes are gone, so text made only of slashes is empty by now. The parsed
  // URL serves for checking alone; the trimmed text is what is returned.
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::unexpected(error::Error::invalid_input("adresse de l'API illisible"));
  if (!secure(*parsed))
    return std::unexpected(error::Error::invalid_input("l'API doit être en https (http seulement en local)"));
  return std::string(text);
}

bool secure(const url::Url& url) {
  if (url.scheme() == "https") return true;
  if (url.scheme() != "http" || !url.host()) return false;
  const auto& host = *url.host();
  if (const auto* domain = std::get_if<url::Domain>(&host)) return domain->name == "localhost";
  // The top byte decides: 0x7F000001 >> 24 is 127, so the whole loopback block passes.
  if (const auto* v4 = std::get_if<url::Ipv4>(&host)) return (v4->address >> 24) == 127;
  if (const auto* v6 = std::get_if<url::Ipv6>(&host))
    return v6->pieces == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

bool same_url(std::string_view a, std::string_view b) {
  auto x = url::Url::parse(a);
  auto y = url::Url::parse(b);
  // Two identical texts also compare as different when they do not parse.
  if (!x || !y) return false;
  auto trimmed = [](std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
  };
  return x->scheme() == y->scheme() && x->username() == y->username() && x->password() == y->password() &&
         x->host() == y->host() && x->port_or_known_default() == y->port_or_known_default() &&
         trimmed(x->path()) == trimmed(y->path()) && x->query() == y->query() &&
         x->fragment() == y->fragment();
}

// ---- Headers ----

bool header_value_allowed(std::string_view value) {
  // Read as unsigned, since a signed char would make bytes from 0x80 up negative and refuse UTF-8
  // names. Carriage return and line feed fall below 0x20, so a value cannot start a header line of
  // its own.
  for (unsigned char byte : value)
    if (byte != 0x09 && (byte < 0x20 || byte == 0x7F)) return false;
  return true;
}

net::Headers base_headers(const device::Device* device, std::optional<std::string_view> device_name) {
  net::Headers headers;
  auto set = [&headers](std::string name, std::string value) {
    if (header_value_allowed(value)) headers.set(std::move(name), std::move(value));
  };
  set("quelt-client", session::client_header());
  set("x-queltapp-devicetype", "DESKTOP");
  if (device) set("quelt-device-id", device->id);
  if (device_name) set("x-queltapp-device-name", std::string(*device_name));
  return headers;
}

// ---- Tokens ----

Tokens Tokens::of(const TokenResponse& response, std::optional<std::string> replaced) {
  Tokens tokens;
  tokens.access = response.access_token;
  tokens.refresh = response.refresh_token;
  tokens.replaced = std::move(replaced);
  // Clamped before the signed cast, which would turn a huge unsigned lifetime negative. 3600
  // passes unchanged; anything above 3153600000 s becomes that value.
  const auto lifetime = response.expires_in > static_cast<std::uint64_t>(kMaxLifetime.count())
                            ? kMaxLifetime
                            : std::chrono::seconds(static_cast<std::int64_t>(response.expires_in));
  tokens.expires_at = system_clock::now() + lifetime;
  tokens.unsaved = true;
  return tokens;
}

bool Tokens::usable_at(system_clock::time_point now) const {
  return expires_at > now + kUsableMargin;
}

keychain::StoredSession Tokens::to_stored(std::string_view api_base, std::string_view account_id) const {
  keychain::StoredSession stored;
  stored.api_base = std::string(api_base);
  stored.account_id = std::string(account_id);
  stored.refresh_token = refresh;
  stored.access_token = access;
  const auto since_epoch = expires_at.time_since_epoch();
  // An expiry before 1970 is left out, because its negative count would become an enormous
  // unsigned number.
  if (since_epoch >= system_clock::duration::zero())
    stored.expires_at =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  return stored;
}

// ---- The session ----

Inner::Inner(std::string api_base_, std::string entry_, Account account_, std::filesystem::path dir_,
             device::Device device_, Tokens tokens_, std::shared_ptr<keychain::SecretStore> store_,
             std::shared_ptr<net::Network> network_)
    : api_base(std::move(api_base_)),
      entry(std::move(entry_)),
      account(std::move(account_)),
      dir(std::move(dir_)),
      tokens(std::make_shared<TokensCell>(std::move(tokens_))),
      store(std::move(store_)),
      network(std::move(network_)),
      device(std::move(device_)) {}

// Exceptions stop here, since one leaving a destructor would end the process. The save blocks
// whichever thread drops the last reference.
Inner::~Inner() {
  try {
    final_save(*this);
  } catch (const std::exception& e) {
    spdlog::error("session: the final save failed ({})", e.what());
  } catch (...) {
    spdlog::error("session: the final save failed");
  }
}

Result<Session> Session::open(std::string api_base, std::string entry, Account account,
                              std::filesystem::path dir, device::Device device, Tokens tokens,
                              std::shared_ptr<keychain::SecretStore> store,
                              std::shared_ptr<net::Network> network) {
  const bool unnamed = !device.name.has_value();
  auto inner =
      std::make_shared<Inner>(std::move(api_base), std::move(entry), std::move(account), std::move(dir),
                              device, std::move(tokens), std::move(store), std::move(network));
  if (unnamed) {
    device::Device named = device;
    named.name = device.display_name(inner->account.first_name);
    // Written to disk first and without the mutex; memory takes the new name only once the file
    // has it.
    if (auto saved = named.save(inner->dir); saved) {
      std::unique_lock lock(inner->device_mutex);
      inner->device = std::move(named);
    } else {
      spdlog::warn("device.json: the default name was not saved ({})", saved.error().display());
    }
  }
  // The connection itself is not kept: opening it here makes a database problem surface now, and
  // open_state opens another on each call.
  auto state = datadir::open_state(inner->dir);
  if (!state) return std::unexpected(std::move(state).error());  // `inner` goes: the final save runs
  return Session(std::move(inner));
}

net::Headers Session::headers() const {
  return headers_of(*m_inner);
}

net::HttpClient Session::http() const {
  return m_inner->network->client();
}

std::string Session::device_name() const {
  std::shared_lock lock(m_inner->device_mutex);
  return m_inner->device.display_name(m_inner->account.first_name);
}

Result<void> Session::set_device_name(std::string_view name) {
  auto checked = TRY(device::check_name(name));
  // Held across the file write, so two renames cannot interleave. A failed write returns before
  // the assignment and leaves the old name in memory.
  std::unique_lock lock(m_inner->device_mutex);
  device::Device copy = m_inner->device;
  copy.name = std::move(checked);
  TRY_VOID(copy.save(m_inner->dir));
  m_inner->device = std::move(copy);
  return {};
}

bool Session::unsaved() const {
  auto guard = m_inner->tokens->mutex.try_lock();
  return guard && m_inner->tokens->tokens.unsaved;
}

Result<sqlite::Connection> Session::open_state() const {
  return datadir::open_state(m_inner->dir);
}

// Passes the shared state by value to a free coroutine, so the operation does not depend on this
// Session object staying alive.
asio::awaitable<Result<std::string>> Session::access_token() const {
  return access_token_of(m_inner);
}

asio::awaitable<Result<void>> Session::refresh_after(std::string seen) const {
  return refresh_after_of(m_inner, std::move(seen));
}

asio::awaitable<Result<void>> Session::save_pending() const {
  return save_pending_of(m_inner);
}

asio::awaitable<TokensGuard> Session::lock_tokens() const {
  return lock_cell(m_inner->tokens);
}

std::optional<TokensGuard> Session::try_lock_tokens() const {
  auto guard = m_inner->tokens->mutex.try_lock();
  if (!guard) return std::nullopt;
  return TokensGuard(m_inner->tokens, std::move(*guard));
}

asio::awaitable<Result<std::string>> Session::detached(TokensGuard guard, Refresh refresh) const {
  return run_detached(m_inner, std::move(guard), refresh);
}

// ---- Shared pieces ----

asio::awaitable<Result<util::FileLock>> lock_session(std::filesystem::path dir) {
  // The job owns its path, so it stays valid on the pool thread whatever happens to the waiting
  // coroutine.
  auto job = [path = dir / kLockFileName] { return util::FileLock::lock(path); };
  co_return co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
}

asio::awaitable<Result<std::optional<keychain::StoredSession>>> load(
    std::shared_ptr<keychain::SecretStore> store, std::string entry) {
  auto job = [store = std::move(store), entry = std::move(entry)] { return store->load(entry); };
  co_return co_await rt::on_pool(std::move(job), rt::Unfinished::Keychain);
}

asio::awaitable<Result<TokenResponse>> refresh_call(net::Headers headers, net::HttpClient client,
                                                    std::string api_base, std::string refresh_token) {
  Form form{{"grant_type", "refresh_token"},
            {"client_id", std::string(kClientId)},
            {"refresh_token", std::move(refresh_token)}};
  auto answer =
      co_await token_call(std::move(client), std::move(api_base), std::move(headers), std::move(form));
  if (!answer) {
    // Only these two answers mean that the session is over. Other errors, such as a network
    // failure, pass through unchanged, so a later call can try the same refresh token again.
    if (const auto* oauth = answer.error().get<error::OAuth>();
        oauth && (oauth->error == "invalid_grant" || oauth->error == "invalid_client")) {
      spdlog::warn("refresh refused ({}): the session is revoked", oauth->error);
      co_return std::unexpected(error::Error(error::Revoked{}));
    }
  }
  co_return answer;
}

}  // namespace quelt::session
