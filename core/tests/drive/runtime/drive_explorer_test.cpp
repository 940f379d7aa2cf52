// test-label: unit
// The badge keeper of a drive opened on a real state.sqlite, with its real status feed and board,
// a real "badges.json", the recording cloud-files back-end and a clock the test moves: the live
// state and its events, the badge task's connect, passes and their schedule, the removal and its
// retries, the stop, the start-up repair, and the pure pieces (schedule, names, progress gate).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "datadir.hpp"
#include "drive/cfapi/unsupported.hpp"
#include "drive/runtime/explorer.hpp"
#include "drive/runtime/runtime.hpp"
#include "drive/runtime/status.hpp"
#include "support/eventually.hpp"
#include "support/facade_world.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_cloud_files.hpp"
#include "support/session_world.hpp"

namespace quelt::drive::runtime::explorer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quelt::drive::cfapi::Placeholder;
using quelt::drive::cfapi::StoreFile;
using test::ManualClock;
using test::RecordingCloudFiles;

// Given both to the schedules tested alone and to the drive as its badge period, so the waits
// after failures are 30, 60, 120 s and so on.
constexpr auto kPeriod = 30s;

// ---- Pure pieces ----

Tally unclean() {
  // One failure under one code is enough for a pass to count as failed, which is what makes the
  // schedule back off.
  Tally tally;
  tally.codes["0x80070005"] = 1;
  return tally;
}

// No clock runs here: each call is given its instant, so waits can be checked exactly. began()
// records when a pass started, passed() sets the next wait from its result, and wait() tells how
// much of it is left.
TEST(BadgeScheduleTest, PassesAfterFailuresCleanPassesAndApplies) {
  const rt::Clock::Instant t0{};
  Schedule schedule(kPeriod);
  // A new schedule is due at once, so the first pass does not wait for a period.
  ASSERT_TRUE(schedule.pass_now(t0));
  schedule.began(t0);
  schedule.passed(unclean());
  EXPECT_FALSE(schedule.pass_now(t0 + kPeriod)) << "not due until the wait runs out";
  EXPECT_EQ(schedule.wait(t0), kPeriod) << "the second pass comes one period after the first";
  // Plays the part of the wait running out. Elapsed time alone does not allow a pass, as the check
  // two lines up shows.
  schedule.make_due();
  ASSERT_TRUE(schedule.pass_now(t0 + kPeriod));
  schedule.began(t0 + kPeriod);
  schedule.passed(unclean());
  EXPECT_EQ(schedule.wait(t0 + kPeriod), 2 * kPeriod) << "the third two periods after the second";
  // The second pass began at 30 s and the wait is 60 s; 50 s later, 10 s are left.
  EXPECT_EQ(schedule.wait(t0 + kPeriod + 50s), 10s);

  // The delay doubles up to 600 s; a clean pass resets it and waits 600 s.
  for (int i = 0; i < 6; ++i) schedule.passed(unclean());
  EXPECT_EQ(schedule.pass_delay(), 600s);
  Tally left_over;
  // Nothing failed in this tally, but something is left over, and that alone keeps it from being
  // clean.
  left_over.second = 1;
  EXPECT_FALSE(clean(left_over));
  // The clean pass brings the delay back to 30 s for a future failure and clears the retry, yet
  // the next regular pass is 600 s away. The two values are separate.
  schedule.passed(Tally{});
  EXPECT_EQ(schedule.pass_delay(), kPeriod);
  EXPECT_EQ(schedule.retry_in(), std::nullopt);
  EXPECT_EQ(schedule.wait(t0 + kPeriod), 600s);

  // An apply with failures brings the next pass a period after the last one, unless scheduled.
  schedule.applied(0);
  EXPECT_EQ(schedule.retry_in(), std::nullopt);
  // Two failures while applying pull the next pass from 600 s to one period after the last pass
  // began.
  schedule.applied(2);
  EXPECT_EQ(schedule.wait(t0 + kPeriod), kPeriod);
  schedule.passed(unclean());
  schedule.applied(3);
  EXPECT_EQ(schedule.retry_in(), kPeriod) << "already scheduled: left as it is";

  // A change of a whole root makes a pass due, a period after the last one.
  Schedule due(kPeriod);
  due.began(t0);
  due.passed(Tally{});
  // Being due does not remove the minimum distance between passes: 10 s after the last one, 20 s
  // remain, and the pass is allowed at 30 s. Frequent changes therefore cannot cause passes back
  // to back.
  due.make_due();
  EXPECT_FALSE(due.pass_now(t0 + 10s));
  EXPECT_EQ(due.wait(t0 + 10s), 20s);
  EXPECT_TRUE(due.pass_now(t0 + kPeriod));
}

