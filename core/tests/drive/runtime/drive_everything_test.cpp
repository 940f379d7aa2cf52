// test-label: net
// Sync-everything through the facade: the signed-in drive's runner against the fake service
// serving the user's organisations and each one's drive spaces (sources), the managed links made,
// retired and brought back in the real state database, their folders and markers on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drive/runtime/everything/all.hpp"
#include "drive/runtime/everything.hpp"
#include "support/answer_gate.hpp"
#include "support/drive_world.hpp"

namespace quelt::drive::runtime {
namespace {

namespace fs = std::filesystem;
namespace store = quelt::drive::everything;
using namespace std::chrono_literals;
using ffi::drive::everything::DriveEverythingInfo;
using nlohmann::json;
using quelt::test::FakeDrive;
using quelt::test::Match;

// Tests count GETs of this path to tell passes apart, since a pass is taken to read the
// organisations list when it begins. The "u1" in it is the same user that add() publishes the list
// for.
constexpr std::string_view kOrganisations = "/v1/users/u1/organisations";

// One source space of an organisation, its whole drive.
json source_space(const std::string& id) {
  // The outer json::array keeps the space as one element of a list. The json{...} inside becomes
  // an object because each of its items is a pair that starts with a string, and "rights" is
  // nested the same way.
  return json::array({json{{"kind", "SHARED"},
                           {"backend", "SOURCE"},
                           {"id", id},
                           {"sourceId", "src"},
                           {"label", "Drive"},
                           {"rights", {{"view", true}, {"upload", true}, {"delete", true}}}}});
}

// Tests first serve organisations with add(), then start() the mode on a base folder, then change
// the service or the disk and run pass(). Results are read from two sides: state() asks the facade
// as the application would, while managed(), settings() and org_rows() read the state database
// directly.
class EverythingTest : public DriveWorld {
 protected:
  // The base sits under "home", which is not created here: one test makes "home" a symbolic link,
  // others create the whole path, and the rest leave it to start(). The list begins as an empty
  // array so that it is never served as a JSON null.
  EverythingTest() {
    base = world.temp.path() / "home" / "Sync";
    organisations = json::array();
  }

  // An organisation with one source space "S{id}".
  void add(const std::string& id, const std::string& name) {
    // The space and the spaces list are set up before the organisation is published, so a pass
    // that runs meanwhile cannot meet an organisation whose spaces are not served yet. add("o1",
    // "Ferme") makes the space "So1"; the list grows with each call and is sent whole.
    drive.add_source("S" + id);
    drive.set_spaces_list(id, source_space("S" + id));
    organisations.push_back(json{{"id", id}, {"label", name}});
    drive.set_organisations("u1", organisations);
  }

  // The facade answers through a callback; world.call turns that into a returned outcome. A
  // refusal comes back as a false outcome carrying the text shown to the user. The four wrappers
  // below work the same way.
  ffi::Outcome<void> start(const std::string& text) {
    return world.call<void>([&](auto reply) { world.facade->drive_everything_start(text, std::move(reply)); });
  }
  ffi::Outcome<void> choose_folders() {
    return world.call<void>([&](auto reply) { world.facade->drive_everything_choose_folders(std::move(reply)); });
  }
  ffi::Outcome<void> include(const std::string& org, bool on) {
    return world.call<void>([&](auto reply) { world.facade->drive_everything_include(org, on, std::move(reply)); });
  }
  ffi::Outcome<void> told() {
    return world.call<void>([&](auto reply) { world.facade->drive_everything_told(std::move(reply)); });
  }
  ffi::Outcome<ffi::drive::everything::DriveEverythingInfo> state() {
    return world.call<ffi::drive::everything::DriveEverythingInfo>(
        [&](auto reply) { world.facade->drive_everything(std::move(reply)); });
  }

