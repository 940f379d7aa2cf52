// test-label: net
// A link made from a remote folder's identity, against the fake drive over real HTTP, a real
// linked folder and the real state database and queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api.hpp"
#include "drive/engine.hpp"
#include "drive/root.hpp"
#include "queue.hpp"
#include "support/engine_config.hpp"
#include "support/fake_drive.hpp"
#include "support/files.hpp"
#include "support/session_world.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The order of the members matters: the session, the queue and the fake drive are built from
// m_world, and m_engine comes after the session and queue that make_engine passes on. m_compta
// stays empty until SetUp fills it with the id the fake drive gave the folder.
class EngineCreateLinkTest : public ::testing::Test {
 public:
  test::World m_world;
  session::Session m_session = m_world.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue m_queue = queue::Queue::open(m_world.dir).value();
  test::FakeDrive m_drive{m_world.service};
  test::TempDir m_disk;
  std::shared_ptr<Engine> m_engine = make_engine();

  void SetUp() override {
    m_drive.add_org("org1");
    m_compta = m_drive.add_folder("org1", "root", "Compta");
    m_drive.add_file("org1", m_compta, "a.txt", "facture");
  }

  std::shared_ptr<Engine> make_engine() {
    auto engine = Engine::create(m_session, m_queue, test::engine_config());
    // Runs while the members are being initialised, where an ASSERT cannot be used, so a failure
    // is thrown.
    if (!engine) throw std::runtime_error(engine.error().debug());
    return *engine;
  }
  fs::path folder(const std::string& name) {
    // Makes the parents too and accepts a folder that exists already, so "Compta/Sous" works
    // inside a linked "Compta".
    fs::create_directories(m_disk / name);
    return m_disk / name;
  }
  Result<link::Link> create(link::NewLink wanted) {
    // Runs the coroutine to its end, so the tests can check the database, the disk and the
    // requests right after the call.
    return test::run(*m_world.runtime, m_engine->create_link(api::Api(m_session), std::move(wanted)));
  }
  link::NewLink compta_to(const fs::path& local) { return link::NewLink{"org1", "space1", local, link::Zadedo{m_compta}}; }
  std::int64_t links() {
    // The guard lives only as long as the query, so it is gone before a test calls the engine
    // again.
    auto guard = m_engine->state();
    return guard->query_one<std::int64_t>("SELECT COUNT(*) FROM drive_link").value();
  }
  std::optional<std::string> column(const std::string& id, const std::string& name) {
    auto guard = m_engine->state();
    // A column name cannot be a bound parameter, so it is joined into the text; the callers pass
    // literals. The id is bound.
    return guard->query_one<std::optional<std::string>>("SELECT " + name + " FROM drive_link WHERE id = ?1", id)
        .value();
  }

  std::string m_compta;
};

TEST_F(EngineCreateLinkTest, AMemberLinkIsMadeWithItsPathRightsAndRuntime) {
  const fs::path local = folder("Compta");
  const Result<link::Link> made = create(compta_to(local));
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(made->remote_path, "/Compta");
  EXPECT_EQ(made->kind, link::LinkKind(link::Zadedo{m_compta}));
  // The stored root is the resolved path, so the expected one is resolved as well; the two could
  // differ if the temporary folder were reached through a symbolic link.
  EXPECT_EQ(made->local_root, fs::canonical(local));
  // The marker file in the linked folder holds the link's id, which ties the folder to its row.
  EXPECT_EQ(root::read_marker(local).value(), made->id);
  {
    auto guard = m_engine->state();
    EXPECT_EQ(link::Link::load(*guard, made->id).value(), *made);
  }
  EXPECT_EQ(column(made->id, "access_mode"), "member");
  // Compared as parsed JSON, so key order and spacing in the column do not matter.
  EXPECT_EQ(json::parse(column(made->id, "rights").value()),
            json::parse(R"({"view":true,"upload":true,"delete":true})"));

  // The runtime keeps the store the rights and the path were read with, rights cached.
  const std::shared_ptr<Runtime> runtime = m_engine->runtime(*made);
  EXPECT_EQ(runtime->remote->root_path(), "/Compta");
  // Copies the rights out; the lock is a temporary and is released at the end of this statement.
  const std::optional<remote::Rights> cached = *lock(runtime->rights);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->view && cached->upload && cached->delete_);
  EXPECT_NE(m_queue.handler("drive:" + made->id), nullptr);
  // Reads only: the space's rights, then the folder's page and the space's roots for its path.
  for (const auto& request : m_world.service.requests()) EXPECT_EQ(request.method, "GET") << request.target;
  // Counts what the service has received since the fixture was built, so a request added to the
  // setup or to link creation changes this number.
  EXPECT_EQ(m_world.service.requests().size(), 3u);
}

