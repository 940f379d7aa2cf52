// test-label: net
// test-timeout: 1500
// The drive end to end through facade calls, in child processes killed with SIGKILL at random
// moments of their rounds: this process serves the fake service and changes files on both sides
// (new, edited, renamed, deleted; never one file on both sides), each child restores the session,
// follows the link with rounds every few hundred milliseconds and is killed, then another starts.
// After each kill no file here or on the service is partial, doubled or unknown; at the end both
// sides hold exactly the files the workload left, with their last contents, and the lane is empty.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datadir.hpp"
#include "drive/root.hpp"
#include "drive/runtime/runtime.hpp"
#include "keychain.hpp"
#include "net/bucket.hpp"
#include "support/drive_sides.hpp"
#include "support/engine_config.hpp"
#include "support/eventually.hpp"
#include "support/facade_world.hpp"
#include "support/fake_drive.hpp"
#include "support/files.hpp"
#include "support/kill_child.hpp"
#include "util/sha256.hpp"

namespace quelt::ffi::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quelt::ffi::test_world;
using nlohmann::json;
using quelt::test::FakeDrive;

constexpr const char* kBase = "QUELT_E2E_KILL_BASE";
constexpr const char* kData = "QUELT_E2E_KILL_DATA";
constexpr const char* kSession = "QUELT_E2E_KILL_SESSION";
constexpr const char* kLocal = "QUELT_E2E_KILL_LOCAL";
constexpr const char* kTrash = "QUELT_E2E_KILL_TRASH";
constexpr const char* kMode = "QUELT_E2E_KILL_MODE";  // "add" or "follow"
constexpr int kKills = 24;
const std::string kBig(400'000, 'g');  // two seconds at the children's download pace

// Remote deletions applied here land in a folder of the test, not in the desktop's trash.
class FolderTrash final : public quelt::drive::engine::LocalTrash {
 public:
  explicit FolderTrash(fs::path dir) : m_dir(std::move(dir)) {}
  Result<void> trash(const fs::path& path) override {
    std::error_code failed;
    fs::create_directories(m_dir, failed);
    fs::rename(path, m_dir / fmt::format("{}.{}.{}", path.filename().string(), ::getpid(), ++m_count), failed);
    if (failed) return std::unexpected(error::Error(error::IoError::from_error_code(failed)));
    return {};
  }

 private:
  fs::path m_dir;
  std::atomic<int> m_count{0};
};

// The child: the desktop on the parent's data folder and service. "add" links the folder chosen
// with drive_open and exits; "follow" restores the session and lets the link's rounds run until it
// is killed.
TEST(EndToEndKillChild, Run) {
  const char* base = std::getenv(kBase);
  const char* data = std::getenv(kData);
  const char* session = std::getenv(kSession);
  const char* local = std::getenv(kLocal);
  const char* trash = std::getenv(kTrash);
  const char* mode = std::getenv(kMode);
  if (!base || !data || !session || !local || !trash || !mode) GTEST_SKIP() << "run by DriveEndToEndKillTest only";

  World world;  // its own service stays unused
  world.data_root = data;
  world.drive_options.follow_interval = 300ms;
  world.drive_options.engine_hook = std::make_shared<const quelt::drive::runtime::EngineHook>(
      [trash = fs::path(trash)](quelt::drive::engine::EngineConfig& config) {
        config.gate = quelt::test::engine_config().gate;
        config.trash = std::make_shared<FolderTrash>(trash);
        config.settle = 0s;
        config.upload_recency = 0s;
        config.throttle.download = std::make_shared<net::Bucket>(std::uint64_t{200'000});
      });
  world.open_facade(false);
  world.store->put(*keychain::entry_for(base), keychain::session_from_json(session).value());
  const Outcome<AccountInfo> account =
      world.call<AccountInfo>([&](Reply<AccountInfo> reply) { world.facade->restore(base, std::move(reply)); });
  if (!account) {
    std::fprintf(stderr, "restore failed: %s\n", describe(account).c_str());
    std::_Exit(2);
  }
  if (std::string_view(mode) == "add") {
    const Outcome<DrivePlace> top = world.call<DrivePlace>(
        [&](Reply<DrivePlace> reply) { world.facade->drive_open("O", std::nullopt, std::move(reply)); });
    if (!top) std::_Exit(2);
    const auto chosen = std::find_if(top->entries.begin(), top->entries.end(),
                                     [](const DriveEntry& entry) { return entry.name == "Compta"; });
    if (chosen == top->entries.end()) std::_Exit(2);
    const Outcome<DriveLinkInfo> info = world.call<DriveLinkInfo>([&](Reply<DriveLinkInfo> reply) {
      world.facade->drive_add_link("O", chosen->node.space_id, chosen->node.target, local, std::move(reply));
    });
    if (!info) {
      std::fprintf(stderr, "add failed: %s\n", describe(info).c_str());
      std::_Exit(2);
    }
    std::_Exit(0);
  }
  // Signed in and following: the parent's clock for the kill starts now.
  test::write_bytes(fs::path(data).parent_path() / "ready" / std::to_string(::getpid()), "");
  for (;;) std::this_thread::sleep_for(1h);  // the follow task's rounds, until the kill
}

class DriveEndToEndKillTest : public ::testing::Test {
 protected:
  DriveEndToEndKillTest() {
    drive.add_org("O");
    world.open_facade(false);
  }

  pid_t spawn(std::string_view mode) {
    return quelt::test::spawn_self("EndToEndKillChild.Run", {{kBase, world.service.base_url()},
                                                             {kData, (world.temp.path() / "data").string()},
                                                             {kSession, m_session},
                                                             {kLocal, m_local.string()},
                                                             {kTrash, (world.temp.path() / "trash").string()},
                                                             {kMode, std::string(mode)}});
  }

  // Whether the child restored the session and follows the link (it may take seconds to start).
  bool ready(pid_t child) {
    const fs::path flag = world.temp.path() / "ready" / std::to_string(child);
    return test::eventually([&] { return fs::exists(flag); }, 120s);
  }

  std::string content(std::size_t longest = 3000) {
    return fmt::format("contenu {} ", m_random()) + std::string(m_random() % longest, 'x');
  }
  std::string name() { return fmt::format("f{:03}.txt", ++m_made); }
  void record(const std::string& path, const std::string& bytes) { m_seen[path].insert(bytes); }
  // Written beside the folder, then renamed in: the scan never meets half a file.
  void put_local(const std::string& rel, const std::string& bytes) {
    const fs::path staged = world.temp.path() / "staging";
    test::write_bytes(staged, bytes);
    fs::create_directories((m_local / rel).parent_path());
    fs::rename(staged, m_local / rel);
    record(rel, bytes);
  }
  // A file made on one side is changed on that side only: no edit ever meets another.
  std::optional<std::string> pick(const std::map<std::string, std::string>& files) {
    if (files.empty()) return std::nullopt;
    auto at = files.begin();
    std::advance(at, static_cast<long>(m_random() % files.size()));
    return at->first;
  }

  void local_step() {
    switch (m_random() % 6) {
      case 0:
      case 1: {
        const std::string path = (m_random() % 3 == 0 ? "sous/" : "") + name();
        const std::string bytes = content(m_random() % 4 == 0 ? 300'000 : 3000);
        put_local(path, bytes);
        m_here[path] = bytes;
        break;
      }
      case 2:
        if (const std::optional<std::string> path = pick(m_here)) {
          const std::string bytes = content();
          put_local(*path, bytes);
          m_here[*path] = bytes;
        }
        break;
      case 3:
      case 4:
        if (const std::optional<std::string> path = pick(m_here)) {
          const std::string from = *path;
          const std::string to = name();
          fs::rename(m_local / from, m_local / to);
          m_here[to] = m_here[from];
          record(to, m_here[to]);
          m_here.erase(from);
        }
        break;
      case 5:
        if (const std::optional<std::string> path = pick(m_here); path && m_local_deletes < 3) {
          fs::remove(m_local / *path);
          m_here.erase(*path);
          ++m_local_deletes;
        }
        break;
    }
  }
  void remote_step() {
    switch (m_random() % 6) {
      case 0:
      case 1: {
        const std::string path = name();
        const std::string bytes = content();
        m_ids[path] = drive.add_file("O", m_compta, path, bytes);
        m_there[path] = bytes;
        record(path, bytes);
        break;
      }
      case 2:
        if (const std::optional<std::string> path = pick(m_there)) {
          const std::string bytes = content();
          drive.put_version("O", m_ids.at(*path), bytes);
          m_there[*path] = bytes;
          record(*path, bytes);
        }
        break;
      case 3:
      case 4:
        if (const std::optional<std::string> path = pick(m_there)) {
          const std::string from = *path;
          const std::string to = name();
          drive.move("O", m_ids.at(from), m_compta, to);
          m_ids[to] = m_ids.at(from);
          m_there[to] = m_there[from];
          record(to, m_there[to]);
          m_ids.erase(from);
          m_there.erase(from);
        }
        break;
      case 5:
        if (const std::optional<std::string> path = pick(m_there); path && m_remote_deletes < 3) {
          drive.remove("O", m_ids.at(*path));
          m_ids.erase(*path);
          m_there.erase(*path);
          ++m_remote_deletes;
        }
        break;
    }
  }

  // Signs in, hands the session to the children and links "Compta" in a first child.
  void link_folder() {
    drive.set_spaces_list("O", json::array({json{{"kind", "SHARED"},
                                                 {"backend", "QUELT"},
                                                 {"id", "sp1"},
                                                 {"organisationId", "O"},
                                                 {"rights", {{"view", true}, {"upload", true}, {"delete", true}}}}}));
    const Outcome<AccountInfo> account = world.login();
    ASSERT_TRUE(account) << describe(account);
    m_account = account->id;
    world.facade.reset();  // the children run the desktop from now on
    const auto stored = world.store->peek(*keychain::entry_for(world.service.base_url()));
    ASSERT_TRUE(stored);
    m_session = keychain::to_json(*stored);
    fs::create_directories(m_local);
    fs::create_directories(world.temp.path() / "ready");

    const pid_t adder = spawn("add");
    ASSERT_GT(adder, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(adder, &status, 0), adder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  void kill_child(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }

  std::map<std::string, std::string> local_files(std::vector<std::string>& temporaries) {
    return test::linked_files(m_local, temporaries);
  }
  std::map<std::string, std::string> remote_files() { return test::remote_files(drive, "O", "/Compta/"); }
  // Each file of a side is one the workload made, whole, under a name it once had: nothing
  // partial, doubled or invented.
  void expect_known(const std::map<std::string, std::string>& files, const char* side, int kill) {
    for (const auto& [path, bytes] : files) {
      const auto seen = m_seen.find(path);
      EXPECT_TRUE(seen != m_seen.end() && seen->second.contains(bytes))
          << side << " after kill " << kill << ": " << path << " (" << bytes.size() << " bytes, "
          << util::sha256_hex(bytes).substr(0, 10) << ")";
    }
  }
  std::map<std::string, std::string> expected() const {
    std::map<std::string, std::string> out = m_here;
    out.insert(m_there.begin(), m_there.end());
    return out;
  }
  std::int64_t lane_rows() {
    const auto dir = datadir::account_dir(world.temp.path() / "data", world.service.base_url(), m_account);
    auto db = datadir::open_state(dir.value()).value();
    return db.query_one<std::int64_t>("SELECT COUNT(*) FROM queue_action WHERE lane LIKE 'drive:%'").value();
  }

  World world;
  FakeDrive drive{world.service};
  std::string m_compta;
  std::string m_session;
  std::string m_account;
  fs::path m_local = world.temp.path() / "disk" / "Compta";
  std::mt19937_64 m_random{20261215};
  std::map<std::string, std::set<std::string>> m_seen;  // every content each path ever had
  std::map<std::string, std::string> m_here;            // made and changed here only
  std::map<std::string, std::string> m_there;           // made and changed on the service only
  std::map<std::string, std::string> m_ids;             // remote ids of the files made there
  int m_made = 0;
  int m_local_deletes = 0;
  int m_remote_deletes = 0;
};

TEST_F(DriveEndToEndKillTest, KilledRoundsLoseNoFileAndLeaveNonePartialOrDoubled) {
  m_compta = drive.add_folder("O", "root", "Compta");
  m_ids["a.txt"] = drive.add_file("O", m_compta, "a.txt", kBig);
  m_there["a.txt"] = kBig;
  record("a.txt", kBig);
  m_ids["c.txt"] = drive.add_file("O", m_compta, "c.txt", "à effacer");
  m_there["c.txt"] = "à effacer";
  record("c.txt", "à effacer");
  link_folder();
  if (HasFatalFailure()) return;
  int status = 0;

  std::uniform_int_distribution<int> moment(0, 1200);
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = spawn("follow");
    ASSERT_GT(child, 0);
    ASSERT_TRUE(ready(child));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(m_random)));
    if (kill % 3 == 0) local_step();
    if (kill % 3 == 1) remote_step();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(m_random)));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "a child ended on its own: status " << status;
    std::vector<std::string> temporaries;
    expect_known(local_files(temporaries), "here", kill);
    expect_known(remote_files(), "there", kill);
    if (HasFailure()) return;
  }

  // A last child runs until both sides hold what the workload left and nothing is queued.
  const pid_t last = spawn("follow");
  ASSERT_GT(last, 0);
  ASSERT_TRUE(ready(last));
  std::vector<std::string> temporaries;
  const bool settled = test::eventually([&] {
    temporaries.clear();
    return local_files(temporaries) == expected() && remote_files() == expected() && lane_rows() == 0;
  }, 180s);
  ::kill(last, SIGKILL);
  ASSERT_EQ(::waitpid(last, &status, 0), last);

  const auto digest = [](const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : files) out[path] = util::sha256_hex(bytes).substr(0, 10);
    return out;
  };
  temporaries.clear();
  EXPECT_TRUE(settled);
  EXPECT_EQ(digest(local_files(temporaries)), digest(expected()));
  EXPECT_EQ(digest(remote_files()), digest(expected()));
  for (const std::string& temporary : temporaries) {
    EXPECT_TRUE(std::regex_match(fs::path(temporary).filename().string(),
                                 std::regex(R"(\.quelt-dl-[0-9a-f]{32}\.tmp)")))
        << temporary;
  }
  EXPECT_EQ(m_made > 10, true) << "the workload made too little";
}


