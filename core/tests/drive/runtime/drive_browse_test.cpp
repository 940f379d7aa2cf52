// test-label: net
// Browsing the remote drive through the facade, as the folder-linking dialog does, and the titles
// links are shown under: a signed-in facade against the fake drive on loopback, with the names
// other features stored written into the account's real state database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drive/runtime/browse.hpp"
#include "drive/runtime/runtime.hpp"
#include "support/facade_world.hpp"
#include "support/fake_drive.hpp"
#include "support/log_capture.hpp"

namespace quelt::drive::runtime {
namespace {

using namespace std::chrono_literals;
using namespace quelt::ffi::test_world;
using nlohmann::json;
using quelt::test::FakeDrive;
using quelt::test::Match;

// This is the warning the titles test looks for in the log capture. Its absence shows that the
// stored names were readable, and its presence shows that the lookup fell back to heard names.
constexpr std::string_view kNamesNotRead = "drive: the organisations' names not read";

ffi::drive::DriveTarget zadedo(std::string id) {
  return ffi::drive::DriveTarget{ffi::drive::DriveTarget::Zadedo{std::move(id)}};
}
// The id here is the source's own, which differs from the space's id: the node holds both, and the
// listing request is addressed by the space. In the tests below the space "S" goes with the source
// "src".
ffi::drive::DriveTarget source(std::string id, std::string path) {
  return ffi::drive::DriveTarget{ffi::drive::DriveTarget::Source{std::move(id), std::move(path)}};
}

// One space of the spaces list.
json space(std::string id, std::string backend, json rights) {
  // The result is the smallest entry the tests start from. They then overwrite "kind", erase "id",
  // or add "label", "scope" and "sourceId" to get the other shapes.
  return json{{"kind", "SHARED"},
              {"backend", std::move(backend)},
              {"id", std::move(id)},
              {"rights", std::move(rights)}};
}
const json kAll = {{"view", true}, {"upload", true}, {"delete", true}};
// With view alone an entry's node carries false as its last field, while the rights in kAll make
// it true. The expected nodes below depend on this difference.
const json kReadOnly = {{"view", true}};

// The order of the entries is kept, so comparing the result checks the sorting and the numbering
// of equal names at once.
std::vector<std::string> names_of(const ffi::drive::DrivePlace& place) {
  std::vector<std::string> out;
  for (const auto& entry : place.entries) out.push_back(entry.name);
  return out;
}

// Only the three ids are filled in and nothing is written to the database: titles are worked out
// from the link's organisation and space alone.
quelt::drive::link::Link link(std::string id, std::string org, std::string space) {
  quelt::drive::link::Link out;
  out.id = std::move(id);
  out.org_id = std::move(org);
  out.space_id = std::move(space);
  return out;
}

class DriveBrowseTest : public ::testing::Test {
 protected:
  // The options must be set before the facade opens. Watching is off and the follow interval is an
  // hour, so that background work adds no requests to those the tests compare exactly. A failed
  // sign-in throws because gtest's fatal assertions cannot be used in a constructor.
  DriveBrowseTest() {
    world.drive_options.watch = false;
    world.drive_options.follow_interval = 1h;
    world.open_facade(false);
    auto account = world.login();
    if (!account) throw std::runtime_error("no sign-in: " + account.error().debug());
  }

