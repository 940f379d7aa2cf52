// test-label: unit
#include "model/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::model::status {
namespace {

using State = ffi::drive::DriveLinkState;

// Takes a bare alternative such as State::Synced and wraps it in the state type, so the cases can
// name a link's state directly. A link has nothing pending unless told otherwise.
template <class V>
LinkSummary link(V state, std::uint32_t pending = 0) {
  return LinkSummary{.state = State{std::move(state)}, .pending = pending};
}

// The starting point for the cases: signed in and otherwise default, which counts as online with
// no links and nothing to report.
Snapshot signed_in() {
  Snapshot snapshot;
  snapshot.signed_in = true;
  return snapshot;
}

TEST(StatusModelTest, TheTrayStateFollowsItsOrderOfPrecedence) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    TrayState expected;
  };
  // Each call changes its own copy, so no case inherits a field from another. The generic
  // parameter accepts any lambda taking a Snapshot reference.
  const auto with = [](auto change) {
    Snapshot s = signed_in();
    change(s);
    return s;
  };
  // The first condition that holds picks the headline: revoked, signed out, something to settle,
  // offline, sending or syncing, up to date. The detail lines are worked out apart from it, so
  // waiting sends still show under a headline about issues.
  const std::vector<Case> cases = {
      {"revoked over everything",
       with([](Snapshot& s) {
         // Every competing condition is set at once, and the counts must vanish from the details
         // too.
         s.revoked = true;
         s.issues = 3;
         s.pending = 2;
         s.unread = 4;
         s.online = false;
       }),
       {"Session révoquée", {"Reconnectez-vous : vos fichiers et vos envois en attente sont gardés."}, 0}},
      {"revoked while signed out", with([](Snapshot& s) {
         // Revocation has to be looked at before the signed-in flag, or this would read as merely
         // signed out.
         s.signed_in = false;
         s.revoked = true;
       }),
       {"Session révoquée", {"Reconnectez-vous : vos fichiers et vos envois en attente sont gardés."}, 0}},
      {"signed out keeps its counts to itself",
       with([](Snapshot& s) {
         // A failed link, issues, sends and unread messages are all present, yet none may show
         // once signed out.
         s.signed_in = false;
         s.online = false;
         s.links.push_back(link(State::Failed{"x"}, 3));
         s.issues = 2;
         s.pending = 5;
         s.unread = 7;
       }),
       {"Non connecté", {}, 0}},
      {"nothing at all", signed_in(), {"À jour", {}, 4}},
      {"one link offline, one synced",
       with([](Snapshot& s) { s.links = {link(State::Offline{}), link(State::Synced{})}; }), {"À jour", {}, 4}},
      {"every link offline while the monitor says online",
       with([](Snapshot& s) { s.links = {link(State::Offline{}), link(State::Offline{})}; }),
       {"Hors ligne", {}, 2}},
      {"offline by the monitor", with([](Snapshot& s) { s.online = false; }), {"Hors ligne", {}, 2}},
      {"a failed link and two sends",
       with([](Snapshot& s) {
         // A failed link counts as one thing to settle without any entry in issues, and it
         // outranks the two sends, which move to the details.
         s.links = {link(State::Failed{"disque"})};
         s.pending = 2;
       }),
       {"À régler : 1", {"2 envois en cours"}, 1}},
      {"the same offline",
       with([](Snapshot& s) {
         // Being offline doesn't change this headline, only the wording of the sends, from under
         // way to waiting for the network.
         s.links = {link(State::Failed{"disque"})};
         s.pending = 2;
         s.online = false;
       }),
       {"À régler : 1", {"2 envois en attente du réseau"}, 1}},
      {"stopped links and issues add up",
       with([](Snapshot& s) {
         // One stopped link, one failed link and two issues make 4; the synced link adds nothing.
         s.links = {link(State::Stopped{}), link(State::Failed{"x"}), link(State::Synced{})};
         s.issues = 2;
       }),
       {"À régler : 4", {}, 1}},
      {"a link's three changes", with([](Snapshot& s) { s.links = {link(State::Synced{}, 3)}; }),
       {"Synchronisation…", {"3 envois en cours"}, 3}},
      {"one send", with([](Snapshot& s) { s.pending = 1; }), {"Synchronisation…", {"1 envoi en cours"}, 3}},
      {"one send offline", with([](Snapshot& s) {
         s.pending = 1;
         s.online = false;
       }),
       {"Hors ligne", {"1 envoi en attente du réseau"}, 2}},
      {"sends of links and actions add up",
       with([](Snapshot& s) {
         // 2 sends from actions plus 1 from a link make 3. The monitor still says online here, but
         // with every link offline the sends are worded as waiting for the network.
         s.pending = 2;
         s.links = {link(State::Offline{}, 1), link(State::Offline{}, 0)};
       }),
       {"Hors ligne", {"3 envois en attente du réseau"}, 2}},
      {"a syncing link with nothing waiting", with([](Snapshot& s) { s.links = {link(State::Syncing{})}; }),
       {"Synchronisation…", {}, 3}},
      {"a waiting link is up to date", with([](Snapshot& s) { s.links = {link(State::Waiting{})}; }),
       {"À jour", {}, 4}},
      {"one unread message", with([](Snapshot& s) { s.unread = 1; }), {"À jour", {"1 message non lu"}, 4}},
      {"twelve unread messages", with([](Snapshot& s) { s.unread = 12; }),
       {"À jour", {"12 messages non lus"}, 4}},
      {"both details, sends first",
       with([](Snapshot& s) {
         // The issue takes the headline, and the details keep a fixed order, sends before unread
         // messages.
         s.pending = 5;
         s.unread = 2;
         s.issues = 1;
       }),
       {"À régler : 1", {"5 envois en cours", "2 messages non lus"}, 1}},
      {"a negative unread count adds nothing", with([](Snapshot& s) { s.unread = -1; }), {"À jour", {}, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_state(c.snapshot), c.expected) << c.name;
}

TEST(StatusModelTest, ALinkSummaryKeepsTheStateAndThePendingCount) {
  ffi::drive::DriveLinkInfo info;
  info.id = "link_1";
  // The state must come through whole, with its message and issue kind. The link's own issue count
  // of 2 must not leak into the pending 7.
  info.state = State{State::Stopped{"Dossier introuvable", ffi::drive::DriveIssueKind::RootUnavailable}};
  info.pending = 7;
  info.issues = 2;
  EXPECT_EQ(LinkSummary::from(info), (LinkSummary{.state = info.state, .pending = 7}));
}

TEST(StatusModelTest, OnlyActionsOutsideDriveLanesAreCounted) {
  using Lane = ffi::QueueLane;
  // Two of the six lanes belong to Drive, so 4 remain. Drive's sends already reach the tray
  // through the links' pending counts, and counting their actions too would double them.
  const std::vector<Lane> lanes = {Lane{Lane::Chat{"c1"}},     Lane{Lane::Drive{"link_1"}}, Lane{Lane::Assistant{}},
                                   Lane{Lane::Drive{"link_2"}}, Lane{Lane::Notifications{}}, Lane{Lane::Other{"x"}}};
  std::vector<ffi::PendingAction> pending;
  std::vector<ffi::BlockedAction> blocked;
  for (const auto& lane : lanes) {
    // Only the lane is set, so the lane alone can decide whether an action counts. Both lists
    // follow the order of lanes.
    ffi::PendingAction p;
    p.lane = lane;
    pending.push_back(p);
    ffi::BlockedAction b;
    b.lane = lane;
    blocked.push_back(b);
  }
  EXPECT_EQ(outside_drive(pending), 4u);
  EXPECT_EQ(outside_drive(blocked), 4u);
  // A Drive blocked action alone counts nothing; a blocked chat message counts one.
  EXPECT_EQ(outside_drive(std::vector<ffi::BlockedAction>{blocked[1]}), 0u);
  // Index 0 is the chat lane and index 1, used just above, the first Drive lane; reordering lanes
  // would break both checks.
  EXPECT_EQ(outside_drive(std::vector<ffi::BlockedAction>{blocked[0]}), 1u);
  EXPECT_EQ(outside_drive(std::vector<ffi::PendingAction>{}), 0u);
}

}  // namespace
}  // namespace quelt::model::status
