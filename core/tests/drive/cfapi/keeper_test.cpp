// The badge keeper over real folders with the recording back-end: the wanted badge of each board
// state, what one path costs in back-end calls, full passes and their stop, applies and what they
// skip, the undo of a folder and its order, and the path helpers.
#include "drive/cfapi/keeper.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "support/files.hpp"
#include "support/recording_cloud_files.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::cfapi {
namespace {

namespace fs = std::filesystem;
using test::RecordingCloudFiles;

// Runs Keeper and revert_all over real temporary folders while RecordingCloudFiles plays the
// back-end and writes down each call as a line of text. A test sets placeholder states or failures
// first, then hands over a status function that gives a path's board code. The outcome is read
// from three places: the recorded calls, the Tally, and the progress pairs gathered by Reports.
// The last tests check the helpers walk_all, is_under, abs and wanted_of on their own. The pace
// keeps the step of 200 entries but no pause, so large passes do not sleep.
constexpr Pace kNoPause{.every = 200, .pause = std::chrono::milliseconds(0)};

// The code is captured by value because the returned function outlives this call.
PathStatus always(std::uint8_t code) {
  return [code](const fs::path&) { return code; };
}

// The callback from progress() holds a pointer to this object, so the object must stay in place
// and outlive the run that uses it. Pairs pile up in seen over several runs, as nothing clears
// them.
struct Reports {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  Progress progress() {
    return [this](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); };
  }
};

// The four-digit padding gives fixed names, f0000.txt onwards, which other tests use to pick out
// single files.
void make_files(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) test::write_bytes(root / fmt::format("f{:04}.txt", i), "x");
}

// Each row follows one path through Keeper::one, which reads the state first and then makes at
// most one changing call here. For example, code 1 on a path marked in sync costs a state read and
// one set_in_sync to out-of-sync. A path already as wanted costs the read alone.
TEST(KeeperTest, OnePathCostsOnlyWhatDiffers) {
  const auto in_sync = Placeholder::InSync;
  const auto out = Placeholder::OutOfSync;
  const auto plain = Placeholder::Plain;
  // The failure rows show how the tally splits. A refused conversion counts as left and as a
  // failure, a refused mark only as a failure, and a refused note still counts as done beside its
  // failure. An unknown state is neither done nor a failure.
  const struct Case {
    std::string name;
    Placeholder current;
    std::uint8_t code;
    bool noted;
    std::string failing;             // an operation that fails with EACCES
    std::vector<std::string> calls;  // {} stands for the path
    std::uint64_t done, left, unknown, failures;
    // Whether the path is in the noted list afterwards. Note 0 is a real note and puts it there; a
    // refused note does not.
    bool noted_after;
  } cases[] = {
      {"synced and marked", in_sync, 0, false, "", {"state {}"}, 1, 0, 0, 0, false},
      {"synced, plain", plain, 0, false, "", {"state {}", "convert {} file in-sync"}, 1, 0, 0, 0, false},
      {"pending, marked in sync",
       in_sync,
       1,
       false,
       "",
       {"state {}", "set_in_sync {} file out-of-sync"},
       1,
       0,
       0,
       0,
       false},
      {"offline gets note 1", out, 4, false, "", {"state {}", "set_note {} 1"}, 1, 0, 0, 0, true},
      {"paused gets note 0", out, 5, false, "", {"state {}", "set_note {} 0"}, 1, 0, 0, 0, true},
      {"conflict gets note 2", out, 7, false, "", {"state {}", "set_note {} 2"}, 1, 0, 0, 0, true},
      {"a noted path back in sync",
       in_sync,
       0,
       true,
       "",
       {"state {}", "set_note {} none"},
       1,
       0,
       0,
       0,
       false},
      {"a noted path whose note changes", out, 10, true, "", {"state {}", "set_note {} 2"}, 1, 0, 0, 0, true},
      {"outside, already a placeholder", in_sync, 12, false, "", {"state {}"}, 1, 0, 0, 0, false},
      {"ignored and plain",
       plain,
       11,
       false,
       "",
       {"state {}", "convert {} file out-of-sync"},
       1,
       0,
       0,
       0,
       false},
      {"not ready, conversion refused",
       plain,
       13,
       false,
       "convert",
       {"state {}", "convert {} file out-of-sync"},
       0,
       1,
       0,
       1,
       false},
      {"state unknown", Placeholder::Unknown, 0, false, "", {"state {}"}, 0, 0, 1, 0, false},
      {"conversion refused",
       plain,
       0,
       false,
       "convert",
       {"state {}", "convert {} file in-sync"},
       0,
       1,
       0,
       1,
       false},
      {"mark refused",
       in_sync,
       2,
       false,
       "set_in_sync",
       {"state {}", "set_in_sync {} file out-of-sync"},
       0,
       0,
       0,
       1,
       false},
      {"note refused", out, 8, false, "set_note", {"state {}", "set_note {} 2"}, 1, 0, 0, 1, false},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::write_bytes(dir / "a.txt", "x");
    auto cf = std::make_shared<RecordingCloudFiles>();
    cf->set_state(dir / "a.txt", c.current);
    if (!c.failing.empty()) cf->fail(c.failing, error::IoError::from_errno(EACCES));
    // The third argument seeds the noted paths, relative to the root, as if remembered from an
    // earlier run. Only this makes the keeper clear a note: with code 0 on an in-sync path, the
    // seeded row calls set_note none and the unseeded one does not.
    Keeper keeper(cf, dir.path(), c.noted ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{},
                  kNoPause);
    Tally tally;
    keeper.one("a.txt", false, always(c.code), tally);

    // The keeper is given a relative path, yet the back-end must see it joined to the root. The
    // templates are only known at run time, hence fmt::runtime.
    std::vector<std::string> expected;
    for (const auto& call : c.calls)
      expected.push_back(fmt::format(fmt::runtime(call), (dir / "a.txt").string()));
    EXPECT_EQ(cf->calls(), expected) << c.name;
    EXPECT_EQ(tally.done(), c.done) << c.name;
    EXPECT_EQ(tally.left(), c.left) << c.name;
    EXPECT_EQ(tally.unknown, c.unknown) << c.name;
    EXPECT_EQ(tally.failures(), c.failures) << c.name;
    if (c.failures > 0) {
      EXPECT_EQ(tally.codes.begin()->first, "0x8007000D") << c.name;
    }
    // Compares the whole list, so a stray second entry would count as a mismatch too.
    EXPECT_EQ(keeper.noted() == std::vector<std::string>{"a.txt"}, c.noted_after) << c.name;
    // A badge is remembered only after a clean run with a code that wants one. Codes 11 to 13 want
    // none, so the ignored file of code 11 is done and still has nothing recorded.
    const bool recorded = c.failures == 0 && c.unknown == 0 && c.code <= 10;
    EXPECT_EQ(keeper.applied("a.txt").has_value(), recorded) << c.name;
  }
}

