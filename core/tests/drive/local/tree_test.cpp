/*
 * Checks the scan that turns a folder into a sorted list of entries plus a list of what was
 * skipped, and the later access to those entries by hash, comparison or fresh lookup. Real files,
 * links, pipes and mounts are set up in temp folders, scanned, then changed behind the scan's back
 * to see what an entry still accepts. Two tests race a second thread against the scan, and one
 * runs it in a child process without privileges. Links below the root must not be followed, either
 * by the scan or by the lookups through Beneath, which are tested with both ways of resolving a
 * path.
 */
#include "drive/local/tree.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "drive/root.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Digests of the empty input and of "abc" are written out, so the hash code is not checked against
// itself.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::vector<std::string> disk_paths(const LocalTree& tree) {
  std::vector<std::string> out;
  for (const auto& e : tree.entries) out.push_back(e.disk_path());
  return out;
}

// Joins path and reason into one string, as in "mnt OtherDevice", so a failed comparison shows
// both.
std::vector<std::string> skipped_of(const LocalTree& tree) {
  std::vector<std::string> out;
  for (const auto& s : tree.skipped) out.push_back(s.rel_path + " " + s.reason.debug());
  return out;
}

// Null when the error is of another kind. The pointer leads into `e` and is good only as long as
// `e` lives.
const error::IoError* io_of(const error::Error& e) {
  const auto* io = e.get<error::Io>();
  return io ? &io->error : nullptr;
}

// Runs `body` in a child process with the identity of nobody (uid and gid 65534); its exit code.
int as_nobody(const std::function<int()>& body) {
  // The scan has to meet real permission refusals, which a privileged process would not get. The
  // change cannot be undone, so a child makes it and the test process keeps its rights.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go first and the user id last, because the earlier calls need the privileges the last
    // one gives up. Without them at the start, the child ends with code 90 and the test fails.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(90);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code of its own; 99 keeps that from passing for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// A temp folder everyone may enter.
struct OpenTemp {
  test::TempDir dir;
  OpenTemp() { fs::permissions(dir.path(), fs::perms(0755)); }
  fs::path operator/(const fs::path& rel) const { return dir / rel; }
  const fs::path& path() const { return dir.path(); }
};

TEST(LocalTree, SortsByBytesSoAFileNamedLikeAFolderComesBeforeItsContent) {
  test::TempDir dir;
  fs::create_directory(dir / "a");
  test::write_bytes(dir / "a" / "x", "x");
  test::write_bytes(dir / "a.txt", "t");
  test::write_bytes(dir / "b", "bb");
  auto tree = LocalTree::scan(dir.path());
  ASSERT_TRUE(tree) << tree.error().debug();
  // '.' (0x2E) sorts before '/' (0x2F), so "a.txt" falls between the folder "a" and its content: a
  // folder's entries do not always follow it directly.
  EXPECT_EQ(disk_paths(*tree), (std::vector<std::string>{"a", "a.txt", "a/x", "b"}));
  EXPECT_TRUE(tree->skipped.empty());
  EXPECT_TRUE(tree->entries[0].is_folder());
  EXPECT_EQ(tree->entries[0].size(), 0u);
  EXPECT_EQ(tree->entries[3].size(), 2u);
  // The expected identity comes straight from the system: device and inode number together.
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "a/x").c_str(), &st), 0);
  EXPECT_EQ(tree->entries[2].file_id(), (FileId{st.st_dev, st.st_ino}));
  // The time keeps its nanoseconds; rounding to seconds would break the comparison below.
  ASSERT_TRUE(tree->entries[2].mtime());
  EXPECT_EQ(tree->entries[2].mtime()->time_since_epoch(),
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  EXPECT_EQ(tree->entries[2].path(dir.path()), dir / "a" / "x");
}

