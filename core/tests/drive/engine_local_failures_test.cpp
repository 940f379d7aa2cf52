// test-label: net
// Uploads and downloads meeting real local failures: a disk that fills during a download or while
// a snapshot is written (a small tmpfs), and folders and files the program may not touch (a child
// process running as nobody, since the tests run as root).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/engine.hpp"
#include "queue.hpp"
#include "support/engine_config.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/files.hpp"
#include "support/kill_child.hpp"
#include "support/session_world.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Planned = std::vector<std::pair<queue::Action, remote::Op>>;

constexpr const char* kNobodyRoot = "QUELT_ENGINE_NOBODY_ROOT";

std::string unsynced_text(std::string_view cause) {
  return "n'a pas pu être synchronisé (" + std::string(cause) + ") : nouvel essai au prochain passage";
}

// A small tmpfs mounted on `at` (created if missing) until the end of the scope; not mounted when
// the system refuses.
struct Tmpfs {
  fs::path at;
  bool mounted;
  Tmpfs(fs::path where, const char* options) : at(std::move(where)) {
    fs::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
  }
  ~Tmpfs() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  std::uint64_t free_blocks() const {
    struct statvfs room {};
    ::statvfs(at.c_str(), &room);
    return room.f_bfree;
  }
};

// One account's engine with a fake remote store; the link is made on the folder each test gives.
class EngineLocalFailures {
 public:
  test::World world;
  session::Session session = world.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue queue = queue::Queue::open(world.dir).value();
  std::shared_ptr<Engine> engine = make_engine();
  std::shared_ptr<test::FakeRemoteDrive> remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  PlannedFolders planned;
  Planned ops;
  SyncReport report;

  std::shared_ptr<Engine> make_engine() {
    auto made = Engine::create(session, queue, test::engine_config());
    if (!made) throw std::runtime_error(made.error().debug());
    return *made;
  }
  link::Link add_link(const fs::path& root) {
    auto guard = engine->state();
    return link::Link::create(*guard, link::NewLink{"org1", "space1", root, link::Zadedo{"f1"}}, "/Compta").value();
  }
  remote::RemoteEntry remote_file(const std::string& rel, const std::string& bytes) {
    const std::string id = "id-" + rel;
    remote->set_content(id, bytes);
    return remote::RemoteEntry{rel, id, false, bytes.size(), util::sha256_hex(bytes), "v3"};
  }
  Result<bool> download(const link::Link& link, const remote::RemoteEntry& entry,
                        std::optional<local::LocalEntry> local = std::nullopt) {
    return test::run(*world.runtime,
                     engine->download(link, engine->attach_with(link, remote), entry, std::move(local), std::nullopt));
  }
  Result<void> send(const link::Link& link, const local::LocalEntry& entry) {
    return engine->send(link, *remote, entry, std::nullopt, {}, planned, ops, report);
  }
  // A file last written a minute ago, as the scan reads it.
  static local::LocalEntry settled(const fs::path& root, const std::string& rel, std::string_view bytes) {
    test::write_bytes(root / rel, bytes);
    fs::last_write_time(root / rel, fs::file_time_type::clock::now() - 60s);
    return scanned(root, rel);
  }
  static local::LocalEntry scanned(const fs::path& root, const std::string& rel) {
    auto entry = local::LocalEntry::file_at(root, rel);
    if (!entry || !*entry) throw std::runtime_error("not scanned: " + rel);
    return **entry;
  }
  std::optional<std::string> unsynced(const link::Link& link, const std::string& rel) {
    const std::vector<Issue> issues = engine->issues(link.id).value();
    for (const Issue& issue : issues) {
      if (issue.rel_path == rel && issue.kind == IssueKind::Unsynced) return issue.detail;
    }
    return std::nullopt;
  }
  static std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (item.path().filename().string().starts_with(".quelt-dl-")) found.push_back(item.path().string());
    }
    return found;
  }
};

class EngineLocalFailuresTest : public ::testing::Test, public EngineLocalFailures {
 protected:
  test::TempDir m_disk;
};

