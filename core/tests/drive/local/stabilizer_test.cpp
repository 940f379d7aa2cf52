/*
 * Checks how raw notifications and scans of a linked folder become settled events. Paths go in
 * through touch(), hold_unstable() or confirm_missing(), wait as pending files or as removal
 * candidates, and come out as LocalEvents from poll() or confirm_missing(). The tests change real
 * files in a temp folder but pass made-up instants, so delays of seconds or minutes cost no
 * waiting and limits can be checked to the millisecond. The order of calls matters: the stabilizer
 * keeps pending paths, known identities and candidates from one call to the next.
 */
#include "drive/local/stabilizer.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "drive/root.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A linked root on disk and its stabilizer (quiet delay 3 s), driven with synthetic instants.
class StabilizerTest : public ::testing::Test {
 protected:
  // The members are built in this order and each needs the ones before it: the folder, the root
  // made inside it, the identity from linking that root, then the stabilizer that takes both.
  test::TempDir m_dir;
  fs::path m_root = make_root();
  FileId m_id = root::link_root(m_root, "link_1").value();
  Stabilizer m_s{m_root, m_id, "link_1", 3s, std::make_unique<OsLockProbe>()};
  // An arbitrary origin for the tests' own timeline; instants are t0 plus an offset and the real
  // clock is not read for them.
  const Instant t0 = Instant{} + 1000s;
  const WallTime m_wall = WallTime{} + std::chrono::hours(24 * 365 * 50);

  fs::path make_root() {
    fs::create_directories(m_dir / "root");
    return m_dir / "root";
  }
  void write(const std::string& rel, std::string_view bytes) { test::write_bytes(m_root / rel, bytes); }
  LocalTree scan() { return LocalTree::scan(m_root).value(); }
  // The path must be a file on disk at the time of the call, so tests read the identity before
  // they remove the file.
  FileId id_of(const std::string& rel) {
    auto entry = LocalEntry::file_at(m_root, rel).value();
    return entry.value().file_id();
  }
};

std::vector<std::string> debug(const std::vector<LocalEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.debug());
  return out;
}

TEST_F(StabilizerTest, AFileRewrittenEveryTwoSecondsSettlesThreeSecondsAfterItsLastWrite) {
  Instant now = t0;
  for (int write_no = 0; write_no < 5; ++write_no) {
    // Each round writes one byte more than the last, so the size changes even if two writes share
    // a timestamp.
    write("f", std::string(static_cast<std::size_t>(write_no + 1), 'x'));
    m_s.touch("f", now);
    // The polls fall 0.5, 1, 1.5 and 2 s after the touch, all short of the 3 s delay, and the next
    // touch starts the wait again.
    for (int step = 0; step < 4; ++step) {  // polls every 500 ms until the next write
      now += 500ms;
      EXPECT_TRUE(m_s.poll(now).empty()) << write_no;
    }
  }
  // The last write was at `now - 2s`.
  const Instant last = now - 2s;
  // After five rounds of 2 s, `now` is t0 + 10s and the last write was at t0 + 8s: nothing is due
  // at 10.999 s, the event comes at 11 s.
  EXPECT_TRUE(m_s.poll(last + 3s - 1ms).empty());
  EXPECT_EQ(m_s.poll(last + 3s), (std::vector<LocalEvent>{LocalEvent::changed("f", false)}));
  EXPECT_TRUE(m_s.pending().empty());
  EXPECT_TRUE(m_s.poll(last + 10s).empty());
}

TEST_F(StabilizerTest, AChangeSeenOnlyAtTheDeadlineStartsTheWaitAgain) {
  write("f", "a");
  m_s.touch("f", t0);
  write("f", "ab");  // no notification for this one
  // The file has 2 bytes now and had 1 when touched. The wait restarts from this poll, not from
  // the unseen write, hence the new deadline of t0 + 6s.
  EXPECT_TRUE(m_s.poll(t0 + 3s).empty());
  EXPECT_TRUE(m_s.poll(t0 + 6s - 1ms).empty());
  EXPECT_EQ(m_s.poll(t0 + 6s), (std::vector<LocalEvent>{LocalEvent::changed("f", false)}));
}

