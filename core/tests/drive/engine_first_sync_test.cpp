// test-label: net
// A link's first round brings many new files: they come down a few at a time, so one slow file
// holds none of the others back, and a round that fails or is dropped part way leaves every file
// whole or for the next round, never fetched twice.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "drive/engine.hpp"
#include "queue.hpp"
#include "rt/task.hpp"
#include "support/answer_gate.hpp"
#include "support/engine_config.hpp"
#include "support/eventually.hpp"
#include "support/fake_drive.hpp"
#include "support/files.hpp"
#include "support/session_world.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs whole sync rounds against a fake Drive with one folder of eight small files, then compares
// three counts: files whole on disk, items stored and content requests received. SetUp fills the
// Drive before it links the folder, because the link needs the folder's id. A test may hold one
// file behind a gate or cut its transfer, and runs a round either to its end with round or in the
// background with start_round, which gives a task to join or abort.
constexpr int kFiles = 8;

// The engine and the link start empty and are set in SetUp; the fake Drive answers through the
// world's service, so the world is declared first.
class EngineFirstSyncTest : public ::testing::Test {
 protected:
  test::World m_world;
  test::FakeDrive m_drive{m_world.service};
  session::Session m_session = m_world.open(test::tokens_of("a0", "r0", 1h));
  queue::Queue m_queue = queue::Queue::open(m_world.dir).value();
  test::TempDir m_disk;
  fs::path m_root = m_disk / "Compta";
  std::shared_ptr<Engine> m_engine;
  link::Link m_link;
  std::vector<std::string> m_ids;  // f0 .. f7

  // Ids are pushed in the order of the loop, so m_ids[i] belongs to name(i). The state guard ends
  // with this method, before a round starts.
  void SetUp() override {
    m_drive.add_org("O");
    const std::string compta = m_drive.add_folder("O", "root", "Compta");
    for (int i = 0; i < kFiles; ++i) m_ids.push_back(m_drive.add_file("O", compta, name(i), content(i)));
    fs::create_directories(m_root);
    m_engine = Engine::create(m_session, m_queue, test::engine_config()).value();
    auto guard = m_engine->state();
    m_link = link::Link::create(*guard, link::NewLink{"O", "S", m_root, link::Zadedo{compta}}, "/Compta").value();
  }

  static std::string name(int i) { return fmt::format("f{}.txt", i); }
  // Length and letter both depend on the index, so swapped or shortened files are noticed: file 0
  // has 4096 times 'a' after its prefix, file 7 has 4103 times 'h'.
  static std::string content(int i) { return fmt::format("pièce {} ", i) + std::string(4096 + i, 'a' + i); }
  std::string content_path(int i) const { return fmt::format("/v1/organisations/O/drive/files/{}/content", m_ids[i]); }

  // The file's content is answered only once the gate opens.
  std::shared_ptr<test::AnswerGate> hold(int i) {
    // Shared between the test and the route's handler, so the gate lives as long as either of them
    // needs it.
    auto gate = std::make_shared<test::AnswerGate>();
    gate->close();
    // The exact match holds back this one file; requests for the others keep their normal answers.
    // Once through the gate, the fake Drive answers as usual.
    m_world.service.route("GET", test::Match::exact(content_path(i)), [this, gate](const test::RecordedRequest& r) {
      gate->pass();
      const auto [status, body] = m_drive.answer("GET", r.target);
      return test::Response::text(status, body, "application/octet-stream");
    });
    return gate;
  }
  // The error code keeps a failing lookup from throwing, and the content is read only if the file
  // exists.
  bool whole(int i) const {
    std::error_code missing;
    return fs::exists(m_root / name(i), missing) && test::read_bytes(m_root / name(i)) == content(i);
  }
  int whole_count() const {
    int count = 0;
    for (int i = 0; i < kFiles; ++i) count += whole(i) ? 1 : 0;
    return count;
  }
  // Counts requests and not successes, so a cut or dropped transfer counts too.
  std::size_t fetches(int i) const { return m_world.service.requests_to("GET", content_path(i)).size(); }
  // Looks up the eight names one by one, so an item stored for anything else does not change the
  // count.
  std::size_t stored_files() {
    const ItemMap items = m_engine->items(m_link.id).value();
    std::size_t count = 0;
    for (int i = 0; i < kFiles; ++i) count += items.contains(name(i)) ? 1 : 0;
    return count;
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(m_root)) {
      if (entry.path().filename().string().starts_with(".quelt-dl-")) found.push_back(entry.path().string());
    }
    return found;
  }
  Result<SyncReport> round() { return test::run(*m_world.runtime, m_engine->round(m_link)); }
  rt::Task<Result<SyncReport>> start_round() { return rt::spawn(m_world.runtime->executor(), m_engine->round(m_link)); }
};