TEST(BadgeProgressGateTest, AtMostEvery250msAndAlwaysAtTheEnd) {
  const rt::Clock::Instant t0{};
  // The gate measures from the instant it is built with, so a report at 100 ms is held back even
  // though none has been sent yet.
  ProgressGate gate(t0);
  EXPECT_FALSE(gate.due(0, 10, t0 + 100ms)) << "(0, total) too soon after the start";
  EXPECT_TRUE(gate.due(3, 10, t0 + 250ms));
  // 150 ms after the report at 250 ms is too soon. The end is let through at 401 ms and again 1 ms
  // later, so the final figures are not lost to the limit.
  EXPECT_FALSE(gate.due(4, 10, t0 + 400ms));
  EXPECT_TRUE(gate.due(10, 10, t0 + 401ms));
  EXPECT_TRUE(gate.due(10, 10, t0 + 402ms));
}

TEST(BadgeNamesTest, DisplayNames) {
  // The name comes from the folder's last part, with or without a closing slash. A folder already
  // called like the product, whatever its case, or a root without a name gives the plain "Quelt",
  // and a given label replaces the folder's name.
  EXPECT_EQ(display_name("/home/u/Documents", std::nullopt), "Quelt (Documents)");
  EXPECT_EQ(display_name("/home/u/Documents/", std::nullopt), "Quelt (Documents)");
  EXPECT_EQ(display_name("/home/u/QUELT", std::nullopt), "Quelt");
  EXPECT_EQ(display_name("/", std::nullopt), "Quelt");
  EXPECT_EQ(display_name("/home/u/x", std::string("Compta")), "Quelt (Compta)");
  // The byte e9 alone is not valid UTF-8. It is replaced by U+FFFD, whose three bytes are ef bf
  // bd, so the name can be passed on as text.
  EXPECT_EQ(display_name(std::string("/home/u/caf\xe9"), std::nullopt), "Quelt (caf\xef\xbf\xbd)");
  // This folder need not exist: the test is on the topmost ancestor, here "/", which does. A
  // deleted folder is thus not mistaken for a disk that is not plugged in.
  EXPECT_FALSE(unplugged("/home/u/anything"));
  EXPECT_TRUE(unplugged("relative/path")) << "its topmost ancestor is the empty path";
}