  // Counts over a copy of the recorded requests, so the service may go on recording meanwhile.
  // Other reads, such as those of an organisation's spaces, are not counted.
  int organisation_reads() {
    const auto requests = world.service.requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.method == "GET" && r.path == kOrganisations;
    }));
  }
  // One whole reconciliation after now: the runner is poked until a second pass begins, so the one
  // that began after the first poke is over.
  void pass() {
    // The count is taken before the poke, otherwise a quick pass could slip in unseen. With 3
    // reads before, the first wait ends at 4 and the second at 5, by which time the pass that made
    // read 4 is over. A failed ASSERT here returns from pass() alone; the calling test goes on.
    const int before = organisation_reads();
    world.facade->drive_sync_now(std::nullopt);
    ASSERT_TRUE(test::eventually([&] { return organisation_reads() > before; }, 40s));
    // Read again rather than taken as before + 1, because more than one pass may have begun during
    // the wait.
    const int seen = organisation_reads();
    world.facade->drive_sync_now(std::nullopt);
    ASSERT_TRUE(test::eventually([&] { return organisation_reads() > seen; }, 40s));
  }

  std::vector<store::Managed> managed() {
    auto db = shared()->engine()->state();
    return store::managed(*db).value();
  }
  // Gives a copy of the first link of that organisation, or nothing when it has none. Callers that
  // dereference the result wait for the expected number of links first.
  std::optional<store::Managed> managed_of(const std::string& org) {
    for (auto& each : managed())
      if (each.org_id == org) return each;
    return std::nullopt;
  }
  store::Settings settings() {
    auto db = shared()->engine()->state();
    return store::settings(*db).value();
  }
  std::vector<store::OrgRow> org_rows() {
    auto db = shared()->engine()->state();
    return store::orgs(*db).value();
  }
  // The recorder's mutex is held for the whole count, since events can be added from another
  // thread while the test looks.
  std::size_t everything_events() {
    std::lock_guard lock(world.calls->mutex);
    return std::count_if(world.calls->drive_events.begin(), world.calls->drive_events.end(),
                         [](const ffi::drive::DriveEvent& e) {
                           return std::holds_alternative<ffi::drive::DriveEvent::Everything>(e.value);
                         });
  }
  // Returns at the first moment the number matches, which does not show that it stays so. Tests
  // that need it to last run pass() and look again.
  bool managed_count_is(std::size_t n) {
    return test::eventually([&] { return managed().size() == n; }, 40s);
  }

  fs::path base;
  json organisations;
};

TEST_F(EverythingTest, APaddedBaseStartsAsItsCanonicalPathWithOneFolderPerOrganisation) {
  add("o1", "Ferme");
  add("o2", "Moulin");
  // The base is reached through a symbolic link: stored resolved.
  fs::create_directories(world.temp.path() / "real");
  // The link has to exist before start(), because the path is resolved there. "home/Sync" must
  // then be stored as "real/Sync" although "Sync" itself has not been created yet.
  fs::create_directory_symlink(world.temp.path() / "real", world.temp.path() / "home");
  const auto started = start("  " + base.string() + "  ");
  ASSERT_TRUE(started) << ffi::test_world::describe(started);
  const fs::path canonical = world.temp.path() / "real" / "Sync";

  ASSERT_TRUE(managed_count_is(2));
  const auto now = settings();
  EXPECT_EQ(now.mode, store::Mode::All);
  EXPECT_EQ(now.base, canonical.string());
  // Compared with the resolved path: a root stored as "home/Sync/Ferme" would name the same folder
  // on disk and still fail here.
  for (const auto& each : managed()) EXPECT_TRUE(store::lies_under(each.local_root, canonical)) << each.local_root;
  EXPECT_TRUE(fs::is_directory(canonical / "Ferme"));
  EXPECT_TRUE(fs::is_directory(canonical / "Moulin"));
  // Both empty drives counted: receiving starts.
  ASSERT_TRUE(test::eventually([&] { return settings().started; }, 40s));
  auto seen = state();
  ASSERT_TRUE(seen) << ffi::test_world::describe(seen);
  EXPECT_EQ(seen->base, canonical.string());
  ASSERT_EQ(seen->organisations.size(), 2u);
  EXPECT_EQ(seen->organisations[0].name, "Ferme");
  EXPECT_EQ(seen->organisations[0].heard_name, "Ferme");
  EXPECT_EQ(seen->organisations[0].path, (canonical / "Ferme").string());

  // Starting again with the same base keeps started.
  ASSERT_TRUE(start(canonical.string()));
  EXPECT_TRUE(settings().started);
}