TEST_F(EngineCreateLinkTest, ASpaceThatListsFolderRootsGivesFolderAccess) {
  // The space itself grants nothing, while the listed root grants view and upload. The link takes
  // the root's rights, and "delete", which the root leaves out, is stored as false.
  m_drive.set_space("space1", json::parse(R"({"rights":{"view":false,"upload":false,"delete":false},
      "scope":{"roots":[{"id":")" + m_compta + R"(","name":"Compta","path":"/Compta",
                         "rights":{"view":true,"upload":true}}]}})"));
  const Result<link::Link> made = create(compta_to(folder("Compta")));
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(column(made->id, "access_mode"), "folders");
  EXPECT_EQ(json::parse(column(made->id, "rights").value()),
            json::parse(R"({"view":true,"upload":true,"delete":false})"));
}

TEST_F(EngineCreateLinkTest, ASourceFolderIsLinkedAtItsPath) {
  m_drive.add_source("space2");
  m_drive.source_put("space2", "/Docs/b.txt", "devis");
  const Result<link::Link> made =
      create(link::NewLink{"org1", "space2", folder("Docs"), link::Source{"src1", "/Docs/"}});
  ASSERT_TRUE(made) << made.error().debug();
  // The trailing slash of "/Docs/" is dropped in both places that hold the path, the link's remote
  // path and its kind.
  EXPECT_EQ(made->remote_path, "/Docs");
  EXPECT_EQ(made->kind, link::LinkKind(link::Source{"src1", "/Docs"}));
}

// Every refusal answers its text and leaves no row and no marker.
TEST_F(EngineCreateLinkTest, ARefusalLeavesNoRowAndNoMarker) {
  struct Case {
    const char* name;
    // A function rather than a ready link, because the preparations change the drive or the disk.
    // Run while the table was being built, they would all take effect before the first case.
    std::function<link::NewLink(EngineCreateLinkTest&)> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"upload right only",
       [](EngineCreateLinkTest& t) {
         // Upload without view is not enough to link a folder.
         t.m_drive.set_space("space1", json::parse(R"({"rights":{"view":false,"upload":true,"delete":false}})"));
         return t.compta_to(t.folder("Compta"));
       },
       "InvalidInput:ce dossier du Drive n'est pas dans vos accès"},
      {"folder deleted since it was listed",
       [](EngineCreateLinkTest& t) {
         // The link still carries the id of the removed folder, as it would if the folder vanished
         // between listing and linking.
         t.m_drive.remove("org1", t.m_compta);
         return t.compta_to(t.folder("Compta"));
       },
       "InvalidInput:ce dossier du Drive est introuvable"},
      {"not a folder",
       [](EngineCreateLinkTest& t) {
         test::write_bytes(t.m_disk / "note.txt", "x");
         return t.compta_to(t.m_disk / "note.txt");
       },
       "InvalidInput:le dossier à lier n'est pas un dossier"},
      {"a path that does not resolve",
       [](EngineCreateLinkTest& t) { return t.compta_to(t.m_disk / "absent"); }, "Io"},
      {"a marker of another link",
       [](EngineCreateLinkTest& t) {
         const fs::path local = t.folder("Compta");
         // Written before the attempt, so the refusal can quote the id it found.
         test::write_bytes(local / std::string(root::kMarkerName), "link_foo");
         return t.compta_to(local);
       },
       "InvalidInput:ce dossier porte le repère d'une autre liaison (link_foo)"},
      {"a server failure on the rights",
       [](EngineCreateLinkTest& t) {
         t.m_drive.fault("GET", test::Match::prefix("/v1/drive/spaces/space1"), test::FakeDrive::Fault::refuse(500));
         return t.compta_to(t.folder("Compta"));
       },
       "InvalidResponse:droits du Drive : HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineCreateLinkTest& self = *this;
    const link::NewLink wanted = c.prepare(self);
    const Result<link::Link> made = create(wanted);
    ASSERT_FALSE(made);
    EXPECT_EQ(test::describe(made.error()), c.expected);
    EXPECT_EQ(links(), 0);
    // The case with another link's marker is recognised by the word in its expected text: that
    // marker was there beforehand, so its absence cannot be required. For "note.txt" the check
    // looks below a plain file, which exists() answers with false.
    if (c.expected.find("repère") == std::string::npos) {
      EXPECT_FALSE(fs::exists(wanted.local_root / std::string(root::kMarkerName)));
    }
    // Puts the disk and the rights back for the next case. Faults are not cleared here, so a case
    // placed after the HTTP 500 one cannot count on the service answering.
    fs::remove_all(m_disk.path());
    fs::create_directories(m_disk.path());
    m_drive.set_space("space1", json::parse(R"({"rights":{"view":true,"upload":true,"delete":true}})"));
    if (!m_drive.node("org1", m_compta) || m_drive.node("org1", m_compta)->deleted) {
      // The new folder may have another id. Later cases read m_compta when they are prepared, so
      // they pick it up.
      m_compta = m_drive.add_folder("org1", "root", "Compta");
    }
  }
}

