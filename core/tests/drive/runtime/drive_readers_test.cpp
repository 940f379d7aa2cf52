// Reading the service's drive answers for the folder-linking dialog (spaces, scope roots, folder
// listings), naming the entries of a top place apart, and the titles and locations drives are
// shown under. The stored names are read from a real state database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "datadir.hpp"
#include "drive/link.hpp"
#include "drive/names.hpp"
#include "drive/naming.hpp"
#include "drive/runtime/browse.hpp"
#include "drive/runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::runtime {
namespace {

using nlohmann::json;
using quelt::drive::naming::Naming;

// Short builders for the two kinds of target, so that expected values can be written inline in the
// tests below.
ffi::drive::DriveTarget zadedo(std::string id) {
  return ffi::drive::DriveTarget{ffi::drive::DriveTarget::Zadedo{std::move(id)}};
}
ffi::drive::DriveTarget source(std::string id, std::string path) {
  return ffi::drive::DriveTarget{ffi::drive::DriveTarget::Source{std::move(id), std::move(path)}};
}
// Keeps the order of the entries, so comparing its result checks the sorting as well as the names.
std::vector<std::string> names_of(const std::vector<ffi::drive::DriveEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.name);
  return out;
}
std::vector<std::string> names_of(const std::vector<DriveFolderInfo>& folders) {
  std::vector<std::string> out;
  for (const auto& folder : folders) out.push_back(folder.name);
  return out;
}

// A space that is accepted as it stands, with the view right and no other. The tests change or
// erase one member at a time, so a refusal or a default can be put down to that member.
json space(std::string id, std::string backend = "QUELT") {
  return json{{"kind", "SHARED"},
              {"backend", std::move(backend)},
              {"id", std::move(id)},
              {"rights", {{"view", true}}}};
}

// ---- The spaces answer ----

TEST(SpacesAnswer, OnlySharedSpacesOfAKnownBackendWithATextIdAreRead) {
  json other_kind = space("personal");
  other_kind["kind"] = "PERSONAL";
  json no_kind = space("nokind");
  no_kind.erase("kind");
  json unknown_backend = space("ftp", "FTP");
  json no_backend = space("nobackend");
  no_backend.erase("backend");
  json numeric_id = space("x");
  numeric_id["id"] = 7;
  json no_id = space("x");
  no_id.erase("id");
  // The two valid spaces stand at the ends, so the test also shows that a bad entry in between
  // does not stop the reading, and that the order of the answer is kept.
  const json answer = json::array({space("cellar"), other_kind, no_kind, unknown_backend, no_backend,
                                   numeric_id, no_id, "text", 3, nullptr, space("src", "SOURCE")});

  const auto views = views_of(answer);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].id, "cellar");
  EXPECT_FALSE(views[0].is_source);
  EXPECT_EQ(views[1].id, "src");
  EXPECT_TRUE(views[1].is_source);

  // The list must be the answer itself: the same spaces wrapped in an object give nothing, and
  // neither does a JSON string whose text is "[]".
  for (const json& not_a_list : {json::object({{"spaces", answer}}), json(nullptr), json("[]"), json(1)})
    EXPECT_TRUE(views_of(not_a_list).empty()) << not_a_list.dump();
}