TEST(BadgeBeginTest, ConnectAttempts) {
  Row row{.link_id = "link_1",
          .root_path = "/home/u/Compta",
          .root_id = "QueltDesktop!tester!1",
          .noted = {},
          .since = 0,
          .wanted = true};
  {
    quelt::drive::cfapi::Unsupported cf;
    auto refused = begin(cf, row, "Quelt (Compta)");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Réservé à Windows.");
  }
  // EACCES is 13, or D in hexadecimal, which is why the texts and log lines below carry
  // 0x8007000D.
  const auto eacces = error::IoError::from_errno(EACCES);
  // Each case fixes the result, the exact calls and the log lines. The calls show where begin()
  // stopped: it looks for the root, and if there is none it checks the folder, registers it and
  // looks again before connecting. A refused folder ends after the check and logs nothing, as it
  // is not a failure of the system.
  const struct {
    std::string name;
    std::function<void(RecordingCloudFiles&)> setup;
    std::string outcome;  // "connected" or the text
    std::vector<std::string> calls;
    std::vector<std::string> log;
  } cases[] = {
      {"registered already",
       [](RecordingCloudFiles& cf) { cf.add_root("QueltDesktop!tester!1", "/home/u/Compta"); },
       "connected",
       {"root_of /home/u/Compta", "connect /home/u/Compta"},
       {}},
      {"refused",
       [](RecordingCloudFiles& cf) { cf.set_refusal(quelt::drive::cfapi::Refusal::Hidden); },
       "Ce dossier est caché, ou dans AppData : Windows n'y affiche pas l'état.",
       {"root_of /home/u/Compta", "check /home/u/Compta"},
       {}},
      {"registered now",
       [](RecordingCloudFiles&) {},
       "connected",
       {"root_of /home/u/Compta", "check /home/u/Compta",
        "register /home/u/Compta QueltDesktop!tester!1 Quelt (Compta)", "root_of /home/u/Compta",
        "connect /home/u/Compta"},
       {}},
      {"registration refused",
       [&](RecordingCloudFiles& cf) { cf.fail("register", eacces); },
       "Windows a refusé d'afficher l'état de ce dossier (0x8007000D) : nouvel essai dans quelques minutes.",
       {"root_of /home/u/Compta", "check /home/u/Compta",
        "register /home/u/Compta QueltDesktop!tester!1 Quelt (Compta)"},
       {"badges: register failed code=\"0x8007000D\""}},
      {"connection refused",
       [&](RecordingCloudFiles& cf) {
         cf.add_root("QueltDesktop!tester!1", "/home/u/Compta");
         cf.fail("connect", eacces);
       },
       "Quelt n'a pas pu se relier au dossier (0x8007000D) : nouvel essai dans quelques minutes.",
       {"root_of /home/u/Compta", "connect /home/u/Compta"},
       {"badges: connect failed code=\"0x8007000D\""}},
  };
  for (const auto& c : cases) {
    // A new back-end and log for each case, since the whole lists are compared and calls from the
    // case before would spoil them.
    RecordingCloudFiles cf;
    c.setup(cf);
    test::LogCapture log;
    auto out = begin(cf, row, "Quelt (Compta)");
    EXPECT_EQ(out ? std::string("connected") : out.error(), c.outcome) << c.name;
    EXPECT_EQ(cf.calls(), c.calls) << c.name;
    EXPECT_EQ(log.lines(), c.log) << c.name;
  }

  // Registered under another id, and the shell not knowing it after the registration.
  RecordingCloudFiles cf;
  // This root covers the row's folder but has another id, so it does not count as ours. After
  // registering, the second look still does not find the row's id, and begin() gives up instead of
  // connecting to a root that would show nothing.
  cf.add_root("OneDrive!1", "/home");
  test::LogCapture log;
  auto lost = begin(cf, row, "Quelt (Compta)");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(),
            "L'Explorateur n'affiche pas l'état dans ce dossier (caché, ou dans AppData) : nouvel essai dans "
            "quelques "
            "minutes.");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"badges: the root is registered and the shell does not know it"});
}

TEST(BadgeCleanupTest, StrayRootsOfOursAreUndone) {
  test::TempDir dir;
  fs::create_directories(dir / "stray" / "sub");
  RecordingCloudFiles cf;
  // The row below wants "kept", so it stays. The next three carry our prefix with this user's name
  // and no row wants them; the last two belong to another user or another program and must not be
  // touched.
  cf.add_root("QueltDesktop!tester!kept", dir / "kept");
  cf.add_root("QueltDesktop!tester!stray", dir / "stray");
  cf.add_root("QueltDesktop!tester!pathless", std::nullopt);
  cf.add_root("QueltDesktop!tester!unplugged", fs::path("relative/on/no/volume"));
  cf.add_root("QueltDesktop!other!x", dir / "other");
  cf.add_root("OneDrive!x", dir / "od");
  // Gives the clean-up one placeholder to turn back into a plain file or folder, which accounts
  // for the single revert counted below.
  cf.set_state(dir / "stray" / "sub", Placeholder::InSync);
  // A root that cannot be unregistered is logged and the clean-up goes on to the next one.
  cf.fail_at("unregister", "QueltDesktop!tester!pathless",
             error::IoError::of_kind(error::IoKind::NotFound, "x"));
  const std::vector<Row> rows{Row{.link_id = "l",
                                  .root_path = dir / "kept",
                                  .root_id = "QueltDesktop!tester!kept",
                                  .noted = {},
                                  .since = 0,
                                  .wanted = true}};
  test::LogCapture log;
  // Three are counted: "stray", "pathless" although its unregistering failed, and "unplugged". The
  // count is of roots found, not of those successfully removed.
  EXPECT_EQ(undo_stray_roots(cf, rows), 3u);
  EXPECT_EQ(cf.count("revert"), 1);
  EXPECT_EQ(cf.count("unregister"), 2) << "the unplugged one is counted and left alone";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"badges: a root of ours no folder wants, undone.",
                                                   "badges: a root of ours no folder wants, undone.",
                                                   "badges: unregister failed code=\"NotFound\"",
                                                   "badges: a root of ours no folder wants, undone."}));
  RecordingCloudFiles failing;
  // When the roots cannot be listed, nothing is undone and the start goes on with a count of zero.
  failing.fail("roots", error::IoError::other("x"));
  EXPECT_EQ(undo_stray_roots(failing, {}), 0u);
}