TEST_F(EngineLocalFailuresTest, ADiskFillingDuringADownloadKeepsTheOldFile) {
  Tmpfs disk(m_disk / "Compta", "size=1m");
  if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs was refused";
  const link::Link link = add_link(disk.at);
  const std::string old(100'000, 'a');
  const local::LocalEntry seen = settled(disk.at, "photo.raw", old);
  const std::uint64_t free_before = disk.free_blocks();

  ASSERT_EQ(download(link, remote_file("photo.raw", std::string(2u << 20, 'b')), seen).value(), false);
  EXPECT_EQ(test::read_bytes(disk.at / "photo.raw"), old);
  EXPECT_EQ(unsynced(link, "photo.raw"), unsynced_text("plus de place sur le disque"));
  EXPECT_FALSE(engine->items(link.id).value().contains("photo.raw"));
  EXPECT_TRUE(leftovers(disk.at).empty());
  EXPECT_EQ(disk.free_blocks(), free_before);  // the partial temporary gave its room back

  // Once the file fits, it is placed and the issue goes.
  const std::string smaller(300'000, 'c');
  ASSERT_EQ(download(link, remote_file("photo.raw", smaller), scanned(disk.at, "photo.raw")).value(), true);
  EXPECT_EQ(test::read_bytes(disk.at / "photo.raw"), smaller);
  EXPECT_FALSE(unsynced(link, "photo.raw"));
}

TEST_F(EngineLocalFailuresTest, ADiskFillingDuringASnapshotLeavesNoPartialCopy) {
  const fs::path root = m_disk / "Compta";
  fs::create_directories(root);
  const link::Link link = add_link(root);
  Tmpfs spool(engine->spool(), "size=1m,mode=0700");
  if (!spool.mounted) GTEST_SKIP() << "mounting a tmpfs was refused";
  const std::uint64_t free_before = spool.free_blocks();

  Result<void> sent = send(link, settled(root, "video.mp4", std::string(2u << 20, 'v')));
  ASSERT_FALSE(sent);
  const auto* io = sent.error().get<error::Io>();
  ASSERT_NE(io, nullptr) << sent.error().debug();
  EXPECT_EQ(io->error.kind(), error::IoKind::StorageFull);
  // The round records it as the file's issue and goes on.
  EXPECT_EQ(engine->soft(link, "video.mp4", std::move(sent)).value(), false);
  EXPECT_EQ(unsynced(link, "video.mp4"), unsynced_text("plus de place sur le disque"));
  EXPECT_TRUE(ops.empty());
  EXPECT_EQ(report.uploads, 0u);
  EXPECT_TRUE(fs::is_empty(spool.at));
  EXPECT_EQ(spool.free_blocks(), free_before);

  // A file that fits is copied whole.
  const std::string small(200'000, 's');
  ASSERT_TRUE(send(link, settled(root, "note.txt", small)));
  ASSERT_EQ(ops.size(), 1u);
  const auto* upload = ops[0].second.get<remote::Op::Upload>();
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(test::read_bytes(upload->spool), small);
  EXPECT_EQ(upload->sha256, util::sha256_hex(small));
}

// The child, as nobody: a download into a folder it may not write to, and the upload of a file it
// may not read, in the link folder the parent prepared.
TEST(EngineAsNobody, Run) {
  const char* root_text = std::getenv(kNobodyRoot);
  if (root_text == nullptr) GTEST_SKIP() << "run by EngineLocalFailuresTest only";
  ASSERT_EQ(::geteuid(), 65534u);
  const fs::path root(root_text);
  EngineLocalFailures child;
  const link::Link link = child.add_link(root);

  const std::string denied = unsynced_text("accès refusé, ou ouvert par un autre programme");
  for (const std::string rel : {"fermé/nouveau.txt", "fermé/sous-dossier/nouveau.txt"}) {
    EXPECT_EQ(child.download(link, child.remote_file(rel, "contenu")).value(), false) << rel;
    EXPECT_EQ(child.unsynced(link, rel), denied) << rel;
    EXPECT_FALSE(child.engine->items(link.id).value().contains(rel)) << rel;
  }
  // Not readable: nothing planned and nothing recorded; a later round sees the file again.
  ASSERT_TRUE(child.send(link, EngineLocalFailures::scanned(root, "secret.txt")));
  EXPECT_TRUE(child.ops.empty());
  EXPECT_TRUE(fs::is_empty(child.engine->spool()));
  EXPECT_FALSE(child.unsynced(link, "secret.txt"));
}

TEST_F(EngineLocalFailuresTest, ForbiddenFoldersAndFilesAreLeftAlone) {
  // The link folder belongs to nobody; a folder and a file in it are root's own.
  fs::permissions(m_disk.path(), fs::perms(0755));
  const fs::path root = m_disk / "Compta";
  fs::create_directories(root / "fermé");
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  fs::permissions(root / "fermé", fs::perms(0755));
  test::write_bytes(root / "secret.txt", "secret");
  fs::permissions(root / "secret.txt", fs::perms(0600));
  fs::last_write_time(root / "secret.txt", fs::file_time_type::clock::now() - 60s);

  const pid_t child = test::spawn_self("EngineAsNobody.Run", {{kNobodyRoot, root.string()}},
                                       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  if (child < 0) GTEST_SKIP() << "setpriv could not start";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (its output is above)";
  EXPECT_TRUE(fs::is_empty(root / "fermé"));
  EXPECT_TRUE(leftovers(root).empty());
}

}  // namespace
}  // namespace quelt::drive::engine