TEST(KeeperTest, ASecondRunOverAnAppliedNoteCallsNothingMore) {
  test::TempDir dir;
  test::write_bytes(dir / "a.txt", "x");
  auto cf = std::make_shared<RecordingCloudFiles>();
  Keeper keeper(cf, dir.path(), {}, kNoPause);
  Tally tally;
  keeper.one("a.txt", false, always(6), tally);
  // Drops the calls of the first run, so that the comparison below sees the second run alone.
  cf->clear_calls();
  keeper.one("a.txt", false, always(6), tally);
  EXPECT_EQ(cf->calls(), std::vector<std::string>{"state " + (dir / "a.txt").string()});
  // Code 6 wants out of sync with note 2. Since this badge is recorded as applied, the second run
  // has no reason to send the note again.
  EXPECT_EQ(keeper.applied("a.txt"), (Wanted{.in_sync = false, .note = 2}));
}

TEST(KeeperTest, APassStoppedBeforeThe51stOf120Entries) {
  test::TempDir dir;
  make_files(dir.path(), 120);
  auto cf = std::make_shared<RecordingCloudFiles>();
  Keeper keeper(cf, dir.path(), {}, kNoPause);
  // The stop function answers yes 50 times and no on the 51st question. It is asked before an
  // entry is touched, so exactly 50 states are read and the other 70 entries count as left.
  int asked = 0;
  Reports reports;
  auto tally = keeper.pass(
      always(0), [&] { return ++asked <= 50; }, reports.progress());
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->total, 120u);
  EXPECT_EQ(tally->done(), 50u);
  EXPECT_EQ(tally->left(), 70u);
  EXPECT_EQ(cf->count("state"), 50);
  // A stopped pass still closes with the full total, 120 of 120, so the last report says that the
  // pass ended and not how far it got. No report falls in between because 50 entries stay below
  // the step of 200.
  EXPECT_EQ(reports.seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 120}, {120, 120}}));
}