// ---- A drive with badges ----

// The link's badge task stopped, as the link removal and the sign-out stop it.
asio::awaitable<int> stopped(std::shared_ptr<Shared> shared, std::string id) {
  // The arguments are taken by value so that they live in the coroutine while it is suspended; the
  // explorer being stopped must not go away before stop() has finished.
  auto stopping = shared->explorer()->stop(std::move(id));
  co_await std::move(stopping);
  co_return 0;
}

// Rows and the back-end's roots and failures are set up first, then open() starts the drive and
// its badge tasks. The tasks sleep on the manual clock, so tests wait until a task sleeps for the
// expected time and then advance the clock by it.
class ExplorerWorld : public ::testing::Test {
 protected:
  // The drive is closed first, while the clock, back-end, queue, session and directories it uses
  // still exist.
  ~ExplorerWorld() override { drive.reset(); }

  // The drive opened with `rows` in badges.json.
  void open(const std::vector<Row>& rows) {
    // The file is written before the drive opens because the start reads it to repair roots and
    // start its tasks. With no rows no file is written, which also covers a first start.
    if (!rows.empty())
      test::write_bytes(w.dir / "badges.json", *quelt::drive::cfapi::serialize_store(StoreFile{rows}));
    DriveOptions options;
    // The watcher is off and following is put an hour away, so that badge passes come from the
    // manual clock and not from file events or real time.
    options.watch = false;
    options.follow_interval = 1h;
    options.badge_period = kPeriod;
    options.badge_backend = cf;
    options.badge_clock = clock;
    drive = Runtime::open(w.runtime->executor(), session, queue,
                          *start_listener(std::make_unique<ffi::test_world::Recorder>(calls)),
                          std::make_shared<std::atomic<bool>>(false), options)
                .value();
  }
  const std::shared_ptr<Shared>& shared() const { return drive->shared(); }
  // Usable after open() alone, since the drive is null until then.
  const Explorer& explorer() const { return *shared()->explorer(); }

  // A link row in the database on its own folder, and its badge row.
  Row link(const std::string& name, bool wanted) {
    fs::create_directories(w.temp.path() / "disk" / name);
    // A connection of its own, so a link can be made before the drive is opened as well as while
    // it runs.
    sqlite::Connection db = datadir::open_state(w.dir).value();
    auto made = quelt::drive::link::Link::create(
                    db,
                    quelt::drive::link::NewLink{"org1", "space1", w.temp.path() / "disk" / name,
                                                quelt::drive::link::Zadedo{"f1"}},
                    "/" + name)
                    .value();
    // The root id ends in the id of the link just made, so each row names a different root. With
    // wanted false the row asks for its badges to be removed.
    return Row{.link_id = made.id,
               .root_path = made.local_root,
               .root_id = "QueltDesktop!tester!" + made.id,
               .noted = {},
               .since = 5,
               .wanted = wanted};
  }

