// test-label: net
// test-timeout: 900
// Sync rounds killed with SIGKILL lose and duplicate nothing: a child process runs rounds and the
// link's drive lane against the fake drive that this process serves, while this process creates,
// edits, renames and deletes files on both sides (some edited on both), and kills the child at
// random moments, starting another each time. A last child runs until a round finds nothing to
// do once every file is old enough to be sent; then both sides hold the same files with the
// contents the workload left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "datadir.hpp"
#include "drive/engine.hpp"
#include "drive/root.hpp"
#include "queue.hpp"
#include "support/engine_config.hpp"
#include "support/fake_drive.hpp"
#include "support/drive_sides.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kill_child.hpp"
#include "support/session_world.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildBase = "QUELT_ROUND_KILL_BASE";
constexpr const char* kChildAccount = "QUELT_ROUND_KILL_ACCOUNT";
constexpr const char* kChildTrash = "QUELT_ROUND_KILL_TRASH";
constexpr const char* kChildMode = "QUELT_ROUND_KILL_MODE";  // "settle" or "forever"
constexpr int kKills = 200;
const std::string kDrive = "/v1/organisations/O/drive";
// Where a failed run leaves its account folder, link folder and the service's requests, when set.
constexpr const char* kKeepFailed = "QUELT_ROUND_KILL_KEEP";
constexpr int kSettleRounds = 60;
// Kills between the service taking an upload and this device recording it.
constexpr int kTakenKills = 6;
// A snapshot is taken only of a file last written at least this long before it (plus a margin).
constexpr std::chrono::milliseconds kSnapshotAge{3100};

// Deleted local entries go to a folder outside the link.
class FolderTrash final : public LocalTrash {
 public:
  explicit FolderTrash(fs::path dir) : m_dir(std::move(dir)) {}
  Result<void> trash(const fs::path& path) override {
    std::error_code failed;
    fs::rename(path, m_dir / (util::sha256_hex(path.string() + std::to_string(::getpid()) +
                                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))),
               failed);
    if (failed) return std::unexpected(error::Error(error::IoError::from_error_code(failed)));
    return {};
  }

 private:
  fs::path m_dir;
};

bool quiet(const SyncReport& r) {
  return !r.stop && r.uploads == 0 && r.downloaded == 0 && r.adopted == 0 && r.conflicts == 0 && r.moved == 0 &&
         r.moved_here == 0 && r.deletes == 0 && r.trashed == 0 && r.deletions_held == 0 && r.deferred == 0;
}

// How long ago the newest file of the folder was last written (zero for a time in the future).
std::chrono::nanoseconds newest_write_age(const fs::path& root) {
  const auto now = fs::file_time_type::clock::now();
  auto newest = fs::file_time_type::min();
  std::error_code failed;
  for (auto at = fs::recursive_directory_iterator(root, failed); !failed && at != fs::recursive_directory_iterator();
       at.increment(failed)) {
    std::error_code unreadable;
    if (!at->is_regular_file(unreadable)) continue;
    const auto written = at->last_write_time(unreadable);
    if (!unreadable) newest = std::max(newest, written);
  }
  if (newest >= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - newest);
}