TEST_F(EngineFirstSyncTest, TheOtherFilesComeDownWhileOneIsHeld) {
  const auto gate = hold(0);
  auto task = start_round();
  // Makes sure that the request for f0 has reached the gate before the others are counted.
  ASSERT_TRUE(gate->someone_waits());
  // Seven whole files while one is held show that the downloads do not wait for each other.
  EXPECT_TRUE(test::eventually([&] { return whole_count() == kFiles - 1; })) << whole_count() << " whole";
  EXPECT_FALSE(whole(0));

  // The gate must open before the join, which would otherwise wait for a round that cannot end.
  gate->open();
  const auto joined = test::run(*m_world.runtime, task.join());
  // Two results are nested: the outer one says whether the task finished, the inner one whether
  // the round succeeded.
  ASSERT_TRUE(joined && *joined) << (joined ? joined->error().debug() : joined.error().message());
  EXPECT_EQ((*joined)->downloaded, static_cast<std::uint64_t>(kFiles));
  EXPECT_EQ(whole_count(), kFiles);
  EXPECT_EQ(stored_files(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(fetches(i), 1u) << name(i);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(EngineFirstSyncTest, AFailedDownloadEndsTheRoundAndTheNextBringsOnlyWhatIsMissing) {
  m_drive.fault("GET", test::Match::exact(content_path(2)), test::FakeDrive::Fault::cut(10));
  ASSERT_FALSE(round());
  // How many files were placed before the failure depends on timing, so the later checks are
  // relative: with 5 placed, the next round must bring 3.
  const int placed = whole_count();
  EXPECT_FALSE(whole(2));
  EXPECT_EQ(stored_files(), static_cast<std::size_t>(placed)) << "what was placed is recorded";

  const Result<SyncReport> next = round();
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_EQ(next->downloaded, static_cast<std::uint64_t>(kFiles - placed));
  EXPECT_EQ(whole_count(), kFiles);
  EXPECT_EQ(stored_files(), static_cast<std::size_t>(kFiles));
  // The cut file is requested twice and the others once over both rounds. A file requested in the
  // first round must thus have been placed in it, even though that round failed.
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(fetches(i), i == 2 ? 2u : 1u) << name(i);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(EngineFirstSyncTest, ARoundDroppedWhileFilesComeDownLeavesThemWholeOrForTheNextRound) {
  const auto gate = hold(0);
  auto task = start_round();
  ASSERT_TRUE(gate->someone_waits());
  // Waiting for the seven makes the outcome of the abort exact: just the held file remains to
  // fetch.
  ASSERT_TRUE(test::eventually([&] { return whole_count() == kFiles - 1; }));

  task.abort();
  const auto joined = test::run(*m_world.runtime, task.join());
  // Opened after the join, so the held answer cannot complete the dropped round. The route stays
  // in place, and the next round's request needs the gate open.
  gate->open();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_FALSE(whole(0));

  const Result<SyncReport> next = round();
  ASSERT_TRUE(next) << next.error().debug();
  // Being whole on disk is not enough here: the seven must have been recorded too, or they would
  // be fetched again.
  EXPECT_EQ(next->downloaded, 1u) << "only the file that was held";
  EXPECT_EQ(whole_count(), kFiles);
  EXPECT_EQ(stored_files(), static_cast<std::size_t>(kFiles));
  for (int i = 1; i < kFiles; ++i) EXPECT_EQ(fetches(i), 1u) << name(i);
  EXPECT_EQ(fetches(0), 2u);
}

}  // namespace
}  // namespace quelt::drive::engine
