/*
 * Keeps one mutex-guarded state (settings, proxy password, HTTP client, readiness) and replaces
 * the client when the proxy choice or its password changes. A proxy address passes one check,
 * which feeds both the client's options and the name of its secret-store entry. Construction
 * builds a client without a password; ready() reads the password with the lock released and
 * rebuilds, unless set_proxy got there first. Setters change the state under the lock, raise its
 * revision, then call save(), which writes the newest copy under a second mutex. A replaced client
 * is announced through the generation counter once the lock is released.
 */
#include "net/network.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "rt/pool.hpp"
#include "rt/runtime.hpp"

namespace quelt::net {

namespace {

constexpr std::uint64_t kMinimumRate = 10000;
// A pause holds announcements back from this long before its start.
constexpr std::int64_t kPauseSlack = 300;

// Decodes one UTF-8 scalar at `text[at]`; 0 with length 1 for a malformed byte.
char32_t scalar_at(std::string_view text, std::size_t at, std::size_t& length) {
  // Taken as unsigned so that bytes from 0x80 up do not turn negative where char is signed.
  const auto b = static_cast<unsigned char>(text[at]);
  // The six payload bits of a continuation byte, or -1 past the end or when the byte is not of the
  // form 10xxxxxx.
  auto cont = [&](std::size_t i) -> int {
    if (at + i >= text.size()) return -1;
    const auto c = static_cast<unsigned char>(text[at + i]);
    return (c & 0xC0) == 0x80 ? (c & 0x3F) : -1;
  };
  // Set before any return, so that a malformed byte still moves the caller on by one; the loops in
  // trim() depend on that to end.
  length = 1;
  if (b < 0x80) return b;
  int need = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
  if (need == 0) return 0;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three continuation
  // bytes. E2 80 89 gives 2, then 0x80, then 0x2009, a space.
  char32_t value = b & (0x3F >> need);
  for (int i = 1; i <= need; ++i) {
    const int c = cont(static_cast<std::size_t>(i));
    if (c < 0) return 0;
    value = (value << 6) | static_cast<char32_t>(c);
  }
  length = static_cast<std::size_t>(need) + 1;
  return value;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Returns a view into `text`, which must outlive it. A malformed byte decodes to 0, which is no
// space, so it is kept.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_space(scalar_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = begin;
  // Scans forward because a scalar is decoded from its first byte; `end` stops after the last
  // non-space one. For " a b ", begin is 1 and end goes to 2, then 4, giving "a b". Text made of
  // spaces leaves end at begin, so the result is empty.
  for (std::size_t at = begin; at < text.size();) {
    std::size_t length = 0;
    const bool space = is_space(scalar_at(text, at, length));
    at += length;
    if (!space) end = at;
  }
  return text.substr(begin, end - begin);
}

error::Error refused(std::string_view reason) {
  return error::Error::invalid_input(fmt::format("adresse du proxy refusée : {}", reason));
}

// The one test for whether a mode uses a password. The pointer refers into `mode` and is valid
// only while that object is unchanged.
const ProxyMode::Manual* with_user(const ProxyMode& mode) {
  const auto* manual = mode.get<ProxyMode::Manual>();
  return manual && manual->username && !manual->username->empty() ? manual : nullptr;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `now` is earlier than `since` minus the slack (without overflow).
bool well_before(std::int64_t now, std::int64_t since) {
  // Widened because `since` close to the smallest 64-bit value would overflow in the subtraction.
  // With since = 1000, 699 is well before and 700 is not.
  return static_cast<__int128>(now) < static_cast<__int128>(since) - kPauseSlack;
}

}  // namespace

// ---- Free functions ----

Result<url::Url> check_proxy_url(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::unexpected(refused("elle est vide"));
  // Asked before parsing, so that an address typed as proxy:3128 gets the message with an example.
  if (trimmed.find("://") == std::string_view::npos)
    return std::unexpected(
        refused("elle commence par http://, https:// ou socks5:// (par exemple http://proxy:3128)"));
  auto parsed = url::Url::parse(trimmed);
  if (!parsed) return std::unexpected(refused("elle est illisible"));
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return std::unexpected(refused("seuls http://, https:// et socks5:// sont acceptés"));
  if (!parsed->host() || parsed->host_str().empty())
    return std::unexpected(refused("il manque le nom du serveur"));
  // A password left in the address would follow it into the settings; set_proxy takes it apart and
  // hands it to the secret store.
  if (!parsed->username().empty() || !parsed->password().empty())
    return std::unexpected(
        refused("l'identifiant et le mot de passe se saisissent dans leurs propres champs"));
  if ((!parsed->path().empty() && parsed->path() != "/") || parsed->query() || parsed->fragment())
    return std::unexpected(refused("elle ne porte que le serveur et son port"));
  return std::move(*parsed);
}

std::string proxy_entry(const url::Url& url) {
  if (!url.host()) return "proxy@";
  if (auto port = url.port()) return fmt::format("proxy@{}:{}", url.host_str(), *port);
  return fmt::format("proxy@{}", url.host_str());
}

std::optional<std::string> manual_entry(const ProxyMode& mode) {
  const auto* manual = mode.get<ProxyMode::Manual>();
  if (!manual) return std::nullopt;
  auto parsed = check_proxy_url(manual->url);
  if (!parsed) return std::nullopt;
  return proxy_entry(*parsed);
}

// A System mode matches neither branch and keeps the proxy defaults of ClientOptions.
Result<HttpClient> build_client(const ProxyMode& mode, const std::optional<std::string>& password,
                                Limits limits) {
  ClientOptions options;
  options.limits = limits;
  if (mode.is<ProxyMode::None>()) {
    options.proxy.kind = ProxyConfig::Kind::None;
  } else if (const auto* manual = mode.get<ProxyMode::Manual>()) {
    url::Url parsed = TRY(check_proxy_url(manual->url));
    options.proxy.kind = ProxyConfig::Kind::Manual;
    options.proxy.url = parsed.serialize();
    options.proxy.exempt = std::string(kProxyExemptions);
    // Without a user name a given password is ignored.
    if (with_user(mode)) {
      options.proxy.username = *manual->username;
      options.proxy.password = password.value_or("");
    }
  }
  return HttpClient::create(std::move(options));
}

// ---- Network ----

std::shared_ptr<Network> Network::load(const std::filesystem::path& dir,
                                       std::shared_ptr<keychain::SecretStore> store, Limits limits) {
  return with(dir, Settings::load(dir), std::move(store), limits);
}

// make_shared needs a public constructor; the Private tag, a name only the class can use, steers
// creation through here.
std::shared_ptr<Network> Network::with(std::optional<std::filesystem::path> dir, Settings settings,
                                       std::shared_ptr<keychain::SecretStore> store, Limits limits) {
  return std::make_shared<Network>(Private{}, std::move(dir), std::move(settings), std::move(store), limits);
}

Network::Network(Private, std::optional<std::filesystem::path> dir, Settings settings,
                 std::shared_ptr<keychain::SecretStore> store, Limits limits)
    : m_dir(std::move(dir)), m_store(std::move(store)), m_limits(limits) {
  auto client = build_client(settings.proxy, std::nullopt, limits);
  if (!client) {
    spdlog::warn("proxy settings refused ({}): the system's apply", client.error().display());
    client = build_client(ProxyMode::System{}, std::nullopt, limits);
  }
  if (client) {
    m_state.client = std::move(*client);
  } else {
    // libcurl cannot start at all: every request then fails with a Network error.
    spdlog::error("net: no HTTP client ({})", client.error().display());
  }
  m_throttle.upload->set_rate(settings.upload_limit);
  m_throttle.download->set_rate(settings.download_limit);
  // Only a manual proxy with a user name has a password to wait for; other choices start ready.
  m_state.ready = with_user(settings.proxy) == nullptr;
  // Moved last, since the lines above still read the proxy and the limits from it.
  m_state.settings = std::move(settings);
}

// The lock is dropped during the keychain read, so the state is checked again afterwards. The
// coroutine uses members after that wait: the caller must keep the network alive until it ends.
asio::awaitable<void> Network::ready() {
  std::string entry;
  {
    std::lock_guard lock(m_mutex);
    if (m_state.ready) co_return;
    auto parsed = manual_entry(m_state.settings.proxy);
    if (!parsed) co_return;  // stays not ready: a later call checks again
    entry = std::move(*parsed);
  }
  auto job = [store = m_store, entry] { return store->load_text(entry); };  // named: see FileChunks::open
  auto read = co_await rt::on_pool(std::move(job), rt::Unfinished::Keychain);
  std::optional<std::string> password;
  // A failed read counts as no password and still ends in ready, so later calls do not ask the
  // keychain again.
  if (!read) {
    spdlog::warn("proxy password not read from the keychain ({})", read.error().display());
  } else {
    password = std::move(*read);
  }
  {
    std::lock_guard lock(m_mutex);
    if (m_state.ready) co_return;  // a set_proxy ran meanwhile: its choice stands
    m_state.ready = true;
    m_state.password = password;
    // Still not ready here means no set_proxy has run since the entry was computed, so this proxy
    // matches the password just read. A refused build keeps the previous client.
    auto client = build_client(m_state.settings.proxy, password, m_limits);
    if (client)
      m_state.client = std::move(*client);
    else
      spdlog::warn("proxy refused ({})", client.error().display());
  }
  // Outside the lock, so that a woken watcher can call client() without waiting for this thread.
  bump_generation();
}

HttpClient Network::client() const {
  std::lock_guard lock(m_mutex);
  return m_state.client;
}

Settings Network::settings() const {
  std::lock_guard lock(m_mutex);
  return m_state.settings;
}

// Only the presence of a password leaves the class. Until ready() has read the keychain, a stored
// one shows as absent.
Snapshot Network::snapshot() const {
  std::lock_guard lock(m_mutex);
  return Snapshot{m_state.settings, m_state.password && !m_state.password->empty()};
}

rt::WatchReceiver<std::uint64_t> Network::changes() const {
  return m_generation.subscribe();
}

void Network::bump_generation() {
  m_generation.send_modify([](std::uint64_t& n) { ++n; });
}

// Works in an order that lets failures come early: check the address, choose the password, build
// the client, write the secret store, and only then change the state.
Result<void> Network::set_proxy(ProxyMode mode, std::optional<std::string> password) {
  if (const auto* manual = mode.get<ProxyMode::Manual>()) {
    url::Url parsed = TRY(check_proxy_url(manual->url));
    std::string address = parsed.serialize();
    while (address.ends_with('/')) address.pop_back();
    std::optional<std::string> username;
    if (manual->username) {
      std::string_view trimmed = trim(*manual->username);
      if (!trimmed.empty()) username = std::string(trimmed);
    }
    // `address` and `username` are copies by now, because this assignment destroys the value
    // `manual` points into.
    mode = ProxyMode::Manual{std::move(address), std::move(username)};
  }

  // Copied out so that the secret store is not called while m_mutex is held.
  ProxyMode old_mode;
  std::optional<std::string> held;
  {
    std::lock_guard lock(m_mutex);
    old_mode = m_state.settings.proxy;
    held = m_state.password;
  }
  const std::optional<std::string> old_entry = manual_entry(old_mode);
  const std::optional<std::string> new_entry = manual_entry(mode);
  const bool takes_password = with_user(mode) != nullptr;

  // Stays empty for an empty password or a mode without a user name. With no password given, the
  // one in memory carries over only under the same entry: another port on the same host drops it.
  std::optional<std::string> use;
  if (password) {
    if (!password->empty() && takes_password) use = std::move(*password);
  } else if (old_entry && new_entry && *old_entry == *new_entry && takes_password) {
    use = std::move(held);
  }

  HttpClient client = TRY(build_client(mode, use, m_limits));

  // The new entry is stored before the old one goes: a refused write leaves the stored password,
  // the settings and the client as they were.
  if (new_entry && use) {
    auto saved = m_store->save_text(*new_entry, *use);
    if (!saved) {
      // Only a keychain refusal gets this wording; other errors pass on as they are.
      if (saved.error().is<error::Keychain>())
        return std::unexpected(error::Keychain{"le trousseau a refusé le mot de passe du proxy"});
      return std::unexpected(std::move(saved).error());
    }
  }
  // The old entry goes unless it was just rewritten. From proxy@a:3128 to proxy@b:3128 the first
  // is wiped after the second is saved; the same entry without a password is wiped too. A failure
  // is only logged, as the new choice can still take effect.
  if (old_entry && !(new_entry == old_entry && use)) {
    auto wiped = m_store->wipe_text(*old_entry);
    if (!wiped) spdlog::warn("proxy password not removed from the keychain ({})", wiped.error().display());
  }

  {
    std::lock_guard lock(m_mutex);
    // Changed together under one lock, so readers see the old choice or the new one whole. Setting
    // `ready` also makes a ready() still reading the keychain drop its result.
    m_state.settings.proxy = std::move(mode);
    m_state.password = std::move(use);
    m_state.ready = true;
    m_state.client = std::move(client);
    // save() compares this number with the last one written; a change that did not raise it would
    // be taken for already saved.
    ++m_state.revision;
  }
  bump_generation();
  // The new proxy is in force by now: an error from here means only that the file was not updated.
  return save();
}

Result<void> Network::set_limits(std::optional<std::uint64_t> upload, std::optional<std::uint64_t> download) {
  // Both limits are checked before either is applied. 10000 passes, 9999 is refused, and an absent
  // limit skips the check.
  if ((upload && *upload < kMinimumRate) || (download && *download < kMinimumRate))
    return std::unexpected(error::Error::invalid_input("un débit maximal se règle à 0,01 Mo/s au moins"));
  {
    std::lock_guard lock(m_mutex);
    m_state.settings.upload_limit = upload;
    m_state.settings.download_limit = download;
    ++m_state.revision;
  }
  // Copies of the throttle share these buckets, so a new rate needs no new client and no
  // generation change.
  m_throttle.upload->set_rate(upload);
  m_throttle.download->set_rate(download);
  return save();
}

Result<void> Network::set_session_file(bool chosen) {
  {
    std::lock_guard lock(m_mutex);
    m_state.settings.session_file = chosen;
    ++m_state.revision;
  }
  return save();
}

Result<void> Network::set_notifications_pause(std::optional<pause::Pause> pause) {
  {
    std::lock_guard lock(m_mutex);
    const std::optional<pause::Pause>& running = m_state.settings.notifications_pause;
    if (running && !pause) {
      const std::int64_t now = unix_now();
      std::int64_t resume = now;
      // A pause that ran out before being lifted ended at its own limit. With since 1000 and until
      // 2000, lifting at 1500 gives 1500, and lifting at 2600 gives 2000.
      if (running->until && !well_before(now, running->since)) resume = std::min(now, *running->until);
      // The moment only moves forward, so an earlier resume cannot reopen a span already held
      // back.
      if (!m_state.said_from || *m_state.said_from < resume) m_state.said_from = resume;
    } else if (running == pause) {
      // The same pause again, or none when none runs, changes nothing and writes nothing.
      return {};
    }
    // `running` refers to this very field, so the branches above must read it before this
    // assignment.
    m_state.settings.notifications_pause = pause;
    ++m_state.revision;
  }
  return save();
}

// An expired pause may still sit in the settings, so the answer depends on `now` and not just on
// its presence.
std::optional<std::int64_t> Network::notifications_said_from(std::int64_t now) const {
  std::lock_guard lock(m_mutex);
  const std::optional<pause::Pause>& running = m_state.settings.notifications_pause;
  const std::optional<std::int64_t>& said_from = m_state.said_from;
  // With no pause ever lifted, the smallest value lets every moment count.
  if (!running) return said_from ? *said_from : std::numeric_limits<std::int64_t>::min();
  if (well_before(now, running->since)) return std::max(now, said_from.value_or(now));
  // Counts from the pause's end, or from a later lifted one: until 2000 and now 2600 give 2000, or
  // 2300 if said_from is 2300.
  if (running->until && now >= *running->until)
    return std::max(*running->until, said_from.value_or(*running->until));
  return std::nullopt;
}

// Saves run one at a time, and each writes the settings as they are when it starts, so the file
// always ends with the latest state: an older copy can never be renamed over a newer one. A save
// that finds its state already written by another one has nothing left to do.
Result<void> Network::save() {
  if (!m_dir) return {};
  std::lock_guard save_lock(m_save_mutex);
  Settings copy;
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(m_mutex);
    // Copied so that the slow file write runs without m_mutex and readers are not held up.
    copy = m_state.settings;
    revision = m_state.revision;
  }
  // If two setters reach revisions 5 and 6 before either saves, the first save writes 6 and the
  // second returns here.
  if (revision == m_saved_revision) return {};
  Result<void> saved = copy.save(*m_dir);
  // A failed write leaves the number behind, so the next save() tries again even without a new
  // change.
  if (saved) m_saved_revision = revision;
  return saved;
}

}  // namespace quelt::net
