// The pure decisions of the drive's views: the record of one linked folder built from its row, its
// drive title, its status and its counts, and the issue record moved from the engine's issue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drive/runtime/views.hpp"

namespace quelt::drive::runtime {
namespace {

namespace engine = quelt::drive::engine;
namespace link = quelt::drive::link;

// A complete row whose kind and local root are the only parts a test varies. The expected records
// below repeat its fixed values, so changing one here means changing them too.
link::Link a_link(link::LinkKind kind, std::filesystem::path root = "/home/ana/Compta") {
  return link::Link{.id = "link_1",
                    .org_id = "O",
                    .space_id = "S",
                    .kind = std::move(kind),
                    .remote_path = "/Compta",
                    .local_root = std::move(root),
                    .root = {7, 42}};
}

TEST(LinkInfo, CopiesTheRowTheTitleAndTheStatus) {
  LinkStatus status;
  status.state = ffi::drive::DriveLinkState{
      ffi::drive::DriveLinkState::Stopped{"arrêté", ffi::drive::DriveIssueKind::RootMoved}};
  // The status holds a time point and the record a number of milliseconds: 1'700'000'000 seconds
  // must come out as 1'700'000'000'000.
  status.synced_at = Time(std::chrono::seconds(1'700'000'000));
  status.paused = true;
  status.receive_suspended = true;
  status.left_out = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a"});

  const ffi::drive::DriveLinkInfo info =
      link_info(a_link(link::Zadedo{"F1"}), "Compta · Ferme", status, 3, 2);
  // The record is compared whole, so a field that is not copied fails the test. The counts differ,
  // 3 pending and 2 issues, so that swapping the two arguments would show as well.
  EXPECT_EQ(info, (ffi::drive::DriveLinkInfo{
                      .id = "link_1",
                      .org_id = "O",
                      .space_id = "S",
                      .target = ffi::drive::DriveTarget{ffi::drive::DriveTarget::Zadedo{"F1"}},
                      .local_root = "/home/ana/Compta",
                      .remote_path = "/Compta",
                      .drive_name = "Compta · Ferme",
                      .state = status.state,
                      .synced_at = 1'700'000'000'000,
                      .pending = 3,
                      .issues = 2,
                      .paused = true,
                      .receive_suspended = true}));
}

TEST(LinkInfo, ASourceLinkKeepsItsSourceAndPath) {
  const ffi::drive::DriveLinkInfo info =
      link_info(a_link(link::Source{"src", "/a/b"}), "", LinkStatus{}, 0, 0);
  // The target's path comes from the link's kind, "/a/b", and not from the row's own remote path,
  // which is "/Compta" here.
  EXPECT_EQ(info.target, (ffi::drive::DriveTarget{ffi::drive::DriveTarget::Source{"src", "/a/b"}}));
  EXPECT_EQ(info.drive_name, "");
}

// A default status stands for a link with no round behind it. The counts are separate arguments,
// so the 12 pending must appear even then.
TEST(LinkInfo, WithoutAStatusTheLinkWaitsAndShowsItsCounts) {
  const ffi::drive::DriveLinkInfo info =
      link_info(a_link(link::Zadedo{"root"}), "Drive", LinkStatus{}, 12, 0);
  EXPECT_EQ(info.state, ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Waiting{}});
  EXPECT_FALSE(info.synced_at);
  EXPECT_FALSE(info.paused);
  EXPECT_FALSE(info.receive_suspended);
  EXPECT_EQ(info.pending, 12u);
}

TEST(LinkInfo, CountsSaturateAt32Bits) {
  struct Case {
    std::uint64_t count;
    std::uint32_t shown;
  };
  // The values sit on both sides of the 32-bit limit. A plain narrowing would turn 4'294'967'296
  // into 0 and 5'000'000'000 into 705'032'704, small counts that look believable, so anything
  // above the limit must stay at it.
  const Case cases[] = {
      {0, 0},
      {4'294'967'294, 4'294'967'294},
      {4'294'967'295, 4'294'967'295},
      {4'294'967'296, 4'294'967'295},
      {5'000'000'000, 4'294'967'295},
      {UINT64_MAX, 4'294'967'295},
  };
  for (const auto& c : cases) {
    // The same count goes in as pending and as issues, since each is narrowed to its own field and
    // either could miss the limit.
    const ffi::drive::DriveLinkInfo info =
        link_info(a_link(link::Zadedo{"root"}), "", LinkStatus{}, c.count, c.count);
    EXPECT_EQ(info.pending, c.shown) << c.count;
    EXPECT_EQ(info.issues, c.shown) << c.count;
  }
}

TEST(LinkInfo, ALocalRootThatIsNotUtf8IsShownWithReplacementCharacters) {
  struct Case {
    std::string root;
    std::string shown;
  };
  // The expected \xEF\xBF\xBD is the UTF-8 form of the replacement character U+FFFD. Each stray
  // byte gets its own: the two \xE9 give two, and so do \xFF and \xFE, while valid accents pass
  // unchanged. Every escape is followed by something other than a hex digit, which the compiler
  // would otherwise read as part of it.
  const Case cases[] = {
      {"/home/ana/Été", "/home/ana/Été"},
      {"/home/ana/\xE9t\xE9", "/home/ana/\xEF\xBF\xBDt\xEF\xBF\xBD"},
      {"/mnt/\xFF\xFE/x", "/mnt/\xEF\xBF\xBD\xEF\xBF\xBD/x"},
      {"/a/\xE2\x82", "/a/\xEF\xBF\xBD"},  // a sequence cut short is one character
  };
  for (const auto& c : cases) {
    const ffi::drive::DriveLinkInfo info =
        link_info(a_link(link::Zadedo{"root"}, c.root), "", LinkStatus{}, 0, 0);
    EXPECT_EQ(info.local_root, c.shown);
  }
}

TEST(Issues, OnlyKeptConflictsAndRestoredDeletionsAreLeftOutOfTheCount) {
  // Kinds are built from their numbers, so the loop needs no list of names. A kind numbered above
  // 13 would not be visited: raise the bound when adding one.
  for (int code = 0; code <= 13; ++code) {
    const engine::IssueKind kind(static_cast<engine::IssueKind::Value>(code));
    const bool told_only =
        kind == engine::IssueKind::ConflictKept || kind == engine::IssueKind::DeleteRestored;
    // Equality checks both directions: the two kinds must not ask for attention, and every other
    // kind visited must.
    EXPECT_EQ(needs_attention(kind), !told_only) << kind.name();
  }
}

TEST(Issues, AnEngineIssueMovesFieldForField) {
  const ffi::drive::DriveIssueInfo info = issue_info(engine::Issue{.action_id = 17,
                                                                   .link_id = "link_1",
                                                                   .rel_path = "a/b.pdf",
                                                                   .detail = "refusé par Quelt (HTTP 403)",
                                                                   .kind = engine::IssueKind::Refused});
  // The names differ across the two records, rel_path becoming path, and the kind changes from the
  // engine's type to the interface's.
  EXPECT_EQ(info, (ffi::drive::DriveIssueInfo{.link_id = "link_1",
                                              .path = "a/b.pdf",
                                              .kind = ffi::drive::DriveIssueKind::Refused,
                                              .detail = "refusé par Quelt (HTTP 403)",
                                              .action_id = 17}));
  // The interface skips a redraw on equal lists: every field takes part.
  ffi::drive::DriveIssueInfo other = info;
  // An absent action id must differ from 17, so the comparison has to look at whether the value is
  // present.
  other.action_id.reset();
  EXPECT_NE(info, other);
  // Restored first, so that the detail alone explains the next difference.
  other = info;
  other.detail = "refusé";
  EXPECT_NE(info, other);
}

}  // namespace
}  // namespace quelt::drive::runtime