// Three refusals: a relative path, an organisation that is not known, and a base inside a folder
// linked by hand. Each must leave the stored settings and links as they were.
TEST_F(EverythingTest, BadInputIsRefused) {
  add("o1", "Ferme");
  auto relative = start("Sync");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "Choisissez un dossier de cet ordinateur.");
  // Taken just before the refused include(), so the comparison below concerns that call alone.
  const std::size_t events = everything_events();
  auto unknown = include("nobody", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Organisation inconnue.");
  EXPECT_EQ(everything_events(), events) << "a refusal tells nothing";

  // A folder the user linked may neither hold the base nor lie in it; nothing changes.
  const auto mine = link("Mine", "/Mine");
  // The folder linked as "Mine" lies at "disk/Mine", so this base would be inside it and two links
  // would cover the same files.
  auto inside = start((world.temp.path() / "disk" / "Mine" / "Sync").string());
  ASSERT_FALSE(inside);
  EXPECT_NE(inside.error().message().find("déjà dans un dossier lié"), std::string::npos)
      << inside.error().message();
  // A refused start must not leave the mode at All, or the runner would begin to make links in a
  // base that was turned down.
  EXPECT_EQ(settings().mode, store::Mode::Chosen);
}

TEST_F(EverythingTest, GoneOrganisationsAreRetiredAndListedUntilTold) {
  add("o1", "Ferme");
  add("o2", "Moulin");
  ASSERT_TRUE(start(base.string()));
  ASSERT_TRUE(managed_count_is(2));
  const fs::path moulin = managed_of("o2")->local_root;
  // This file was never on the drive, so no download could bring it back if retiring the link
  // removed it.
  quelt::test::write_bytes(fs::path(moulin) / "garde.txt", "x");

  // The organisation is still in the list, but reading its spaces is forbidden. That counts as
  // lost access, unlike the 500 used in the next test.
  drive.set_spaces_status("o2", 403);
  pass();
  ASSERT_TRUE(managed_count_is(1));
  EXPECT_EQ(managed()[0].org_id, "o1");
  EXPECT_TRUE(fs::exists(fs::path(moulin) / "garde.txt")) << "retiring keeps every file";
  auto seen = state();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->gone, std::vector<std::string>{"Moulin"});

  // Gone stays gone from its first time.
  std::int64_t first = 0;
  {
    auto db = shared()->engine()->state();
    // Read in SQL because the time itself matters here, not just whether the organisation is gone.
    // The second pass still meets the 403 and must not replace the first time with its own.
    first = db->query_one<std::int64_t>("SELECT gone_at FROM drive_everything_org WHERE org_id = 'o2'").value();
  }
  pass();
  {
    auto db = shared()->engine()->state();
    EXPECT_EQ(db->query_one<std::int64_t>("SELECT gone_at FROM drive_everything_org WHERE org_id = 'o2'").value(),
              first);
  }
  // Telling the user empties the list of names; without it the same loss would be announced at
  // each look.
  ASSERT_TRUE(told());
  seen = state();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->gone.empty());

  // Back again: no longer gone, its folder linked again.
  drive.set_spaces_status("o2", std::nullopt);
  pass();
  ASSERT_TRUE(managed_count_is(2));
  for (const auto& row : org_rows()) EXPECT_FALSE(row.gone) << row.org_id;
}

TEST_F(EverythingTest, FailuresOtherThanAccessKeepTheLinks) {
  add("o1", "Ferme");
  add("o2", "Moulin");
  ASSERT_TRUE(start(base.string()));
  ASSERT_TRUE(managed_count_is(2));
  // Whole rows are kept for comparison, not just their number, so a change to a link shows even
  // when two links remain.
  const auto before = managed();

  // Spaces answering 500: that organisation's links are left alone.
  drive.set_spaces_status("o2", 500);
  pass();
  EXPECT_EQ(managed(), before);
  drive.set_spaces_status("o2", std::nullopt);

  // Dropped connections while reading spaces, then the whole network cut: nothing retired.
  for (int i = 0; i < 8; ++i)
    drive.fault("GET", Match::prefix("/v1/organisations/o1/drive/spaces"), FakeDrive::Fault::lose_answer());
  // The faults match o1's spaces alone. The organisations list still answers, which pass() needs
  // in order to see passes begin.
  pass();
  EXPECT_EQ(managed(), before);
  // pass() cannot be used while the network is cut, since it waits for requests to reach the
  // service. The runner is just poked twice, and the whole pass after the return of the network
  // shows whether anything was retired.
  world.service.set_unreachable(true);
  world.facade->drive_sync_now(std::nullopt);
  world.facade->drive_sync_now(std::nullopt);
  world.service.set_unreachable(false);
  pass();
  EXPECT_EQ(managed(), before);
}