// The child: rounds and the lane's replay, again and again. In "settle" mode it exits 0 after a
// round that found nothing to do with nothing left queued, 3 when that never came.
TEST(RoundKillChild, Run) {
  const char* base = std::getenv(kChildBase);
  const char* account = std::getenv(kChildAccount);
  const char* trash = std::getenv(kChildTrash);
  const char* mode = std::getenv(kChildMode);
  if (base == nullptr || account == nullptr || trash == nullptr || mode == nullptr) {
    GTEST_SKIP() << "run by RoundKillTest only";
  }
  const bool settle = std::string_view(mode) == "settle";
  auto runtime = test::make_runtime();
  auto store = std::make_shared<keychain::MemoryKeychain>();
  net::Settings settings;
  settings.proxy = net::ProxyMode::None{};
  auto network = net::Network::with(std::nullopt, settings, store);
  auto session = session::Session::open(base, *keychain::entry_for(base), {"u1", "Ana", "Lopez", "ana@example.org"},
                                        account, {"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", std::string("Poste")},
                                        test::tokens_of("a0", "r0", 1h), store, network);
  ASSERT_TRUE(session);
  queue::Queue queue = queue::Queue::open(account).value();
  queue.set_backoff(5ms, 50ms);
  EngineConfig config = test::engine_config();
  config.settle = 0s;
  config.upload_recency = 0s;  // a file edited again soon after its upload is sent at once
  config.trash = std::make_shared<FolderTrash>(trash);
  auto engine = Engine::create(*session, queue, std::move(config));
  ASSERT_TRUE(engine);
  const std::vector<link::Link> links = (*engine)->links().value();  // the lanes registered
  ASSERT_EQ(links.size(), 1u);
  const link::Link& link = links[0];
  const queue::Lane lane = queue::Lane::drive(link.id);
  const api::Api api(*session);

  const auto queue_empty = [&queue] {
    return queue.pending().value().empty() && queue.conflicts().value().empty() && queue.blocked().value().empty();
  };
  for (int round = 0; round < kSettleRounds || !settle; ++round) {
    // A round run while operations were queued held their paths back: it tells nothing of them.
    const bool empty_before = !settle || queue_empty();
    const Result<SyncReport> report = test::run(*runtime, (*engine)->round(link));
    if (!report) std::fprintf(stderr, "round failed: %s\n", report.error().debug().c_str());
    const Result<void> replayed = test::run(*runtime, queue.replay_lane(api, lane.key()));
    if (!replayed) std::fprintf(stderr, "replay failed: %s\n", replayed.error().debug().c_str());
    if (!settle) continue;
    if (report && quiet(*report) && empty_before && queue_empty()) {
      // A file last written less than 3 s before its snapshot is left for a later round, which
      // then sends it: a quiet round counts only once every file is older than that.
      const auto age = newest_write_age(link.local_root);
      if (age < kSnapshotAge) {
        std::this_thread::sleep_for(kSnapshotAge - age);
        continue;
      }
      runtime->shutdown();
      std::_Exit(0);
    }
  }
  const std::vector<queue::BlockedAction> stuck = queue.blocked().value();
  for (const queue::BlockedAction& blocked : stuck) {
    std::fprintf(stderr, "blocked: %s %s\n", blocked.action.key.c_str(), blocked.error.value_or("-").c_str());
  }
  std::_Exit(3);
}

// One file the workload follows: where it is and what it holds.
struct Tracked {
  std::string path;  // relative to the link
  std::string bytes;
  bool alive = true;
  std::string remote_id;  // files made remotely
};

class RoundKillTest : public ::testing::Test {
 protected:
  test::World m_world;
  test::FakeDrive m_drive{m_world.service};
  fs::path m_root = m_world.temp.path() / "Compta";
  fs::path m_trash = m_world.temp.path() / "trash";
  fs::path m_staging = m_world.temp.path() / "staging";
  std::string m_compta;
  std::mt19937_64 m_random{20261214};
  std::map<std::string, Tracked> m_local;   // made and changed here only
  std::map<std::string, Tracked> m_remote;  // made and changed on the server only
  // Edited on both sides at once: the two contents.
  std::map<std::string, std::pair<std::string, std::string>> m_both;
  int m_made = 0;
  int m_local_deletes = 0;
  int m_remote_deletes = 0;

  void SetUp() override {
    m_drive.add_org("O");
    m_compta = m_drive.add_folder("O", "root", "Compta");
    fs::create_directories(m_root);
    fs::create_directories(m_trash);
    fs::create_directories(m_staging);
    auto engine = Engine::create(m_world.open(test::tokens_of("a0", "r0", 1h)), queue::Queue::open(m_world.dir).value(),
                                 test::engine_config());
    ASSERT_TRUE(engine);
    auto guard = (*engine)->state();
    ASSERT_TRUE(link::Link::create(*guard, link::NewLink{"O", "S", m_root, link::Zadedo{m_compta}}, "/Compta"));
  }