// Four spaces take the defaults from different sides: members absent, an empty label, members of
// the wrong type, and members properly given. A wrong type is treated like an absent member and
// does not drop the space.
TEST(SpacesAnswer, MissingOrMistypedMembersGiveTheirDefaults) {
  json bare = space("bare");
  json empty_label = space("empty");
  empty_label["label"] = "";
  json mistyped = space("mistyped");
  mistyped["label"] = 12;
  mistyped["organisationId"] = 42;
  mistyped["sourceId"] = json::array();
  // Neither the text "true" nor the number 1 counts as a right, so a loose answer never widens
  // what the user may do.
  mistyped["rights"] = {{"view", "true"}, {"upload", 1}};
  mistyped["scope"] = {{"roots", json::object()}};
  json named = space("named", "SOURCE");
  named["label"] = " Compta ";
  named["organisationId"] = "org1";
  named["sourceId"] = "src1";

  // The views come back in the answer's order, which the indexes below rely on.
  const auto views = views_of(json::array({bare, empty_label, mistyped, named}));
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].label, "Drive");
  EXPECT_EQ(views[0].organisation_id, "");
  EXPECT_EQ(views[0].source_id, std::nullopt);
  EXPECT_TRUE(views[0].can_view);
  EXPECT_FALSE(views[0].can_upload);
  EXPECT_FALSE(views[0].scoped);
  EXPECT_EQ(views[1].label, "") << "an empty label stays empty";
  EXPECT_EQ(views[2].label, "Drive");
  EXPECT_EQ(views[2].organisation_id, "");
  EXPECT_EQ(views[2].source_id, std::nullopt);
  EXPECT_FALSE(views[2].can_view) << "only the JSON value true grants a right";
  EXPECT_FALSE(views[2].can_upload);
  EXPECT_FALSE(views[2].scoped) << "roots that are not an array do not scope the space";
  // The label is kept as sent, outer spaces included; trimming belongs to the titles, tested
  // further down.
  EXPECT_EQ(views[3].label, " Compta ");
  EXPECT_EQ(views[3].organisation_id, "org1");
  EXPECT_EQ(views[3].source_id, "src1");
  EXPECT_EQ(views[3].info(),
            (DriveSpaceInfo{"named", "org1", " Compta ", "src1", true, true, false, false, false}));
}

// A cloud space starts at the folder id "root", a source space at the path "/" of its source.
// Without a sourceId the source space still has a top, with an empty source id.
TEST(SpacesAnswer, TheTopOfASpaceIsItsRootFolderOrItsSourcesTop) {
  json with_source = space("s1", "SOURCE");
  with_source["sourceId"] = "src1";
  const auto views = views_of(json::array({space("c1"), space("s0", "SOURCE"), with_source}));
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].top(), zadedo("root"));
  EXPECT_EQ(views[1].top(), source("", "/"));
  EXPECT_EQ(views[2].top(), source("src1", "/"));
}