// The sort moves whole entries along with their paths: each keeps its own size, identity and NFC
// key, whatever room the scan was told to expect (none, too little, about right, far too much).
TEST(LocalTree, EachEntryKeepsItsOwnRecordThroughTheSortWhateverRoomItExpects) {
  test::TempDir dir;
  std::map<std::string, std::uint64_t> sizes;  // disk path -> size; folders 0
  const std::string long_piece(30, 'l');  // beyond a short string's inline room
  // "a-b" and its content sort between "a" and "a/...", since '-' (0x2D) is below '/'. The last
  // folder has a decomposed name, so the key of everything in it differs from its disk path.
  for (const std::string folder : {"z", "a", "a-b", "me\xcc\x81"}) {
    fs::create_directories(dir / folder);
    sizes[folder] = 0;
    // 37 and 60 share no factor, so (i * 37) % 60 gives each number from 0 to 59 once, in
    // scattered order: 0, 37, 14, 51 and so on. Every third name is long and every seventh is
    // decomposed.
    for (int i = 0; i < 60; ++i) {
      // Names in no particular order: short and long, some decomposed.
      const std::string name = fmt::format("{}{}{}", (i * 37) % 60, i % 3 ? "" : long_piece,
                                           i % 7 ? "" : "-e\xcc\x81");
      const std::string rel = folder + "/" + name;
      // The size depends on the index and on the folder name's length, so within a folder no two
      // files have the same one: for i = 2 in "a-b" it is 2 * 3 + 3 = 9 bytes.
      test::write_bytes(dir / rel, std::string(static_cast<std::size_t>(i * 3 + folder.size()), 'x'));
      sizes[rel] = static_cast<std::uint64_t>(i * 3 + folder.size());
    }
  }
  std::vector<std::string> expected;
  for (const auto& [rel, size] : sizes) expected.push_back(rel);  // a std::map orders bytes as the scan does

  // Four folders and 240 files make 244 entries, so the rooms tried are 0, 1, 244 and 2,440. The
  // number is a hint and must not change the result.
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}, sizes.size(), 10 * sizes.size()}) {
    SCOPED_TRACE(room);
    auto tree = LocalTree::scan(dir.path(), room);
    ASSERT_TRUE(tree) << tree.error().debug();
    EXPECT_EQ(disk_paths(*tree), expected);
    for (const LocalEntry& entry : tree->entries) {
      EXPECT_EQ(entry.size(), sizes.at(entry.disk_path())) << entry.disk_path();
      // The key must still be the composed form of this entry's own path after the sort has moved
      // both.
      EXPECT_EQ(entry.rel_path(), rel_path_nfc(entry.disk_path()));
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path(dir.path()).c_str(), &st), 0);
      EXPECT_EQ(entry.file_id(), (FileId{st.st_dev, st.st_ino})) << entry.disk_path();
      EXPECT_EQ(entry.is_folder(), S_ISDIR(st.st_mode));
    }
  }
}