  // Without a node this opens the organisation's top, which starts from its spaces list. With a
  // node it opens that folder directly, and the spaces list is not asked for again.
  ffi::Outcome<ffi::drive::DrivePlace> open(const std::string& org,
                                            std::optional<ffi::drive::DriveNode> node = std::nullopt) {
    return world.call<ffi::drive::DrivePlace>([&](ffi::Reply<ffi::drive::DrivePlace> reply) {
      world.facade->drive_open(org, node, std::move(reply));
    });
  }
  // Both dereferences are unchecked, so this needs the sign-in made by the constructor. It reaches
  // the state behind the facade, which the title checks call directly.
  std::shared_ptr<Shared> shared() { return (*signed_in(*world.facade))->drive().shared(); }
  // The GET targets the service received under the drive's paths, in order.
  std::vector<std::string> drive_gets() {
    // Requests are chosen by path but recorded by target, so the query and the percent-encoding
    // stay visible to the comparisons. The organisation list under "/v1/users/" and the sign-in do
    // not match either prefix and stay out.
    std::vector<std::string> out;
    for (const auto& request : world.service.requests())
      if (request.method == "GET" &&
          (request.path.starts_with("/v1/organisations/") || request.path.starts_with("/v1/drive/")))
        out.push_back(request.target);
    return out;
  }
  void run_sql(const std::string& sql) {
    auto state = shared()->engine()->state();
    // A fatal assertion in a helper leaves only the helper. The calling test goes on after a
    // failed statement, though it is marked as failed.
    ASSERT_TRUE(state->exec(sql)) << sql;
  }