TEST(SpacesAnswer, ScopeRootsGrantTheSpaceTheirRightsAndBecomeItsEntries) {
  json scoped = space("cellar");
  // The space itself grants nothing, so each right found on the view below must come from one of
  // its roots.
  scoped["rights"] = {{"view", false}, {"upload", false}};
  // Each root differs in one respect: "b" has no path, "A" has everything, "hidden" cannot be
  // viewed, one lacks an id, one lacks a name, and "a" has a path that is not text.
  scoped["scope"] = {{"roots", json::array({
                                   {{"name", "b"}, {"id", "f-b"}, {"rights", {{"view", true}}}},
                                   {{"name", "A"},
                                    {"id", "f-A"},
                                    {"path", "/Compta/A"},
                                    {"rights", {{"view", true}, {"upload", true}}}},
                                   {{"name", "hidden"}, {"id", "f-h"}, {"rights", {{"upload", true}}}},
                                   {{"name", "no id"}, {"rights", {{"view", true}}}},
                                   {{"id", "nameless"}, {"rights", {{"view", true}, {"delete", true}}}},
                                   {{"name", "a"}, {"id", "f-a"}, {"path", 5}, {"rights", {{"view", true}}}},
                               })}};
  const auto views = views_of(json::array({scoped}));
  ASSERT_EQ(views.size(), 1u);
  const SpaceView& view = views[0];
  EXPECT_TRUE(view.scoped);
  EXPECT_TRUE(view.can_view) << "the view right of one root keeps the space";
  EXPECT_TRUE(view.can_upload);
  EXPECT_TRUE(view.can_delete) << "a root without a name still grants its rights";
  // Six roots are sent and five kept. The nameless one is dropped from the list, yet it is the one
  // that brings the delete right checked just above.
  ASSERT_EQ(view.roots.size(), 5u) << "a root without a text name is left out";
  // No path was sent, so it is made from the name: "b" becomes "/b". The two flags are the view
  // and upload rights.
  EXPECT_EQ(view.roots[0], (ScopeRoot{"b", "/b", "f-b", true, false}));
  // A root that cannot be viewed stays in the list of roots; it is root_entries() that leaves it
  // out.
  EXPECT_EQ(view.roots[2], (ScopeRoot{"hidden", "/hidden", "f-h", false, true}));
  EXPECT_EQ(view.roots[3], (ScopeRoot{"no id", "/no id", std::nullopt, true, false}));

  // Sorted by lower-cased name, equal keys in the answer's order; unviewable and id-less roots out.
  EXPECT_EQ(view.root_entries(), (std::vector<ffi::drive::DriveEntry>{
                                     {"A", "/Compta/A", {"cellar", zadedo("f-A"), true}},
                                     {"a", "/a", {"cellar", zadedo("f-a"), false}},
                                     {"b", "/b", {"cellar", zadedo("f-b"), false}},
                                 }));

  // In a source space the roots are reached by path, with or without an id.
  json in_source = scoped;
  // The same roots are read again with only the backend and the source id changed, so any
  // difference comes from the kind of space.
  in_source["backend"] = "SOURCE";
  in_source["sourceId"] = "src";
  const auto sourced = views_of(json::array({in_source}));
  ASSERT_EQ(sourced.size(), 1u);
  // "no id" now appears, since a path is enough here, while "hidden" is still left out for want of
  // the view right.
  EXPECT_EQ(names_of(sourced[0].root_entries()), (std::vector<std::string>{"A", "a", "b", "no id"}));
  // The target carries the source id and the path made from the name, and the last flag is false
  // because this root has no upload right.
  EXPECT_EQ(sourced[0].root_entries()[3].node,
            (ffi::drive::DriveNode{"cellar", source("src", "/no id"), false}));
}

// ---- Folder listings ----