TEST(LocalTree, EmptyRootAndRootsThatCannotBeScanned) {
  test::TempDir dir;
  auto empty = LocalTree::scan(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_TRUE(empty->skipped.empty());

  auto missing = LocalTree::scan(dir / "nope");
  ASSERT_FALSE(missing);
  // A missing root is an error, not an empty tree: an empty tree would read as if every file had
  // been deleted.
  EXPECT_EQ(io_of(missing.error())->kind(), error::IoKind::NotFound);

  test::write_bytes(dir / "file", "x");
  auto file = LocalTree::scan(dir / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(io_of(file.error())->kind(), error::IoKind::NotADirectory);
  EXPECT_EQ(file.error().display(), "fichier : la racine n'est pas un dossier");

  // A link given as the root is followed, so this one ends at a file and gets the same refusal as
  // the file itself.
  fs::create_symlink(dir / "file", dir / "link to file");
  auto linked = LocalTree::scan(dir / "link to file");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(), "fichier : la racine n'est pas un dossier");

  // A path through a file is the system's own error, not the root's.
  auto through = LocalTree::scan(dir / "file" / "below");
  ASSERT_FALSE(through);
  // Here the system refuses the path and its own error code is kept, while the two cases above
  // carry the scan's own message.
  EXPECT_EQ(io_of(through.error())->raw_os_error(), ENOTDIR);
}

TEST(LocalTree, FoldersLongerThanOneListingReadAreReadWholeAroundTheirSubFolders) {
  test::TempDir dir;
  const std::string padding(40, 'n');
  std::vector<std::string> expected;
  for (const char* folder : {"big", "big/inner"}) {
    fs::create_directories(dir / folder);
    expected.emplace_back(folder);
    // 1,500 names of 44 bytes are 66,000 bytes of names for each folder, so a listing has to
    // continue over several reads, with the sub-folder's own listing in between.
    for (int i = 0; i < 1500; ++i) {
      const std::string rel = fmt::format("{}/{}{:04}", folder, padding, i);
      test::write_bytes(dir / rel, "");
      expected.push_back(rel);
    }
  }
  // The plain string order is the byte order the scan promises, and it puts "big/inner" and its
  // content ahead of the padded names.
  std::sort(expected.begin(), expected.end());
  auto tree = LocalTree::scan(dir.path());
  ASSERT_TRUE(tree) << tree.error().debug();
  EXPECT_EQ(disk_paths(*tree), expected);
  EXPECT_TRUE(tree->skipped.empty());
}

TEST(LocalTree, RootThroughALinkIsScannedButNoLinkBelowItIsFollowed) {
  test::TempDir dir;
  fs::create_directories(dir / "real" / "in");
  test::write_bytes(dir / "real" / "in" / "f", "f");
  fs::create_directories(dir / "outside");
  test::write_bytes(dir / "outside" / "secret", "s");
  fs::create_directory_symlink(dir / "outside", dir / "real" / "to_outside");
  fs::create_symlink(dir / "outside" / "secret", dir / "real" / "in" / "file_link");
  // This link leads back to an ancestor: a scan that followed it would go round without end.
  fs::create_directory_symlink(dir / "real", dir / "real" / "in" / "loop");
  fs::create_directory_symlink(dir / "real", dir / "root_link");

  auto tree = LocalTree::scan(dir / "root_link");
  ASSERT_TRUE(tree) << tree.error().debug();
  EXPECT_EQ(disk_paths(*tree), (std::vector<std::string>{"in", "in/f"}));
  std::vector<std::string> skipped = skipped_of(*tree);
  // The order of the skipped list is not part of the check, so it is sorted before the comparison.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped,
            (std::vector<std::string>{"in/file_link Symlink", "in/loop Symlink", "to_outside Symlink"}));
  // A link is a lasting state that another scan would find again, so it asks for none.
  EXPECT_FALSE(tree->needs_rescan());
}

