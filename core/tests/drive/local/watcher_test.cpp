// test-label: unit
#include "drive/local/watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive/root.hpp"
#include "rt/harness.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

// Outside the unnamed namespace because googletest finds PrintTo by argument-dependent lookup in
// LocalEvent's own namespace, which does not look into unnamed namespaces. With it, a failed
// comparison of batches prints debug() text.
void PrintTo(const LocalEvent& event, std::ostream* os) {
  *os << event.debug();
}

namespace {

// Events that are not a Rescan (which the root's own notifications may add at any collection).
std::vector<LocalEvent> but_rescans(std::vector<LocalEvent> events) {
  std::erase_if(events, [](const LocalEvent& e) { return e.is<LocalEvent::Rescan>(); });
  return events;
}

bool holds(const std::vector<LocalEvent>& events, const LocalEvent& wanted) {
  return std::find(events.begin(), events.end(), wanted) != events.end();
}

// Only the start of a line is compared, so a test can stop before fields whose text varies, such
// as the details of an error.
std::size_t count_starting(const std::vector<std::string>& lines, std::string_view start) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [start](const std::string& l) { return l.starts_with(start); }));
}

// A linked root on disk with a running watcher on a runtime.
class WatcherTest : public ::testing::Test {
 protected:
  // Order matters here: m_root is built from m_dir, and m_id from the directory that make_root()
  // has just created. Destruction runs the other way, so the watcher goes before the runtime and
  // the directory.
  test::TempDir m_dir;
  fs::path m_root = make_root();
  FileId m_id = root::link_root(m_root, "link_1").value();
  std::shared_ptr<rt::Runtime> m_runtime = rt::testing::make_runtime();
  std::optional<LocalWatcher> m_watcher;

  fs::path make_root() {
    fs::create_directories(m_dir / "root");
    return m_dir / "root";
  }
  // Returns void because ASSERT_TRUE needs it. Tests write their starting files before this call,
  // so that those files do not show up as changes later.
  void start(std::chrono::nanoseconds quiet = 300ms) {
    WatchConfig config;
    config.quiet = quiet;
    config.poll_every = 50ms;
    auto started = LocalWatcher::start_with(m_root, m_id, "link_1", config, std::make_unique<OsLockProbe>());
    ASSERT_TRUE(started) << started.error().debug();
    m_watcher.emplace(std::move(*started));
  }
  // Runs the watcher's next() on the test runtime until it yields a batch. An error is reported as
  // a test failure and comes back as an empty list, which next_until() takes as its signal to
  // stop.
  std::vector<LocalEvent> next() {
    auto batch = rt::testing::run(*m_runtime, m_watcher->next());
    EXPECT_TRUE(batch);
    EXPECT_FALSE(batch->empty());
    return batch.value_or(std::vector<LocalEvent>{});
  }
  // Batches until one holds `wanted`; that batch.
  std::vector<LocalEvent> next_holding(const LocalEvent& wanted) {
    return next_until([&wanted](const LocalEvent& e) { return e == wanted; });
  }
  template <class Pred>
  std::vector<LocalEvent> next_until(Pred pred) {
    // Batches that do not match are dropped, so a test that cares about earlier events must call
    // next() itself.
    for (;;) {
      auto batch = next();
      // A good batch is never empty, so an empty one means next() has failed. Leaving then keeps a
      // broken watcher from looping here for ever.
      if (batch.empty() || std::any_of(batch.begin(), batch.end(), pred)) return batch;
    }
  }
  void write(const std::string& rel, std::string_view bytes) { test::write_bytes(m_root / rel, bytes); }
  void append(const std::string& rel, std::string_view bytes) {
    // The temporary stream is closed at the end of the statement, so every append is a full open,
    // write and close of the file.
    std::ofstream(m_root / rel, std::ios::app | std::ios::binary) << bytes;
  }
};

TEST_F(WatcherTest, TheFirstBatchIsARescan) {
  start();
  EXPECT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
}

TEST_F(WatcherTest, FiveAppendsMakeOneBatchWithOneChange) {
  write("f.txt", "");
  // Five appends with four pauses of 100 ms take about 0.4 s, far less than the 3 s quiet time, so
  // even a slow machine should not split them into two batches.
  start(3s);
  ASSERT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  for (int i = 0; i < 5; ++i) {
    if (i != 0) std::this_thread::sleep_for(100ms);  // the scenario: a program writing in steps
    append("f.txt", "line\n");
  }
  EXPECT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::changed("f.txt", false)}));
}

