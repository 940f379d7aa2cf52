// test-label: net
// test-timeout: 300
// A download killed with SIGKILL never leaves a mix of two files: a child process downloads a
// 10 MiB file from the fake service over an older 5 MiB one, paced so the transfer takes about a
// second, and is killed at chosen moments (the temporary just created; a quarter, half, three
// quarters and all of it written; the file renamed into place) and at random ones.
// After each kill the file is the old one or the new one, whole, and nothing but hidden
// temporaries holding a beginning of the new content is left beside it; a last child completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive/engine.hpp"
#include "drive/remote/zovovu.hpp"
#include "drive/root.hpp"
#include "queue.hpp"
#include "support/engine_config.hpp"
#include "support/files.hpp"
#include "support/kill_child.hpp"
#include "support/session_world.hpp"
#include "util/read_file.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildBase = "QUELT_DL_KILL_BASE";
constexpr const char* kChildAccount = "QUELT_DL_KILL_ACCOUNT";
constexpr const char* kChildSha = "QUELT_DL_KILL_SHA";
constexpr std::string_view kName = "grand.bin";
constexpr std::string_view kFileId = "F1";
constexpr std::size_t kNewSize = 10u << 20;
constexpr std::size_t kOldSize = 5u << 20;
constexpr std::uint64_t kRate = 10'000'000;  // bytes per second: about a second for the file

std::string content_path() {
  return "/v1/organisations/O/drive/files/" + std::string(kFileId) + "/content";
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t value = random();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  return bytes;
}

asio::awaitable<Result<bool>> download_of(std::shared_ptr<Engine> engine, link::Link link,
                                          std::shared_ptr<Runtime> runtime, remote::RemoteEntry entry,
                                          std::optional<local::LocalEntry> local) {
  co_return co_await engine->download(std::move(link), std::move(runtime), std::move(entry), std::move(local),
                                      std::nullopt);
}

// The child: the account's engine downloads the file over the one its scan finds. Exit 0 when
// placed and recorded, 2 when not placed, 3 when the record is missing.
TEST(DownloadKillChild, Run) {
  const char* base = std::getenv(kChildBase);
  const char* account = std::getenv(kChildAccount);
  const char* sha = std::getenv(kChildSha);
  if (base == nullptr || account == nullptr || sha == nullptr) GTEST_SKIP() << "run by DownloadKillTest only";

  auto runtime = test::make_runtime();
  auto store = std::make_shared<keychain::MemoryKeychain>();
  net::Settings settings;
  settings.proxy = net::ProxyMode::None{};
  auto network = net::Network::with(std::nullopt, settings, store);
  auto session = session::Session::open(base, *keychain::entry_for(base), {"u1", "Ana", "Lopez", "ana@example.org"},
                                        account, {"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", std::string("Poste")},
                                        test::tokens_of("a0", "r0", 1h), store, network);
  ASSERT_TRUE(session);
  EngineConfig config = test::engine_config();
  config.throttle.download->set_rate(kRate);
  auto engine = Engine::create(*session, queue::Queue::open(account).value(), std::move(config));
  ASSERT_TRUE(engine);
  std::vector<link::Link> links;
  {
    auto guard = (*engine)->state();
    links = link::Link::all_in(*guard).value();
  }
  ASSERT_EQ(links.size(), 1u);
  const link::Link& link = links[0];
  auto attached = (*engine)->attach_with(link, remote::ZovovuRazed::create("O", "S", "root", "/"));
  auto local = local::LocalEntry::file_at(link.local_root, kName);
  ASSERT_TRUE(local && *local);
  const remote::RemoteEntry entry{std::string(kName), std::string(kFileId), false, kNewSize, std::string(sha), "v2"};
  const Result<bool> placed = test::run(*runtime, download_of(*engine, link, attached, entry, **local));
  ASSERT_TRUE(placed) << placed.error().debug();
  if (!*placed) std::_Exit(2);
  const auto item = (*engine)->items(link.id).value().get(std::string(kName));
  if (!item || item->sha256 != sha || item->version != "v2") std::_Exit(3);
  runtime->shutdown();
  std::_Exit(0);
}

// When the parent kills: a moment of the download it sees on disk, or a time after the start.
struct Moment {
  enum Kind { Created, Written, Renamed, After } kind;
  double part = 0;              // Written: this share of the file in the temporary
  std::chrono::milliseconds after{};  // After: this long after the child started
  std::string name() const {
    switch (kind) {
      case Created: return "temporary created";
      case Written: return std::to_string(int(part * 100)) + " % written";
      case Renamed: return "renamed into place";
      case After: return std::to_string(after.count()) + " ms after the start";
    }
    return "";
  }
};

bool is_temporary(const std::string& name) {
  static const std::regex pattern(R"(\.quelt-dl-[0-9a-f]{32}\.tmp)");
  return std::regex_match(name, pattern);
}

class DownloadKillTest : public ::testing::Test {
 protected:
  test::World m_world;
  fs::path m_root = m_world.temp.path() / "Compta";
  std::string m_old = random_bytes(kOldSize, 1);
  std::string m_new = random_bytes(kNewSize, 2);
  std::string m_new_sha = util::sha256_hex(m_new);
  std::string m_old_sha = util::sha256_hex(m_old);
  std::set<std::string> m_checked;  // temporaries already looked at