TEST(KeeperTest, APassReportsEvery200EntriesAndAtTheEnd) {
  test::TempDir dir;
  make_files(dir.path(), 1000);
  auto cf = std::make_shared<RecordingCloudFiles>();
  Keeper keeper(cf, dir.path(), {}, kNoPause);
  Reports reports;
  auto tally = keeper.pass(
      always(0), [] { return true; }, reports.progress());
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->done(), 1000u);
  // The last pair appears twice: once because 1000 is a multiple of 200, and once as the closing
  // report that a pass makes anyway.
  EXPECT_EQ(reports.seen,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                {0, 1000}, {200, 1000}, {400, 1000}, {600, 1000}, {800, 1000}, {1000, 1000}, {1000, 1000}}));
  EXPECT_EQ(cf->count("convert"), 1000);

  // A root that does not exist fails the whole pass with errno 2 (ENOENT), instead of giving an
  // empty tally.
  auto missing = Keeper(cf, dir / "gone", {}, kNoPause)
                     .pass(
                         always(0), [] { return true; }, reports.progress());
  ASSERT_FALSE(missing);
  EXPECT_EQ(code_of(missing.error()), "0x80070002");
}

TEST(KeeperTest, ApplySkipsTheRootLinksIgnoredNamesAndPathsElsewhere) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a" / ".git");
  test::write_bytes(root / "a" / "b.txt", "x");
  test::write_bytes(root / "a" / ".git" / "config", "x");
  test::write_bytes(root / "~$lettre.docx", "x");
  // The link points to a real file inside the root, so a check that followed links would wrongly
  // accept it.
  fs::create_symlink(root / "a" / "b.txt", root / "lien");
  test::write_bytes(dir / "ailleurs.txt", "x");
  auto cf = std::make_shared<RecordingCloudFiles>();
  Keeper keeper(cf, root, {}, kNoPause);
  // Of the nine paths, three get through: the folder a, its b.txt, and b.txt again in a spelling
  // with "//" and "/./" that is first brought to the plain form. The skipped ones enter neither
  // the total nor what is left.
  const Tally tally = keeper.apply(
      {root, root / "a", root / "a" / "b.txt", root / "a" / ".git" / "config", root / "~$lettre.docx",
       root / "lien", root / "absent.txt", dir / "ailleurs.txt", fs::path(root.string() + "//a/./b.txt")},
      always(0));
  EXPECT_EQ(tally.total, 3u);
  EXPECT_EQ(tally.left(), 0u);
  // Calls keep the order in which the paths were given, and repeats are not merged. The second
  // visit to b.txt finds it converted, so it costs only the state read.
  EXPECT_EQ(cf->calls(), (std::vector<std::string>{
                             "state " + (root / "a").string(),
                             "convert " + (root / "a").string() + " folder in-sync",
                             "state " + (root / "a" / "b.txt").string(),
                             "convert " + (root / "a" / "b.txt").string() + " file in-sync",
                             "state " + (root / "a" / "b.txt").string(),
                         }));
}

TEST(KeeperTest, RevertAllGoesFilesFirstDeepestFirst) {
  test::TempDir dir;
  fs::create_directories(dir / "a" / "b");
  test::write_bytes(dir / "a" / "b" / "c.txt", "x");
  test::write_bytes(dir / "top.txt", "x");
  fs::create_symlink(dir / "top.txt", dir / "a" / "lien");
  auto cf = std::make_shared<RecordingCloudFiles>();
  for (const fs::path& p : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c.txt", dir / "top.txt"})
    cf->set_state(p, Placeholder::InSync);
  Reports reports;
  const Tally tally = revert_all(
      *cf, dir.path(), [] { return true; }, reports.progress(), kNoPause);
  std::vector<std::string> reverts;
  // Keeps the revert calls alone, since their order is the point here and the recorder may hold
  // other operations.
  for (const auto& call : cf->calls())
    if (call.starts_with("revert ")) reverts.push_back(call);
  // Files at any depth come before folders, then a/b comes before its parent a. The link inside a
  // is in neither group, which leaves a total of 4.
  EXPECT_EQ(reverts, (std::vector<std::string>{"revert " + (dir / "a" / "b" / "c.txt").string() + " file",
                                               "revert " + (dir / "top.txt").string() + " file",
                                               "revert " + (dir / "a" / "b").string() + " folder",
                                               "revert " + (dir / "a").string() + " folder"}));
  EXPECT_EQ(tally.total, 4u);
  EXPECT_EQ(tally.failed(), 0u);
  EXPECT_EQ(reports.seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4}, {4, 4}}));
}