TEST(LocalTree, IgnoredNamesAndSpecialFilesLeaveNoTrace) {
  test::TempDir dir;
  // Ignored names are left out of both lists, unlike links, which are reported as skipped.
  for (const char* name : {".hidden", ".~lock.f.odt#", "~$doc.docx", "x.tmp", "Thumbs.db", ".quelt-root"}) {
    test::write_bytes(dir / name, "x");
  }
  fs::create_directory(dir / ".git");
  test::write_bytes(dir / ".git" / "HEAD", "x");
  // A named pipe has an ordinary name and is left out for its type alone.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  test::write_bytes(dir / "kept", "x");
  test::LogCapture logs;
  auto tree = LocalTree::scan(dir.path());
  ASSERT_TRUE(tree);
  EXPECT_EQ(disk_paths(*tree), (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(tree->skipped.empty());
  // Nothing is logged either: the capture starts after the files are made and covers the whole
  // scan.
  EXPECT_TRUE(logs.lines().empty());
}

TEST(LocalTree, NamesThatAreNotUtf8AreSkippedAndDecomposedNamesKeepTheirDiskForm) {
  test::TempDir dir;
  const std::string bad = "bad\xff\xfename";
  test::write_bytes(dir / bad, "x");
  const std::string decomposed = "Re\xcc\x81sume\xcc\x81";  // "Résumé" with combining accents
  fs::create_directory(dir / decomposed);
  test::write_bytes(dir / decomposed / "cafe\xcc\x81.txt", "abc");

  test::LogCapture logs;
  auto tree = LocalTree::scan(dir.path());
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->skipped.size(), 1u);
  // Each of the two invalid bytes becomes one replacement character in the readable path, while
  // `path` below keeps the raw bytes that still reach the file.
  EXPECT_EQ(tree->skipped[0].rel_path, "bad\xef\xbf\xbd\xef\xbf\xbdname");
  EXPECT_EQ(tree->skipped[0].reason, SkipReason::of(SkipReason::Kind::NotUtf8));
  EXPECT_EQ(tree->skipped[0].path, dir / bad);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0], "left out of the scan path=\"" +
                                 (dir / "bad\xef\xbf\xbd\xef\xbf\xbdname").string() + "\" reason=NotUtf8");

  ASSERT_EQ(tree->entries.size(), 2u);
  LocalEntry& file = tree->entries[1];
  // The entry carries two forms: the disk path with its combining accents, and the composed
  // relative path used as its key.
  EXPECT_EQ(file.disk_path(), decomposed + "/cafe\xcc\x81.txt");
  EXPECT_EQ(file.rel_path(), "R\xc3\xa9sum\xc3\xa9/caf\xc3\xa9.txt");
  // Hashing has to go through the disk form: where the file system compares names byte by byte,
  // the composed name would find nothing.
  auto sha = file.sha256(dir.path());
  ASSERT_TRUE(sha) << sha.error().debug();
  EXPECT_EQ(*sha, kAbcSha);
  EXPECT_EQ(tree->entries[0].rel_path(), "R\xc3\xa9sum\xc3\xa9");
}