TEST_F(EverythingTest, ExcludingAnOrganisationRetiresItsLinksAndReadsNoSpaces) {
  add("o1", "Ferme");
  add("o2", "Moulin");
  ASSERT_TRUE(start(base.string()));
  ASSERT_TRUE(managed_count_is(2));
  ASSERT_TRUE(include("o2", false));
  ASSERT_TRUE(managed_count_is(1));
  pass();
  // The search runs from the newest request backwards to the latest read of the organisations
  // list, so the range checked holds what was asked after that read. The slash that ends the
  // prefix keeps an id such as "o20" from matching.
  const auto requests = world.service.requests();
  const auto last_pass = std::find_if(requests.rbegin(), requests.rend(),
                                      [](const auto& r) { return r.path == kOrganisations; });
  EXPECT_TRUE(std::none_of(requests.rbegin(), last_pass, [](const auto& r) {
    return r.path.starts_with("/v1/organisations/o2/");
  })) << "no request for an excluded organisation's spaces";
  auto seen = state();
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->organisations.size(), 2u);
  // An excluded organisation stays in the list with its switch off, so the user can include it
  // again.
  EXPECT_FALSE(seen->organisations[1].included);
}

TEST_F(EverythingTest, ChoosingFoldersRetiresTheManagedLinksAndKeepsEveryFile) {
  add("o1", "Ferme");
  drive.source_put("So1", "/a.txt", "bonjour");
  ASSERT_TRUE(start(base.string()));
  ASSERT_TRUE(managed_count_is(1));
  const fs::path root = managed()[0].local_root;
  // Waits for the download, so that there is a received file whose survival can be checked. The
  // started flag then needs no wait of its own, as receiving had to begin first.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(root / "a.txt"); }, 40s));
  ASSERT_TRUE(settings().started);

  ASSERT_TRUE(choose_folders());
  ASSERT_TRUE(managed_count_is(0));
  {
    auto db = shared()->engine()->state();
    // Counts the whole table, which is right here because no folder was linked by hand in this
    // test.
    EXPECT_EQ(db->query_one<std::int64_t>("SELECT count(*) FROM drive_link").value(), 0);
  }
  EXPECT_EQ(quelt::test::read_bytes(root / "a.txt"), "bonjour");
  EXPECT_FALSE(fs::exists(root / ".quelt-root")) << "the marker goes";
  // Retiring a link is a local matter. A DELETE anywhere in the run would mean that taking the
  // folder off had been passed on to the drive as a deletion of its files.
  for (const auto& r : world.service.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  EXPECT_EQ(drive.source_tree("So1").count("/a.txt"), 1u);
  const auto now = settings();
  EXPECT_EQ(now.mode, store::Mode::Chosen);
  // The base is remembered after the mode is left, while started is cleared, so a new start has to
  // go through its counting again.
  EXPECT_EQ(now.base, base.string());
  EXPECT_FALSE(now.started);
}

TEST_F(EverythingTest, ALinkWithAQueuedUploadStaysRetiringAndPaused) {
  add("o1", "Ferme");
  ASSERT_TRUE(start(base.string()));
  ASSERT_TRUE(managed_count_is(1));
  const auto link = managed()[0];
  ASSERT_TRUE(test::eventually([&] { return settings().started; }, 40s));
  // Enough refusals are lined up that retries during the test go on failing and the upload stays
  // queued. The "*" takes in requests of whatever method under the uploads path.
  for (int i = 0; i < 50; ++i)
    drive.fault("*", Match::prefix("/v1/drive/spaces/So1/source/uploads"), FakeDrive::Fault::refuse(503, "BUSY"));
  write_settled(fs::path(link.local_root) / "envoi.txt", "x");
  shared()->wake(link.link_id);
  // The upload must be in the queue before the mode changes. Otherwise the link could be retired
  // at once with nothing pending, and the case would not be tested.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto rows = shared()->queue().pending_rows();
        return rows && std::any_of(rows->begin(), rows->end(),
                                   [&](const queue::Row& row) { return row.lane.id() == link.link_id; });
      },
      40s));

  ASSERT_TRUE(choose_folders());
  // The three facts are checked in one look: the link is still there, is marked retiring and is
  // paused. Removing it now would drop an upload the user expects to be sent.
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto now = managed();
        return now.size() == 1 && now[0].retiring && shared()->paused(link.link_id);
      },
      40s));
  // Later passes find the upload still queued: the link stays.
  world.facade->drive_sync_now(std::nullopt);
  world.facade->drive_sync_now(std::nullopt);
  EXPECT_EQ(managed().size(), 1u);
  EXPECT_TRUE(shared()->paused(link.link_id));
}