  pid_t spawn(std::string_view mode) {
    return test::spawn_self("RoundKillChild.Run", {{kChildBase, m_world.service.base_url()},
                                                   {kChildAccount, m_world.dir.string()},
                                                   {kChildTrash, m_trash.string()},
                                                   {kChildMode, std::string(mode)}});
  }
  // Runs a child until it finds nothing more to do.
  void settle() {
    const pid_t child = spawn("settle");
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  std::string content() {
    const std::string bytes = fmt::format("contenu {} ", m_random());
    return bytes + std::string(m_random() % 3000, 'x');
  }
  std::string name() { return fmt::format("f{:03}.txt", ++m_made); }
  // Written beside the folder, then renamed in: the scan never meets half a file.
  void put_local(const std::string& rel, const std::string& bytes) {
    const fs::path staged = m_staging / "next";
    test::write_bytes(staged, bytes);
    fs::create_directories((m_root / rel).parent_path());
    fs::rename(staged, m_root / rel);
  }
  template <class Map>
  Tracked* pick(Map& files) {
    std::vector<Tracked*> alive;
    for (auto& [key, file] : files) {
      if (file.alive) alive.push_back(&file);
    }
    if (alive.empty()) return nullptr;
    return alive[m_random() % alive.size()];
  }

  void local_step() {
    switch (m_random() % 5) {
      case 0:
      case 1: {
        Tracked file{(m_random() % 3 == 0 ? "sous/" : "") + name(), content(), true, ""};
        put_local(file.path, file.bytes);
        m_local.emplace(file.path, file);
        break;
      }
      case 2:
        if (Tracked* file = pick(m_local)) {
          file->bytes = content();
          put_local(file->path, file->bytes);
        }
        break;
      case 3:
        if (Tracked* file = pick(m_local)) {
          const std::string to = name();
          fs::rename(m_root / file->path, m_root / to);
          file->path = to;
        }
        break;
      case 4:
        if (Tracked* file = pick(m_local); file && m_local_deletes < 2) {
          fs::remove(m_root / file->path);
          file->alive = false;
          ++m_local_deletes;
        }
        break;
    }
  }
  void remote_step() {
    switch (m_random() % 5) {
      case 0:
      case 1: {
        Tracked file{name(), content(), true, ""};
        file.remote_id = m_drive.add_file("O", m_compta, file.path, file.bytes);
        m_remote.emplace(file.path, file);
        break;
      }
      case 2:
        if (Tracked* file = pick(m_remote)) {
          file->bytes = content();
          m_drive.put_version("O", file->remote_id, file->bytes);
        }
        break;
      case 3:
        if (Tracked* file = pick(m_remote)) {
          file->path = name();
          m_drive.move("O", file->remote_id, m_compta, file->path);
        }
        break;
      case 4:
        if (Tracked* file = pick(m_remote); file && m_remote_deletes < 2) {
          m_drive.remove("O", file->remote_id);
          file->alive = false;
          ++m_remote_deletes;
        }
        break;
    }
  }

  // After a failure: what the server, the state database and the requests say of each path that
  // differs between the two sides, and everything kept for a closer look when asked.
  void explain(const std::map<std::string, std::string>& here,
               const std::map<std::string, std::string>& there) {
    const auto short_of = [](const std::string& bytes) { return util::sha256_hex(bytes).substr(0, 10); };
    std::set<std::string> paths;
    for (const auto* side : {&here, &there}) {
      for (const auto& [path, bytes] : *side) {
        const auto other = side == &here ? there.find(path) : here.find(path);
        const auto& others = side == &here ? there : here;
        if (other == others.end() || other->second != bytes) paths.insert(path);
      }
    }
    const std::vector<test::RecordedRequest> requests = m_world.service.requests();
    auto db = datadir::open_state(m_world.dir).value();
    for (const std::string& path : paths) {
      std::cerr << "== " << path << ": here " << (here.contains(path) ? short_of(here.at(path)) : "-")
                << ", there " << (there.contains(path) ? short_of(there.at(path)) : "-") << "\n";
      const std::optional<std::string> id = m_drive.id_at("O", "/Compta/" + path);
      if (const auto node = id ? m_drive.node("O", *id) : std::nullopt) {
        for (const auto& version : node->versions)
          std::cerr << "  server version " << version.id << " " << short_of(version.bytes) << "\n";
      }
      const auto item = db.query_optional<std::optional<std::string>, std::optional<std::string>,
                                          std::optional<std::string>>(
          "SELECT remote_id, version, sha256 FROM drive_item WHERE rel_path = ?1", path);
      if (item && *item) {
        const auto& [remote_id, version, sha] = **item;
        std::cerr << "  stored " << remote_id.value_or("-") << " " << version.value_or("-") << " "
                  << sha.value_or("-").substr(0, 10) << "\n";
      }
      const auto issues = db.query_all<std::string, std::string>(
          "SELECT kind, detail FROM drive_issue WHERE rel_path = ?1", path);
      if (issues) {
        for (const auto& [kind, detail] : *issues) std::cerr << "  issue " << kind << ": " << detail << "\n";
      }
      const std::string leaf = fs::path(path).filename().string();
      for (const test::RecordedRequest& r : requests) {
        if (r.method == "GET") continue;
        const bool names =
            (id && r.target.find(*id) != std::string::npos) || r.body.find(leaf) != std::string::npos;
        if (names)
          std::cerr << "  " << r.method << " " << r.target << " "
                    << r.headers.get("idempotency-key").value_or("-") << "\n";
      }
    }
    if (const char* keep = std::getenv(kKeepFailed)) {
      const fs::path out = fs::path(keep) / fmt::format("round-kill-{}", ::getpid());
      std::error_code failed;
      fs::copy(m_world.temp.path(), out, fs::copy_options::recursive, failed);
      std::ofstream log(out / "requests.txt");
      for (const test::RecordedRequest& r : requests) {
        log << r.method << " " << r.target << " " << r.headers.get("idempotency-key").value_or("-") << "\n";
        if (r.method != "GET") log << "  " << r.body.substr(0, 600) << "\n";
      }
      std::cerr << "kept in " << out.string() << (failed ? " (partly: " + failed.message() + ")" : "")
                << "\n";
    }
  }

  std::map<std::string, std::string> local_files(std::vector<std::string>& temporaries) {
    return test::linked_files(m_root, temporaries);
  }
  std::map<std::string, std::string> remote_files() { return test::remote_files(m_drive, "O", "/Compta/"); }
};

// Some answers are lost on purpose. A failed run says what each side, the state database and the
// requests hold of every path that differs; with QUELT_ROUND_KILL_KEEP=<folder> it also keeps its
// folders and the service's requests there.
TEST_F(RoundKillTest, KilledRoundsLoseAndDuplicateNothing) {
  // A first state, synchronised without kills: files on both sides, some to be edited on both.
  for (int i = 0; i < 4; ++i) {
    const std::string path = fmt::format("deux{}.txt", i);
    m_drive.add_file("O", m_compta, path, "commun " + path);
  }
  for (int i = 0; i < 6; ++i) {
    local_step();
    remote_step();
  }
  settle();
  if (HasFatalFailure()) return;

  std::uniform_int_distribution<int> moment(0, 700);
  int both = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    // Edited on both sides while no child runs, so that neither edit is synced before the other.
    if (kill % 50 == 25 && both < 4) {
      const std::string path = fmt::format("deux{}.txt", both++);
      const std::string here = "ici " + content();
      const std::string there = "là-bas " + content();
      put_local(path, here);
      m_drive.put_version("O", *m_drive.id_at("O", "/Compta/" + path), there);
      m_both[path] = {here, there};
    }
    // Now and then the server makes the change and the answer is lost, as a kill between the two
    // would leave it.
    if (kill % 6 == 1) m_drive.fault("POST", kDrive + "/files/upload", test::FakeDrive::Fault::lose_answer());
    if (kill % 12 == 5)
      m_drive.fault("PATCH", test::Match::prefix(kDrive + "/files/"), test::FakeDrive::Fault::lose_answer());
    const pid_t child = spawn("forever");
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(m_random)));
    if (kill % 4 == 0) local_step();
    if (kill % 4 == 2) remote_step();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(m_random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  }
  // Killed between the service taking an upload and this device recording it, each time with the
  // file edited here again before the next child: that upload is this device's own version. Each
  // starts from a settled folder, so that the upload the service takes is this file's.
  for (int taken = 0; taken < kTakenKills; ++taken) {
    settle();
    if (HasFatalFailure()) return;
    Tracked* file = pick(m_local);
    if (file == nullptr) break;
    file->bytes = content();
    put_local(file->path, file->bytes);
    m_drive.clear_faults();
    m_drive.fault("POST", kDrive + "/files/upload", test::FakeDrive::Fault::stall());
    const pid_t child = spawn("forever");
    ASSERT_GT(child, 0);
    const bool sent = test::eventually(
        [&] {
          const auto there = remote_files();
          const auto found = there.find(file->path);
          return found != there.end() && found->second == file->bytes;
        },
        120s);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(sent) << file->path;
    file->bytes = content();
    put_local(file->path, file->bytes);
  }
  m_drive.clear_faults();
  settle();
  if (HasFatalFailure()) return;

  std::vector<std::string> temporaries;
  const auto here = local_files(temporaries);
  const auto there = remote_files();
  // Compared by short hashes: the contents are long.
  const auto digest = [](const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : files) out[path] = util::sha256_hex(bytes).substr(0, 10);
    return out;
  };
  const auto short_of = [](const std::string& bytes) { return util::sha256_hex(bytes).substr(0, 10); };
  EXPECT_EQ(digest(here), digest(there));
  for (const std::string& temporary : temporaries) {
    EXPECT_TRUE(std::regex_match(fs::path(temporary).filename().string(),
                                 std::regex(R"(\.quelt-dl-[0-9a-f]{32}\.tmp)")))
        << temporary;
  }

  // Each file at its place with its last content; deleted ones gone; nothing else.
  std::set<std::string> expected;
  for (const auto* files : {&m_local, &m_remote}) {
    const char* side = files == &m_local ? "made here" : "made there";
    for (const auto& [key, file] : *files) {
      if (!file.alive) {
        EXPECT_FALSE(here.contains(file.path) && here.at(file.path) == file.bytes) << side << " deleted " << file.path;
        continue;
      }
      expected.insert(file.path);
      EXPECT_EQ(here.contains(file.path) ? short_of(here.at(file.path)) : "<absent>", short_of(file.bytes))
          << side << " " << file.path << " (first " << key << ")";
      EXPECT_EQ(there.contains(file.path) ? short_of(there.at(file.path)) : "<absent>", short_of(file.bytes))
          << side << " " << file.path << " (first " << key << ") on the server";
    }
  }
  for (int i = 0; i < 4; ++i) {
    const std::string path = fmt::format("deux{}.txt", i);
    std::multiset<std::string> contents;
    const std::string stem = fmt::format("deux{}", i);
    for (const auto& [rel, bytes] : here) {
      if (rel == path || rel.starts_with(stem + " (conflit — Poste — ")) {
        contents.insert(short_of(bytes));
        expected.insert(rel);
      }
    }
    if (const auto edited = m_both.find(path); edited != m_both.end()) {
      EXPECT_EQ(contents, (std::multiset<std::string>{short_of(edited->second.first), short_of(edited->second.second)}))
          << path;
    } else {
      EXPECT_EQ(contents, (std::multiset<std::string>{short_of("commun " + path)})) << path;
    }
  }
  for (const auto& [rel, bytes] : here) EXPECT_TRUE(expected.contains(rel)) << "unexpected " << rel;

  if (HasFailure()) explain(here, there);

  // The state database is sound and agrees with the folder.
  auto db = datadir::open_state(m_world.dir).value();
  EXPECT_EQ(db.query_one<std::string>("PRAGMA integrity_check").value(), "ok");
  EXPECT_EQ(db.query_one<std::int64_t>(
                    "SELECT COUNT(*) FROM drive_op WHERE key NOT IN (SELECT idempotency_key FROM queue_action)")
                .value(),
            0);
  EXPECT_EQ(db.query_one<std::int64_t>("SELECT COUNT(*) FROM queue_action WHERE lane LIKE 'drive:%' AND "
                                       "idempotency_key NOT IN (SELECT key FROM drive_op)")
                .value(),
            0);
  const auto links = link::Link::all_in(db).value();
  ASSERT_EQ(links.size(), 1u);
  const ItemMap items = read_items(db, links[0].id).value();
  for (auto at = items.begin(); at != items.end(); ++at) {
    const Item item = *at;
    if (item.is_folder) continue;
    ASSERT_TRUE(here.contains(item.rel_path)) << item.rel_path;
    EXPECT_EQ(item.sha256.value_or("-").substr(0, 10), short_of(here.at(item.rel_path))) << "stored " << item.rel_path;
    if (item.sha256.value_or("-").substr(0, 10) != short_of(here.at(item.rel_path))) {
      const auto local = local::LocalEntry::file_at(m_root, item.rel_path).value().value();
      std::cerr << "stored " << item.rel_path << ": size " << item.size << " mtime " << item.mtime_ms.value_or(-1)
                << " checked " << item.checked_at.value_or(-1) << " uploaded " << item.uploaded_at.value_or(-1)
                << " version " << item.version.value_or("-") << " | local size " << local.size() << " mtime "
                << millis(*local.mtime()) << "\n";
      const auto id = m_drive.id_at("O", "/Compta/" + item.rel_path);
      const auto node = id ? m_drive.node("O", *id) : std::nullopt;
      if (node) {
        for (const auto& version : node->versions) {
          std::cerr << "  version " << version.id << " " << short_of(version.bytes) << " size " << version.bytes.size() << "\n";
        }
      }
    }
  }
}

