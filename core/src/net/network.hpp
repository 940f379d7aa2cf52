// The core's shared network state: the network settings, the current HTTP client (rebuilt when the
// proxy choice or its password changes), the rate limiters, the client generation that long-lived
// streams watch, the manual proxy's password, and the notification pause bookkeeping.
//
//   auto network = net::Network::load(data_root, store);
//   co_await network->ready();                 // reads a manual proxy's password once
//   auto client = network->client();           // anew for every request
//   auto changes = network->changes();         // fires when the client is replaced
//
// The setters are synchronous and block on the settings file and the secret store: call them on the
// blocking pool. Replacing the client aborts nothing: requests in flight finish on the client they
// started with.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "keychain.hpp"
#include "net/bucket.hpp"
#include "net/http.hpp"
#include "net/settings.hpp"
#include "pause.hpp"
#include "result.hpp"
#include "rt/watch.hpp"
#include "url.hpp"

namespace quelt::net {

// Hosts a manual proxy never serves.
inline constexpr std::string_view kProxyExemptions = "localhost,127.0.0.1,::1";

// A client for the proxy choice: the environment's proxies (System), none at all (None), or one
// proxy for every scheme (Manual, with basic authentication when it has a user name; `password`
// then, empty when absent). Fails with check_proxy_url's error, InvalidInput "adresse du proxy
// refusée" when the HTTP client refuses the address, or Network when it cannot start.
Result<HttpClient> build_client(const ProxyMode& mode, const std::optional<std::string>& password,
                                Limits limits = {});

// A proxy address typed by the user: trimmed, then refused with InvalidInput
// "adresse du proxy refusée : {reason}" unless it is an http, https, socks5 or socks5h address with
// a host, without credentials, path, query or fragment. Pure.
Result<url::Url> check_proxy_url(std::string_view text);

// The secret-store entry of a proxy's password: "proxy@host" or "proxy@host:port" (an explicit,
// non-default port), "proxy@" without a host.
std::string proxy_entry(const url::Url& url);
// The entry of a Manual mode whose address passes the check; none otherwise.
std::optional<std::string> manual_entry(const ProxyMode& mode);

// The current settings and whether a non-empty proxy password is held in memory.
struct Snapshot {
  Settings settings;
  bool has_password = false;
};

class Network {
  struct Private {};

 public:
  // Loads "settings.json" from `dir` (defaults when missing or unreadable) and keeps `dir` for saving.
  static std::shared_ptr<Network> load(const std::filesystem::path& dir,
                                       std::shared_ptr<keychain::SecretStore> store, Limits limits = {});
  // A network over `settings`; without `dir` its changes are never saved. A stored proxy that cannot
  // make a client gives a System-mode client (the settings keep the refused choice).
  static std::shared_ptr<Network> with(std::optional<std::filesystem::path> dir, Settings settings,
                                       std::shared_ptr<keychain::SecretStore> store, Limits limits = {});

  Network(Private, std::optional<std::filesystem::path> dir, Settings settings,
          std::shared_ptr<keychain::SecretStore> store, Limits limits);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Reads a manual proxy's password from the secret store (on the blocking pool) the first time,
  // rebuilds the client with it and marks the network ready. Never fails: problems are logged.
  asio::awaitable<void> ready();

  // The current client (a handle sharing its pool); take it anew for every request.
  HttpClient client() const;
  Settings settings() const;
  Snapshot snapshot() const;
  // A receiver of the client generation, having seen the current one.
  rt::WatchReceiver<std::uint64_t> changes() const;
  // The upload and download buckets; copies share them.
  const Throttle& throttle() const { return m_throttle; }

  // `password`: none keeps the one held for the same proxy; empty means none.
  Result<void> set_proxy(ProxyMode mode, std::optional<std::string> password);
  // Bytes per second, none for unlimited; InvalidInput below 10000.
  Result<void> set_limits(std::optional<std::uint64_t> upload, std::optional<std::uint64_t> download);
  Result<void> set_session_file(bool chosen);
  Result<void> set_notifications_pause(std::optional<pause::Pause> pause);
  // None: nothing may be announced now; otherwise announcements count from that moment.
  std::optional<std::int64_t> notifications_said_from(std::int64_t now) const;

 private:
  struct State {
    Settings settings;
    std::optional<std::int64_t> said_from;
    std::optional<std::string> password;
    HttpClient client;
    bool ready = false;
    std::uint64_t revision = 0;  // of `settings`, one more per change
  };

  // Writes the latest settings when `dir` is present; see network.cpp.
  Result<void> save();
  void bump_generation();

  const std::optional<std::filesystem::path> m_dir;
  const std::shared_ptr<keychain::SecretStore> m_store;
  const Limits m_limits;
  Throttle m_throttle;
  rt::Watch<std::uint64_t> m_generation{0};

  mutable std::mutex m_mutex;
  State m_state;

  std::mutex m_save_mutex;             // one save at a time, taken before m_mutex
  std::uint64_t m_saved_revision = 0;  // under m_save_mutex
};

}  // namespace quelt::net
