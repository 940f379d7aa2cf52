// test-label: net
//
// Proxy choices against real proxies on loopback: tinyproxy (HTTP, with and without basic
// authentication) and danted (SOCKS5). Both send their outgoing connections from 127.0.0.3, so the
// fake service on 127.0.0.2 (off the exemption list) sees from the peer address whether a request
// crossed a proxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "keychain.hpp"
#include "net/network.hpp"
#include "rt/runtime.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace quelt::net {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProxyPeer = "127.0.0.3";

test::FakeServiceOptions on(std::string address) {
  test::FakeServiceOptions options;
  options.address = std::move(address);
  return options;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A proxy daemon in the foreground, stopped by its process id.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, std::uint16_t port) : m_port(port) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 100 && m_pid > 0 && !accepts(port); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Daemon() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool running() const { return m_pid > 0 && accepts(m_port); }
  std::uint16_t port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port;
};

std::unique_ptr<Daemon> start_tinyproxy(const test::TempDir& dir, std::string_view name, bool basic_auth) {
  const std::uint16_t port = free_port();
  const auto conf = dir.path() / (std::string(name) + ".conf");
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nBind " << kProxyPeer
                      << "\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\nLogFile \""
                      << (dir.path() / (std::string(name) + ".log")).string() << "\"\n"
                      << (basic_auth ? "BasicAuth user pass\n" : "");
  return std::make_unique<Daemon>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()}, port);
}

std::unique_ptr<Daemon> start_danted(const test::TempDir& dir) {
  const std::uint16_t port = free_port();
  const auto conf = dir.path() / "danted.conf";
  std::ofstream(conf)
      << "logoutput: " << (dir.path() / "danted.log").string() << "\ninternal: 127.0.0.1 port = " << port
      << "\nexternal: " << kProxyPeer
      << "\nclientmethod: none\nsocksmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  return std::make_unique<Daemon>(std::vector<std::string>{"danted", "-f", conf.string(), "-N", "1"}, port);
}

// ---- The address check and the entries (pure) ----

TEST(CheckProxyUrl, RefusesWithTheReasonOfTheFirstFailingTest) {
  struct Case {
    std::string text;
    const char* reason;  // null: accepted
  } cases[] = {
      {"", "elle est vide"},
      {" \t\u00a0 ", "elle est vide"},
      {"proxy:3128", "elle commence par http://, https:// ou socks5:// (par exemple http://proxy:3128)"},
      {"http://", "elle est illisible"},
      {"http://exa mple:3128", "elle est illisible"},
      {"ftp://proxy:21", "seuls http://, https:// et socks5:// sont acceptés"},
      {"socks4://proxy:1080", "seuls http://, https:// et socks5:// sont acceptés"},
      {"socks5://", "il manque le nom du serveur"},
      {"socks5://:1080", "elle est illisible"},
      {"http://user:secret@proxy:3128",
       "l'identifiant et le mot de passe se saisissent dans leurs propres champs"},
      {"http://user@proxy:3128", "l'identifiant et le mot de passe se saisissent dans leurs propres champs"},
      {"http://proxy:3128/path", "elle ne porte que le serveur et son port"},
      {"http://proxy:3128/?q=1", "elle ne porte que le serveur et son port"},
      {"http://proxy:3128#top", "elle ne porte que le serveur et son port"},
      {"http://proxy:3128", nullptr},
      {"  HTTP://Proxy:3128/  ", nullptr},
      {"https://proxy", nullptr},
      {"socks5://proxy:1080", nullptr},
      {"socks5h://proxy:1080", nullptr},
      {"http://[::1]:8080", nullptr},
  };
  for (const Case& c : cases) {
    Result<url::Url> checked = check_proxy_url(c.text);
    if (!c.reason) {
      EXPECT_TRUE(checked) << c.text << ": " << checked.error().debug();
      continue;
    }
    ASSERT_FALSE(checked) << c.text;
    ASSERT_TRUE(checked.error().is<error::InvalidInput>()) << c.text;
    EXPECT_EQ(checked.error().get<error::InvalidInput>()->text,
              std::string("adresse du proxy refusée : ") + c.reason)
        << c.text;
    // The password never reaches the text.
    EXPECT_EQ(checked.error().display().find("secret"), std::string::npos);
  }
}