TEST_F(EngineCreateLinkTest, OverlapsWithAnExistingLinkAreRefused) {
  // The link the cases collide with: local "Compta" to the remote folder of that name.
  ASSERT_TRUE(create(compta_to(folder("Compta"))));
  const std::string sub = m_drive.add_folder("org1", m_compta, "Sous");
  struct Case {
    const char* name;
    link::NewLink wanted;
    std::string expected;
  };
  // The first case overlaps on both sides, since the remote root contains the linked folder, and
  // the text about the local folder is the one returned. The second uses a separate local folder,
  // so only the remote side can refuse it: "Sous" lies inside the linked remote folder.
  const std::vector<Case> cases = {
      {"nested local root", link::NewLink{"org1", "space1", folder("Compta/Sous"), link::Zadedo{"root"}},
       "InvalidInput:ce dossier est déjà dans une liaison, ou en contient une (" +
           fs::canonical(m_disk / "Compta").string() + ")"},
      {"the remote folder already linked", link::NewLink{"org1", "space1", folder("Autre"), link::Zadedo{sub}},
       "InvalidInput:ce dossier du Drive est déjà lié, ou en contient un qui l'est"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<link::Link> made = create(c.wanted);
    ASSERT_FALSE(made);
    EXPECT_EQ(test::describe(made.error()), c.expected);
    // Only the first link remains; the refused one added no row.
    EXPECT_EQ(links(), 1);
    EXPECT_FALSE(fs::exists(c.wanted.local_root / std::string(root::kMarkerName)));
  }
}

TEST_F(EngineCreateLinkTest, TheFirstRoundFallsBackOnTheRightsReadAtCreation) {
  const Result<link::Link> made = create(compta_to(folder("Compta")));
  ASSERT_TRUE(made) << made.error().debug();
  // Set after the creation, which could still read the rights. The match is exact, so only the
  // space's own address fails, while listings and file contents are still served.
  m_drive.fault("GET", test::Match::exact("/v1/drive/spaces/space1"), test::FakeDrive::Fault::refuse(503));
  const Result<SyncReport> report = test::run(*m_world.runtime, m_engine->round(*made));
  ASSERT_TRUE(report) << report.error().debug();
  EXPECT_EQ(report->stop, std::nullopt);
  // The file could only arrive if the round carried on with the rights kept from the creation
  // instead of stopping at the 503.
  EXPECT_EQ(test::read_bytes(made->local_root / "a.txt"), "facture");
}

}  // namespace
}  // namespace quelt::drive::engine
