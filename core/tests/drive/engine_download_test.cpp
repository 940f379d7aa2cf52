// test-label: net
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drive/engine.hpp"
#include "drive/remote/zovovu.hpp"
#include "drive/root.hpp"
#include "queue.hpp"
#include "rt/task.hpp"
#include "support/engine_config.hpp"
#include "support/eventually.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/files.hpp"
#include "support/session_world.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Downloads single files through the engine into a linked folder and checks the outcome on disk,
// in the stored items, in the issues and in the activity. The fixture builds the session, queue,
// engine and link, then attaches a fake remote whose content a test can set or refuse. A test
// describes a file with remote_file and hands it to download, which blocks until the engine's
// coroutine ends: true means placed, false means given up without an error. Other tests abort a
// running download, hash remote content without placing it, scan one path, or build an item
// directly.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The shared pointers and the entry are taken by value, so the coroutine frame keeps them alive
// across suspension. The result leaves through `out` because a detached coroutine has nobody to
// return it to; `out` must stay valid until the io_context has run dry.
asio::awaitable<void> run_remote_sha(std::shared_ptr<Engine> engine, std::shared_ptr<Runtime> runtime,
                                     remote::RemoteEntry entry, Result<std::optional<std::string>>* out) {
  auto step = engine->remote_sha(std::move(runtime), std::move(entry));
  *out = co_await std::move(step);
}

// The order of the members matters, since C++ initialises them as declared: the engine needs the
// session and the queue, the link needs the disk and the engine, and the runtime needs the link
// and the remote.
class EngineDownloadTest : public ::testing::Test {
 protected:
  test::World m_world;
  session::Session m_session = m_world.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue m_queue = queue::Queue::open(m_world.dir).value();
  test::TempDir m_disk;
  std::shared_ptr<Engine> m_engine = make_engine();
  link::Link m_link = add_link("Compta");
  std::shared_ptr<test::FakeRemoteDrive> m_remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  std::shared_ptr<Runtime> m_runtime = m_engine->attach_with(m_link, m_remote);
  fs::path m_root = m_link.local_root;

  // Throws instead of asserting: this runs in a member initialiser and returns a value, where
  // GoogleTest's fatal assertions cannot be used.
  std::shared_ptr<Engine> make_engine() {
    auto engine = Engine::create(m_session, m_queue, test::engine_config());
    if (!engine) throw std::runtime_error(engine.error().debug());
    return *engine;
  }
  // The local folder is created before the link that points at it. The state guard is released on
  // return, so later engine calls find the state free.
  link::Link add_link(const std::string& name) {
    fs::create_directories(m_disk / name);
    auto guard = m_engine->state();
    return link::Link::create(*guard, link::NewLink{"org1", "space1", m_disk / name, link::Zadedo{"f1"}},
                              "/" + name)
        .value();
  }
  // A remote file whose content the fake serves.
  remote::RemoteEntry remote_file(const std::string& rel, const std::string& bytes,
                                  std::optional<std::string> sha = std::nullopt) {
    // The id is derived from the path, so a test can refuse the content by name: "absent" is
    // served as "id-absent".
    const std::string id = "id-" + rel;
    m_remote->set_content(id, bytes);
    // Without an explicit hash the entry carries the true hash of the bytes. An entry with no hash
    // at all therefore needs a reset after this call.
    return remote::RemoteEntry{rel, id, false, bytes.size(), sha ? sha : util::sha256_hex(bytes), "v3"};
  }
  // `local` is the file the caller believes is on disk; left empty, it says that nothing is
  // expected at that path.
  Result<bool> download(const remote::RemoteEntry& entry, std::optional<local::LocalEntry> local = std::nullopt,
                        std::optional<std::string> sha = std::nullopt) {
    return test::run(*m_world.runtime, m_engine->download(m_link, m_runtime, entry, std::move(local), std::move(sha)));
  }
  // Two levels can be empty: the scan itself may fail, or it may succeed and find no file. Both
  // throw, so a test never compares against a default entry.
  local::LocalEntry scanned(const std::string& rel) {
    auto entry = local::LocalEntry::file_at(m_root, rel);
    if (!entry || !*entry) throw std::runtime_error("not scanned: " + rel);
    return **entry;
  }
  // Searches the whole temporary disk and not just the link's root, so a temporary written beside
  // the root is found too. The iterator does not follow directory symlinks.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(m_disk.path())) {
      if (item.path().filename().string().starts_with(".quelt-dl-")) found.push_back(item.path().string());
    }
    return found;
  }
  // Gives the text of the path's Unsynced issue, or nothing. Issues of other kinds on the same
  // path are passed over.
  std::optional<std::string> unsynced(const std::string& rel) {
    const std::vector<Issue> issues = m_engine->issues(m_link.id).value();
    for (const Issue& issue : issues) {
      if (issue.rel_path == rel && issue.kind == IssueKind::Unsynced) return issue.detail;
    }
    return std::nullopt;
  }
};