// Empty pieces stay, so "a//b/" comes back with its double and its final slash; only the letters
// within a piece are composed.
TEST(LocalTree, RelPathNfcNormalisesEachPieceAndKeepsEmptyOnes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a/b", "a/b"},
      {"a//b/", "a//b/"},
      {"e\xcc\x81/x/e\xcc\x81", "\xc3\xa9/x/\xc3\xa9"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(rel_path_nfc(c.in), c.out) << c.in;
}

TEST(LocalTree, FoldersThatCannotBeListedAreKeptAndSkipped) {
  OpenTemp dir;
  fs::create_directories(dir / "closed" / "inner");
  test::write_bytes(dir / "closed" / "f", "x");
  test::write_bytes(dir / "open", "x");
  // The mode is set after the content is written. The folder can still be seen from its parent,
  // but nobody may not list it.
  fs::permissions(dir / "closed", fs::perms(0700));
  const fs::path root = dir.path();
  // The child reports through its exit code, with one number for each check, since a gtest failure
  // in it would be lost to the parent.
  const int code = as_nobody([&root] {
    auto tree = LocalTree::scan(root);
    if (!tree) return 1;
    std::vector<std::string> paths;
    for (const auto& e : tree->entries) paths.push_back(e.disk_path());
    // The closed folder itself stays an entry although its content is unknown; "closed/f" and
    // "closed/inner" do not appear.
    if (paths != std::vector<std::string>{"closed", "open"}) return 2;
    if (tree->skipped.size() != 1 || tree->skipped[0].rel_path != "closed") return 3;
    if (tree->skipped[0].reason != SkipReason::unreadable(error::IoKind::PermissionDenied)) return 4;
    // The match goes by whole pieces: "closed/f" lies under the skipped folder, "closedx" merely
    // begins with the same letters.
    if (!tree->is_under_skipped("closed/f") || tree->is_under_skipped("closedx") ||
        tree->is_under_skipped("open"))
      return 5;
    // A refused folder does not ask for a rescan by itself, unlike an entry that vanished.
    if (tree->needs_rescan()) return 6;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(LocalTree, MountPointsBelowTheRootAreNotEntered) {
  test::TempDir dir;
  fs::create_directory(dir / "mnt");
  // Mounting takes privileges the test may not have, so a refusal skips the test instead of
  // failing it.
  if (::mount("tmpfs", (dir / "mnt").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is refused here";
  }
  struct Unmount {
    fs::path at;
    // This object is declared after the temp folder and so destroyed before it: the mount is gone
    // when the folder is removed. The detach works even if something still uses the mount.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir / "mnt"};
  test::write_bytes(dir / "mnt" / "inside", "x");
  auto tree = LocalTree::scan(dir.path());
  ASSERT_TRUE(tree);
  // The mount point is no entry at all, unlike an unreadable folder, which is kept as well as
  // skipped.
  EXPECT_TRUE(tree->entries.empty());
  EXPECT_EQ(skipped_of(*tree), (std::vector<std::string>{"mnt OtherDevice"}));
}

TEST(LocalTree, AFileRemovedWhileTheScanRunsIsVanishedAndAsksForARescan) {
  test::TempDir dir;
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) test::write_bytes(dir / ("f" + std::to_string(i)), "x");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      // Goes down from the last file in steps of 7, removing and rewriting each, so that a scan in
      // progress has many chances to meet a name that was listed and is gone.
      for (int i = kFiles - 1; i >= 0 && !stop; i -= 7) {
        fs::remove(dir / ("f" + std::to_string(i)));
        test::write_bytes(dir / ("f" + std::to_string(i)), "x");
      }
    }
  });
  bool seen = false;
  // The race cannot be forced, so scans are repeated until one meets it, up to 2,000 times.
  for (int attempt = 0; attempt < 2000 && !seen; ++attempt) {
    auto tree = LocalTree::scan(dir.path());
    ASSERT_TRUE(tree);
    if (tree->needs_rescan()) {
      seen = true;
      // Nothing else in this folder can be skipped, so each reason must be the vanished one.
      for (const auto& s : tree->skipped) EXPECT_EQ(s.reason, SkipReason::of(SkipReason::Kind::Vanished));
    }
  }
  // The flag has to be set before the join, or the thread would loop for ever.
  stop = true;
  churn.join();
  EXPECT_TRUE(seen);
}

TEST(LocalTree, FoldersSwappedForLinksDuringScansAreNeverEntered) {
  test::TempDir dir;
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "outside");
  test::write_bytes(dir / "outside" / "secret", "s");
  fs::create_directories(dir / "real");
  test::write_bytes(dir / "real" / "inner", "i");
  fs::create_directory_symlink(dir / "outside", dir / "link");
  fs::rename(dir / "real", dir / "root" / "d");
  std::atomic<bool> stop{false};
  // The exchange is a single step for the system, so "d" exists at every moment, as the folder or
  // as the link. A scan may list it as one and open it as the other, which is the case under test.
  std::thread swapper([&] {
    // Swaps the folder "d" for a link to the outside and back, as fast as it can.
    while (!stop) {
      ::renameat2(AT_FDCWD, (dir / "link").c_str(), AT_FDCWD, (dir / "root" / "d").c_str(), RENAME_EXCHANGE);
    }
  });
  int entered = 0;
  for (int i = 0; i < 500; ++i) {
    auto tree = LocalTree::scan(dir / "root");
    ASSERT_TRUE(tree);
    for (const auto& e : tree->entries) {
      // "secret" exists only outside, so seeing it would mean the scan had gone through the link.
      EXPECT_NE(e.disk_path(), "d/secret");
      if (e.disk_path() == "d/inner") ++entered;
    }
  }
  stop = true;
  swapper.join();
  // Shows that the scans did enter the real folder at times; without that, the absence of
  // "d/secret" would prove nothing.
  EXPECT_GT(entered, 0);
}

TEST(LocalEntry, Sha256IsReadOnceAndRefusesFoldersAndChangedFiles) {
  test::TempDir dir;
  test::write_bytes(dir / "empty", "");
  test::write_bytes(dir / "abc", "abc");
  fs::create_directory(dir / "folder");
  auto tree = LocalTree::scan(dir.path());
  ASSERT_TRUE(tree);
  ASSERT_EQ(disk_paths(*tree), (std::vector<std::string>{"abc", "empty", "folder"}));

  LocalEntry& empty = tree->entries[1];
  // An empty string means that no hash has been computed yet; the scan itself reads no content.
  EXPECT_EQ(empty.hash(), "");
  EXPECT_EQ(empty.sha256(dir.path()).value(), kEmptySha);
  // With the file gone, the second call can only answer from the hash the entry kept.
  fs::remove(dir / "empty");
  EXPECT_EQ(empty.sha256(dir.path()).value(), kEmptySha);  // kept, not read again
  EXPECT_EQ(empty.hash(), kEmptySha);

  auto folder = tree->entries[2].sha256(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "fichier : un dossier n'a pas d'empreinte");

  // The file grows from 3 bytes to 4, so it no longer matches the scanned record. The call fails
  // rather than give the entry a hash of other content, and hash() stays empty.
  test::write_bytes(dir / "abc", "abcd");
  auto changed = tree->entries[0].sha256(dir.path());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(), "fichier : le fichier a changé depuis le parcours");
  EXPECT_EQ(tree->entries[0].hash(), "");
}