  // Members are built in this order and destroyed in reverse. The capture comes first so that it
  // covers the whole life of the world, and the fake drive comes last because it is attached to
  // the world's service.
  test::LogCapture log{256, spdlog::level::warn};
  World world;
  FakeDrive drive{world.service};
};

// The order expected is alphabetical without regard to case: "achats" comes before "Compta",
// although Compta was created first and an uppercase C sorts first by bytes. The text file in the
// root is left out because only folders are offered.
TEST_F(DriveBrowseTest, OneUnscopedSpaceOffersItsTopFolderToLink) {
  drive.add_org("O");
  const std::string compta = drive.add_folder("O", "root", "Compta");
  const std::string achats = drive.add_folder("O", "root", "achats");
  drive.add_file("O", "root", "lisez-moi.txt", "x");
  const std::string year = drive.add_folder("O", compta, "2025");
  drive.set_spaces_list("O", json::array({space("sp1", "QUELT", kReadOnly)}));

  auto top = open("O");
  ASSERT_TRUE(top) << describe(top);
  // A single space without a scope gives the top a node of its own, so the whole drive can be
  // linked. Its flag is false since the space grants view only, and the folders below carry the
  // same flag.
  const ffi::drive::DriveNode root{"sp1", zadedo("root"), false};
  EXPECT_EQ(*top, (ffi::drive::DrivePlace{"/",
                                          {{"achats", "/achats", {"sp1", zadedo(achats), false}},
                                           {"Compta", "/Compta", {"sp1", zadedo(compta), false}}},
                                          root}));

  // Opening an entry answers its child folders, with the entry's node as the place's own.
  auto inside = open("O", top->entries[1].node);
  ASSERT_TRUE(inside) << describe(inside);
  EXPECT_EQ(*inside,
            (ffi::drive::DrivePlace{
                "/Compta", {{"2025", "/Compta/2025", {"sp1", zadedo(year), false}}}, top->entries[1].node}));
  auto deeper = open("O", inside->entries[0].node);
  ASSERT_TRUE(deeper) << describe(deeper);
  EXPECT_EQ(deeper->location, "/Compta/2025");
  EXPECT_TRUE(deeper->entries.empty());

  // The top costs two requests, the spaces list and the root's listing, and each folder opened
  // afterwards costs one. Even the empty folder "2025" is asked for, since its emptiness is known
  // only from the answer.
  EXPECT_EQ(drive_gets(), (std::vector<std::string>{
                              "/v1/organisations/O/drive/spaces?folderAccess=1",
                              "/v1/organisations/O/drive/folders/root?limit=1",
                              "/v1/organisations/O/drive/folders/" + compta + "?limit=1",
                              "/v1/organisations/O/drive/folders/" + year + "?limit=1",
                          }));
}

// Names are compared without regard to case across all the spaces. The first keeps its name and
// the later ones get a number: "Factures", "factures (2)", then "Factures (3)" from the second
// space. The hidden folder ".cache" and the file "Bilan.pdf" are not offered.
TEST_F(DriveBrowseTest, EqualNamesOfSeveralSpacesAreToldApartInTheAnswersOrder) {
  drive.add_org("O");
  drive.add_folder("O", "root", "Factures");
  drive.add_folder("O", "root", "factures");
  drive.add_source("S");
  drive.source_mkdir("S", "/Factures");
  drive.source_mkdir("S", "/.cache");
  drive.source_put("S", "/Bilan.pdf", "x");
  json sourced = space("S", "SOURCE", kAll);
  sourced["sourceId"] = "src";
  drive.set_spaces_list("O", json::array({space("sp1", "QUELT", kReadOnly), sourced}));

  auto top = open("O");
  ASSERT_TRUE(top) << describe(top);
  EXPECT_EQ(names_of(*top), (std::vector<std::string>{"Factures", "factures (2)", "Factures (3)"}));
  // The node combines the space id "S" with the source id "src" taken from "sourceId". Its flag is
  // true because this space grants upload and delete, unlike the first one.
  EXPECT_EQ(top->entries[2].node, (ffi::drive::DriveNode{"S", source("src", "/Factures"), true}));
  // The number belongs to the displayed name only. The location stays the real path, so opening or
  // linking the entry never looks for a folder called "Factures (3)".
  EXPECT_EQ(top->entries[2].location, "/Factures");
  EXPECT_EQ(top->node, std::nullopt) << "two spaces: the top itself cannot be linked";
  // One GET after another, the spaces in the answer's order.
  EXPECT_EQ(drive_gets(), (std::vector<std::string>{"/v1/organisations/O/drive/spaces?folderAccess=1",
                                                    "/v1/organisations/O/drive/folders/root?limit=1",
                                                    "/v1/drive/spaces/S/source/list?path=%2F"}));

  auto inside = open("O", top->entries[2].node);
  ASSERT_TRUE(inside) << describe(inside);
  EXPECT_EQ(*inside, (ffi::drive::DrivePlace{"/Factures", {}, top->entries[2].node}));
}

// A scoped space is judged by the rights of each root, not by its own. The space says view is
// false, yet "Paie" is offered because its root grants view, while "Direction" grants upload only
// and is dropped.
TEST_F(DriveBrowseTest, AScopedSpaceOffersItsRootsAndOnlyViewableSharedSpacesCount) {
  drive.add_org("O");
  const std::string compta = drive.add_folder("O", "root", "Compta");
  const std::string paie = drive.add_folder("O", compta, "Paie");
  drive.add_folder("O", "root", "Direction");
  json scoped = space("sc", "QUELT", {{"view", false}});
  scoped["label"] = "Comptabilité";
  scoped["scope"] = {
      {"roots", json::array({{{"name", "Paie"},
                              {"id", paie},
                              {"path", "/Compta/Paie"},
                              {"rights", {{"view", true}, {"upload", true}}}},
                             {{"name", "Direction"}, {"id", "d"}, {"rights", {{"upload", true}}}}})}};
  // Each of the next four spaces breaks one condition for being offered: no view right, a kind
  // other than SHARED, a backend that is not known, and no id. None of them makes the answer as a
  // whole an error.
  json unviewable = space("hidden", "QUELT", {{"upload", true}});
  json personal = space("mine", "QUELT", kAll);
  personal["kind"] = "PERSONAL";
  json unknown = space("ftp", "FTP", kAll);
  json no_id = space("x", "QUELT", kAll);
  no_id.erase("id");
  drive.set_spaces_list("O", json::array({scoped, unviewable, personal, unknown, no_id}));

  auto top = open("O");
  ASSERT_TRUE(top) << describe(top);
  // The entry's flag is true although the root grants no delete right: view and upload are enough
  // here. Its location is the root's full path, "/Compta/Paie", not its name placed under the top.
  EXPECT_EQ(*top, (ffi::drive::DrivePlace{
                      "/", {{"Paie", "/Compta/Paie", {"sc", zadedo(paie), true}}}, std::nullopt}))
      << "a scoped space never gives the place a node";
  EXPECT_EQ(drive_gets().size(), 1u) << "scope roots need no listing";

  // Every space read was heard, the unviewable one included: two drives in the organisation.
  EXPECT_EQ(shared()->drive_names({link("l1", "O", "sc"), link("l2", "O", "hidden")}),
            (Names{{"l1", "Comptabilité"}, {"l2", "Drive"}}));
}

TEST_F(DriveBrowseTest, ARefusedOrUnknownDriveIsAnEmptyTop) {
  drive.add_org("O");
  drive.set_spaces_list("O", json::array({space("sp1", "QUELT", kAll)}));
  // On the spaces list these two statuses mean that there is no drive to show, so the place is
  // empty and not an error. Other refusals such as 409 and 500 are errors, as the next test
  // checks.
  for (int status : {403, 404}) {
    drive.fault("GET", Match::prefix("/v1/organisations/O/drive/spaces"),
                FakeDrive::Fault::refuse(status, "NO"));
    auto top = open("O");
    ASSERT_TRUE(top) << status << " " << describe(top);
    EXPECT_EQ(*top, (ffi::drive::DrivePlace{"/", {}, std::nullopt})) << status;
  }
  auto unknown = open("Nobody");
  ASSERT_TRUE(unknown) << describe(unknown);
  EXPECT_EQ(*unknown, (ffi::drive::DrivePlace{"/", {}, std::nullopt}));
}

TEST_F(DriveBrowseTest, AnswersThatCannotBeUsedGiveTheirErrors) {
  drive.add_org("O");
  drive.add_source("S");
  // This space is listed but no source "gone" was added to the fake drive, so listing it answers
  // 404. Placed beside a working space, it shows that one failed listing fails the whole top
  // instead of giving a partial one.
  json dangling = space("gone", "SOURCE", kAll);
  dangling["sourceId"] = "src";
  using Fault = FakeDrive::Fault;
  using test::Response;
  // A case without a node opens the top and one with a node opens that folder. Kind and message
  // are both compared, because the message is the text shown to the user.
  struct Case {
    std::string name;
    json spaces;
    std::optional<Fault> fault;  // on the spaces list
    std::optional<ffi::drive::DriveNode> node;
    ffi::ErrorKind kind;
    std::string message;
  };
  // Cases without a fault follow cases with one, so the table relies on a fault being used up by
  // the request it answers. The order also sets a plain refusal beside answers that arrive with
  // 200 but cannot be read.
  const std::vector<Case> cases = {
      {"spaces refused otherwise", json::array(), Fault::refuse(500, "DOWN"), std::nullopt,
       ffi::ErrorKind::Server, "Réponse inattendue du serveur : espaces du Drive : HTTP 500."},
      {"spaces unauthorised", json::array(), Fault::refuse(409, "NO"), std::nullopt, ffi::ErrorKind::Server,
       "Réponse inattendue du serveur : espaces du Drive : HTTP 409."},
      {"spaces not JSON", json::array(), Fault::answer_with(Response::text(200, "<html>", "text/html")),
       std::nullopt, ffi::ErrorKind::Server, "Réponse illisible du serveur."},
      {"a key twice", json::array(),
       Fault::answer_with(
           Response::json(200, R"([{"kind":"SHARED","kind":"SHARED","backend":"QUELT","id":"a"}])")),
       std::nullopt, ffi::ErrorKind::Server, "Réponse illisible du serveur."},
      {"a top listing fails", json::array({space("sp1", "QUELT", kAll), dangling}), std::nullopt,
       std::nullopt, ffi::ErrorKind::Server, "Réponse inattendue du serveur : dossier du Drive : HTTP 404."},
      {"a folder gone", json::array(), std::nullopt, ffi::drive::DriveNode{"sp1", zadedo("missing"), true},
       ffi::ErrorKind::Server, "Réponse inattendue du serveur : dossier du Drive : HTTP 404."},
      {"a source folder gone", json::array(), std::nullopt,
       ffi::drive::DriveNode{"S", source("src", "/missing"), true}, ffi::ErrorKind::Server,
       "Réponse inattendue du serveur : dossier du Drive : HTTP 404."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive.set_spaces_list("O", c.spaces);
    if (c.fault) drive.fault("GET", Match::prefix("/v1/organisations/O/drive/spaces"), *c.fault);
    auto place = open("O", c.node);
    // A fatal assertion is needed because the lines after it read the error, which exists only
    // when the call failed. The trace set above names the case in the report.
    ASSERT_FALSE(place);
    EXPECT_EQ(place.error().kind(), c.kind);
    EXPECT_EQ(place.error().message(), c.message);
  }
  // A listing refused or not JSON.
  drive.fault("GET", Match::prefix("/v1/organisations/O/drive/folders/"), Fault::refuse(403, "FORBIDDEN"));
  // A 403 on a folder is an error, unlike a 403 on the spaces list: here the user asked for a
  // given folder, and an empty place would look like a folder without children.
  auto refused = open("O", ffi::drive::DriveNode{"sp1", zadedo("root"), true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Réponse inattendue du serveur : dossier du Drive : HTTP 403.");
  drive.fault("GET", Match::prefix("/v1/organisations/O/drive/folders/"),
              Fault::answer_with(Response::json(200, R"({"folders":[],"folders":[]})")));
  // The repeated "folders" key makes the answer unreadable even though both values are the same
  // empty array. A parser that keeps the last value would have accepted it as an empty folder.
  auto unreadable = open("O", ffi::drive::DriveNode{"sp1", zadedo("root"), true});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "Réponse illisible du serveur.");
  // Strictness reaches into each child.
  drive.fault("GET", Match::prefix("/v1/organisations/O/drive/folders/"),
              Fault::answer_with(Response::json(200, R"({"folders":[{"id":"a","name":"A","id":"b"}]})")));
  auto twice = open("O", ffi::drive::DriveNode{"sp1", zadedo("root"), true});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "Réponse illisible du serveur.");
}

TEST_F(DriveBrowseTest, AFolderAnswerOfOddShapesKeepsOnlyNamedChildFoldersWithIds) {
  drive.add_org("O");
  using Fault = FakeDrive::Fault;
  using test::Response;
  // Members of other types, elements of other shapes and nested look-alikes are left out.
  const std::string answer = R"({
    "files": [{"id": "f", "name": "doc.pdf"}],
    "folders": [
      {"id": "1", "name": "b", "extra": {"name": "inner", "id": "9"}},
      {"name": "A", "id": "2"},
      {"id": 3, "name": "numeric id"},
      {"name": "no id"},
      {"id": "4", "name": null},
      ["nested", {"id": "5", "name": "in an array"}],
      "text",
      {"id": "6", "name": "a", "rights": [{"name": "x"}]}
    ],
    "breadcrumb": [{"id": "x"}, {"name": 3}, {"name": "Compta", "sub": {"name": "no"}}, "Ventes"],
    "folder": {"id": "c", "name": "2025", "parent": {"name": "no"}}
  })";
  drive.fault("GET", Match::prefix("/v1/organisations/O/drive/folders/"),
              Fault::answer_with(Response::json(200, answer)));
  // The node's flag is passed on to each child entry. The "rights" member of the folder "a" is an
  // array of another shape and changes nothing.
  const ffi::drive::DriveNode node{"sp1", zadedo("c"), true};
  auto place = open("O", node);
  ASSERT_TRUE(place) << describe(place);
  // The location is built from the breadcrumb and then the folder's own name. Of the four
  // breadcrumb elements only the object with a string name counts, giving "/Compta", and "2025" is
  // added after it. "A", "a" and "b" remain, sorted without regard to case, although "b" came
  // first in the answer.
  EXPECT_EQ(*place, (ffi::drive::DrivePlace{"/Compta/2025",
                                            {{"A", "/Compta/2025/A", {"sp1", zadedo("2"), true}},
                                             {"a", "/Compta/2025/a", {"sp1", zadedo("6"), true}},
                                             {"b", "/Compta/2025/b", {"sp1", zadedo("1"), true}}},
                                            node}));
  // The readers of a parsed answer agree.
  const DriveFolderListing read = cloud_listing(json::parse(answer));
  // The same text is given to the reader that takes an already parsed document, so that both ways
  // of reading must skip the same odd elements. Index 2 is "b", which shows that this reader sorts
  // too.
  EXPECT_EQ(read.path, "/Compta/2025");
  ASSERT_EQ(read.folders.size(), 3u);
  EXPECT_EQ(read.folders[2], (DriveFolderInfo{"b", "/Compta/2025/b", std::nullopt, "1"}));
}

TEST_F(DriveBrowseTest, IdsAndPathsReachTheServiceAsOneEncodedSegmentEach) {
  // The names are chosen to need encoding: a space, a slash, an ampersand and accented letters.
  // One left as it is would split a path segment or start another query parameter.
  drive.add_org("O x");
  drive.add_source("S/1");
  drive.source_mkdir("S/1", "/Été 2025");
  drive.source_mkdir("S/1", "/Été 2025/Q1");
  drive.set_spaces_list("O x", json::array());
  auto top = open("O x");
  ASSERT_TRUE(top) << describe(top);

  // The source id "s&1" comes back in the child's node but does not appear in the request, which
  // is addressed by the space id and the path.
  auto inside = open("O x", ffi::drive::DriveNode{"S/1", source("s&1", "/Été 2025"), false});
  ASSERT_TRUE(inside) << describe(inside);
  EXPECT_EQ(*inside,
            (ffi::drive::DrivePlace{"/Été 2025",
                                    {{"Q1", "/Été 2025/Q1", {"S/1", source("s&1", "/Été 2025/Q1"), false}}},
                                    ffi::drive::DriveNode{"S/1", source("s&1", "/Été 2025"), false}}));

  // A folder id "." or ".." is data: the path goes out as built, not resolved.
  for (const std::string id : {"..", ".", "a b/c?d"}) {
    // These opens are expected to fail because no such folders exist. What matters is the target
    // each one sends, which the comparison below reads from the recorded requests.
    auto place = open("O x", ffi::drive::DriveNode{"sp1", zadedo(id), false});
    EXPECT_FALSE(place) << id;
  }
  // A space becomes "+", a slash "%2F" and "É" its two UTF-8 bytes, "%C3%89". The ids ".." and "."
  // go out unchanged as segments, and nothing in the client shortens the path around them.
  EXPECT_EQ(drive_gets(), (std::vector<std::string>{
                              "/v1/organisations/O+x/drive/spaces?folderAccess=1",
                              "/v1/drive/spaces/S%2F1/source/list?path=%2F%C3%89t%C3%A9+2025",
                              "/v1/organisations/O+x/drive/folders/..?limit=1",
                              "/v1/organisations/O+x/drive/folders/.?limit=1",
                              "/v1/organisations/O+x/drive/folders/a+b%2Fc%3Fd?limit=1",
                          }));
}

// ---- Titles ----

TEST_F(DriveBrowseTest, TitlesTakeHeardNamesOverStoredOnesAndSpacesOnceHeard) {
  const std::vector<quelt::drive::link::Link> links = {link("l1", "o1", "s1"), link("l2", "o2", "s2"),
                                                       link("l3", "o3", "s3")};
  // Nothing is heard or stored yet, so each link falls back to the general title. An organisation
  // without a name is not an error.
  EXPECT_EQ(shared()->drive_names(links), (Names{{"l1", "Drive"}, {"l2", "Drive"}, {"l3", "Drive"}}));

  // The sources overlap on purpose to show their order. The first organisation has a
  // sync-everything name and a notification label, the second a chat label and a notification
  // label, and the third a notification label only. The sync-everything name wins over the
  // notification, and so does the chat label.
  run_sql(R"sql(
    INSERT INTO notification (id, date, json) VALUES
      ('n1', '2026-01-01', '{"organisationId":"o1","organisationLabel":"Notif 1"}'),
      ('n2', '2026-01-01', '{"organisationId":"o2","organisationLabel":"Notif 2"}'),
      ('n3', '2026-01-01', '{"organisationId":"o3","organisationLabel":"Notif 3"}');
    INSERT INTO chat_channel (id, organisation_id, position, json) VALUES
      ('c2', 'o2', 0, '{"organisationLabel":"Discussion 2"}');
    INSERT INTO drive_everything_org (org_id, name, folder) VALUES ('o1', 'Tout 1', 'Tout 1');
  )sql");
  EXPECT_EQ(shared()->drive_names(links),
            (Names{{"l1", "Tout 1"}, {"l2", "Discussion 2"}, {"l3", "Notif 3"}}));

  // The organisation list heard through the facade wins; a blank name is not heard.
  world.service.route(
      "GET", "/v1/users/u1/organisations",
      test::Response::json(200, R"([{"id":"o1","label":" Ferme du Val "},{"id":"o3","label":"  "}])"));
  auto organisations = world.call<std::vector<ffi::OrganisationInfo>>(
      [&](auto reply) { world.facade->organisations(std::move(reply)); });
  // The call matters for its effect: the names in the answer are remembered and used by the next
  // title lookup. " Ferme du Val " is trimmed, while the blank label of the third organisation
  // leaves its stored name in place.
  ASSERT_TRUE(organisations) << describe(organisations);
  EXPECT_EQ(shared()->drive_names(links),
            (Names{{"l1", "Ferme du Val"}, {"l2", "Discussion 2"}, {"l3", "Notif 3"}}));

  // Once o1's two spaces are heard, its links are titled by their space, with the organisation.
  drive.add_org("o1");
  json compta = space("s1", "QUELT", kAll);
  compta["label"] = "Compta";
  json rh = space("rh", "QUELT", kAll);
  rh["label"] = "RH";
  // An empty list of roots offers no folder, but the space still counts as a second drive of the
  // organisation.
  rh["scope"] = {{"roots", json::array()}};
  drive.set_spaces_list("o1", json::array({compta, rh}));
  // Opening the top is what makes the spaces heard. Until then the link to "s1" is titled by the
  // organisation alone, since its space's label is not known.
  ASSERT_TRUE(open("o1"));
  EXPECT_EQ(shared()->drive_names(links),
            (Names{{"l1", "Compta · Ferme du Val"}, {"l2", "Discussion 2"}, {"l3", "Notif 3"}}));
  EXPECT_EQ(log.text().find(kNamesNotRead), std::string::npos) << log.text();

  // A stored name that cannot be read leaves the heard names alone to title the links.
  run_sql(R"sql(INSERT INTO notification (id, date, json) VALUES
                  ('n9', '2026-01-02', '{"organisationId":9,"organisationLabel":"Neuf"}'))sql");
  // The row with a numeric organisation id spoils the reading of all stored names, not just its
  // own. The second and third links lose names that were fine a moment ago, while the first keeps
  // its title because both of its parts were heard.
  EXPECT_EQ(shared()->drive_names(links),
            (Names{{"l1", "Compta · Ferme du Val"}, {"l2", "Drive"}, {"l3", "Drive"}}));
  EXPECT_NE(log.text().find(kNamesNotRead), std::string::npos) << log.text();
}

}  // namespace
}  // namespace quelt::drive::runtime