TEST_F(EngineDownloadTest, PlacesAndRecordsTheFile) {
  // Sizes are counted in bytes: in UTF-8 the accented letter takes two, so the line makes 18 and
  // the whole content 118.
  const std::string content = "relevé de compte\n" + std::string(100, 'r');
  // The planned download and the old issue are set up so that success has something to clear; both
  // must be gone at the end.
  m_engine->config().activity.plan(m_link.id, {{"2025/mars/releve.txt", content.size()}}, 0, 0);
  m_engine->issue(m_link.id, "2025/mars/releve.txt", IssueKind::Unsynced, "avant").value();
  const auto entry = remote_file("2025/mars/releve.txt", content);
  // The folders "2025/mars" do not exist yet, so the download has to create them as well.
  ASSERT_EQ(download(entry).value(), true);

  EXPECT_EQ(test::read_bytes(m_root / "2025/mars/releve.txt"), content);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(m_engine->config().activity.planned_downloads().empty());
  const auto finished = m_engine->config().activity.snapshot().finished;
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].path, "2025/mars/releve.txt");

  const Item item = m_engine->items(m_link.id).value().get("2025/mars/releve.txt").value();
  // Scanned after the placing, so the recorded time and file id are compared with those of the
  // final file.
  const local::LocalEntry placed = scanned("2025/mars/releve.txt");
  EXPECT_EQ(item.remote_id, "id-2025/mars/releve.txt");
  EXPECT_EQ(item.version, "v3");
  EXPECT_EQ(item.sha256, util::sha256_hex(content));
  EXPECT_EQ(item.size, content.size());
  EXPECT_EQ(item.mtime_ms, millis(*placed.mtime()));
  EXPECT_EQ(item.file_id, placed.file_id());
  // A downloaded file counts as checked but not as uploaded.
  EXPECT_FALSE(item.uploaded_at);
  EXPECT_TRUE(item.checked_at);
  EXPECT_FALSE(item.is_folder);
  EXPECT_FALSE(unsynced("2025/mars/releve.txt"));
}

