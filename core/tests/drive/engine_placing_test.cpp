// test-label: net
// A download renames its file into place, then records it. A process killed between the two must
// not leave the next round taking the new content for a local edit: the item the download was
// about to store is noted before the rename and the next round settles the note.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "drive/engine/round.hpp"
#include "support/linked_folder.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::RemoteEntry;

RemoteEntry remote_file_of(std::string path, std::string id, std::string bytes, std::string version) {
  const std::uint64_t size = bytes.size();
  return RemoteEntry{std::move(path), std::move(id), false, size, util::sha256_hex(bytes), std::move(version)};
}

local::FileId identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return local::FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<local::Index>(st.st_ino)};
}

class EnginePlacingTest : public ::testing::Test {
 protected:
  test::LinkedFolder f;

  void remote_tree(const std::vector<RemoteEntry>& entries, const std::map<std::string, std::string>& contents = {}) {
    f.remote->set_tree(entries);
    for (const auto& [id, bytes] : contents) f.remote->set_content(id, bytes);
  }
  void synced(const std::string& rel, const std::string& id, const std::string& bytes) { f.synced(rel, id, bytes); }
  // What a download of `version` leaves when its temporary was written and noted: renamed over
  // `rel` or not, the item not yet stored.
  void noted_download(const std::string& rel, const std::string& id, const std::string& bytes,
                      const std::string& version, bool renamed) {
    const fs::path temporary = f.root / ".quelt-dl-0123456789abcdef0123456789abcdef.tmp";
    test::write_bytes(temporary, bytes);
    fs::last_write_time(temporary, fs::file_time_type::clock::now() - 1h);
    Item item;
    item.rel_path = rel;
    item.remote_id = id;
    item.version = version;
    item.sha256 = util::sha256_hex(bytes);
    item.size = bytes.size();
    item.mtime_ms = millis(std::chrono::file_clock::to_sys(fs::last_write_time(temporary)));
    item.checked_at = item.mtime_ms;
    item.file_id = identity_of(temporary);
    ASSERT_TRUE(f.engine->note_placing(f.link.id, Placing{item, rel}));
    if (renamed) fs::rename(temporary, f.root / rel);
  }
  std::int64_t notes() {
    auto guard = f.engine->state();
    return guard->query_one<std::int64_t>("SELECT COUNT(*) FROM drive_placing").value();
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& each : fs::directory_iterator(f.root)) {
      const std::string name = each.path().filename().string();
      if (name != root::kMarkerName && !name.starts_with(".quelt-dl-")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  SyncReport ok_round() {
    Result<SyncReport> report = f.round();
    EXPECT_TRUE(report) << report.error().debug();
    return report ? *report : SyncReport{};
  }
};

// Renamed but not recorded, then deleted there: the deletion is carried out here, not undone by
// an upload of what the download had placed.
TEST_F(EnginePlacingTest, APlacedFileLeftUnrecordedIsRecordedSoARemoteDeletionIsCarriedOut) {
  synced("a.txt", "A", "ancien");
  synced("b.txt", "B", "reste");  // one deletion among others: no mass deletion held
  synced("c.txt", "C", "reste aussi");
  noted_download("a.txt", "A", "nouveau", "v2", true);
  remote_tree({remote_file_of("b.txt", "B", "reste", "v1"), remote_file_of("c.txt", "C", "reste aussi", "v1")});

  const SyncReport report = ok_round();
  EXPECT_EQ(report.uploads, 0u);
  EXPECT_EQ(report.conflicts, 0u);
  EXPECT_EQ(report.deletions_held, 0u);
  EXPECT_TRUE(f.queue.pending().value().empty());
  EXPECT_EQ(files(), (std::vector<std::string>{"b.txt", "c.txt"}));
  EXPECT_EQ(notes(), 0);
}

// Renamed but not recorded, then changed there again: the newer version replaces it, no copy.
TEST_F(EnginePlacingTest, APlacedFileLeftUnrecordedTakesTheNextVersionWithoutAConflict) {
  synced("a.txt", "A", "ancien");
  noted_download("a.txt", "A", "nouveau", "v2", true);
  remote_tree({remote_file_of("a.txt", "A", "plus récent", "v3")}, {{"A", "plus récent"}});

  const SyncReport report = ok_round();
  EXPECT_EQ(report.conflicts, 0u);
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(report.uploads, 0u);
  EXPECT_EQ(test::read_bytes(f.root / "a.txt"), "plus récent");
  EXPECT_EQ(files(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(notes(), 0);
}

// Noted but never renamed: the note goes and the stored item stays what it was, so the file is
// downloaded as if nothing had been tried.
TEST_F(EnginePlacingTest, ANoteWhoseRenameNeverHappenedIsDroppedAndTheItemKept) {
  synced("a.txt", "A", "ancien");
  noted_download("a.txt", "A", "nouveau", "v2", false);
  remote_tree({remote_file_of("a.txt", "A", "nouveau", "v2")}, {{"A", "nouveau"}});

  const SyncReport report = ok_round();
  EXPECT_EQ(report.conflicts, 0u);
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(report.uploads, 0u);
  EXPECT_EQ(test::read_bytes(f.root / "a.txt"), "nouveau");
  EXPECT_EQ(notes(), 0);
  EXPECT_EQ(f.engine->items(f.link.id).value().get("a.txt").value().version, "v2");
}

// A download that completes leaves no note behind.
TEST_F(EnginePlacingTest, ACompletedDownloadLeavesNoNote) {
  remote_tree({remote_file_of("b.txt", "B", "distant", "v1")}, {{"B", "distant"}});
  const SyncReport report = ok_round();
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(test::read_bytes(f.root / "b.txt"), "distant");
  EXPECT_EQ(notes(), 0);
  const Item item = f.engine->items(f.link.id).value().get("b.txt").value();
  EXPECT_EQ(item.file_id, identity_of(f.root / "b.txt"));
}

}  // namespace
}  // namespace quelt::drive::engine