  // A badge row on a folder that no link holds: the board stays empty, no round changes it, and
  // every path is outside any link (state 12).
  Row folder_row(const std::string& name, bool wanted) {
    const fs::path root = w.temp.path() / "disk" / name;
    fs::create_directories(root);
    return Row{.link_id = "link_" + name,
               .root_path = root,
               .root_id = "QueltDesktop!tester!" + name,
               .noted = {},
               .since = 5,
               .wanted = wanted};
  }
  // Moves the clock by the board's poll until the link shows its badges.
  bool shown_after_polls(const std::string& id) {
    // Each round looks first and then moves the clock, if something really sleeps for the poll's
    // length. Advancing without a sleeper would shift the time from which the next sleep is
    // counted.
    return test::eventually([&] {
      if (explorer().info(id).state == State::Shown) return true;
      if (clock->sleeping_for(kBoardPoll, std::chrono::milliseconds(50))) clock->advance(kBoardPoll);
      return false;
    });
  }

  int badges_events(const std::string& id) {
    int n = 0;
    for (const auto& e : calls->drives())
      if (const auto* b = std::get_if<ffi::drive::DriveEvent::Badges>(&e.value); b && b->link_id == id) ++n;
    return n;
  }
  bool reaches(const std::string& id, State state) {
    // Waits in real time and leaves the clock alone, so it suits changes that do not depend on a
    // sleep.
    return test::eventually([&] { return explorer().info(id).state == state; });
  }

  // The members are declared in the order they need each other: the session and the queue are
  // opened from the world's directories, and the drive, which uses them all, comes last.
  test::World w;
  session::Session session = w.open(test::tokens_of("a0", "r0", 3600s));
  queue::Queue queue = queue::Queue::open(w.dir).value();
  std::shared_ptr<ffi::test_world::Calls> calls = std::make_shared<ffi::test_world::Calls>();
  std::shared_ptr<RecordingCloudFiles> cf = std::make_shared<RecordingCloudFiles>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Runtime> drive;
};

TEST_F(ExplorerWorld, InfoReadsTheRowWithoutALiveEntryAndEachChangeIsOneEvent) {
  open({});
  // An explorer of its own, so that no badge task of the drive's start runs for these rows.
  const Explorer own(cf, w.temp.path() / "data" / "host" / "account", clock);
  const Row wanted = link("A", true);
  const Row unwanted = link("B", false);
  ASSERT_TRUE(own.store().put(wanted));
  ASSERT_TRUE(own.store().put(unwanted));
  // Without a live entry the state is worked out from the row: a wanted one is starting, an
  // unwanted one is being removed, and an id without a row is off.
  EXPECT_EQ(own.info(wanted.link_id).state, State::Starting);
  EXPECT_EQ(own.info(unwanted.link_id).state, State::Removing);
  EXPECT_EQ(own.info("link_none"), (ExplorerInfo{.link_id = "link_none",
                                                 .message = std::nullopt,
                                                 .done = 0,
                                                 .total = 0,
                                                 .left = 0,
                                                 .failures = 0,
                                                 .state = State::Off}));
  // From "data/host/account" the file is two levels up, directly in "data", so the accounts below
  // that folder share it.
  EXPECT_EQ(own.roots_file(), w.temp.path() / "data" / ".explorer-roots");

  const std::string id = wanted.link_id;
  own.set(*shared(), id, Change{Change::Refused{"Réservé à Windows."}});
  own.set(*shared(), id, Change{Change::Progress{3, 9}});
  // One failure code with a count of 1 gives failures = 1, and second = 4 gives left = 4.
  Tally tally = unclean();
  tally.second = 4;
  own.set(*shared(), id, Change{Change::Shown{tally}});
  // The change to Shown drops the earlier refusal text but keeps the progress 3 of 9. It is the
  // change to Removing that sets the progress back to zero.
  EXPECT_EQ(own.info(id), (ExplorerInfo{.link_id = id,
                                        .message = std::nullopt,
                                        .done = 3,
                                        .total = 9,
                                        .left = 4,
                                        .failures = 1,
                                        .state = State::Shown}));
  own.set(*shared(), id, Change{Change::Removing{}});
  EXPECT_EQ(own.info(id).done, 0u);
  // Removed drops the live entry, so info() falls back on the stored row. That row is still wanted
  // here, hence Starting rather than Off.
  own.set(*shared(), id, Change{Change::Removed{}});
  EXPECT_EQ(own.info(id).state, State::Starting) << "off again: the row speaks";
  // Each change is one report; the mailbox folds those still waiting into one.
  ASSERT_TRUE(test::eventually([&] { return badges_events(id) >= 1; }));
  // Five changes were made above, so five events at most. Fewer may arrive, because waiting ones
  // are merged.
  EXPECT_LE(badges_events(id), 5);

  // An unchanged noted list does not rewrite the file.
  LockedKeeper keeper(cf, wanted.root_path, {});
  // The time is compared as well as the text: writing the same bytes again would leave the text
  // equal and still be a needless write.
  const auto before = fs::last_write_time(own.store().path());
  const std::string text = test::read_bytes(own.store().path());
  save_noted(own, id, keeper);
  EXPECT_EQ(test::read_bytes(own.store().path()), text);
  EXPECT_EQ(fs::last_write_time(own.store().path()), before);

  // After the sign-out flag, spawn starts and records nothing.
  EXPECT_FALSE(own.sign_out());
  // The row is still stored and wanted, so nothing but the sign-out flag keeps a task from
  // starting here.
  own.spawn(shared(), id);
  EXPECT_FALSE(own.has_task(id));
}