TEST_F(WatcherTest, ReadingGivesNothingAndLinksLeadNowhere) {
  write("read-me", "content");
  // The linked folder lies beside the root, not in it. A watcher that followed the link would
  // report the write made there below.
  fs::create_directories(m_dir / "outside");
  fs::create_directory_symlink(m_dir / "outside", m_root / "to_outside");
  start();
  ASSERT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  EXPECT_EQ(test::read_bytes(m_root / "read-me"), "content");
  test::write_bytes(m_dir / "outside" / "secret", "s");
  write("bad\xff", "not UTF-8");
  write("sentinel", "s");  // notifications come in order: anything before it came first
  // The whole batch is compared, so this one line shows that the read, the write behind the link
  // and the name that is not UTF-8 all gave no event.
  EXPECT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::changed("sentinel", false)}));
}

TEST_F(WatcherTest, FoldersCreatedOrRenamedInsideAreWatchedUnderTheirNewPaths) {
  start();
  ASSERT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  fs::create_directories(m_root / "sub" / "deep");
  EXPECT_TRUE(holds(next_holding(LocalEvent::changed("sub", true)), LocalEvent::changed("sub", true)));
  // Only "sub" was waited for above. This write shows that the folder nested in it is watched too,
  // although both were made in one go.
  write("sub/deep/f", "x");
  next_holding(LocalEvent::changed("sub/deep/f", false));

  fs::rename(m_root / "sub", m_root / "renamed");
  // Written straight after the rename, so a watch that still held the old folder path would report
  // it as "sub/deep/g".
  write("renamed/deep/g", "y");
  auto batch = next_holding(LocalEvent::changed("renamed/deep/g", false));
  // The slash in the prefix matters: an event for "sub" itself is right, since that name is gone,
  // but no event may name a path inside it.
  for (const auto& e : batch) EXPECT_FALSE(e.rel().starts_with("sub/")) << e.debug();

  // A folder made under a name the drive ignores, then given a real one.
  fs::create_directories(m_root / ".new-folder");
  fs::rename(m_root / ".new-folder", m_root / "named");
  next_holding(LocalEvent::changed("named", true));
  write("named/inside", "x");
  next_holding(LocalEvent::changed("named/inside", false));
  fs::remove_all(m_root / "named");

  // Moved out of the root: its folders report nothing any more.
  fs::rename(m_root / "renamed", m_dir / "gone");
  // Waits until the move has been handled; only then does a write in the moved folder say
  // something about the watches that were left on it.
  next_until([](const LocalEvent& e) { return e.is<LocalEvent::Removed>() && e.rel() == "renamed"; });
  test::write_bytes(m_dir / "gone" / "deep" / "h", "z");
  write("sentinel", "s");
  EXPECT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::changed("sentinel", false)}));
  // Only the root is left: "named" was deleted, and "renamed" was moved away together with "deep".
  EXPECT_EQ(m_watcher->watched_folders(), 1u);
}

TEST_F(WatcherTest, ARootDeletedIsAnnouncedOnceAndAttemptsBackOffQuietly) {
  write("a", "x");
  start();
  ASSERT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  // Capturing starts after the first batch, so the line counts below cover the loss of the root
  // and not the start.
  test::LogCapture logs;
  fs::remove_all(m_root);
  // The exact match also shows that the deleted file "a" gets no Removed event in this batch: the
  // Rescan comes first, then the news about the root.
  EXPECT_EQ(next_holding(LocalEvent::RootChanged{}),
            (std::vector<LocalEvent>{LocalEvent::Rescan{}, LocalEvent::RootChanged{}}));
  const auto lines = logs.lines();
  EXPECT_EQ(count_starting(lines, "watch lost root=\"" + m_root.string() + "\""), 1u);
  EXPECT_EQ(count_starting(lines, "linked root changed root=\"" + m_root.string() + "\" error=Io("), 1u);
  EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);

  // Attempts go on, 1, 2, 4 … s apart, without another word.
  logs.clear();
  const Instant t = std::chrono::steady_clock::now();
  // The gaps are 1, 2, 4, 8, 16 and 32 s, then 60 s twice: 31 + 32 = 63, 63 + 60 = 123, 123 + 60 =
  // 183. poll_at() takes the time as an argument, so three minutes of attempts need no waiting.
  for (auto at : {1s, 3s, 7s, 15s, 31s, 63s, 123s, 183s}) {
    for (const auto& e : m_watcher->poll_at(t + at)) EXPECT_TRUE(e.is<LocalEvent::Rescan>()) << e.debug();
  }
  EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
}

