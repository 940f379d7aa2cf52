// test-label: unit
#include "model/drive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ffi/unix_millis.hpp"

namespace quelt::model::drive {
namespace {

using namespace ffi::drive;
using IssueKind = quelt::ffi::drive::DriveIssueKind;

// A fixed present, so that ages such as "il y a 2 jours" do not depend on when the test runs.
const time::Instant kNow{std::chrono::seconds{1'750'000'000}};
const std::string kStopText =
    "Ce dossier du Drive a été déplacé : la synchronisation est arrêtée, rien n'a été supprimé.";
// Follows a state's text while receiving is suspended; it begins with its own separator.
const std::string kSuffix = " · réception suspendue, voir « À régler »";

DriveLinkInfo link_at(std::string remote_path, std::string drive_name = "") {
  DriveLinkInfo l;
  l.id = "link_1";
  l.remote_path = std::move(remote_path);
  l.drive_name = std::move(drive_name);
  return l;
}

// The title is the last non-empty path component, else the drive name, else "Drive"; the place is
// the drive name followed by the components. Repeated and trailing slashes add nothing:
// "/Factures//2025/" gives "Acme › Factures › 2025". A drive name of white space alone, a no-break
// space included, counts as absent, while " Acme " keeps its spaces. Nothing is escaped.
TEST(DriveTextTest, LinkTitlesAndPlaces) {
  struct Case {
    std::string remote_path;
    std::string drive_name;
    std::string title;
    std::string place;
  };
  const std::vector<Case> cases = {
      {"/", "", "Drive", "Drive"},
      {"/", " \t\xC2\xA0", "Drive", "Drive"},
      {"/", " Acme ", " Acme ", " Acme "},
      {"", "Acme", "Acme", "Acme"},
      {"//", "Acme", "Acme", "Acme"},
      {"/Factures/2025", "Acme", "2025", "Acme › Factures › 2025"},
      {"/Factures//2025/", "Acme", "2025", "Acme › Factures › 2025"},
      {"Factures", "", "Factures", "Drive › Factures"},
      {"/a & <b>", "", "a & <b>", "Drive › a & <b>"},
  };
  for (const Case& c : cases) {
    const DriveLinkInfo l = link_at(c.remote_path, c.drive_name);
    EXPECT_EQ(link_title(l), c.title) << c.remote_path;
    EXPECT_EQ(remote_place(l), c.place) << c.remote_path;
  }
}

// The home folder becomes "~" only on a component boundary, so "/srv/partage2" stays whole for
// home "/srv/partage". A home that is missing, empty, "/" or not valid UTF-8 shortens nothing, and
// a trailing slash in the path survives as "~/".
TEST(DriveTextTest, ShortPaths) {
  struct Case {
    std::string path;
    std::optional<std::string_view> home;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/srv/partage/Docs", "/srv/partage", "~/Docs"},
      {"/srv/partage", "/srv/partage", "~"},
      {"/srv/partage/", "/srv/partage", "~/"},
      {"/srv/partage2", "/srv/partage", "/srv/partage2"},
      {"/srv", "/srv/partage", "/srv"},
      {"/srv/partage/Docs", std::nullopt, "/srv/partage/Docs"},
      {"/srv/\xFF/Docs", "/srv/\xFF", "/srv/\xFF/Docs"},
      {"/srv/partage/Docs", "", "/srv/partage/Docs"},
      {"/x", "/", "/x"},
      {"", "/srv/partage", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(short_path(c.path, c.home), c.text) << c.path;
}

// The path is fixed, so the row titles made from these links read "Docs".
DriveLinkInfo link_in(DriveLinkState state, bool paused, std::uint32_t pending, bool suspended) {
  DriveLinkInfo l = link_at("/Docs");
  l.state = std::move(state);
  l.paused = paused;
  l.pending = pending;
  l.receive_suspended = suspended;
  return l;
}

// The order matters: the tests below pick states by position, with 4 for the stop and 5 for the
// failure.
const std::vector<DriveLinkState> kStates = {
    {DriveLinkState::Waiting{}},
    {DriveLinkState::Syncing{}},
    {DriveLinkState::Synced{}},
    {DriveLinkState::Offline{}},
    {DriveLinkState::Stopped{kStopText, IssueKind::RootMoved}},
    {DriveLinkState::Failed{"Le serveur a refusé la demande."}},
};

// Pending changes alter the text in two states: synced turns into a count of uploads with the busy
// tone, while offline adds the count but stays plain. Waiting, syncing, stopped and failed read
// the same with 0 or 2 pending. Counts are written without grouping, as in "1234 envois".
TEST(DriveTextTest, StateTextsOfUnpausedLinks) {
  struct Case {
    std::size_t state;
    std::uint32_t pending;
    std::string text;
    Tone tone;
  };
  const std::vector<Case> cases = {
      {0, 0, "En attente de synchronisation", Tone::Plain},
      {0, 2, "En attente de synchronisation", Tone::Plain},
      {1, 0, "Synchronisation…", Tone::Busy},
      {1, 2, "Synchronisation…", Tone::Busy},
      {2, 0, "À jour", Tone::Plain},
      {2, 1, "1 envoi en cours", Tone::Busy},
      {2, 1234, "1234 envois en cours", Tone::Busy},
      {3, 0, "Hors ligne", Tone::Plain},
      {3, 1, "Hors ligne · 1 changement en attente du réseau", Tone::Plain},
      {3, 2, "Hors ligne · 2 changements en attente du réseau", Tone::Plain},
      {4, 0, kStopText, Tone::Error},
      {4, 2, kStopText, Tone::Error},
      {5, 0, "Le serveur a refusé la demande.", Tone::Warning},
      {5, 2, "Le serveur a refusé la demande.", Tone::Warning},
  };
  for (const Case& c : cases) {
    const auto plain = state_text(link_in(kStates[c.state], false, c.pending, false), kNow);
    EXPECT_EQ(plain.first, c.text);
    EXPECT_EQ(plain.second, c.tone) << c.text;
    // Held receiving adds its suffix in the warning tone, except to a stop.
    const auto held = state_text(link_in(kStates[c.state], false, c.pending, true), kNow);
    // Index 4 is the stop: the whole pair must stay equal, text and tone. Elsewhere the warning
    // tone replaces even the busy one.
    if (c.state == 4) {
      EXPECT_EQ(held, plain);
    } else {
      EXPECT_EQ(held.first, c.text + kSuffix);
      EXPECT_EQ(held.second, Tone::Warning) << c.text;
    }
  }
  DriveLinkInfo synced = link_in(kStates[2], false, 0, false);
  // synced_at is in Unix milliseconds. 172,800 s is 2 × 86,400 s, hence two days.
  synced.synced_at = ffi::unix_millis(kNow - std::chrono::seconds(172'800));
  EXPECT_EQ(state_text(synced, kNow), std::pair(std::string("À jour · il y a 2 jours"), Tone::Plain));
  // A sync time 3 s ahead of now, as two clocks that differ can give, reads as just now and not as
  // a negative age.
  synced.synced_at = ffi::unix_millis(kNow + std::chrono::seconds(3));
  EXPECT_EQ(state_text(synced, kNow).first, "À jour · à l'instant");
}

// Pausing hides everything but the stop: the state's own text, a failure and the suspended suffix
// all go, and pending uploads are still counted, though without the busy tone. The loops cover 6 ×
// 3 × 2 = 36 combinations.
TEST(DriveTextTest, StateTextsOfPausedLinks) {
  for (std::size_t s = 0; s < kStates.size(); ++s) {
    for (std::uint32_t pending : {0u, 1u, 3u}) {
      for (bool suspended : {false, true}) {
        const auto [text, tone] = state_text(link_in(kStates[s], true, pending, suspended), kNow);
        if (s == 4) {
          // Never "En pause": the stop is what needs the user.
          EXPECT_EQ(text, kStopText);
          EXPECT_EQ(tone, Tone::Error);
        } else {
          const std::string expected = pending == 0   ? "En pause"
                                       : pending == 1 ? "En pause · 1 envoi en cours"
                                                      : "En pause · 3 envois en cours";
          EXPECT_EQ(text, expected) << s << " " << suspended;
          EXPECT_EQ(tone, Tone::Plain);
        }
      }
    }
  }
}

// One icon has to sum up several facts, so the cases fix their rank: a stop wins over pause, and
// pause wins over syncing and offline. Suspended receiving turns a synced link into a warning, and
// pending uploads give it the refresh icon.
TEST(DriveTextTest, LinkRows) {
  struct Case {
    DriveLinkInfo link;
    std::string_view icon;
    Tone tone;
  };
  DriveLinkInfo offline_paused = link_in(kStates[3], true, 0, false);
  const std::vector<Case> cases = {
      {link_in(kStates[0], false, 0, false), "folder-remote-symbolic", Tone::Plain},
      {link_in(kStates[1], false, 0, false), "view-refresh-symbolic", Tone::Busy},
      {link_in(kStates[2], false, 0, false), "folder-remote-symbolic", Tone::Plain},
      {link_in(kStates[2], false, 4, false), "view-refresh-symbolic", Tone::Busy},
      {link_in(kStates[3], false, 0, false), "network-offline-symbolic", Tone::Plain},
      {offline_paused, "media-playback-pause-symbolic", Tone::Plain},
      {link_in(kStates[1], true, 0, false), "media-playback-pause-symbolic", Tone::Plain},
      {link_in(kStates[4], true, 0, false), "dialog-warning-symbolic", Tone::Error},
      {link_in(kStates[5], false, 0, false), "dialog-warning-symbolic", Tone::Warning},
      {link_in(kStates[2], false, 0, true), "dialog-warning-symbolic", Tone::Warning},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_row(c.link, kNow), (LinkRow{"Docs", c.icon, c.tone})) << c.icon;
  }
  // Icon and label describe what a click will do, not the present state: a paused link offers to
  // resume.
  EXPECT_EQ(pause_toggle(true), std::pair(std::string_view("media-playback-start-symbolic"),
                                          std::string_view("Reprendre la synchronisation")));
  EXPECT_EQ(pause_toggle(false), std::pair(std::string_view("media-playback-pause-symbolic"),
                                           std::string_view("Mettre en pause")));
}

TEST(DriveTextTest, Capitalised) {
  // Upper-casing follows the locale for Turkish "i"; the program's texts are French.
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  // The first character goes to upper case, and a full stop is added unless the text ends in ".",
  // "!", "?", ")" or "»"; empty text stays empty. One character may become two: "ß" gives "SS". A
  // digit, a bracket or an ill-formed byte at the start is kept, and the end still decides the
  // full stop: "1 fichier" gives "1 fichier.".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"élément", "Élément."},
      {"fini !", "Fini !"},
      {"quoi ?", "Quoi ?"},
      {"déjà fait.", "Déjà fait."},
      {"(voir plus haut)", "(voir plus haut)"},
      {"« citation »", "« citation »"},
      {"x", "X."},
      {"i", "I."},
      {"ß", "SS."},
      {"ßa b", "SSa b."},
      {"\xC7\x86"
       "a",
       "\xC7\x84"
       "a."},  // dž: one character, upper case Ǆ
      {"1 fichier", "1 fichier."},
      {"Déjà", "Déjà."},
      {"\xFF"
       "abc",
       "\xFF"
       "abc."},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(capitalised(text), expected) << text;
}

struct KindRow {
  IssueKind kind;
  std::string_view icon;
  Tone tone;
  std::vector<IssueAction> actions;  // without an action id
};

TEST(DriveTextTest, IssueRowsOfEveryKind) {
  // Expected last in the list for each kind, so no row of the table is without an action.
  const IssueAction open{IssueAction::OpenFolder{}};
  const std::vector<KindRow> kinds = {
      {IssueKind::RootUnavailable, "dialog-warning-symbolic", Tone::Warning, {open}},
      {IssueKind::NameRefused, "dialog-warning-symbolic", Tone::Warning, {open}},
      {IssueKind::TooLarge, "dialog-warning-symbolic", Tone::Warning, {open}},
      {IssueKind::NotSent, "dialog-warning-symbolic", Tone::Warning, {open}},
      {IssueKind::DeleteRestored, "dialog-information-symbolic", Tone::Plain, {open}},
      {IssueKind::MassDeletion,
       "dialog-warning-symbolic",
       Tone::Warning,
       {{IssueAction::ConfirmDeletions{}}, open}},
      {IssueKind::Locked, "dialog-warning-symbolic", Tone::Warning, {open}},
      {IssueKind::OtherDevice, "dialog-warning-symbolic", Tone::Warning, {open}},
      {IssueKind::NoAccess, "dialog-error-symbolic", Tone::Error, {open}},
      {IssueKind::ConflictKept, "edit-copy-symbolic", Tone::Plain, {open}},
      {IssueKind::Refused, "dialog-warning-symbolic", Tone::Warning, {open}},
      {IssueKind::AccessLost, "dialog-error-symbolic", Tone::Error, {{IssueAction::ResumeLink{}}, open}},
      {IssueKind::RootMoved, "dialog-error-symbolic", Tone::Error, {{IssueAction::ResumeLink{}}, open}},
      {IssueKind::Unsynced, "dialog-warning-symbolic", Tone::Warning, {{IssueAction::RetryHeld{}}, open}},
  };
  // Catches a row lost from the table; a new kind needs both a row and a higher count here.
  ASSERT_EQ(kinds.size(), 14u);
  for (const KindRow& k : kinds) {
    // The id is tried on all kinds, to show that those other than Refused ignore it.
    for (std::optional<std::int64_t> action_id :
         {std::optional<std::int64_t>{}, std::optional<std::int64_t>{77}}) {
      const DriveIssueInfo issue{.link_id = "link_1",
                                 .path = "Docs/a.pdf",
                                 .kind = k.kind,
                                 .detail = "quelque chose",
                                 .action_id = action_id};
      const IssueRow row = issue_row(issue);
      EXPECT_EQ(row.title, "Docs/a.pdf");
      EXPECT_EQ(row.icon, k.icon) << static_cast<int>(k.kind);
      EXPECT_EQ(row.tone, k.tone) << static_cast<int>(k.kind);
      std::vector<IssueAction> actions = k.actions;
      // A refused upload is retried or discarded by its action id, which both actions carry: 77
      // here. Without an id the row falls back to opening the folder.
      if (k.kind == IssueKind::Refused && action_id) {
        actions = {{IssueAction::Retry{77}}, {IssueAction::Discard{77}}, open};
      }
      EXPECT_EQ(row.actions, actions) << static_cast<int>(k.kind) << " " << action_id.has_value();
      EXPECT_EQ(row.actions.back(), open);
      // The detail gets its capital and full stop first: "quelque chose" becomes "Quelque chose.".
      // Two kinds then add a sentence on what is kept.
      const std::string text =
          k.kind == IssueKind::ConflictKept ? "Quelque chose. Les deux versions sont gardées."
          : k.kind == IssueKind::Refused    ? "Quelque chose. Le fichier local reste en place."
                                            : "Quelque chose.";
      EXPECT_EQ(row.text, text) << static_cast<int>(k.kind);
    }
  }
}

TEST(DriveTextTest, IssueTexts) {
  DriveIssueInfo conflict{.link_id = "link_1",
                          .path = "",
                          .kind = IssueKind::ConflictKept,
                          .detail = "les deux versions de « a.txt » sont gardées",
                          .action_id = {}};
  // With an empty path the title falls back to a fixed text for the linked folder. The detail
  // already contains "deux", so the sentence about the two versions is not added a second time.
  const IssueRow row = issue_row(conflict);
  EXPECT_EQ(row.title, "Ce dossier lié");
  EXPECT_EQ(row.text, "Les deux versions de « a.txt » sont gardées.");
  conflict.detail = "Deux copies gardées";  // "deux" is looked for as written
  EXPECT_EQ(issue_row(conflict).text, "Deux copies gardées. Les deux versions sont gardées.");
  conflict.detail = "";
  EXPECT_EQ(issue_row(conflict).text, " Les deux versions sont gardées.");

  // French uses the singular for 0 as for 1, in the noun and in the verb; the plural starts at 2.
  EXPECT_EQ(issues_visible(0), "0 point demande votre attention.");
  EXPECT_EQ(issues_visible(1), "1 point demande votre attention.");
  EXPECT_EQ(issues_visible(3), "3 points demandent votre attention.");
  EXPECT_EQ(issues_visible(1234), "1234 points demandent votre attention.");

  DriveIssueInfo refused{.link_id = "link_1",
                         .path = "Docs/a & b.pdf",
                         .kind = IssueKind::Refused,
                         .detail = "refusé",
                         .action_id = 5};
  EXPECT_EQ(
      discard_warning(refused),
      "L'envoi de « Docs/a & b.pdf » vers le Drive sera abandonné. Le fichier reste sur cet ordinateur ; il "
      "pourra être renvoyé s'il change.");
  // Without a path there is no name to quote, so "cette action" takes its place.
  refused.path = "";
  EXPECT_EQ(
      discard_warning(refused),
      "L'envoi de cette action vers le Drive sera abandonné. Le fichier reste sur cet ordinateur ; il pourra "
      "être renvoyé s'il change.");

  // The detail becomes the first sentence: it starts with a digit, which has no capital, and gains
  // a full stop before the fixed text about the bin.
  const DriveIssueInfo mass{.link_id = "link_1",
                            .path = "",
                            .kind = IssueKind::MassDeletion,
                            .detail = "1200 fichiers supprimés d'un coup sont retenus",
                            .action_id = {}};
  EXPECT_EQ(
      confirm_deletions_warning(mass),
      "1200 fichiers supprimés d'un coup sont retenus. Les fichiers supprimés iront à la corbeille (celle de "
      "Quelt, ou celle de cet ordinateur) : rien n'est effacé définitivement.");
}

TEST(DriveTextTest, UnlinkWarningCountsTheChangesThatWillNotLeave) {
  // The name is the link's title, so "/Factures/2025" appears as "2025". This part is the same for
  // each count; with nothing pending it is the whole warning.
  const std::string head =
      "La synchronisation de « 2025 » s'arrête. Les fichiers restent sur cet ordinateur et dans le Drive.";
  struct Case {
    std::uint32_t pending;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {0, ""},
      {1, " 1 changement encore en attente pour ce dossier ne partira pas : le fichier reste ici."},
      {2, " 2 changements encore en attente pour ce dossier ne partira pas : le fichier reste ici."},
      {12000, " 12000 changements encore en attente pour ce dossier ne partira pas : le fichier reste ici."},
  };
  for (const Case& c : cases) {
    DriveLinkInfo l = link_at("/Factures/2025", "Acme");
    l.pending = c.pending;
    EXPECT_EQ(unlink_warning(l), head + c.tail) << c.pending;
  }
}

TEST(DriveTextTest, IssueActionLabels) {
  // The two destructive actions are those with a warning text, from discard_warning and
  // confirm_deletions_warning, and their labels end in "…". Retry and RetryHeld share a label but
  // not their data: Retry carries an action id.
  const std::vector<std::tuple<IssueAction, std::string_view, bool>> cases = {
      {{IssueAction::Retry{1}}, "Réessayer", false},
      {{IssueAction::Discard{1}}, "Abandonner…", true},
      {{IssueAction::ResumeLink{}}, "Reprendre", false},
      {{IssueAction::ConfirmDeletions{}}, "Confirmer la suppression…", true},
      {{IssueAction::RetryHeld{}}, "Réessayer", false},
      {{IssueAction::OpenFolder{}}, "Ouvrir le dossier", false},
  };
  for (const auto& [action, label, destructive] : cases) {
    EXPECT_EQ(action.label(), label);
    EXPECT_EQ(action.destructive(), destructive) << label;
  }
}

TEST(DriveTextTest, PausedLinksKeptAcrossRestarts) {
  // The list starts with a duplicate. Pausing "a" removes both copies and appends one, so the id
  // moves to the end: "b", "a".
  std::vector<std::string> list = {"a", "b", "a"};
  set_paused(list, "a", true);
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a"}));
  set_paused(list, "c", true);
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a", "c"}));
  set_paused(list, "b", false);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "c"}));
  // Resuming an id that is not in the list changes nothing.
  set_paused(list, "z", false);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "c"}));

  auto with = [](std::string id, bool paused) {
    DriveLinkInfo l;
    l.id = std::move(id);
    l.paused = paused;
    return l;
  };
  // A removed link is dropped; one the core already pauses is not asked again.
  const Restore restore = pauses_to_restore(
      {"gone", "b", "a", "c"}, {with("a", true), with("b", false), with("c", false), with("d", false)});
  // kept follows the saved order, not that of the links: "a" is first among the links yet stays
  // behind "b". Link "d" was not saved as paused, so it is in neither list.
  EXPECT_EQ(restore.kept, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(restore.to_pause, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(pauses_to_restore({}, {with("a", false)}), Restore{});
  // With no links, each saved id counts as removed: kept is empty too, so storing it after such a
  // call would forget the pause.
  EXPECT_EQ(pauses_to_restore({"a"}, {}), Restore{});
}

}  // namespace
}  // namespace quelt::model::drive
