// test-label: unit
// A link's status after each kind of round outcome: the states, the stop texts, what a failure
// keeps of the last good round, and the path lists shared with earlier copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/runtime/link_status.hpp"
#include "support/log_capture.hpp"

namespace quelt::drive::runtime {
namespace {

using IssueKind = quelt::ffi::drive::DriveIssueKind;
using quelt::drive::engine::SyncReport;
using namespace std::chrono_literals;

// Five of the cases below expect this same text, so it is held once. The comparison is exact,
// accents and punctuation included, so a change of wording in the status code has to be repeated
// here.
constexpr std::string_view kLocalFolderText =
    "Le dossier local est introuvable ou n'est plus le même (disque débranché, dossier recréé) : la "
    "synchronisation attend son retour.";

// Fixed instants 600 seconds apart, so a sync time that was kept can be told from one that was
// replaced, without reading a clock.
const Time kEarlier = Time(1'700'000'000s);
const Time kNow = Time(1'700'000'600s);

// A stop travels inside a report, as a round that returned a value, and not as an error.
// Everything but the code stays at its default.
SyncReport stopped(std::string code) {
  SyncReport report;
  report.stop = std::move(code);
  return report;
}

TEST(DriveStatusTest, AStopCodeGivesItsKindAndText) {
  struct Case {
    std::string code;
    IssueKind kind;
    std::string_view text;
  };
  // Kind and text are chosen separately: LOCKED keeps a kind of its own yet shows the local
  // folder's text, while an unmatched code falls back on both.
  const std::vector<Case> cases = {
      {"NO_ACCESS", IssueKind::NoAccess,
       "Vous n'avez plus accès à ce dossier du Drive : la synchronisation est arrêtée."},
      {"ACCESS_LOST", IssueKind::AccessLost,
       "Ce dossier du Drive n'est plus dans vos accès : la synchronisation est arrêtée, rien n'a été supprimé."},
      {"ROOT_MOVED", IssueKind::RootMoved,
       "Ce dossier du Drive a été déplacé : la synchronisation est arrêtée, rien n'a été supprimé."},
      {"ROOT_UNAVAILABLE", IssueKind::RootUnavailable, kLocalFolderText},
      // Another known kind, and codes no kind names (case and length count), read as the local folder.
      {"LOCKED", IssueKind::Locked, kLocalFolderText},
      {"SOMETHING_NEW", IssueKind::RootUnavailable, kLocalFolderText},
      {"access_lost", IssueKind::RootUnavailable, kLocalFolderText},
      {"", IssueKind::RootUnavailable, kLocalFolderText},
  };
  for (const Case& c : cases) {
    LinkStatus status;
    // Seeded with a time because a status that never synced would look the same whether the stop
    // kept the value or cleared it.
    status.synced_at = kEarlier;
    settle(status, stopped(c.code), kNow);
    const auto* state = std::get_if<ffi::drive::DriveLinkState::Stopped>(&status.state.value);
    // The pointer is null when the state is not Stopped, and the next lines read through it, so
    // this check must end the test.
    ASSERT_NE(state, nullptr) << c.code;
    EXPECT_EQ(state->kind, c.kind) << c.code;
    EXPECT_EQ(state->message, c.text) << c.code;
    EXPECT_EQ(status.synced_at, kEarlier) << c.code << ": a stop keeps the last sync time";
  }
}

TEST(DriveStatusTest, AGoodRoundSyncsAndTakesTheReportsListsAndFlag) {
  LinkStatus status;
  // Set beforehand so that a settle which rebuilt the whole status would be caught losing the
  // pause.
  status.paused = true;
  SyncReport report;
  // The second name holds a byte that is not valid UTF-8: names must come through as raw bytes,
  // neither dropped nor repaired.
  report.left_out = {"lien", "nom\xff"};
  report.unreadable = {"secret.txt"};
  report.refused = true;
  settle(status, report, kNow);
  EXPECT_EQ(status.state, ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Synced{}});
  EXPECT_EQ(status.synced_at, kNow);
  EXPECT_EQ(*status.left_out, report.left_out);
  EXPECT_EQ(*status.unreadable, report.unreadable);
  EXPECT_TRUE(status.receive_suspended);
  EXPECT_TRUE(status.paused) << "pausing is the user's, not the round's";

  // The next round's lists replace these whole; a copy taken before keeps the old ones.
  const LinkStatus copy = status;
  SyncReport next;
  // Only this list is filled. The unreadable names and the refusal stay at their defaults, so the
  // round must actively clear what the previous one left.
  next.left_out.assign(1000, "x");
  settle(status, next, kNow + 30s);
  EXPECT_EQ(status.left_out->size(), 1000u);
  EXPECT_TRUE(status.unreadable->empty());
  EXPECT_FALSE(status.receive_suspended);
  // The copy shares its lists with the status through pointers. A settle that edited a list in
  // place would show 1000 names here instead of two, so it has to install a new list.
  EXPECT_EQ(*copy.left_out, report.left_out);
  EXPECT_EQ(*copy.unreadable, report.unreadable);
}

TEST(DriveStatusTest, AFailureKeepsTheLastGoodRound) {
  struct Case {
    std::string name;
    error::Error error;
    ffi::drive::DriveLinkState state;
    std::string logged;  // empty: nothing logged
  };
  // A network failure becomes Offline and logs nothing, while the others become Failed with a
  // message. The last case shows the error's own text made into a sentence: "tour de
  // synchronisation indisponible" gains a capital and a full stop.
  const std::vector<Case> cases = {
      {"network",
       error::Error(
           error::Network{error::TransportError::make(error::TransportError::Kind::Connect, "refused")}),
       ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Offline{}}, ""},
      {"database", error::Error(error::Sqlite{error::SqliteError::from_code(10, "disk I/O error")}),
       ffi::drive::DriveLinkState{
           ffi::drive::DriveLinkState::Failed{"Base locale de Quelt Desktop inaccessible."}},
       "ffi: a link's sync failed (STORAGE)"},
      {"input", error::Error::invalid_input("tour de synchronisation indisponible"),
       ffi::drive::DriveLinkState{
           ffi::drive::DriveLinkState::Failed{"Tour de synchronisation indisponible."}},
       "ffi: a link's sync failed (INVALID_INPUT)"},
  };
  for (const Case& c : cases) {
    // Created anew for each case, so one case's lines cannot satisfy the next, and opened at debug
    // level, so that even a quiet line about the network failure would be seen.
    test::LogCapture log(64, spdlog::level::debug);
    LinkStatus status;
    SyncReport good;
    good.left_out = {"a"};
    good.refused = true;
    // A good round comes first, to give the failure a time, a list and a flag that it could
    // wrongly wipe.
    settle(status, good, kEarlier);
    const auto lists = status.left_out;
    settle(status, std::unexpected(c.error), kNow);
    EXPECT_EQ(status.state, c.state) << c.name;
    EXPECT_EQ(status.synced_at, kEarlier) << c.name;
    // This compares the pointers, not the names: the failure must leave the very same list in
    // place, and an equal copy would not pass.
    EXPECT_EQ(status.left_out, lists) << c.name;
    EXPECT_TRUE(status.receive_suspended) << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ(log.text().find("sync failed"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
      // Only the code: the text, which may name a path, goes to the status.
      EXPECT_EQ(log.text().find("disk I/O"), std::string::npos) << c.name;
    }
  }
}

TEST(DriveStatusTest, TheDefaultIsWaitingUnpausedAndNeverSynced) {
  const LinkStatus status;
  EXPECT_EQ(status.state, ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Waiting{}});
  EXPECT_EQ(status.synced_at, std::nullopt);
  // The lists are read through their pointers with no null check, so a default status must already
  // point at empty lists.
  EXPECT_TRUE(status.left_out->empty());
  EXPECT_TRUE(status.unreadable->empty());
  EXPECT_FALSE(status.receive_suspended);
  EXPECT_FALSE(status.paused);
}

}  // namespace
}  // namespace quelt::drive::runtime