TEST(FolderListing, ACloudFoldersPathComesFromItsBreadcrumbAndName) {
  // Pairs an answer with the path expected from it, covering complete answers, partial ones and
  // values that are not objects.
  struct Case {
    json answer;
    std::string path;
  };
  // The folder's name is added to the breadcrumb unless it is already its last piece: Compta, 2025
  // with the folder 2025 gives "/Compta/2025", and so does Compta alone with the folder 2025.
  // Crumbs without a text name are skipped, and when no name is left the path is "/".
  const std::vector<Case> cases = {
      {{{"breadcrumb", {{{"name", "Compta"}}, {{"name", "2025"}}}}, {"folder", {{"name", "2025"}}}},
       "/Compta/2025"},
      {{{"breadcrumb", {{{"name", "Compta"}}}}, {"folder", {{"name", "2025"}}}}, "/Compta/2025"},
      {{{"breadcrumb", json::array()}, {"folder", {{"name", "Compta"}}}}, "/Compta"},
      {{{"breadcrumb", {{{"id", "x"}}, {{"name", 3}}, {{"name", "Compta"}}}}}, "/Compta"},
      {{{"folder", {{"name", ""}}}}, "/"},
      {json::object(), "/"},
      {json::array(), "/"},
      {json("folders"), "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_listing(c.answer).path, c.path) << c.answer.dump();
}

TEST(FolderListing, ACloudFoldersChildrenAreNamedFoldersWithIdsSortedByName) {
  // Six folders are sent and three survive: a child needs both an id and a name that are text. The
  // files of the answer are ignored.
  const json answer = {{"folder", {{"id", "c"}, {"name", "Compta"}}},
                       {"folders",
                        {{{"id", "1"}, {"name", "b"}},
                         {{"id", "2"}, {"name", "A"}},
                         {{"id", 3}, {"name", "numeric id"}},
                         {{"name", "no id"}},
                         {{"id", "4"}},
                         {{"id", "5"}, {"name", "a"}}}},
                       {"files", {{{"id", "f"}, {"name", "doc.pdf"}}}}};
  // Each child's path is the folder's own path joined with its name. "A" comes before "a" because
  // their lower-cased names are equal and "A" was sent first.
  EXPECT_EQ(cloud_listing(answer), (DriveFolderListing{"/Compta",
                                                       {{"A", "/Compta/A", std::nullopt, "2"},
                                                        {"a", "/Compta/a", std::nullopt, "5"},
                                                        {"b", "/Compta/b", std::nullopt, "1"}}}));
  // Without a folder the path is "/", and the join must not double the slash: the child is
  // "/Factures", not "//Factures".
  const json top = {{"folders", {{{"id", "9"}, {"name", "Factures"}}}}};
  EXPECT_EQ(cloud_listing(top).folders,
            (std::vector<DriveFolderInfo>{{"Factures", "/Factures", std::nullopt, "9"}}));
}

TEST(FolderListing, ASourceListingOffersItsVisibleFoldersOnly) {
  // Besides plain folders, the entries hold a dot-named folder, a file, a folder flag sent as
  // text, a folder without a path and a name that is a number.
  const json answer = {{"path", "/Compta"},
                       {"entries",
                        {{{"name", "b"}, {"path", "/Compta/b"}, {"isFolder", true}},
                         {{"name", ".git"}, {"path", "/Compta/.git"}, {"isFolder", true}},
                         {{"name", "doc.pdf"}, {"path", "/Compta/doc.pdf"}, {"isFolder", false}},
                         {{"name", "quoted"}, {"isFolder", "true"}},
                         {{"name", "A"}, {"isFolder", true}},
                         {{"name", 4}, {"isFolder", true}},
                         {{"name", ""}, {"path", "/Compta/"}, {"isFolder", true}}}}};
  // "A" was sent without a path and gets "/Compta/A" from the listing's own path. The entry with
  // an empty name is kept and sorts first, as the empty text comes before any other. The last
  // field repeats the path, which serves as the id in a source.
  EXPECT_EQ(source_listing(answer, "src"), (DriveFolderListing{"/Compta",
                                                               {{"", "/Compta/", "src", "/Compta/"},
                                                                {"A", "/Compta/A", "src", "/Compta/A"},
                                                                {"b", "/Compta/b", "src", "/Compta/b"}}}));
  const json top = {{"entries", {{{"name", "Photos"}, {"isFolder", true}}}}};
  EXPECT_EQ(source_listing(top, "src"), (DriveFolderListing{"/", {{"Photos", "/Photos", "src", "/Photos"}}}));
  // An answer that is not an object gives an empty listing of "/" rather than an error.
  EXPECT_EQ(source_listing(json::array(), "src"), (DriveFolderListing{"/", {}}));
}

// ---- Names of a place ----

TEST(PlaceNames, EntriesSortByTheirLowerCaseTextByteByByteKeepingTies) {
  // Pairs the names in the order sent with the order expected after the sort.
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> sorted;
  };
  // The comparison is made on lower-cased text, so "Éclair" comes before "école": both begin with
  // "éc", and then "l" is below "o". Names that differ only by case keep the order they were sent
  // in, as {"a", "A"} shows.
  const std::vector<Case> cases = {
      {{"b", "A", "a"}, {"A", "a", "b"}},
      {{"a", "A"}, {"a", "A"}},
      {{"Factures", "Fact"}, {"Fact", "Factures"}},
      // Byte order, not a dictionary's: every accented letter after "z".
      {{"école", "zèbre", "Éclair"}, {"zèbre", "Éclair", "école"}},
      {{"ΣΟΦΙΑ", "σοφια"}, {"ΣΟΦΙΑ", "σοφια"}},
      {{"Ω", "ω", "Z"}, {"Z", "Ω", "ω"}},
  };
  for (const auto& c : cases) {
    std::vector<DriveFolderInfo> folders;
    for (const auto& name : c.names) folders.push_back({name, "/" + name, std::nullopt, name});
    sort_by_name(folders);
    EXPECT_EQ(names_of(folders), c.sorted);
  }
  // The lone sigma follows a space and not a letter, so it takes its ordinary lower-case form
  // rather than the one used at the end of a word.
  EXPECT_EQ(quelt::drive::names::lowered("ÉCOLE Σ"), "école σ");
  EXPECT_EQ(quelt::drive::names::lowered("İ"), "i̇") << "the root locale's full mapping, whatever the user's";
}

// Names are compared without regard to case and numbered by their place among equals: the second
// "factures" gets (2), the third (3), and the first stays as it is. The numbers follow the order
// sent, which is why the numbering comes before the sort.
TEST(PlaceNames, TheTopTellsEqualNamesApartInListOrderThenSorts) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> named;
  };
  // In the accented pair the decomposed form is second and gets (2), yet it is listed first: it
  // begins with a plain "e", whose byte is below the first byte of the composed letter.
  const std::vector<Case> cases = {
      {{"Factures", "factures", "Factures"}, {"Factures", "factures (2)", "Factures (3)"}},
      // Composed and decomposed forms are one name; the sort compares their bytes as sent.
      {{"\u00C9t\u00E9", "E\u0301te\u0301"}, {"E\u0301te\u0301 (2)", "\u00C9t\u00E9"}},
      // A renamed entry is not checked again.
      {{"a", "a (2)", "a"}, {"a", "a (2)", "a (2)"}},
      {{"b", "A", "a"}, {"A", "a (2)", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<ffi::drive::DriveEntry> entries;
    // Path and target are built from the name too, but only the names are compared after the call.
    for (const auto& name : c.names) entries.push_back({name, "/" + name, {"s", zadedo(name), false}});
    name_top_entries(entries);
    EXPECT_EQ(names_of(entries), c.named);
  }
}

// Covers the form rules that differ from plain percent-encoding, a space as "+" and "~" as "%7E"
// with "*" left alone. Slashes are encoded as well, so a whole path stays a single value, and "é"
// is written as its two UTF-8 bytes.
TEST(PlaceNames, IdsAndPathsAreFormEncoded) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"root", "root"}, {"a b", "a+b"},  {"/Compta/2025", "%2FCompta%2F2025"},     {"*-._~", "*-._%7E"},
      {"..", ".."},     {"é", "%C3%A9"}, {"a+b&c=d?e#f", "a%2Bb%26c%3Dd%3Fe%23f"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.text), c.encoded) << c.text;
}