  void SetUp() override {
    m_world.service.route("GET", content_path(),
                          test::Response::shared(200, std::make_shared<const std::string>(m_new)));
    fs::create_directories(m_root);
    // The account's link, made before any child runs.
    auto engine = Engine::create(m_world.open(test::tokens_of("a0", "r0", 1h)), queue::Queue::open(m_world.dir).value(),
                                 test::engine_config());
    ASSERT_TRUE(engine);
    auto guard = (*engine)->state();
    ASSERT_TRUE(link::Link::create(*guard, link::NewLink{"O", "S", m_root, link::Zadedo{"root"}}, "/"));
  }

  // The old file back in place, last written a minute ago so the child's scan sees it settled.
  void put_old() {
    const fs::path staged = m_root / ".old";
    test::write_bytes(staged, m_old);
    fs::last_write_time(staged, fs::file_time_type::clock::now() - 60s);
    fs::rename(staged, m_root / kName);
  }

  pid_t spawn() {
    return test::spawn_self("DownloadKillChild.Run", {{kChildBase, m_world.service.base_url()},
                                                      {kChildAccount, m_world.dir.string()},
                                                      {kChildSha, m_new_sha}});
  }

  // Starts a child, waits until `moment` is seen in the link's folder, then kills the child. True
  // when the child was killed; false when it ended first (its exit status in `status`).
  bool kill_at(const Moment& moment, int& status) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, m_root.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0);
    const pid_t child = spawn();
    EXPECT_GT(child, 0);
    if (child <= 0) return false;
    const auto started = std::chrono::steady_clock::now();
    const auto give_up = started + 120s;  // a safety net: the moments come within seconds
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < give_up) {
      if (::waitpid(child, &status, WNOHANG) == child) {
        ::close(watch);
        return false;
      }
      if (moment.kind == Moment::After) {
        seen = std::chrono::steady_clock::now() - started >= moment.after;
        if (!seen) std::this_thread::sleep_for(1ms);
        continue;
      }
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      alignas(inotify_event) char buffer[16384];
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; !seen && at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len ? event->name : "";
        if (moment.kind == Moment::Renamed) {
          seen = (event->mask & IN_MOVED_TO) && name == kName;
        } else if (is_temporary(name)) {
          if (moment.kind == Moment::Created) seen = event->mask & IN_CREATE;
          if (moment.kind == Moment::Written && (event->mask & IN_MODIFY)) {
            struct stat meta {};
            seen = ::stat((m_root / name).c_str(), &meta) == 0 &&
                   static_cast<double>(meta.st_size) >= moment.part * kNewSize;
          }
        }
      }
    }
    ::close(watch);
    ::kill(child, SIGKILL);
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (!seen) ADD_FAILURE() << "not seen in time: " << moment.name();
    return WIFSIGNALED(status);
  }

  // The folder after a kill: the file whole, old or new, and hidden temporaries holding the
  // beginning of the new content. True when the new file is in place.
  bool check_folder(const std::string& when) {
    const std::string placed = util::read_file(m_root / kName).value();
    const std::string sha = util::sha256_hex(placed);
    EXPECT_TRUE(sha == m_old_sha || sha == m_new_sha) << when << ": a file of " << placed.size() << " bytes";
    for (const auto& item : fs::directory_iterator(m_root)) {
      const std::string name = item.path().filename().string();
      if (name == kName || name == root::kMarkerName || m_checked.contains(name)) continue;
      m_checked.insert(name);
      EXPECT_TRUE(is_temporary(name)) << when << ": " << name;
      const std::string partial = util::read_file(item.path()).value();
      EXPECT_TRUE(m_new.starts_with(partial)) << when << ": " << name << " holds other bytes";
    }
    return sha == m_new_sha;
  }
};

TEST_F(DownloadKillTest, TheFileIsTheOldOneOrTheNewOneAfterEachKill) {
  std::vector<Moment> moments = {
      {Moment::Created},       {Moment::Written, 0.25}, {Moment::Written, 0.5},
      {Moment::Written, 0.75}, {Moment::Written, 1.0},  {Moment::Renamed},
  };
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> after(0, 3000);  // from the child's start to past its end
  for (int i = 0; i < 3; ++i) moments.push_back({Moment::After, 0, std::chrono::milliseconds(after(random))});

  for (const Moment& moment : moments) {
    put_old();
    int status = 0;
    if (!kill_at(moment, status)) {
      // The transfer is paced, so only the moments at its end or after it may miss the child.
      const bool during = moment.kind == Moment::Created || (moment.kind == Moment::Written && moment.part < 1);
      EXPECT_FALSE(during) << moment.name();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << moment.name() << ": " << status;
    }
    check_folder(moment.name());
  }

  // A last child, left alone, places and records the file.
  put_old();
  const pid_t last = spawn();
  ASSERT_GT(last, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(last, &status, 0), last);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(check_folder("completed"));
}

}  // namespace
}  // namespace quelt::drive::engine