TEST_F(EngineDownloadTest, HashRules) {
  // No remote hash: placed, recorded with the computed one.
  auto no_sha = remote_file("sans", "abc");
  // remote_file filled in the computed hash, so it is taken out again here.
  no_sha.sha256.reset();
  ASSERT_EQ(download(no_sha).value(), true);
  EXPECT_EQ(m_engine->items(m_link.id).value().get("sans")->sha256, util::sha256_hex("abc"));
  // Empty content.
  ASSERT_EQ(download(remote_file("vide", "")).value(), true);
  // Empty content still produces a file of zero bytes and an item.
  EXPECT_EQ(fs::file_size(m_root / "vide"), 0u);
  EXPECT_EQ(m_engine->items(m_link.id).value().get("vide")->sha256, std::string(kEmptySha));
  // Upper case never matches; another hash neither.
  std::string upper = util::sha256_hex("abc");
  // The cast to unsigned char is required: std::toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& [rel, sha] : std::vector<std::pair<std::string, std::string>>{
           {"majuscules", upper}, {"autre", util::sha256_hex("xyz")}}) {
    // The fake serves "abc" while the entry announces another hash. The mismatch is reported as
    // false with an Unsynced issue, and neither file nor item appears.
    ASSERT_EQ(download(remote_file(rel, "abc", sha)).value(), false) << rel;
    EXPECT_FALSE(fs::exists(m_root / rel));
    EXPECT_EQ(unsynced(rel),
              "le contenu reçu ne correspond pas à celui du Drive : nouvel essai au prochain passage");
    EXPECT_FALSE(m_engine->items(m_link.id).value().contains(rel));
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EngineDownloadTest, RefusalsAndTheCachedRights) {
  // The rights are cached in the runtime beforehand, to tell the two refusals apart: a 404
  // concerns the one file and leaves them, a 403 empties them.
  const remote::Rights all{true, true, true};
  *m_runtime->rights.lock() = all;
  const auto gone = remote_file("absent", "x");
  m_remote->refuse_content("id-absent", 404);
  ASSERT_EQ(download(gone).value(), false);
  EXPECT_EQ(*m_runtime->rights.lock(), std::optional<remote::Rights>(all));

  const auto denied = remote_file("interdit", "x");
  m_remote->refuse_content("id-interdit", 403);
  ASSERT_EQ(download(denied).value(), false);
  // The lock is a temporary that ends with the statement, so it is not held while a download runs.
  EXPECT_EQ(*m_runtime->rights.lock(), std::nullopt);
  EXPECT_FALSE(fs::exists(m_root / "absent"));
  // The refusal leaves no Unsynced issue on the path.
  EXPECT_FALSE(unsynced("interdit"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EngineDownloadTest, LocalChangesWin) {
  // Replaced: the scanned file is still there as it was.
  test::write_bytes(m_root / "a.txt", "ancien");
  // Setting the time back a minute makes any later write show a clearly different modification
  // time.
  fs::last_write_time(m_root / "a.txt", fs::file_time_type::clock::now() - 60s);
  ASSERT_EQ(download(remote_file("a.txt", "nouveau"), scanned("a.txt")).value(), true);
  EXPECT_EQ(test::read_bytes(m_root / "a.txt"), "nouveau");

  // Edited after the scan: kept, no issue.
  test::write_bytes(m_root / "b.txt", "ancien");
  fs::last_write_time(m_root / "b.txt", fs::file_time_type::clock::now() - 60s);
  // The scan is taken before the edit. Size and time then both differ: "ancien" has 6 bytes, the
  // edited text 18.
  const local::LocalEntry seen = scanned("b.txt");
  test::write_bytes(m_root / "b.txt", "édité localement");
  ASSERT_EQ(download(remote_file("b.txt", "nouveau"), seen).value(), false);
  EXPECT_EQ(test::read_bytes(m_root / "b.txt"), "édité localement");

  // Created where nothing was expected: kept.
  test::write_bytes(m_root / "c.txt", "créé ici");
  // No local entry is passed, so the existing file is a surprise to the engine and must survive.
  ASSERT_EQ(download(remote_file("c.txt", "nouveau")).value(), false);
  EXPECT_EQ(test::read_bytes(m_root / "c.txt"), "créé ici");
  EXPECT_FALSE(unsynced("b.txt"));
  EXPECT_FALSE(unsynced("c.txt"));
  EXPECT_FALSE(m_engine->items(m_link.id).value().contains("b.txt"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EngineDownloadTest, BadPathsWriteNothingOutsideTheRoot) {
  test::TempDir outside;
  fs::create_directory_symlink(outside.path(), m_root / "lien");
  // The cases go through a symlink, climb out of the root directly or after a descent, hold a NUL
  // byte, or use a name of 256 bytes, one above the usual file system limit of 255. The explicit
  // length 3 keeps the NUL, which would otherwise end the string.
  const std::vector<std::string> paths = {"lien/x", "../x", "a/../../x", std::string("a\0b", 3),
                                          std::string(256, 'n'), "d/" + std::string(256, 'n')};
  for (const std::string& rel : paths) {
    ASSERT_EQ(download(remote_file(rel, "contenu")).value(), false) << rel.size();
    auto detail = unsynced(rel);
    ASSERT_TRUE(detail) << rel.size();
    EXPECT_EQ(*detail, "n'a pas pu être synchronisé (erreur du disque) : nouvel essai au prochain passage");
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Both climbing paths would land here: from "Compta", "../x" and "a/../../x" each resolve to "x"
  // beside the root.
  EXPECT_FALSE(fs::exists(m_disk / "x"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EngineDownloadTest, ADroppedDownloadLeavesItsTemporaryClosedForTheCleanUp) {
  // The service sends the first kilobyte of the file, then nothing more.
  const std::string content(100'000, 'd');
  m_world.service.route("GET", "/v1/organisations/O/drive/files/F/content",
                        test::Response::text(200, content, "application/octet-stream").stalled_after(1000));
  // This test goes through the HTTP service and not the fake remote, so a transfer can stall part
  // way.
  auto runtime = m_engine->attach_with(m_link, remote::ZovovuRazed::create("O", "S", "root", "/"));
  const remote::RemoteEntry entry{"lent.bin", "F", false, content.size(), util::sha256_hex(content), std::nullopt};
  rt::Task<Result<bool>> task = rt::spawn(m_world.runtime->executor(),
                                          m_engine->download(m_link, runtime, entry, std::nullopt, std::nullopt));
  // Exactly 1000 bytes on disk show that the part sent has been written and that the download now
  // waits for more; aborting earlier could miss that state.
  const auto received = [&] {
    const auto found = leftovers();
    return found.size() == 1 && fs::file_size(found[0]) == 1000;
  };
  ASSERT_TRUE(test::eventually(received));
  EXPECT_EQ(m_engine->config().activity.snapshot().running.size(), 1u);

  task.abort();
  // Gone without success: nothing placed or recorded, the temporary closed and left on disk.
  ASSERT_TRUE(test::eventually([&] { return m_engine->config().activity.snapshot().running.empty(); }));
  EXPECT_TRUE(m_engine->config().activity.snapshot().finished.empty());
  EXPECT_FALSE(fs::exists(m_root / "lent.bin"));
  EXPECT_FALSE(m_engine->items(m_link.id).value().contains("lent.bin"));
  const auto left = leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(test::read_bytes(left[0]), content.substr(0, 1000));
  // On Linux each entry here is a symlink to an open file. A descriptor may close during the walk;
  // the read then yields an empty path, which matches nothing.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    EXPECT_NE(fs::read_symlink(fd.path(), ignored), fs::path(left[0])) << "still open";
  }
  fs::remove(left[0]);
}

TEST_F(EngineDownloadTest, RemoteShaKeepsNothing) {
  const auto sha_of = [&](const remote::RemoteEntry& entry) {
    // Starts as an error, so a coroutine that never completes cannot pass for a hash or for "no
    // hash".
    Result<std::optional<std::string>> out = std::unexpected(error::Error::io("not run"));
    asio::io_context io;
    asio::co_spawn(io, run_remote_sha(m_engine, m_runtime, entry, &out), asio::detached);
    // Returns once the coroutine has finished, which makes the reads of `out` and the captured
    // references valid.
    io.run();
    return out;
  };
  const std::string content(1000, 'h');
  EXPECT_EQ(sha_of(remote_file("h", content)).value(), util::sha256_hex(content));
  EXPECT_EQ(sha_of(remote_file("vide", "")).value(), std::string(kEmptySha));
  const auto refused = remote_file("r", "x");
  m_remote->refuse_content("id-r", 404);
  // A refused content is a success without a hash, not an error.
  EXPECT_EQ(sha_of(refused).value(), std::nullopt);
  EXPECT_TRUE(fs::is_empty(m_root) || !fs::exists(m_root / "h"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EngineDownloadTest, ScanOneChecksTheRootFirst) {
  test::write_bytes(m_root / "f", "f");
  auto found = Engine::scan_one(m_link, "f");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->size(), 1u);
  // An absent file is a successful scan that found nothing.
  EXPECT_FALSE(Engine::scan_one(m_link, "absent").value());

  // The file "f" is still there, but without the marker the root is not trusted: the scan must
  // fail, so that an unplugged disk is not read as deleted files.
  fs::remove(m_root / std::string(root::kMarkerName));
  auto lost = Engine::scan_one(m_link, "f");
  ASSERT_FALSE(lost);
  const auto* io = lost.error().get<error::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.message(), "le dossier lié a perdu son repère .quelt-root (disque débranché ?)");
}

TEST_F(EngineDownloadTest, FileItemOfAnIdenticalFile) {
  test::write_bytes(m_root / "f", "abc");
  const local::LocalEntry local = scanned("f");
  const remote::RemoteEntry entry{"f", "r1", false, 3, std::nullopt, "v9"};
  // The hash is recorded as given: the entry has none, and "abcd" is visibly not computed from the
  // content.
  const Item item = Engine::file_item("f", entry, local, "abcd");
  EXPECT_EQ(item.rel_path, "f");
  EXPECT_EQ(item.remote_id, "r1");
  EXPECT_EQ(item.version, "v9");
  EXPECT_EQ(item.sha256, "abcd");
  EXPECT_EQ(item.size, 3u);
  EXPECT_EQ(item.mtime_ms, millis(*local.mtime()));
  EXPECT_EQ(item.file_id, local.file_id());
  // The check time is the moment of the scan, not the time of this call.
  EXPECT_EQ(item.checked_at, millis(local.seen_at()));
  EXPECT_FALSE(item.uploaded_at);
}

}  // namespace
}  // namespace quelt::drive::engine