TEST_F(EverythingTest, AFolderLeadingOutOfTheBaseIsNeverLinked) {
  add("o1", "Ferme");
  add("o3", "Lien");
  // The service's name for o3 is made into the folder "Lien", a symbolic link out of the base.
  fs::create_directories(base);
  fs::create_directories(world.temp.path() / "ailleurs");
  // Judged by its text, "Sync/Lien" lies under the base; it is once links are followed that it
  // leads to "ailleurs". The check has to be made on the resolved path.
  fs::create_directory_symlink(world.temp.path() / "ailleurs", base / "Lien");
  ASSERT_TRUE(start(base.string()));
  ASSERT_TRUE(managed_count_is(1));
  // Repeated to show that the refusal holds: a later pass must neither link the folder nor drop
  // the reported problem.
  for (int i = 0; i < 3; ++i) {
    pass();
    ASSERT_EQ(managed().size(), 1u);
    EXPECT_EQ(managed()[0].org_id, "o1");
    auto seen = state();
    ASSERT_TRUE(seen);
    const auto lien = std::find_if(seen->organisations.begin(), seen->organisations.end(),
                                   [](const auto& org) { return org.org_id == "o3"; });
    ASSERT_NE(lien, seen->organisations.end());
    EXPECT_EQ(lien->problem, "Pas synchronisée : son dossier mène hors du dossier choisi.");
  }
  // Not even a marker may have been written through the symbolic link.
  EXPECT_TRUE(fs::is_empty(world.temp.path() / "ailleurs"));
}

TEST_F(EverythingTest, APlaceWhoseFolderCannotBeMadeIsReportedAndTheOthersAreAdded) {
  add("o1", "Ferme");
  add("o2", "Moulin");
  // A file already holds the name of Moulin's folder.
  fs::create_directories(base);
  quelt::test::write_bytes(base / "Moulin", "pas un dossier");
  ASSERT_TRUE(start(base.string()));
  ASSERT_TRUE(managed_count_is(1));
  pass();
  EXPECT_EQ(managed().size(), 1u);
  EXPECT_EQ(managed()[0].org_id, "o1");
  // "?" stands for a state that could not be read or an organisation that is not listed. It keeps
  // those apart from nullopt, which means listed without a problem; otherwise the checks for no
  // problem would succeed on a failed read.
  auto problem_of = [&](const std::string& org) -> std::optional<std::string> {
    auto seen = state();
    if (!seen) return "?";
    for (const auto& each : seen->organisations)
      if (each.org_id == org) return each.problem;
    return "?";
  };
  EXPECT_EQ(problem_of("o2"), "Pas synchronisée : son dossier n'a pas pu être créé sur ce disque.");
  EXPECT_EQ(problem_of("o1"), std::nullopt);
  EXPECT_EQ(quelt::test::read_bytes(base / "Moulin"), "pas un dossier") << "the file in the way is kept";

  // Once the name is free, the next pass adds it and the problem goes.
  fs::remove(base / "Moulin");
  pass();
  ASSERT_TRUE(managed_count_is(2));
  EXPECT_EQ(problem_of("o2"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(base / "Moulin"));
}

TEST_F(EverythingTest, ANewBaseMovesEveryManagedLink) {
  add("o1", "Ferme");
  add("o2", "Moulin");
  drive.source_put("So1", "/a.txt", "bonjour");
  ASSERT_TRUE(start(base.string()));
  ASSERT_TRUE(managed_count_is(2));
  // The ids are kept because the rows are about to be replaced; they are needed below to ask
  // whether the old links are still followed.
  const auto old_links = managed();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(base / "Ferme" / "a.txt"); }, 40s));

  const fs::path moved = world.temp.path() / "home" / "Ailleurs";
  ASSERT_TRUE(start(moved.string()));
  EXPECT_EQ(settings().base, moved.string());
  // A count of two is already true before the move, so the wait also requires each root to lie
  // under the new base.
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto now = managed();
        return now.size() == 2 && std::all_of(now.begin(), now.end(), [&](const store::Managed& each) {
                 return store::lies_under(each.local_root, moved);
               });
      },
      40s));
  {
    auto db = shared()->engine()->state();
    EXPECT_EQ(db->query_one<std::int64_t>("SELECT count(*) FROM drive_link").value(), 2)
        << "the old links are gone, not kept beside the new ones";
  }
  // A row gone from the database is not enough: a link still followed would go on working in the
  // old folder.
  for (const auto& old : old_links) EXPECT_FALSE(shared()->follows(old.link_id)) << old.local_root;
  // The files under the old base stay; the new folders receive the drive's files.
  EXPECT_EQ(quelt::test::read_bytes(base / "Ferme" / "a.txt"), "bonjour");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(moved / "Ferme" / "a.txt"); }, 40s));
  EXPECT_EQ(quelt::test::read_bytes(moved / "Ferme" / "a.txt"), "bonjour");
  // Leaving the old folders must not look like the user deleting their files, which would empty
  // the drive.
  for (const auto& r : world.service.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
}