TEST(ProxyEntry, NamesTheHostAndAnExplicitPort) {
  struct Case {
    ProxyMode mode;
    std::optional<std::string> entry;
  } cases[] = {
      {ProxyMode::Manual{"http://proxy.example:3128", "bob"}, "proxy@proxy.example:3128"},
      {ProxyMode::Manual{"http://Proxy.Example:80/", std::nullopt}, "proxy@proxy.example"},
      {ProxyMode::Manual{"https://proxy.example:443", std::nullopt}, "proxy@proxy.example"},
      {ProxyMode::Manual{"socks5h://10.0.0.1:1080", std::nullopt}, "proxy@10.0.0.1:1080"},
      {ProxyMode::Manual{"http://[::1]:8080", std::nullopt}, "proxy@[::1]:8080"},
      {ProxyMode::Manual{"proxy:3128", "bob"}, std::nullopt},
      {ProxyMode::System{}, std::nullopt},
      {ProxyMode::None{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(manual_entry(c.mode), c.entry);
  auto opaque = url::Url::parse("socks5://");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(proxy_entry(*opaque), "proxy@");
}

// ---- Through real proxies ----

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() {
    auto created = rt::Runtime::create();
    if (!created) throw std::runtime_error("no runtime");
    runtime = *created;
    for (auto* s : {&far, &near})
      s->route("GET", "/who", [](const test::RecordedRequest& r) {
        return test::Response::text(200, r.peer_address)
            .with_header("X-Via", r.headers.get("via").value_or(""));
      });
    unsetenv("http_proxy");
    unsetenv("no_proxy");
  }
  ~ProxyTest() override {
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    runtime->shutdown();
  }

  struct Seen {
    std::uint16_t status = 0;
    std::string peer;
  };

  static asio::awaitable<Result<Seen>> ask(HttpClient client, std::string url) {
    CO_TRY(Response response, co_await client.send(Request(url)));
    CO_TRY(std::string body, co_await response.collect());
    co_return Seen{response.status(), response.status() == 200 ? body : ""};
  }

  Result<Seen> run_ask(const HttpClient& client, const std::string& url) {
    auto future = asio::co_spawn(asio::make_strand(runtime->executor()), ask(client, url), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("hangs");
    return future.get();
  }

  void ready(Network& network) {
    auto future = asio::co_spawn(asio::make_strand(runtime->executor()), network.ready(), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("hangs");
    future.get();
  }

  std::shared_ptr<rt::Runtime> runtime;
  test::FakeService far{on("127.0.0.2")};
  test::FakeService near;
  test::TempDir dir;
};

TEST_F(ProxyTest, ManualProxiesCarryEveryRequestButThoseToThisMachine) {
  auto tinyproxy = start_tinyproxy(dir, "open", false);
  auto danted = start_danted(dir);
  ASSERT_TRUE(tinyproxy->running());
  ASSERT_TRUE(danted->running());
  const std::string http = fmt::format("http://127.0.0.1:{}", tinyproxy->port());
  const std::string socks = fmt::format("socks5://127.0.0.1:{}", danted->port());
  const std::string socks_h = fmt::format("socks5h://127.0.0.1:{}/", danted->port());
  struct Case {
    std::string proxy;
    std::string target;
    bool crosses;
  } cases[] = {
      {http, far.url("/who"), true},    {http, near.url("/who"), false},  {socks, far.url("/who"), true},
      {socks, near.url("/who"), false}, {socks_h, far.url("/who"), true}, {socks_h, near.url("/who"), false},
  };
  for (const Case& c : cases) {
    auto client = build_client(ProxyMode::Manual{c.proxy, std::nullopt}, std::nullopt);
    ASSERT_TRUE(client) << c.proxy << ": " << client.error().debug();
    Result<Seen> seen = run_ask(*client, c.target);
    ASSERT_TRUE(seen) << c.proxy << " -> " << c.target << ": " << seen.error().debug();
    EXPECT_EQ(seen->status, 200);
    EXPECT_EQ(seen->peer == kProxyPeer, c.crosses)
        << c.proxy << " -> " << c.target << " seen from " << seen->peer;
  }
}

TEST_F(ProxyTest, BasicAuthenticationUsesTheUserNameAndPassword) {
  auto tinyproxy = start_tinyproxy(dir, "auth", true);
  ASSERT_TRUE(tinyproxy->running());
  const std::string proxy = fmt::format("http://127.0.0.1:{}", tinyproxy->port());
  struct Case {
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool admitted;
  } cases[] = {
      {"user", "pass", true},        {"user", "wrong", false},
      {"user", std::nullopt, false},  // an empty password
      {std::nullopt, "pass", false},  // no user name: no authentication at all
      {"", "pass", false},
  };
  for (const Case& c : cases) {
    auto client = build_client(ProxyMode::Manual{proxy, c.username}, c.password);
    ASSERT_TRUE(client);
    Result<Seen> seen = run_ask(*client, far.url("/who"));
    ASSERT_TRUE(seen) << seen.error().debug();
    // The proxy refuses with 407, or 401 for credentials it does not know.
    EXPECT_EQ(seen->status == 200, c.admitted) << c.username.value_or("-") << "/" << c.password.value_or("-");
    if (!c.admitted) {
      EXPECT_TRUE(seen->status == 407 || seen->status == 401) << seen->status;
    }
  }
}

TEST_F(ProxyTest, TheNetworkAuthenticatesOnceItsPasswordIsRead) {
  auto tinyproxy = start_tinyproxy(dir, "auth", true);
  ASSERT_TRUE(tinyproxy->running());
  auto store = std::make_shared<keychain::MemoryKeychain>();
  const std::string proxy = fmt::format("http://127.0.0.1:{}", tinyproxy->port());
  ASSERT_TRUE(store->save_text(fmt::format("proxy@127.0.0.1:{}", tinyproxy->port()), "pass"));
  Settings settings;
  settings.proxy = ProxyMode::Manual{proxy, "user"};
  auto network = Network::with(dir.path(), settings, store);
  auto changes = network->changes();

  Result<Seen> before = run_ask(network->client(), far.url("/who"));
  ASSERT_TRUE(before);
  EXPECT_NE(before->status, 200);  // authenticated with an empty password until then
  EXPECT_FALSE(network->snapshot().has_password);

  ready(*network);
  EXPECT_TRUE(changes.has_changed());
  EXPECT_EQ(changes.borrow_and_update(), 1u);
  EXPECT_TRUE(network->snapshot().has_password);
  Result<Seen> after = run_ask(network->client(), far.url("/who"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->peer, kProxyPeer);

  ready(*network);  // done once
  EXPECT_FALSE(changes.has_changed());
}

TEST_F(ProxyTest, SystemModeFollowsTheEnvironmentAndTheOthersIgnoreIt) {
  auto tinyproxy = start_tinyproxy(dir, "open", false);
  auto spare = start_tinyproxy(dir, "spare", false);
  ASSERT_TRUE(tinyproxy->running());
  ASSERT_TRUE(spare->running());
  const std::string env_proxy = fmt::format("http://127.0.0.1:{}", tinyproxy->port());
  struct Case {
    const char* name;
    ProxyMode mode;
    std::optional<std::string> no_proxy;
    bool crosses;
  } cases[] = {
      {"system", ProxyMode::System{}, std::nullopt, true},
      {"system with an exclusion", ProxyMode::System{}, "127.0.0.2", false},
      {"none", ProxyMode::None{}, std::nullopt, false},
      {"manual", ProxyMode::Manual{fmt::format("http://127.0.0.1:{}", spare->port()), std::nullopt},
       "127.0.0.2", true},
  };
  for (const Case& c : cases) {
    setenv("http_proxy", env_proxy.c_str(), 1);
    if (c.no_proxy)
      setenv("no_proxy", c.no_proxy->c_str(), 1);
    else
      unsetenv("no_proxy");
    auto client = build_client(c.mode, std::nullopt);
    ASSERT_TRUE(client);
    Result<Seen> seen = run_ask(*client, far.url("/who"));
    ASSERT_TRUE(seen) << c.name << ": " << seen.error().debug();
    EXPECT_EQ(seen->peer == kProxyPeer, c.crosses) << c.name;
  }
  // The manual proxy carried its request itself, not the environment's.
  std::ifstream spare_log(dir.path() / "spare.log");
  std::string log((std::istreambuf_iterator<char>(spare_log)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("127.0.0.2"), std::string::npos);
}

}  // namespace
}  // namespace quelt::net