// The desktop killed between the service taking an upload and recording it, then the file edited
// here again: the next start finds its own upload on the service and sends the edit over it. The
// name keeps the newest content and no conflict copy is made.
TEST_F(DriveEndToEndKillTest, AnUploadKilledAfterTheServiceTookItIsThisDevicesOwnVersion) {
  m_compta = drive.add_folder("O", "root", "Compta");
  link_folder();
  if (HasFatalFailure()) return;
  const std::map<std::string, std::string> first = {{"n377.bin", "un"}};
  const pid_t syncing = spawn("follow");
  ASSERT_GT(syncing, 0);
  ASSERT_TRUE(ready(syncing));
  put_local("n377.bin", "un");
  ASSERT_TRUE(test::eventually([&] { return remote_files() == first && lane_rows() == 0; }, 120s));

  // The service stores the edit, then never answers: the desktop dies waiting for it.
  drive.fault("POST", "/v1/organisations/O/drive/files/upload", FakeDrive::Fault::stall());
  put_local("n377.bin", "deux");
  const bool taken = test::eventually([&] { return remote_files().at("n377.bin") == "deux"; }, 120s);
  kill_child(syncing);
  ASSERT_TRUE(taken);

  put_local("n377.bin", "trois");
  const std::map<std::string, std::string> last = {{"n377.bin", "trois"}};
  const pid_t again = spawn("follow");
  ASSERT_GT(again, 0);
  ASSERT_TRUE(ready(again));
  std::vector<std::string> temporaries;
  const bool settled = test::eventually([&] {
    temporaries.clear();
    return local_files(temporaries) == last && remote_files() == last && lane_rows() == 0;
  }, 120s);
  kill_child(again);
  EXPECT_TRUE(settled);
  temporaries.clear();
  EXPECT_EQ(local_files(temporaries), last);
  EXPECT_EQ(remote_files(), last);
}

}  // namespace
}  // namespace quelt::ffi::drive