TEST_F(ExplorerWorld, AWantedRowIsConnectedPassedShownAndItsFailingPassesBackOff) {
  const Row row = folder_row("A", true);
  test::write_bytes(row.root_path / "a.txt", "x");
  fs::create_directories(row.root_path / "d");
  test::write_bytes(row.root_path / "d" / "b.txt", "x");
  // This one file fails to convert in each pass until it is healed, which keeps the passes failing
  // while the rest of the folder succeeds.
  cf->fail_at("convert", row.root_path / "a.txt", error::IoError::from_errno(EACCES));
  open({row});

  ASSERT_TRUE(shown_after_polls(row.link_id));
  EXPECT_TRUE(explorer().connected(row.link_id));
  EXPECT_EQ(cf->open_connections(), 1);
  const auto first = explorer().info(row.link_id);
  // The failure is a.txt, which is also the one item left. The total of 3 is made of a.txt, the
  // folder d and d/b.txt.
  EXPECT_EQ(first.failures, 1u);
  EXPECT_EQ(first.left, 1u);
  EXPECT_EQ(first.total, 3u) << "the first pass showed its progress";
  EXPECT_EQ(cf->state_of(row.root_path / "d" / "b.txt"), Placeholder::OutOfSync)
      << "outside: made a placeholder";
  const int register_calls = cf->count("register");
  EXPECT_EQ(register_calls, 1);

  // Two failing passes: one period, then two periods apart.
  const auto passes = [&] { return cf->count("state " + (row.root_path / "a.txt").string()); };
  // The state of a.txt is read once in a pass, so counting those reads counts the passes.
  ASSERT_EQ(passes(), 1);
  // The task must be asleep before the clock moves. If it went to sleep after the advance, it
  // would wait another whole period and the next check would time out.
  ASSERT_TRUE(clock->sleeping_for(kPeriod));
  clock->advance(kPeriod);
  ASSERT_TRUE(test::eventually([&] { return passes() == 2; }));
  ASSERT_TRUE(clock->sleeping_for(2 * kPeriod));
  // Stops one second short of the 60 s: the task must still be sleeping with 1 s left and no third
  // pass made. The last second then brings it.
  clock->advance(2 * kPeriod - 1s);
  ASSERT_TRUE(clock->sleeping_for(1s));
  EXPECT_EQ(passes(), 2);
  clock->advance(1s);
  ASSERT_TRUE(test::eventually([&] { return passes() == 3; }));

  // Healed: a clean pass, then the next one 600 s later. The third pass has ended (its wait is set)
  // before the heal: healed while it ran, it could pass and wait 600 s at once.
  ASSERT_TRUE(clock->sleeping_for(4 * kPeriod));
  cf->heal("convert");
  clock->advance(4 * kPeriod);
  // The two conditions cover both ends of the pass: the read of a.txt happens during it, and the
  // failures fall to zero when its result is stored.
  ASSERT_TRUE(test::eventually([&] { return passes() == 4 && explorer().info(row.link_id).failures == 0; }));
  ASSERT_TRUE(clock->sleeping_for(600s));

  // Stopped: the task ends, the connection closes, the live state stays.
  test::run(*w.runtime, stopped(shared(), row.link_id));
  EXPECT_FALSE(explorer().connected(row.link_id));
  EXPECT_EQ(cf->open_connections(), 0);
  EXPECT_EQ(explorer().info(row.link_id).state, State::Shown);
  EXPECT_EQ(*shared()->feed()->clients(), 0u) << "the task's registration with the feed went with it";
}