TEST_F(StabilizerTest, AnOfficeLockHoldsTheFileAndIsReportedOnceAfterTenMinutes) {
  // A wall clock that stands still makes the `since` of the lock report an exact value.
  m_s.set_wall_clock([this] { return m_wall; });
  write("f.odt", "doc");
  write(".~lock.f.odt#", "owner");
  m_s.touch("f.odt", t0);
  m_s.touch(".~lock.f.odt#", t0);  // ignored name
  EXPECT_EQ(m_s.pending().size(), 1u);

  std::vector<LocalEvent> locked;
  Instant now = t0 + 3s;  // the probe first finds the lock here
  const Instant first_locked = now;
  // The polls run from t0 + 3s to t0 + 699s. The first one 600 s after the lock was found is at t0
  // + 603s; the 32 later ones must not report it again.
  for (; now <= t0 + 700s; now += 3s) {
    auto events = m_s.poll(now);
    for (auto& e : events) {
      ASSERT_TRUE(e.is<LocalEvent::Locked>()) << e.debug();
      EXPECT_GE(now - first_locked, 600s);
      locked.push_back(e);
    }
  }
  ASSERT_EQ(locked.size(), 1u);
  const auto* l = locked[0].get<LocalEvent::Locked>();
  EXPECT_EQ(l->rel, "f.odt");
  // The start is counted back from the wall clock at the time of the report: 600 s have passed, so
  // m_wall - 600s.
  EXPECT_EQ(l->since, m_wall - 600s);

  fs::remove(m_root / ".~lock.f.odt#");
  // The hold did not drop the file: once the lock is gone, the change that had been waiting comes
  // out.
  EXPECT_EQ(m_s.poll(now + 3s), (std::vector<LocalEvent>{LocalEvent::changed("f.odt", false)}));
}

TEST_F(StabilizerTest, ARemovalNeedsTwoConfirmationsThreeSecondsApart) {
  write("f", "x");
  write("g", "y");
  const FileId f = id_of("f");
  const FileId g = id_of("g");
  fs::remove(m_root / "f");
  fs::rename(m_root / "g", m_root / "g2");  // a move: its identity lives on
  const LocalTree after = scan();
  // The moved file comes with what its path held, 1 byte and the hash of "y". Both match g2 in the
  // scan, so g never becomes a candidate and only f is counted below.
  const std::vector<Absent> absent = {{f, "f"}, {g, "g", Held{false, 1, util::sha256_hex("y")}}};

  EXPECT_TRUE(m_s.confirm_missing(after, absent, t0).empty());
  EXPECT_EQ(m_s.candidates().size(), 1u);
  // Two seconds after the first sighting is too early; the same call at three seconds confirms the
  // removal and clears the candidate.
  EXPECT_TRUE(m_s.confirm_missing(after, absent, t0 + 2s).empty());
  EXPECT_EQ(m_s.confirm_missing(after, absent, t0 + 3s),
            (std::vector<LocalEvent>{LocalEvent::removed("f", f)}));
  EXPECT_TRUE(m_s.candidates().empty());

  // Left out of one call, the wait starts again.
  write("h", "z");
  const FileId h = id_of("h");
  fs::remove(m_root / "h");
  EXPECT_TRUE(m_s.confirm_missing(after, {{h, "h"}}, t0 + 10s).empty());
  // An empty list means h was not absent this time, so its candidate is dropped. The call at t0 +
  // 14s is a first sighting again, although 4 s have passed since t0 + 10s.
  EXPECT_TRUE(m_s.confirm_missing(after, {}, t0 + 11s).empty());
  EXPECT_TRUE(m_s.confirm_missing(after, {{h, "h"}}, t0 + 14s).empty());
  // This call gives no identity, yet the event carries h: the candidate keeps the one it was first
  // seen with.
  EXPECT_EQ(m_s.confirm_missing(after, {{std::nullopt, "h"}}, t0 + 17s),
            (std::vector<LocalEvent>{LocalEvent::removed("h", h)}));
}