TEST(KeeperTest, RevertAllCountsFailuresUnknownsAndAStop) {
  test::TempDir dir;
  make_files(dir.path(), 120);
  auto cf = std::make_shared<RecordingCloudFiles>();
  // One file will fail to revert and another has a state that cannot be told. They must land in
  // different counters: the unknown one does not add to failed().
  cf->set_state(dir / "f0000.txt", Placeholder::OutOfSync);
  cf->set_state(dir / "f0001.txt", Placeholder::Unknown);
  cf->fail_at("revert", dir / "f0000.txt", error::IoError::of_kind(error::IoKind::PermissionDenied, "no"));
  const Tally tally = revert_all(
      *cf, dir.path(), [] { return true; }, [](std::uint64_t, std::uint64_t) {}, kNoPause);
  EXPECT_EQ(tally.total, 120u);
  EXPECT_EQ(tally.not_reached(), 0u);
  EXPECT_EQ(tally.failed(), 1u);
  EXPECT_EQ(tally.unknown, 1u);
  // The error was made from a kind, so its key in the tally is the kind's name and not a
  // hexadecimal code.
  EXPECT_EQ(tally.codes, (std::map<std::string, std::uint64_t>{{"PermissionDenied", 1}}));

  // The same stop as for a pass: yes 50 times, then no, so 120 - 50 = 70 entries are not reached.
  int asked = 0;
  Reports reports;
  const Tally stopped = revert_all(
      *cf, dir.path(), [&] { return ++asked <= 50; }, reports.progress(), kNoPause);
  EXPECT_EQ(stopped.not_reached(), 70u);
  EXPECT_EQ(reports.seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 120}, {120, 120}}));
}

TEST(KeeperTest, WalkAllListsFilesAndFoldersOnly) {
  test::TempDir dir;
  fs::create_directories(dir / "a" / "b");
  test::write_bytes(dir / "a" / "b" / "c.txt", "x");
  fs::create_symlink(dir / "a", dir / "lien");
  auto all = walk_all(dir.path());
  // Directory order is unspecified, so the list is sorted before it is compared.
  std::sort(all.begin(), all.end());
  // The bool is true for folders. The root itself is not listed, and the link to folder a is
  // neither listed nor entered.
  EXPECT_EQ(all, (std::vector<std::pair<fs::path, bool>>{
                     {dir / "a", true}, {dir / "a" / "b", true}, {dir / "a" / "b" / "c.txt", false}}));
  // An absent root gives an empty list here, where Keeper::pass reports an error.
  EXPECT_TRUE(walk_all(dir / "absent").empty());
}

TEST(KeeperTest, PathsAsWindowsComparesThem) {
  // Both sides are compared after unifying separators, folding case (É equals é) and dropping a
  // "\\?\" or "\\?\UNC\" lead. The match must end at a component: "linked" is not under "link". A
  // folder counts as under itself, with or without a trailing slash.
  const struct {
    std::string_view path, root;
    bool under;
  } cases[] = {
      {"C:/Data/Link/x", "c:\\data\\link\\", true},
      {"c:\\data\\linked", "c:\\data\\link", false},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share", true},
      {"\\\\?\\C:\\Data\\x", "c:\\data", true},
      {"/home/ana/Compta", "/home/ana/Compta", true},
      {"/home/ana/Compta/", "/home/ana/compta", true},
      {"/home/ana/Compta/É/a.txt", "/home/ana/compta/é", true},
      {"/home/ana/Comptabilité", "/home/ana/Compta", false},
      {"/home/ana", "/home/ana/Compta", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_under(c.path, c.root), c.under) << c.path << " under " << c.root;
  EXPECT_EQ(abs("/home/ana/Compta", "a/b/c.txt"), fs::path("/home/ana/Compta/a/b/c.txt"));
  EXPECT_EQ(abs("/home/ana/Compta", "c.txt"), fs::path("/home/ana/Compta/c.txt"));
}

TEST(KeeperTest, WantedBadgeOfEachBoardState) {
  for (std::uint8_t code = 0; code <= 13; ++code) {
    const auto wanted = wanted_of(code);
    // Codes from 11 on want no badge at all, which is not the same as wanting out of sync.
    if (code >= 11) {
      EXPECT_FALSE(wanted) << int(code);
      continue;
    }
    ASSERT_TRUE(wanted);
    EXPECT_EQ(wanted->in_sync, code == 0) << int(code);
    // Codes 1 to 3 are out of sync without a note, 4 has note 1, 5 has note 0, and 6 to 10 share
    // note 2. The explicit optional gives the whole chain its type, so that 0 stays a note and is
    // not taken for none.
    const std::optional<std::uint8_t> note = code == 4   ? 1
                                             : code == 5 ? 0
                                             : code >= 6 ? std::optional<std::uint8_t>(2)
                                                         : std::nullopt;
    EXPECT_EQ(wanted->note, note) << int(code);
  }
}

}  // namespace
}  // namespace quelt::drive::cfapi
