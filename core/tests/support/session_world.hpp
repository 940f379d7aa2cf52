// A signed-in session against the fake service, for the session and API client tests: a runtime,
// the fake service as the token endpoint and the API, an account directory and a secret store that
// counts its calls and can be told to refuse saves.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "keychain.hpp"
#include "net/network.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "session.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace quelt::test {

// The memory store, counting loads and saves; saves fail while `refuse_saves` is set.
class CountingStore final : public keychain::SecretStore {
 public:
  std::atomic<int> loads{0};
  std::atomic<int> saves{0};
  std::atomic<bool> refuse_saves{false};
  std::atomic<int> save_delay_ms{0};  // each save first waits this long, as a keychain prompt would

  Result<std::optional<keychain::StoredSession>> load(std::string_view entry) override {
    ++loads;
    return m_memory.load(entry);
  }
  Result<void> save(std::string_view entry, const keychain::StoredSession& session) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(save_delay_ms.load()));
    ++saves;
    if (refuse_saves) return std::unexpected(error::Error(error::Keychain{"refused by the test"}));
    return m_memory.save(entry, session);
  }
  Result<void> wipe(std::string_view entry) override { return m_memory.wipe(entry); }
  Result<std::optional<std::string>> load_text(std::string_view entry) override {
    return m_memory.load_text(entry);
  }
  Result<void> save_text(std::string_view entry, std::string_view text) override {
    return m_memory.save_text(entry, text);
  }
  // Writes without counting, as another process would.
  void put(std::string_view entry, const keychain::StoredSession& session) {
    (void)m_memory.save(entry, session);  // a memory keychain takes every save
  }
  std::optional<keychain::StoredSession> peek(std::string_view entry) {
    auto stored = m_memory.load(entry);
    return stored ? *stored : std::nullopt;
  }

 private:
  keychain::MemoryKeychain m_memory;
};

// An error as the tests compare it: its variant and the text or values it carries.
inline std::string describe(const error::Error& e) {
  if (const auto* v = e.get<error::OAuth>()) return "OAuth:" + v->error + "/" + v->description;
  if (const auto* v = e.get<error::InvalidResponse>()) return "InvalidResponse:" + v->text;
  if (const auto* v = e.get<error::InvalidInput>()) return "InvalidInput:" + v->text;
  if (const auto* v = e.get<error::Unavailable>()) return "Unavailable:" + std::to_string(v->status);
  if (const auto* v = e.get<error::Keychain>()) return "Keychain:" + v->text;
  auto debug = e.debug();
  return debug.substr(0, debug.find('('));
}

template <class T>
std::string describe(const Result<T>& r) {
  return r ? std::string("ok") : describe(r.error());
}

inline std::shared_ptr<rt::Runtime> make_runtime() {
  auto runtime = rt::Runtime::create();
  if (!runtime) throw std::runtime_error("runtime not created: " + runtime.error().debug());
  return *runtime;
}

// Runs `body` as a task on the runtime and waits for it from the test's thread.
template <class T>
T run(rt::Runtime& runtime, asio::awaitable<T> body) {
  auto task = rt::spawn(runtime.executor(), std::move(body));
  auto done = std::make_shared<std::promise<std::expected<T, rt::JoinError>>>();
  auto future = done->get_future();
  auto wait = [](rt::Task<T> t,
                 std::shared_ptr<std::promise<std::expected<T, rt::JoinError>>> p) -> asio::awaitable<void> {
    p->set_value(co_await t.join());
  };
  rt::spawn_detached(runtime.executor(), wait(std::move(task), done));
  // Only a net against a hang: a 90 MB upload under the sanitizers on a loaded machine takes long.
  if (future.wait_for(std::chrono::seconds(180)) != std::future_status::ready)
    throw std::runtime_error("the coroutine did not finish in time");
  auto out = future.get();
  if (!out) throw std::runtime_error("the task failed: " + out.error().message());
  return std::move(*out);
}

// {"access_token":"a<n>","refresh_token":"r<n>","expires_in":3600} for the n-th grant, from 1.
class TokenIssuer {
 public:
  Response next() {
    const int n = ++m_issued;
    return Response::json(200, R"({"access_token":"a)" + std::to_string(n) + R"(","refresh_token":"r)" +
                                   std::to_string(n) + R"(","expires_in":3600})");
  }
  int issued() const { return m_issued; }

 private:
  std::atomic<int> m_issued{0};
};

inline session::Tokens tokens_of(std::string access, std::string refresh, std::chrono::seconds left,
                                 bool unsaved = false) {
  session::Tokens tokens;
  tokens.access = std::move(access);
  tokens.refresh = std::move(refresh);
  tokens.expires_at = std::chrono::system_clock::now() + left;
  tokens.unsaved = unsaved;
  return tokens;
}

struct World {
  std::shared_ptr<rt::Runtime> runtime = make_runtime();
  TokenIssuer issuer;
  TempDir temp;
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  std::shared_ptr<net::Network> network;
  std::string entry;
  std::filesystem::path dir;
  FakeService service;  // last: stopped first, before what its handlers use

  World() {
    net::Settings settings;
    settings.proxy = net::ProxyMode::None{};
    network = net::Network::with(std::nullopt, settings, store);
    entry = *keychain::entry_for(service.base_url());
    dir = temp.path() / "account";
    std::filesystem::create_directories(dir);
  }
  ~World() { runtime->shutdown(); }

  // The token endpoint hands out a new pair per grant, after `delay`.
  void issue_tokens(std::chrono::milliseconds delay = {}) {
    service.route("POST", "/oauth/token",
                  [this, delay](const RecordedRequest&) { return issuer.next().with_delay(delay); });
  }

  session::Session open(session::Tokens tokens,
                        session::Account account = {"u1", "Ana", "Lopez", "ana@example.org"}) {
    return open_at(service.base_url(), std::move(tokens), std::move(account));
  }
  // The same against another server's API (one the test runs besides the fake service).
  session::Session open_at(const std::string& api_base, session::Tokens tokens,
                           session::Account account = {"u1", "Ana", "Lopez", "ana@example.org"}) {
    device::Device device{"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", std::string("Poste")};
    auto opened = session::Session::open(api_base, *keychain::entry_for(api_base), std::move(account), dir,
                                         std::move(device), std::move(tokens), store, network);
    if (!opened) throw std::runtime_error("session not opened: " + opened.error().debug());
    return std::move(*opened);
  }

  std::size_t token_posts() const { return service.requests_to("POST", "/oauth/token").size(); }
};

}  // namespace quelt::test