// The system hands a freed inode number to the next file made: an absent path whose identity
// another path of the scan has is a move only when the file there still holds what it held.
TEST_F(StabilizerTest, AnIdentityFoundElsewhereIsAMoveOnlyForWhatThePathHeld) {
  // What the vanished path last held: a file, 7 bytes, with this hash. "CONTENU" has the same 7
  // bytes of length, so only the hash tells it apart.
  const Held contenu{false, 7, util::sha256_hex("contenu"), std::nullopt};
  struct Case {
    const char* name;
    const char* now_there;  // the bytes of the file that has the identity now; none: a folder
    std::optional<Held> held;
    // True when the identity found elsewhere counts as a move, and so no removal is announced. For
    // a file that takes a known hash that matches; for a folder it is enough that both are
    // folders.
    bool moved;
  };
  const std::vector<Case> cases = {
      {"other size", "un autre contenu", contenu, false},
      {"same size, other content", "CONTENU", contenu, false},
      {"same content", "contenu", contenu, true},
      {"nothing known of the path", "contenu", std::nullopt, false},
      {"a file for a folder", "contenu", Held{true, 0, std::nullopt, std::nullopt}, false},
      {"a folder for a file", nullptr, contenu, false},
      {"a folder for a folder", nullptr, Held{true, 0, std::nullopt, std::nullopt}, true},
      {"no content known, the file readable", "contenu", Held{false, 7, std::nullopt, std::nullopt}, false},
  };
  // All the targets exist before the one scan, so none can take over the identity of another.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string there = "there" + std::to_string(i);
    if (c.now_there != nullptr) {
      write(there, c.now_there);
    } else {
      fs::create_directories(m_root / there);
    }
  }
  const LocalTree tree = scan();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string gone = "gone" + std::to_string(i);
    const std::string there = "there" + std::to_string(i);
    const auto entry = std::ranges::find(tree.entries, there, &LocalEntry::disk_path);
    ASSERT_NE(entry, tree.entries.end());
    // Gives the missing path the identity of the file now at `there`, the state a reused inode
    // number would leave, without depending on the file system to reuse one.
    const std::vector<Absent> absent{{entry->file_id(), gone, c.held}};
    EXPECT_TRUE(m_s.confirm_missing(tree, absent, t0 + 10s * i).empty()) << c.name;
    // Each case has its own 10 s slot: case 2 is seen at t0 + 20s and confirmed at t0 + 23s, clear
    // of its neighbours.
    const std::vector<LocalEvent> later = m_s.confirm_missing(tree, absent, t0 + 10s * i + 3s);
    if (c.moved) {
      EXPECT_TRUE(later.empty()) << c.name;
    } else {
      EXPECT_EQ(later, (std::vector<LocalEvent>{LocalEvent::removed(gone, entry->file_id())})) << c.name;
    }
  }
}

TEST_F(StabilizerTest, ACandidateThatWaitedAsksForOneRescan) {
  write("f", "x");
  const FileId f = id_of("f");
  fs::remove(m_root / "f");
  EXPECT_TRUE(m_s.confirm_missing(scan(), {{f, "f"}}, t0).empty());
  EXPECT_TRUE(m_s.poll(t0 + 2s).empty());
  // The candidate needs a second scan to be confirmed, and poll() asks for it once the 3 s are
  // over. It asks once: the poll a second later is silent.
  EXPECT_EQ(m_s.poll(t0 + 3s), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  EXPECT_TRUE(m_s.poll(t0 + 4s).empty());
}

TEST_F(StabilizerTest, AScanWithAVanishedEntryConfirmsNothingAndAsksForARescan) {
  write("f", "x");
  const FileId f = id_of("f");
  fs::remove(m_root / "f");
  LocalTree tree = scan();
  // The vanished entry is added by hand, since a real one depends on a race with the scan.
  tree.skipped.push_back(Skipped{m_root / "gone", "gone", SkipReason::of(SkipReason::Kind::Vanished)});
  EXPECT_TRUE(m_s.confirm_missing(tree, {{f, "f"}}, t0).empty());
  // Five seconds would be enough to confirm f, but a scan that missed something proves no absence,
  // so neither call counts.
  EXPECT_TRUE(m_s.confirm_missing(tree, {{f, "f"}}, t0 + 5s).empty());
  EXPECT_EQ(m_s.poll(t0 + 5s), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
}

TEST_F(StabilizerTest, ADeletedFileIsRemovedWithTheIdentityLastSeen) {
  write("seen", "x");
  const FileId seen = id_of("seen");
  // Touching the file while it exists records its identity; after the removal the disk can no
  // longer give it.
  m_s.touch("seen", t0);
  fs::remove(m_root / "seen");
  m_s.touch("seen", t0 + 1s);
  m_s.touch("never", t0 + 1s);
  // Three seconds after the second touches. "never" had no file behind it, so its removal has no
  // identity, and it sorts before "seen".
  EXPECT_EQ(m_s.poll(t0 + 4s), (std::vector<LocalEvent>{LocalEvent::removed("never", std::nullopt),
                                                        LocalEvent::removed("seen", seen)}));
  EXPECT_FALSE(m_s.known().contains("seen"));
}

TEST_F(StabilizerTest, IgnoredNamesLinksSpecialFilesAndOtherPlacesAreDroppedSilently) {
  fs::create_directories(m_dir / "outside");
  test::write_bytes(m_dir / "outside" / "secret", "s");
  fs::create_directory_symlink(m_dir / "outside", m_root / "link");
  fs::create_directories(m_root / "sub");
  write("sub/f", "x");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (m_root / "sock").string();
  // sun_path is a short fixed array, so a long temp folder path must stop the test here, before
  // the copy. The strict < leaves room for the final zero that addr{} put there.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // None of these may become pending. "sub/./f" names a real file and is dropped all the same,
  // because of its dot piece.
  for (const char* rel : {"", "~$doc.docx", ".hidden/f", "a.tmp", "sub/.~lock.f#", "link", "link/secret",
                          "sock", "sub/../link/secret", "../outside/secret", "sub/./f"}) {
    m_s.touch(rel, t0);
  }
  ::close(sock);
  EXPECT_TRUE(m_s.pending().empty());
  EXPECT_TRUE(m_s.poll(t0 + 10s).empty());

  // A pending file swapped for a link on the way is dropped when it comes due.
  m_s.touch("sub/f", t0 + 10s);
  ASSERT_EQ(m_s.pending().size(), 1u);
  // The link leads to the very same file, so only the refusal to pass through a link can drop it.
  fs::rename(m_root / "sub", m_dir / "sub-away");
  fs::create_directory_symlink(m_dir / "sub-away", m_root / "sub");
  EXPECT_TRUE(m_s.poll(t0 + 13s).empty());
  EXPECT_TRUE(m_s.pending().empty());
}

TEST_F(StabilizerTest, ALostRootIsAnnouncedOnceAndItsReturnAsksForARescan) {
  write("f", "x");
  m_s.touch("f", t0);
  fs::rename(m_root, m_dir / "away");
  test::LogCapture logs;
  // With the root gone, the poll tells of the root alone: f is missing too, but its absence says
  // nothing about a removal.
  EXPECT_EQ(m_s.poll(t0 + 3s), (std::vector<LocalEvent>{LocalEvent::RootChanged{}}));
  EXPECT_TRUE(m_s.poll(t0 + 6s).empty());
  // An empty tree and an absent f would look like a deletion, yet no removal comes out while the
  // root is lost, and f stays pending for its return.
  EXPECT_TRUE(m_s.confirm_missing(LocalTree{}, {{std::nullopt, "f"}}, t0 + 6s).empty());
  EXPECT_EQ(m_s.pending().size(), 1u);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("linked root changed root=\"" + m_root.string() + "\" error=Io("))
      << logs.lines()[0];

  fs::rename(m_dir / "away", m_root);
  // The pending file comes out on the first poll after the return, along with a rescan for
  // whatever changed unseen in the meantime.
  EXPECT_EQ(m_s.poll(t0 + 9s),
            (std::vector<LocalEvent>{LocalEvent::changed("f", false), LocalEvent::Rescan{}}));
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[1], "linked root back root=\"" + m_root.string() + "\"");
}