// The kill between the service taking an upload and this device recording it, then an edit here:
// the next process finds its own upload on the service (through its queued action, then the
// feed) and sends the edit over it. The name keeps the newest content; no conflict copy is made.
TEST_F(RoundKillTest, AnUploadKilledAfterTheServiceTookItIsThisDevicesOwnVersion) {
  put_local("n377.bin", "un");
  settle();
  if (HasFatalFailure()) return;
  const std::string id = m_drive.id_at("O", "/Compta/n377.bin").value();

  put_local("n377.bin", "deux");
  // The service stores the upload, then never answers: the child dies waiting for it.
  m_drive.fault("POST", kDrive + "/files/upload", test::FakeDrive::Fault::stall());
  const pid_t child = spawn("forever");
  ASSERT_GT(child, 0);
  const bool taken =
      test::eventually([&] { return m_drive.node("O", id).value().versions.back().bytes == "deux"; }, 120s);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(taken);

  put_local("n377.bin", "trois");
  settle();
  if (HasFatalFailure()) return;
  std::vector<std::string> temporaries;
  EXPECT_EQ(local_files(temporaries), (std::map<std::string, std::string>{{"n377.bin", "trois"}}));
  EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"n377.bin", "trois"}}));
  auto db = datadir::open_state(m_world.dir).value();
  EXPECT_EQ(
      db.query_one<std::int64_t>("SELECT COUNT(*) FROM drive_issue WHERE kind = 'CONFLICT_KEPT'").value(), 0);
}

}  // namespace
}  // namespace quelt::drive::engine