TEST_F(WatcherTest, TheRootRenamedBackIsWatchedAgain) {
  start();
  ASSERT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  test::LogCapture logs;
  fs::rename(m_root, m_dir / "away");
  EXPECT_EQ(next_holding(LocalEvent::RootChanged{}),
            (std::vector<LocalEvent>{LocalEvent::Rescan{}, LocalEvent::RootChanged{}}));
  fs::rename(m_dir / "away", m_root);
  // (The root's own notification of its move may still bring a Rescan of its own first.)
  while (count_starting(logs.lines(), "watching again") == 0) {
    EXPECT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  }
  EXPECT_EQ(count_starting(logs.lines(), "watching again root=\"" + m_root.string() + "\""), 1u);
  // The log line alone would not prove that notifications flow again; a reported change does.
  write("after", "x");
  next_holding(LocalEvent::changed("after", false));
}

// A watcher heard through the shared marks checks its root at each of them: a folder above it
// moved away sends the watch no notification.
TEST_F(WatcherTest, AListenedIdleWatcherFindsItsRootMovedThroughAFolderAbove) {
  const fs::path above = m_dir / "above";
  fs::create_directories(above / "root");
  // Replaces the fixture's root before start(), because this test needs a parent folder that it
  // can move. The new directory is linked afresh, so m_id has to change along with the path.
  m_root = above / "root";
  m_id = root::link_root(m_root, "link_1").value();
  start();
  // Gives true once the watcher calls back, or false after 60 s. The listening handle stays alive
  // until the wait is over, and the callback shares ownership of the promise.
  auto heard = [this] {
    auto told = std::make_shared<std::promise<void>>();
    auto listening = m_watcher->listen(m_runtime->executor(), [told] { told->set_value(); });
    return told->get_future().wait_for(60s) == std::future_status::ready;
  };
  ASSERT_TRUE(heard());  // the first rescan
  test::LogCapture logs;
  // Listens on another thread, so that this one is free to move the folder in the meantime.
  auto heard_now = std::async(std::launch::async, heard);
  fs::rename(above, m_dir / "elsewhere");
  EXPECT_TRUE(heard_now.get());
  EXPECT_EQ(count_starting(logs.lines(), "watch lost"), 1u);
  EXPECT_EQ(count_starting(logs.lines(), "linked root changed"), 1u);
}

