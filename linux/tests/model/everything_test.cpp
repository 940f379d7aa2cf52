// test-label: unit
#include "model/everything.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ffi/drive_everything_records.hpp"

namespace quelt::model::everything {
namespace {

using ffi::drive::everything::DriveEverythingRoom;

using ffi::drive::DriveNode;
using ffi::drive::DrivePlace;
using ffi::drive::DriveTarget;

// Compared in full, so any change of wording in the model has to be repeated here.
const std::string kNote =
    "Lecture seule : vos changements dans ce dossier ne seront pas envoyés (gardés à part, signalés dans "
    "« À régler »).";

// Covers the three cases the tests need: no value leaves the node as DrivePlace constructs it,
// which stands for no folder open, while true or false adds a folder node carrying that flag.
DrivePlace place(std::optional<bool> writable) {
  DrivePlace p;
  p.location = "/";
  // Asks whether a value is present, not whether it is true: place(false) still gets a node, and
  // the false goes inside it as its last member.
  if (writable) p.node = DriveNode{"sp1", DriveTarget{DriveTarget::Zadedo{"root"}}, *writable};
  return p;
}

// Trimming has to know Unicode white space: the row with U+00A0 and U+2003 must count as blank and
// give "Drive", which a trim of ASCII spaces and tabs would miss. The last row expects markup
// characters back as they are, so the title is plain text and not escaped.
TEST(EverythingTextTest, PickerTitleTrimsOrFallsBackToDrive) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ferme", "Ferme"},
      {"  Ferme du Val \t", "Ferme du Val"},
      {"", "Drive"},
      {"   ", "Drive"},
      {"\u00a0\u2003", "Drive"},  // Unicode white space only
      {"<b>A & B</b>", "<b>A & B</b>"},
  };
  // The square brackets make blank or padded names visible in a failure message.
  for (const auto& [name, title] : cases) EXPECT_EQ(picker_title(name), title) << "[" << name << "]";
}