TEST(LocalEntry, Sha256WithMetaRefusesLinksAndSpecialFilesWithoutBlocking) {
  test::TempDir dir;
  test::write_bytes(dir / "abc", "abc");
  fs::create_symlink(dir / "abc", dir / "link");
  // Opening a pipe for reading normally waits for a writer. None ever comes here, so a blocking
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  auto good = sha256_with_meta(dir / "abc");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->sha256, kAbcSha);
  EXPECT_EQ(good->meta.size, 3u);
  // The link leads to the good file hashed above, and is refused even so.
  EXPECT_FALSE(sha256_with_meta(dir / "link"));
  auto pipe = sha256_with_meta(dir / "pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().display(), "fichier : pas un fichier ordinaire");
}

void set_mtime(const fs::path& path, std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // Splits the count of nanoseconds into whole seconds and a rest: 2,250,000,000 becomes {2,
  // 250000000}. This holds for instants from the epoch on. A link would get the time itself, not
  // its target.
  const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                    {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(LocalEntry, UnchangedOnDiskTrustsOldWritesAndHashesRecentOnes) {
  test::TempDir dir;
  test::write_bytes(dir / "f", "abc");
  // Ten seconds back is a chosen time that can be set again after each rewrite, so the metadata
  // can be made to match the scan exactly.
  const auto written = std::chrono::system_clock::now() - 10s;
  set_mtime(dir / "f", written);
  auto tree = LocalTree::scan(dir.path());
  ASSERT_TRUE(tree);
  const LocalEntry& f = tree->entries.at(0);

  // Same size and time, rewritten with other bytes: a reference a minute after the write trusts the
  // metadata; one within 3 s reads the content.
  test::write_bytes(dir / "f", "xyz");
  // Putting the time back hides the rewrite: size and time are those of the scan, and only the
  // bytes differ.
  set_mtime(dir / "f", written);
  EXPECT_TRUE(f.unchanged_on_disk(dir.path(), std::nullopt, written + 60s));
  // The limit itself counts as old: at exactly 3 s the metadata is enough, at 2 s it is not.
  EXPECT_TRUE(f.unchanged_on_disk(dir.path(), std::nullopt, written + 3s));
  // The write is recent and no hash is given or known to compare with, so the answer is the
  // cautious one: changed.
  EXPECT_FALSE(f.unchanged_on_disk(dir.path(), std::nullopt, written + 2s));
  EXPECT_FALSE(f.unchanged_on_disk(dir.path(), std::string(kAbcSha), written + 2s));
  auto xyz = sha256_with_meta(dir / "f");
  ASSERT_TRUE(xyz);
  // The given hash is compared with what is on disk now, not with what was there at the scan, so
  // the hash of "xyz" gives true.
  EXPECT_TRUE(f.unchanged_on_disk(dir.path(), xyz->sha256, written + 2s));

  // Size or time moved, or no longer a regular file: false.
  test::write_bytes(dir / "f", "xyzw");
  // The time is restored so that the size, 4 instead of 3, is the one thing that differs.
  set_mtime(dir / "f", written);
  EXPECT_FALSE(f.unchanged_on_disk(dir.path(), std::nullopt, written + 60s));
  test::write_bytes(dir / "f", "xyz");
  // Now the size is right again and the time is off by one second, which is enough to answer false
  // even for an old write.
  set_mtime(dir / "f", written + 1s);
  EXPECT_FALSE(f.unchanged_on_disk(dir.path(), std::nullopt, written + 60s));
  fs::remove(dir / "f");
  // The link's target does not exist; the answer has to come from the link itself.
  fs::create_symlink(dir / "elsewhere", dir / "f");
  EXPECT_FALSE(f.unchanged_on_disk(dir.path(), std::nullopt, written + 60s));
}

// Beneath, with openat2 and with the piece-by-piece fallback of older kernels.
class BeneathModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::resolve_piecewise(GetParam()); }
  // The setting lives outside the fixture and would stay on for the tests that follow, so it is
  // put back after each one.
  void TearDown() override { detail::resolve_piecewise(false); }
};