TEST_F(StabilizerTest, EventsComeSortedByBytesWithRescanLast) {
  fs::create_directories(m_root / "a");
  for (const char* rel : {"b", "B", "a/x"}) write(rel, "x");
  // Touched out of order on purpose. "a.txt" comes out before "a/x" because '.' (0x2E) is below
  // '/' (0x2F), and capitals come before small letters.
  for (const char* rel : {"b", "a/x", "B", "a", "a.txt", "gone"}) m_s.touch(rel, t0);
  EXPECT_EQ(debug(m_s.poll(t0 + 3s)),
            (std::vector<std::string>{"Changed(\"B\", folder: false)", "Changed(\"a\", folder: true)",
                                      "Removed(\"a.txt\", id: None)", "Changed(\"a/x\", folder: false)",
                                      "Changed(\"b\", folder: false)", "Removed(\"gone\", id: None)"}));
}

// Runs `body` in a child process with the identity of nobody (uid and gid 65534); its exit code.
int as_nobody(const std::function<int()>& body) {
  // A process that gives up its privileges cannot take them back, so the change happens in a
  // child. The child ends with _exit, which skips the exit handlers and buffers copied from the
  // test process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: dropping the groups and changing the group id need privileges that are
    // gone once the user id has changed. Any failure ends the child with code 90.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(90);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Code 99 stands for a child that a signal ended, distinct from the codes the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(StabilizerTest, APathThatCannotBeReadIsToldOnceAndAsksForARescan) {
  // The temp folder and the root are opened to everyone so that "closed" is the one folder that
  // refuses nobody.
  fs::permissions(m_dir.path(), fs::perms(0755));
  fs::permissions(m_root, fs::perms(0755));
  fs::create_directories(m_root / "closed");
  write("closed/f", "x");
  fs::permissions(m_root / "closed", fs::perms(0700));
  const int code = as_nobody([this] {
    test::LogCapture logs;
    m_s.touch("closed/f", t0);
    // Each check has its own exit code: a gtest failure recorded in the child would not reach the
    // parent.
    if (m_s.pending().size() != 1) return 1;
    // The rescan is asked for at once, 1 s after the touch, without waiting for the quiet delay.
    if (m_s.poll(t0 + 1s) != std::vector<LocalEvent>{LocalEvent::Rescan{}}) return 2;
    if (!m_s.poll(t0 + 3s).empty()) return 3;  // still unreadable: pending, no second word
    if (m_s.pending().size() != 1) return 4;
    const auto lines = logs.lines();
    if (lines != std::vector<std::string>{
                     "cannot read a watched path, rescanning rel_path=\"closed/f\" kind=PermissionDenied"}) {
      return 5;
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
}

void set_mtime(const fs::path& path, WallTime at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // utimensat wants whole seconds and a remainder in nanoseconds: 1,500,000,000 ns gives {1,
  // 500000000}. The instant must not lie before the epoch, or the remainder turns negative. The
  // access time gets the same value.
  const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                    {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(StabilizerTest, HoldUnstableHoldsRecentFutureAndLockedFiles) {
  const WallTime wall = std::chrono::system_clock::now();
  fs::create_directories(m_root / "d");
  for (const char* rel : {"old", "recent", "future", "locked", "d/old", "d/locked"}) write(rel, "x");
  write(".~lock.locked#", "o");
  write("d/.~lock.locked#", "o");
  // Times are set after all the writes, since a write would move them back to the present. The
  // locked files get an old time, so that only their lock can hold them.
  set_mtime(m_root / "d/locked", wall - 60s);
  set_mtime(m_root / "old", wall - 60s);
  set_mtime(m_root / "d/old", wall - 60s);
  set_mtime(m_root / "locked", wall - 60s);
  set_mtime(m_root / "recent", wall - 2s);
  set_mtime(m_root / "future", wall + 30s);
  const LocalTree tree = scan();

  // "recent" is 2 s old, under the 3 s delay; "future" is 30 s ahead of the clock; the other two
  // have a lock beside them. Both old files pass.
  EXPECT_EQ(m_s.hold_unstable(tree, t0, wall),
            (std::vector<std::string>{"d/locked", "future", "locked", "recent"}));
  EXPECT_EQ(m_s.pending().size(), 4u);
  // Known identities cover the whole scan, not just what is held: six files and the folder "d".
  // The lock files have ignored names and do not count.
  EXPECT_EQ(m_s.known().size(), 7u);
  // The future file stays held until the clock passes it by the quiet delay.
  EXPECT_EQ(m_s.hold_unstable(tree, t0 + 40s, wall + 32s),
            (std::vector<std::string>{"d/locked", "future", "locked"}));
  // The future file's time is wall + 30s: it was 2 s old in the call before and is exactly 3 s old
  // here, which is enough.
  EXPECT_EQ(m_s.hold_unstable(tree, t0 + 40s, wall + 33s), (std::vector<std::string>{"d/locked", "locked"}));
}

TEST(LocalEvent, EqualityAndOrder) {
  // The factory fills in the composed form itself: "e" followed by a combining accent becomes the
  // single character in the second field.
  EXPECT_EQ(LocalEvent::changed("e\xcc\x81", false),
            (LocalEvent{LocalEvent::Changed{"e\xcc\x81", "\xc3\xa9", false}}));
  EXPECT_NE(LocalEvent::changed("a", false), LocalEvent::changed("a", true));
  EXPECT_NE(LocalEvent::removed("a", FileId{1, 2}), LocalEvent::removed("a", FileId{1, 3}));
  EXPECT_NE(LocalEvent::removed("a", FileId{1, 2}), LocalEvent::removed("a", std::nullopt));
  EXPECT_EQ(LocalEvent(LocalEvent::Rescan{}), LocalEvent(LocalEvent::Rescan{}));
  EXPECT_NE(LocalEvent(LocalEvent::Rescan{}), LocalEvent(LocalEvent::RootChanged{}));
  std::vector<LocalEvent> events = {LocalEvent::changed("b", false), LocalEvent::Rescan{},
                                    LocalEvent::removed("a", std::nullopt), LocalEvent::changed("a", true)};
  // In this order Rescan comes first, and for the same path a removal comes before a change.
  sort_events(events);
  EXPECT_EQ(debug(events),
            (std::vector<std::string>{"Rescan", "Removed(\"a\", id: None)", "Changed(\"a\", folder: true)",
                                      "Changed(\"b\", folder: false)"}));
}

}  // namespace
}  // namespace quelt::drive::local