TEST_F(WatcherTest, ReWatchAttemptsDoubleUpToAMinute) {
  start();
  ASSERT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  fs::rename(m_root, m_dir / "away");
  // All later times are counted from t, the poll that finds the loss, and not from the rename.
  const Instant t = std::chrono::steady_clock::now() + 1s;
  EXPECT_EQ(m_watcher->poll_at(t),
            (std::vector<LocalEvent>{LocalEvent::Rescan{}, LocalEvent::RootChanged{}}));
  // Attempts at t + 1, 3, 7, 15, 31, 63, 123 s (the delay stops growing at 60 s), then 183 s.
  for (auto at : {1s, 3s, 7s, 15s, 31s, 63s, 123s})
    EXPECT_TRUE(but_rescans(m_watcher->poll_at(t + at)).empty());
  // The root is back just after the attempt at 123 s, so the next one is due at 123 + 60 = 183 s.
  fs::rename(m_dir / "away", m_root);
  test::LogCapture logs;
  // One second too early: the root is in place again, yet no attempt is made before its time.
  m_watcher->poll_at(t + 182s);
  EXPECT_EQ(count_starting(logs.lines(), "watching again"), 0u);
  // Success gives a Rescan, since changes made while nothing was watched cannot be listed one by
  // one.
  EXPECT_EQ(m_watcher->poll_at(t + 183s), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  EXPECT_EQ(count_starting(logs.lines(), "watching again"), 1u);
}

TEST_F(WatcherTest, ARootMadeAgainIsNotTheLinkedOne) {
  start();
  ASSERT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  const std::string marker = test::read_bytes(m_root / ".quelt-root");
  // Moved rather than deleted: as long as the old directory exists, the new one cannot be given
  // its inode number.
  fs::rename(m_root, m_dir / "old");
  fs::create_directories(m_root);
  // The same marker content goes into the new directory, so the marker alone must not be enough to
  // pass for the linked root.
  test::write_bytes(m_root / ".quelt-root", marker);
  test::LogCapture logs;
  const Instant t = std::chrono::steady_clock::now() + 1s;
  EXPECT_EQ(m_watcher->poll_at(t),
            (std::vector<LocalEvent>{LocalEvent::Rescan{}, LocalEvent::RootChanged{}}));
  for (auto at : {1s, 3s, 7s, 15s}) EXPECT_TRUE(but_rescans(m_watcher->poll_at(t + at)).empty());
  EXPECT_EQ(count_starting(logs.lines(), "watching again"), 0u);
  EXPECT_EQ(count_starting(logs.lines(), "linked root changed"), 1u);
  // The path can be opened but leads to another directory, so the error is Changed, where the
  // deleted root gave Io.
  EXPECT_TRUE(logs.lines()[1].find("Changed {") != std::string::npos) << logs.lines()[1];
}

TEST_F(WatcherTest, AKernelQueueOverflowBringsARescan) {
  start();
  ASSERT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  // With reading on hold, notifications pile up in the kernel until its queue is full and further
  // ones are lost. A Rescan is then the only true answer.
  m_watcher->hold_reading(true);
  for (int i = 0; i < 20'000; ++i) test::write_bytes(m_root / ("f" + std::to_string(i)), "");
  m_watcher->hold_reading(false);
  next_holding(LocalEvent::Rescan{});
}

TEST_F(WatcherTest, NoPathOfABurstIsDroppedSilently) {
  constexpr int kFolders = 10;
  constexpr int kLate = 2;  // made during the burst
  // Makes d0 to d7 before the start; d8 and d9 follow halfway through the burst, when the watcher
  // has to pick up new folders under load.
  for (int d = 0; d < kFolders - kLate; ++d) fs::create_directories(m_root / ("d" + std::to_string(d)));
  start();
  ASSERT_EQ(next(), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  std::vector<std::string> created;
  for (int i = 0; i < 3000; ++i) {
    // File 8 falls to d8, which does not exist in round 0, so it goes to d6 as "d6/f8". File 1508
    // opens round 150, which creates d8, and becomes "d8/f1508". Later rounds use d8 directly.
    int d = i % kFolders;
    if (d >= kFolders - kLate) {
      if (i / kFolders == 150) fs::create_directories(m_root / ("d" + std::to_string(d)));
      if (i / kFolders < 150) d -= kLate;
    }
    created.push_back("d" + std::to_string(d) + "/f" + std::to_string(i));
    write(created.back(), "x");
  }
  // Every path comes out in its own Changed or its new folder's, unless a Rescan says some may not.
  std::set<std::string> changed;
  bool rescan = false;
  auto missing = [&] {
    return std::count_if(created.begin(), created.end(), [&](const std::string& rel) {
      // "d8/f1508" counts as reported if either it or "d8" was seen, because a new folder's event
      // stands for what it already held.
      return !changed.contains(rel) && !changed.contains(rel.substr(0, rel.find('/')));
    });
  };
  // Reaching the end of this loop is the test: every path has been accounted for, or a Rescan has
  // owned up to a gap.
  while (!rescan && missing() != 0) {
    for (const LocalEvent& e : next()) {
      if (const auto* c = e.get<LocalEvent::Changed>()) changed.insert(c->rel);
      rescan = rescan || e.is<LocalEvent::Rescan>();
    }
  }
}

TEST_F(WatcherTest, TwoCollectionsNotTakenLeaveOneRescan) {
  start();
  const Instant t = std::chrono::steady_clock::now();
  m_watcher->collect(t);
  // Nothing is taken between the two collections, so what they leave must merge into a single
  // Rescan instead of piling up.
  m_watcher->collect(t + 601s);
  EXPECT_EQ(m_watcher->take(), (std::vector<LocalEvent>{LocalEvent::Rescan{}}));
  // take() hands the events over and leaves nothing for a second call.
  EXPECT_TRUE(m_watcher->take().empty());
}

TEST_F(WatcherTest, StartRefusesARootThatIsNotTheLinkedOne) {
  // The directory and its id are right but the link name is not the one it was linked under, which
  // makes it Foreign and not an Io error.
  auto foreign = LocalWatcher::start_with(m_root, m_id, "link_2", {}, std::make_unique<OsLockProbe>());
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is<root::ScanError::Foreign>());
  auto missing =
      LocalWatcher::start_with(m_dir / "none", m_id, "link_1", {}, std::make_unique<OsLockProbe>());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<root::ScanError::Io>());
  // A root reached through a link is accepted, but the watcher keeps the resolved path. The
  // comparison uses canonical() as well, since the temporary directory may itself lie behind a
  // link.
  fs::create_directory_symlink(m_root, m_dir / "via");
  auto via = LocalWatcher::start_with(m_dir / "via", m_id, "link_1", {}, std::make_unique<OsLockProbe>());
  ASSERT_TRUE(via);
  EXPECT_EQ(via->root(), fs::canonical(m_root));
}

}  // namespace
}  // namespace quelt::drive::local