TEST_P(BeneathModes, AFolderSwappedForALinkToTheOutsideIsNeverReadThrough) {
  test::TempDir dir;
  fs::create_directories(dir / "root" / "sub");
  test::write_bytes(dir / "root" / "sub" / "f", "abc");
  auto tree = LocalTree::scan(dir / "root");
  ASSERT_TRUE(tree);
  ASSERT_EQ(disk_paths(*tree), (std::vector<std::string>{"sub", "sub/f"}));

  // The same name and the same bytes outside, and the sub-folder swapped for a link to there.
  fs::create_directories(dir / "outside");
  // With the same name, bytes and, further down, the same time, the outside file matches the
  // scanned entry in all of these. Only noticing the link can tell the two apart.
  test::write_bytes(dir / "outside" / "f", "abc");
  fs::rename(dir / "root" / "sub", dir / "moved");
  fs::create_directory_symlink(dir / "outside", dir / "root" / "sub");
  const auto f_meta = fs::last_write_time(dir / "moved" / "f");
  fs::last_write_time(dir / "outside" / "f", f_meta);

  LocalEntry& f = tree->entries[1];
  auto sha = f.sha256(dir / "root");
  ASSERT_FALSE(sha);
  EXPECT_TRUE(is_link_on_the_way(sha.error())) << sha.error().debug();
  // The reference lies a minute ahead, so matching metadata alone would be trusted here: the link
  // must be refused before any such comparison.
  EXPECT_FALSE(
      f.unchanged_on_disk(dir / "root", std::string(kAbcSha), std::chrono::system_clock::now() + 60s));
  // The lookup takes a link on the way for "no file here" and succeeds with an empty answer, where
  // hashing the old entry gave an error.
  auto again = LocalEntry::file_at(dir / "root", "sub/f");
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_FALSE(*again);

  // A final link is no file either; a real file is.
  fs::create_symlink(dir / "outside" / "f", dir / "root" / "final");
  EXPECT_FALSE(LocalEntry::file_at(dir / "root", "final").value());
  test::write_bytes(dir / "root" / "plain", "p");
  auto plain = LocalEntry::file_at(dir / "root", "plain");
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->size(), 1u);
  EXPECT_EQ((*plain)->sha256(dir / "root").value(),
            "148de9c5a7a44d19e56cd9ae1a554bf67847afb0c58f6e12fa29ac7ddfca9940");

  Beneath beneath = Beneath::open(dir / "root").value();
  // The link stands in the middle of this path and is refused. For stat("sub") below it is the
  // last piece, and is described as a link without being followed.
  auto through = beneath.open("sub/f", O_RDONLY);
  ASSERT_FALSE(through);
  EXPECT_TRUE(is_link_on_the_way(through.error()));
  auto link_meta = beneath.stat("sub");
  ASSERT_TRUE(link_meta);
  EXPECT_TRUE(link_meta->is_symlink());
}

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Piecewise" : "Openat2"; });