TEST(EverythingTextTest, TrailTextAndLinkName) {
  struct Case {
    std::string title;
    std::vector<std::string> trail;
    std::string text;
    std::string name;
  };
  // An empty trail gives the title for both results. Otherwise the text joins the title and the
  // segments, and the name is the last segment alone. An empty segment is dropped with its
  // separator: {"", "a"} under "Drive" reads "Drive › a".
  const std::vector<Case> cases = {
      {"Ferme", {}, "Ferme", "Ferme"},
      {"Ferme", {"Factures"}, "Ferme › Factures", "Factures"},
      {"Ferme", {"Factures", "2024"}, "Ferme › Factures › 2024", "2024"},
      {"Drive", {"", "a"}, "Drive › a", "a"},
      {"Ferme", {"R&D <x>"}, "Ferme › R&D <x>", "R&D <x>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trail_text(c.title, c.trail), c.text) << c.text;
    EXPECT_EQ(link_name(c.title, c.trail), c.name) << c.text;
  }
}

// Tells "no upload" apart from "no folder": only a node whose flag is false brings the note, and a
// missing node gives nothing.
TEST(EverythingTextTest, ReadOnlyNoteOnlyForAFolderWithoutUpload) {
  EXPECT_EQ(read_only_note(place(false)), kNote);
  EXPECT_EQ(read_only_note(place(true)), std::nullopt);
  EXPECT_EQ(read_only_note(place(std::nullopt)), std::nullopt) << "no folder, nothing to warn about";
}

TEST(EverythingTextTest, LinkLabelByPlaceAndTrail) {
  struct Case {
    std::optional<bool> writable;
    std::vector<std::string> trail;
    LinkLabel label;
  };
  // The missing folder is decided first: even with the trail "Factures" the prompt to choose
  // stays, with its flag false. Once there is a folder, the upload flag changes nothing, and the
  // label names the last segment, so Factures then 2024 gives « 2024 ». An empty trail means the
  // whole of « Ferme ».
  const std::vector<Case> cases = {
      {std::nullopt, {}, {"Choisissez un de vos dossiers", false}},
      {std::nullopt, {"Factures"}, {"Choisissez un de vos dossiers", false}},
      {true, {}, {"Lier tout « Ferme »…", true}},
      {false, {}, {"Lier tout « Ferme »…", true}},
      {true, {"Factures"}, {"Lier « Factures »…", true}},
      {false, {"Factures", "2024"}, {"Lier « 2024 »…", true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link_label(place(c.writable), "Ferme", c.trail), c.label) << c.label.label;
}

// ---- The sync-everything view ----

const std::string kHome = "/home/ana";
// Has its own name because U+202F looks like an ordinary space in the source. With it, 1'234 is
// expected as "1", this character, then "234".
const std::string kNarrow = "\u202f";  // between groups of digits
// The leading space is part of the text, so it can be appended directly to whichever sentence
// comes before.
const std::string kPreparingEnd = " Les téléchargements commencent dès que la place nécessaire est vérifiée.";

// Baseline for the view tests: everything is synchronised, under the home folder. The fields not
// set here keep their defaults, and rows such as "counted, room clear" rely on the default room
// not being a shortage.
DriveEverythingInfo everything(bool started = false) {
  DriveEverythingInfo state;
  state.mode = DriveSyncMode::All;
  state.base = kHome + "/Quelt";
  state.started = started;
  return state;
}

// Inclusion, problem and counts keep their defaults, which the "nothing counted" row needs to mean
// included, without a problem and with no files. The "&" in the name shows that row titles are not
// escaped.
DriveEverythingOrg organisation() {
  DriveEverythingOrg org;
  org.org_id = "o1";
  org.name = "Ferme & fils";
  org.path = kHome + "/Quelt/Ferme & fils";
  return org;
}

// The home folder is shortened to "~" only when it is known; with nullopt the full path stays.
TEST(EverythingViewTextTest, BaseTextsAndModeSwitchPerMode) {
  DriveEverythingInfo state = everything();
  EXPECT_EQ(base_text(state, kHome), "~/Quelt");
  EXPECT_EQ(base_text(state, std::nullopt), "/home/ana/Quelt");
  EXPECT_EQ(everything_subtitle("~/Quelt"), "Chaque organisation dans son dossier : ~/Quelt/<organisation>");
  EXPECT_EQ(choose_warning("~/Quelt"),
            "Les dossiers de ~/Quelt restent sur cet ordinateur, avec leurs fichiers, mais ne sont plus "
            "synchronisés. Vous pourrez ensuite lier les dossiers de votre choix.");

  struct Case {
    DriveSyncMode mode;
    std::optional<ModeSwitch> expected;
  };
  // The last member is the mode the switch leads to, so each row must name the opposite of the
  // current one. Undecided has no switch at all.
  const std::vector<Case> cases = {
      {DriveSyncMode::Undecided, std::nullopt},
      {DriveSyncMode::All, ModeSwitch{"Chaque organisation dans son dossier : ~/Quelt/<organisation>",
                                      "Tout synchroniser", "Choisir mes dossiers…", DriveSyncMode::Chosen}},
      {DriveSyncMode::Chosen,
       ModeSwitch{"Liez vous-même des dossiers du Drive à des dossiers de cet ordinateur.",
                  "Choisir mes dossiers", "Tout synchroniser", DriveSyncMode::All}},
  };
  // One state serves all rows because the mode is the only field that differs and each pass
  // overwrites it.
  for (const auto& c : cases) {
    state.mode = c.mode;
    EXPECT_EQ(mode_switch(state, kHome), c.expected) << static_cast<int>(c.mode);
  }
}

// The rows fix an order of precedence. Any mode but All shows no card. Once started, only a
// non-empty pause text gives one. Before the start, a shortage gives the error card, and otherwise
// the preparing card appears.
TEST(EverythingViewTextTest, CardPerState) {
  const std::string held_whole =
      "Réceptions en pause : ce disque est presque plein. Elles reprendront d'elles-mêmes dès qu'il y aura "
      "de la "
      "place. Les envois continuent.";
  // What is left of held_whole once the card title has taken over its "Réceptions en pause : "
  // opening, with the next letter raised from "ce" to "Ce". A pause text without that opening is
  // expected unchanged, lower case included.
  const std::string rest =
      "Ce disque est presque plein. Elles reprendront d'elles-mêmes dès qu'il y aura de la place. Les envois "
      "continuent.";
  // Starts with a space because it follows the detail text. Without a detail the card body is this
  // string alone, and the space stays in the expected value.
  const std::string no_room_end =
      " Rien n'a été téléchargé. Choisissez un autre dossier (un autre disque), ou décochez des "
      "organisations.";
  struct Case {
    std::string name;
    std::function<void(DriveEverythingInfo&)> arrange;
    std::optional<Card> expected;
  };
  const std::vector<Case> cases = {
      {"undecided", [](auto& s) { s.mode = DriveSyncMode::Undecided; }, std::nullopt},
      {"chosen, even held and short",
       [&](auto& s) {
         // The pause and the shortage are both set to prove that the mode outranks them.
         s.mode = DriveSyncMode::Chosen;
         s.paused = held_whole;
         s.room.value = DriveEverythingRoom::Short{1, 0};
       },
       std::nullopt},
      {"started", [](auto& s) { s.started = true; }, std::nullopt},
      {"started, held empty", [](auto& s) { s.started = true, s.paused = ""; }, std::nullopt},
      {"started and held", [&](auto& s) { s.started = true, s.paused = held_whole; },
       Card{"Réceptions en pause", rest, false, false, CardTone::Warning}},
      {"started and held otherwise", [](auto& s) { s.started = true, s.paused = "réceptions retenues."; },
       Card{"Réceptions en pause", "réceptions retenues.", false, false, CardTone::Warning}},
      {"short with both texts",
       [](auto& s) {
         // The numbers in Short do not match the 40 Go and 12 Go below: the card takes its wording
         // from the two texts, and Short only selects the error card.
         s.room.value = DriveEverythingRoom::Short{5, 1};
         s.shortage = "Il faut au moins 40 Go, il reste 12 Go sur ce disque.";
         s.detail = "38 Go à recevoir, et 2 Go gardés libres pour votre ordinateur.";
         s.paused = "ignored before receiving";
       },
       Card{"Il faut au moins 40 Go, il reste 12 Go sur ce disque.",
            "38 Go à recevoir, et 2 Go gardés libres pour votre ordinateur." + no_room_end, true, false,
            CardTone::Error}},
      {"short without texts",
       [](auto& s) {
         // No shortage text is given, so the title falls back to the general sentence.
         s.room.value = DriveEverythingRoom::Short{5, 1};
       },
       Card{"Pas assez de place sur ce disque.", no_room_end, true, false, CardTone::Error}},
      {"preparing", [](auto& s) { s.room.value = DriveEverythingRoom::Preparing{}; },
       Card{"Préparation de la synchronisation…",
            "Exploration du Drive de vos organisations." + kPreparingEnd, false, true, CardTone::Accent}},
      {"counted, room clear, not started yet", [](auto& s) { s.files = 1, s.bytes = 1'200'000; },
       Card{"Préparation de la synchronisation…", "1 fichier · 1,2 Mo à recevoir." + kPreparingEnd, false,
            true, CardTone::Accent}},
  };
  for (const auto& c : cases) {
    // Rebuilt for each row, since the arrangements touch different fields and a pause or shortage
    // would otherwise carry over into the next row.
    DriveEverythingInfo state = everything();
    c.arrange(state);
    EXPECT_EQ(card(state), c.expected) << c.name;
  }
}

TEST(EverythingViewTextTest, PreparingTextByCountAndFreeSpace) {
  struct Case {
    std::uint32_t files;
    std::uint64_t bytes;
    bool at_least;
    // No value means the free space is unknown and its sentence is left out; 0 is a real amount
    // and must read "Il reste 0 o".
    std::optional<std::uint64_t> free;
    std::string lead;
  };
  // Units are powers of ten with a decimal comma: 999 stays "999 o", 1'500 becomes "1,5 Ko" and
  // 38'000'000'000 becomes "38 Go" with no decimals. With zero files the exploring sentence
  // replaces the count, whether or not the count is final.
  const std::vector<Case> cases = {
      {0, 0, true, std::nullopt, "Exploration du Drive de vos organisations."},
      {0, 0, false, 12'000'000'000,
       "Exploration du Drive de vos organisations. Il reste 12 Go sur ce disque."},
      {1, 999, false, std::nullopt, "1 fichier · 999 o à recevoir."},
      {1, 1'500, true, std::nullopt, "Au moins 1 fichier · 1,5 Ko à recevoir."},
      {1'234, 38'000'000'000, false, 2'000'000,
       "1" + kNarrow +
           "234 fichiers · 38 Go à recevoir. Il reste 2 Mo "
           "sur ce disque."},
      {1'234, 38'000'000'000, true, 0,
       "Au moins 1" + kNarrow +
           "234 fichiers · 38 Go à recevoir. Il reste 0 o "
           "sur ce disque."},
  };
  for (const auto& c : cases) {
    DriveEverythingInfo state = everything();
    state.files = c.files;
    state.bytes = c.bytes;
    // A count still in preparation is a lower bound, hence "Au moins" in the expected text.
    state.preparing = c.at_least;
    state.free = c.free;
    EXPECT_EQ(preparing_text(state), c.lead + kPreparingEnd) << c.lead;
  }
}

TEST(EverythingViewTextTest, CapitalizedFirstCharacterOnly) {
  // Works on characters, not bytes: "é" takes two bytes in UTF-8, and "ß" grows into "SS". The
  // space after \xff is needed, because a, b and c are hexadecimal digits and would otherwise be
  // read as part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},      {"a", "A"},         {"ce disque.", "Ce disque."}, {"élan", "Élan"},
      {"ßa", "SSa"}, {"38 Go", "38 Go"}, {"\xff abc", "\xff abc"},  // not UTF-8: unchanged
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(capitalized(text), expected) << text;
}

TEST(EverythingViewTextTest, OrgRowByState) {
  const std::string shown = "~/Quelt/Ferme & fils";
  struct Case {
    std::string name;
    std::function<void(DriveEverythingOrg&)> arrange;
    bool started;
    std::string subtitle;
  };
  // Rows run from strongest to weakest: lost access, left out, a problem, then the counts. Counts
  // show only before the start, so the same kind of organisation shows its path alone once
  // receiving. A problem equal to the shown path is not written twice.
  const std::vector<Case> cases = {
      {"gone first, whatever else",
       [](auto& o) { o.gone = true, o.included = false, o.problem = "x", o.files = 3; }, false,
       shown + " · Plus d'accès : son dossier reste sur cet ordinateur, il n'est plus synchronisé"},
      {"left out", [](auto& o) { o.included = false, o.problem = "x", o.files = 3; }, false,
       shown + " · Non synchronisée : son dossier reste sur cet ordinateur"},
      {"a problem",
       [](auto& o) { o.problem = "Pas synchronisée : son dossier mène hors du dossier choisi."; }, true,
       shown + " · Pas synchronisée : son dossier mène hors du dossier choisi."},
      {"a problem saying the folder", [&](auto& o) { o.problem = shown; }, false, shown},
      {"nothing counted", [](auto&) {}, false, shown},
      {"receiving", [](auto& o) { o.files = 5, o.bytes = 10; }, true, shown},
      {"counted", [](auto& o) { o.files = 1, o.bytes = 1'000; }, false, shown + " · 1 fichier · 1 Ko"},
      {"counting", [](auto& o) { o.files = 1'234, o.bytes = 2'500'000, o.preparing = true; }, false,
       shown + " · au moins 1" + kNarrow + "234 fichiers · 2,5 Mo"},
  };
  for (const auto& c : cases) {
    DriveEverythingOrg org = organisation();
    c.arrange(org);
    const auto [title, subtitle] = org_row(org, c.started, kHome);
    EXPECT_EQ(title, "Ferme & fils") << c.name;
    EXPECT_EQ(subtitle, c.subtitle) << c.name;
  }
  // A path outside the home folder cannot be shortened with "~".
  DriveEverythingOrg away = organisation();
  away.path = "/mnt/Quelt/Ferme";
  EXPECT_EQ(org_row(away, false, kHome).second, "/mnt/Quelt/Ferme") << "outside the home: the whole path";
}

// No names give no notice, one name gives the singular sentence, and two give the plural with the
// number and the names in the order received.
TEST(EverythingViewTextTest, GoneNoticeByCount) {
  EXPECT_EQ(gone_notice({}), std::nullopt);
  EXPECT_EQ(gone_notice({"Moulin <b>"}),
            "Vous n'avez plus accès au Drive de « Moulin <b> » : son dossier reste sur cet ordinateur, il "
            "n'est plus "
            "synchronisé.");
  EXPECT_EQ(
      gone_notice({"Moulin", "Ferme"}),
      "Vous n'avez plus accès au Drive de 2 organisations (Moulin, Ferme) : leurs dossiers restent sur cet "
      "ordinateur, ils ne sont plus synchronisés.");
}

}  // namespace
}  // namespace quelt::model::everything