// ---- Titles and locations ----

TEST(DriveTitle, FollowsTheDrivesCountAndTheNamesKnown) {
  // Pairs what is known of a drive with the title expected for it.
  struct Case {
    Naming naming;
    std::string title;
  };
  // A personal drive is always "À moi". With two drives or more the title is the drive's name, or
  // "Drive" if blank, followed by the organisation's when that is asked for and not blank. With
  // one drive or none, the organisation's name stands alone and the drive's name is not used, so a
  // blank organisation gives "Drive" even beside "Compta". Names are trimmed of tabs, no-break
  // spaces and wide spaces too.
  const std::vector<Case> cases = {
      {{.personal = true}, "À moi"},
      {{.drive_name = "Compta", .organisation_name = "Ferme", .drives = 3, .personal = true}, "À moi"},
      {{.drive_name = "Compta",
        .organisation_name = "  Ferme du Val ",
        .drives = 3,
        .with_organisation = true},
       "Compta · Ferme du Val"},
      {{.drive_name = "Compta", .organisation_name = "Ferme du Val", .drives = 3}, "Compta"},
      {{.drive_name = "\tCompta\u00A0", .drives = 2, .with_organisation = true}, "Compta"},
      {{.drive_name = " ", .organisation_name = "Ferme", .drives = 2, .with_organisation = true},
       "Drive · Ferme"},
      {{.organisation_name = "Ferme", .drives = 2, .with_organisation = true}, "Drive · Ferme"},
      {{.drive_name = "Compta", .organisation_name = "\u2003", .drives = 2, .with_organisation = true},
       "Compta"},
      {{.drive_name = "Compta", .organisation_name = "Ferme du Val", .drives = 1}, "Ferme du Val"},
      {{.drive_name = "Compta", .organisation_name = " Ferme du Val "}, "Ferme du Val"},
      {{.drive_name = "Compta", .organisation_name = " ", .drives = 1}, "Drive"},
      {{.drive_name = "Compta", .drives = 0, .with_organisation = true}, "Drive"},
      {{}, "Drive"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quelt::drive::naming::title(c.naming), c.title);
    // The fields are passed by position and must follow the record's order. Both functions run
    // over the same cases, so the title given through the ffi cannot drift from the core's.
    const ffi::drive::DriveNaming record{c.naming.drive_name, c.naming.organisation_name, c.naming.drives,
                                         c.naming.personal, c.naming.with_organisation};
    EXPECT_EQ(ffi::drive::drive_title(record), c.title);
  }
}