TEST_F(EverythingTest, ALinkAlreadyMadeForThePlannedFolderIsTakenOver) {
  add("o1", "Ferme");
  ASSERT_TRUE(start(base.string()));
  ASSERT_TRUE(managed_count_is(1));
  const auto first = managed()[0];
  // As if the process had stopped between making the link and marking it managed.
  {
    auto db = shared()->engine()->state();
    // With NULL here the row no longer counts as managed, while the link, its folder and its
    // marker stay. The next pass finds the planned folder already linked.
    ASSERT_TRUE(db->execute("UPDATE drive_link SET managed = NULL WHERE id = ?1", first.link_id));
  }
  ASSERT_TRUE(managed_count_is(0));
  pass();
  ASSERT_TRUE(managed_count_is(1));
  // The same link id shows that the existing link was adopted, and the total of one below shows
  // that no second link was made beside it.
  EXPECT_EQ(managed()[0].link_id, first.link_id);
  EXPECT_EQ(managed()[0].key, first.key);
  auto db = shared()->engine()->state();
  EXPECT_EQ(db->query_one<std::int64_t>("SELECT count(*) FROM drive_link").value(), 1);
}

TEST_F(EverythingTest, APokeDuringAPassGivesAnother) {
  add("o1", "Ferme");
  ASSERT_TRUE(start(base.string()));
  ASSERT_TRUE(managed_count_is(1));
  pass();
  // Shared with the route handler, which keeps its own reference and may still be called when the
  // test's local variables are gone.
  auto held = std::make_shared<quelt::test::AnswerGate>();
  held->close();
  const json list = organisations;
  // The gate holds the answer, and so keeps the pass in progress for as long as the test wants.
  // The handler works on its own copy of the list, because it does not run in the test's flow and
  // should not touch the fixture's member.
  world.service.route("GET", std::string(kOrganisations), [held, list](const quelt::test::RecordedRequest&) {
    held->pass();
    return quelt::test::Response::json(200, list.dump());
  });
  const int before = organisation_reads();
  world.facade->drive_sync_now(std::nullopt);
  // The second poke may go out once the request is known to be waiting; sent earlier it could be
  // merged with the first and prove nothing.
  ASSERT_TRUE(held->someone_waits());
  world.facade->drive_sync_now(std::nullopt);  // during the pass
  held->open();
  // With n reads before, the held pass makes n + 1 and the poke received during it must bring n +
  // 2. A poke dropped because a pass was running would leave the count at n + 1.
  EXPECT_TRUE(test::eventually([&] { return organisation_reads() >= before + 2; }, 40s));
}

}  // namespace
}  // namespace quelt::drive::runtime