TEST(LocalEntry, FileAtAnswersNoneForWhatIsNoFileAndRefusesPathsThatLeaveTheRoot) {
  test::TempDir dir;
  fs::create_directories(dir / "root" / "folder");
  test::write_bytes(dir / "root" / "folder" / "f", "f");
  test::write_bytes(dir / "root" / "folder" / "x.tmp", "f");
  test::write_bytes(dir / "secret", "s");
  const fs::path root = dir / "root";
  // All of these get an empty answer without an error: folders, missing files, ignored names, and
  // paths that climb out with "..".
  for (std::string_view rel : {"folder", "missing", "folder/x.tmp", ".hidden/f", "../secret",
                               "folder/../../secret", "", "missing/f"}) {
    auto found = LocalEntry::file_at(root, rel);
    ASSERT_TRUE(found) << rel << ": " << found.error().debug();
    EXPECT_FALSE(*found) << rel;
  }
  // The length is given because the text holds a zero byte: 8 characters before it, the zero, 13
  // after, 22 in all. Cut at the zero, it would name the real file "folder/f".
  const std::string with_nul("folder/f\0/../../secret", 22);
  const fs::path absolute = dir / "secret";
  for (std::string_view rel :
       {std::string_view(with_nul), std::string_view("/etc/passwd"), std::string_view(absolute.native())}) {
    auto refused = LocalEntry::file_at(root, rel);
    ASSERT_FALSE(refused) << rel;
    // A zero byte or an absolute path is an invalid argument and gives an error, even though one
    // of the absolute paths names an existing file.
    EXPECT_EQ(io_of(refused.error())->kind(), error::IoKind::InvalidInput) << rel;
  }
  auto f = LocalEntry::file_at(root, "folder/f");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->disk_path(), "folder/f");
  EXPECT_FALSE((*f)->is_folder());

  Beneath beneath = Beneath::open(root).value();
  // Beneath is stricter than file_at: a path that climbs out, such as "a/../..", is an error here
  // and not an empty answer.
  for (std::string_view rel :
       {std::string_view(with_nul), std::string_view("/etc"), std::string_view("a/../..")}) {
    auto refused = beneath.stat(rel);
    ASSERT_FALSE(refused);
    EXPECT_EQ(io_of(refused.error())->kind(), error::IoKind::InvalidInput);
  }
}

TEST(LocalTree, ScanCheckedNeedsTheLinkedRootBeforeAndAfter) {
  test::TempDir dir;
  test::write_bytes(dir / "a", "a");
  auto id = root::link_root(dir.path(), "link_1");
  ASSERT_TRUE(id);
  auto good = LocalTree::scan_checked(dir.path(), *id, "link_1");
  ASSERT_TRUE(good);
  EXPECT_EQ(disk_paths(*good), (std::vector<std::string>{"a"}));
  // The folder is the right one but is linked under another name, which is told apart from the
  // case below, where the name fits and the identity does not.
  auto foreign = LocalTree::scan_checked(dir.path(), *id, "link_2");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is<root::ScanError::Foreign>());
  // One more than the real index stands for another folder put in place of the linked one.
  auto changed = LocalTree::scan_checked(dir.path(), FileId{id->device, id->index + 1}, "link_1");
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().is<root::ScanError::Changed>());
}

TEST(FileId, IndexTextRoundTripsTheWhole128Bits) {
  // The largest value is 2^128 - 1, whose 39 digits are beyond any 64-bit conversion.
  const Index max = ~Index{0};
  EXPECT_EQ(index_to_text(0), "0");
  EXPECT_EQ(index_to_text(max), "340282366920938463463374607431768211455");
  EXPECT_EQ(index_from_text("340282366920938463463374607431768211455"), max);
  // Leading zeros are read, though index_to_text does not write them, so not every accepted text
  // comes back the same.
  EXPECT_EQ(index_from_text("0042"), Index{42});
  // The second text is 2^128, one above the largest value: it must be refused, not wrapped round
  // to 0. Signs, spaces and points are refused as well.
  for (std::string_view bad :
       {"", "340282366920938463463374607431768211456", "-1", "+1", " 1", "1 ", "abc", "1.0"}) {
    EXPECT_FALSE(index_from_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace quelt::drive::local