TEST(DrivePlaceText, JoinsTheHeadAndEachPieceOfThePath) {
  struct Case {
    std::string head;
    std::string path;
    std::string text;
  };
  // The path is cut at its slashes and empty pieces are dropped, so leading, doubled and trailing
  // slashes leave no mark. The head is always written, even when empty, which is why the fifth
  // text starts with a space.
  const std::vector<Case> cases = {
      {"Compta", "/2025/Factures/", "Compta › 2025 › Factures"},
      {"Compta", "//2025//Factures", "Compta › 2025 › Factures"},
      {"Compta", "/", "Compta"},
      {"Compta", "", "Compta"},
      {"", "/2025", " › 2025"},
      {"Drive", "Factures", "Drive › Factures"},
  };
  for (const auto& c : cases) EXPECT_EQ(quelt::drive::naming::place(c.head, c.path), c.text) << c.path;
}

// ---- Link titles from the names known ----

quelt::drive::link::Link link_of(std::string id, std::string org, std::string space) {
  // Sets just the three ids these tests vary; the other members keep their defaults.
  quelt::drive::link::Link out;
  out.id = std::move(id);
  out.org_id = std::move(org);
  out.space_id = std::move(space);
  return out;
}

TEST(LinkTitles, UseTheSpacesLabelOnlyWhereTheOrganisationHasSeveral) {
  // The links cover an organisation with two known drives (o1), one with a single drive (o2), one
  // of which nothing is known (o3) and one whose drive list is empty (o4). Two links share a
  // space, and l3 points to a space that was not heard.
  const std::vector<quelt::drive::link::Link> links = {
      link_of("l1", "o1", "compta"), link_of("l2", "o1", "compta"), link_of("l3", "o1", "unknown"),
      link_of("l4", "o2", "only"),   link_of("l5", "o3", "x"),      link_of("l6", "o4", "x")};
  Heard heard;
  // The blank label is kept for the second half of the test, where a link to "rh" must fall back
  // to "Drive".
  heard.drives["o1"] = {{"compta", "Compta"}, {"rh", " "}};
  heard.drives["o2"] = {{"only", "Seul"}};
  heard.drives["o4"] = {};
  const Names names = {{"o1", "Ferme du Val"}, {"o2", "Scierie"}, {"o4", "Gîte"}};

  // Since o1 has two drives, its links show the space's label, or "Drive" for the unknown space,
  // and the organisation's name as several organisations are linked. With one drive or none heard,
  // o2 and o4 show the organisation's name alone; o3 has no name either and is "Drive".
  EXPECT_EQ(link_titles(links, names, heard), (Names{{"l1", "Compta · Ferme du Val"},
                                                     {"l2", "Compta · Ferme du Val"},
                                                     {"l3", "Drive · Ferme du Val"},
                                                     {"l4", "Scierie"},
                                                     {"l5", "Drive"},
                                                     {"l6", "Gîte"}}));

  // One organisation among the links and the heard names: the label alone.
  const std::vector<quelt::drive::link::Link> one = {link_of("l1", "o1", "compta"), link_of("l3", "o1", "rh")};
  // The names passed still hold three organisations, and drives were heard for o2 and o4, yet no
  // organisation is added to the titles. Neither of these counts as a second organisation.
  EXPECT_EQ(link_titles(one, names, heard), (Names{{"l1", "Compta"}, {"l3", "Drive"}}));
  // A second organisation heard, without any link of its own, adds the organisation's name.
  Heard more = heard;
  // No link and no drive belongs to o9; having heard its name is enough to change the titles of
  // o1's links.
  more.organisations["o9"] = "Autre";
  EXPECT_EQ(link_titles(one, names, more),
            (Names{{"l1", "Compta · Ferme du Val"}, {"l3", "Drive · Ferme du Val"}}));
  // Titles are made for links only, so names and drives without a link produce nothing.
  EXPECT_TRUE(link_titles({}, names, heard).empty());
}