TEST_F(ExplorerWorld, AnIncompleteUndoIsRetriedWithADoublingDelay) {
  const Row row = link("A", false);
  test::write_bytes(row.root_path / "a.txt", "x");
  // The root and one converted file are there from an earlier time, so the removal has something
  // to revert and something to unregister.
  cf->add_root(row.root_id, row.root_path);
  cf->set_state(row.root_path / "a.txt", Placeholder::InSync);
  // Reverting the files works and unregistering does not, so the removal remains half done and has
  // to be tried again.
  cf->fail("unregister", error::IoError::from_errno(EACCES));
  test::LogCapture log;
  open({row});

  const auto attempts = [&] { return cf->count("unregister"); };
  // The first attempt comes at the start without any move of the clock; the delays apply to the
  // attempts after it.
  ASSERT_TRUE(test::eventually([&] { return attempts() == 1; }));
  EXPECT_EQ(explorer().info(row.link_id).state, State::Removing);
  EXPECT_EQ(cf->state_of(row.root_path / "a.txt"), Placeholder::Plain) << "reverted";
  // The delay doubles from 30 s to 480 s; the next would be 960 s and is held at 600 s. The value
  // appears twice to show that it stays there.
  for (const auto delay : {30s, 60s, 120s, 240s, 480s, 600s, 600s}) {
    const int before = attempts();
    ASSERT_TRUE(clock->sleeping_for(delay)) << delay.count();
    clock->advance(delay);
    ASSERT_TRUE(test::eventually([&] { return attempts() == before + 1; })) << delay.count();
  }
  // The row is the sole record that this root still has to be undone. Dropped too early, it would
  // leave the removal without a task to retry it.
  EXPECT_EQ(explorer().store().row(row.link_id), row) << "the row stays until its root is gone";
  const auto lines = log.lines();
  // Eight lines: the first attempt and one for each of the seven delays.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "badges: unregister failed code=\"0x8007000D\""), 8);

  // Unregistered at last: the row goes, the live state is off, the task ends.
  cf->heal("unregister");
  // Healing the back-end does not wake the task. It is still in its 600 s sleep, which has to run
  // out before the attempt that succeeds.
  ASSERT_TRUE(clock->sleeping_for(600s));
  clock->advance(600s);
  ASSERT_TRUE(test::eventually([&] { return !explorer().store().row(row.link_id); }));
  ASSERT_TRUE(reaches(row.link_id, State::Off));
  // The task gives up its registration with the status feed when it ends, so zero clients shows
  // that it did not stay behind after the removal.
  ASSERT_TRUE(test::eventually([&] { return *shared()->feed()->clients() == 0; }));
  EXPECT_TRUE(cf->root_list().empty());
}

TEST_F(ExplorerWorld, TheStartRepairsStrayRootsThenStartsATaskPerRow) {
  const Row row = link("A", false);
  cf->add_root(row.root_id, row.root_path);
  // No row names this root, so the repair at the start has to undo it. The root above has a row
  // and is left to that row's own task.
  cf->add_root("QueltDesktop!tester!gone", w.temp.path() / "gone");
  test::LogCapture log;
  open({row});
  ASSERT_TRUE(test::eventually([&] { return !explorer().store().row(row.link_id); }));
  ASSERT_TRUE(reaches(row.link_id, State::Off));
  EXPECT_TRUE(cf->root_list().empty());
  const auto lines = log.lines();
  // One root is reported as stray though two are gone at the end: the other was removed by its
  // row's task and is not counted here.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "badges: stray roots undone at start undone=1"),
            lines.end());
  // When the last row goes, the file is kept with an empty list rather than deleted.
  EXPECT_EQ(test::read_bytes(w.dir / "badges.json"), "{\n  \"links\": []\n}");
}

}  // namespace
}  // namespace quelt::drive::runtime::explorer