TEST(StoredNames, SyncEverythingBeatsDiscussionsWhichBeatNotifications) {
  // Declared before the database, so the database is closed before its directory is removed.
  test::TempDir temp;
  auto db = datadir::open_state(temp.path()).value();
  // o1 is named in all three tables and o2 in two of them, which settles the order of preference.
  // o3 has an empty name in its channel, so the notification's is used, and o4 a blank one in its
  // notification. o5 and o6 have no name anywhere, and n5 has a name but no organisation.
  ASSERT_TRUE(db.exec(R"sql(
    INSERT INTO notification (id, date, json) VALUES
      ('n1', '2026-01-01', '{"organisationId":"o1","organisationLabel":"Notif 1"}'),
      ('n2', '2026-01-01', '{"organisationId":"o2","organisationLabel":"Notif 2"}'),
      ('n3', '2026-01-01', '{"organisationId":"o3","organisationLabel":"Notif 3"}'),
      ('n4', '2026-01-01', '{"organisationId":"o4","organisationLabel":"  "}'),
      ('n5', '2026-01-01', '{"organisationLabel":"no id"}'),
      ('n6', '2026-01-01', '{"organisationId":"o6"}');
    INSERT INTO chat_channel (id, organisation_id, position, json) VALUES
      ('c1', 'o1', 0, '{"organisationLabel":"Chat 1"}'),
      ('c2', 'o2', 0, '{"organisationLabel":"Chat 2"}'),
      ('c3', 'o3', 0, '{"organisationLabel":""}'),
      ('c5', 'o5', 0, '{}');
    INSERT INTO drive_everything_org (org_id, name, folder) VALUES
      ('o1', 'Tout 1', 'Tout 1'),
      ('o4', ' Tout 4 ', 'Tout 4');
  )sql"));
  // The name kept for o4 still has its outer spaces: a blank name is passed over, but a usable one
  // is not trimmed here. o5 and o6 are absent rather than present with an empty name.
  EXPECT_EQ(stored_organisation_names(db).value(),
            (Names{{"o1", "Tout 1"}, {"o2", "Chat 2"}, {"o3", "Notif 3"}, {"o4", " Tout 4 "}}));

  // A number where an id is expected fails the whole read.
  ASSERT_TRUE(db.exec(R"sql(INSERT INTO notification (id, date, json) VALUES
                            ('n7', '2026-01-01', '{"organisationId":7,"organisationLabel":"Sept"}'))sql"));
  // The rows that were read correctly before do not come back as a partial result, so a caller has
  // to handle the failure of the whole read.
  EXPECT_FALSE(stored_organisation_names(db).has_value());
}

}  // namespace
}  // namespace quelt::drive::runtime
