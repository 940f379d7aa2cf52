// test-label: net
#include "update/updates.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/facade.hpp"
#include "keychain.hpp"
#include "net/network.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/log_capture.hpp"
#include "support/quiet_listener.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "ui/task.hpp"
#include "update/relaunch.hpp"
#include "util/sha256.hpp"

namespace quelt::update {
namespace {

namespace fs = std::filesystem;
namespace mu = model::update;
using namespace std::chrono_literals;
using test::Response;

// The manifest gives the AppImage as a bare file name, which is resolved against the feed's own
// folder: that is why both paths share /linux/stable/.
constexpr const char* kFeed = "/linux/stable/manifest.json";
constexpr const char* kAppImage = "/linux/stable/Quelt-0.2.0.AppImage";

// Size and hash are computed from the given bytes, so the manifest matches a download of exactly
// those bytes. The version is pasted in without JSON escaping and must not contain quotes or
// backslashes.
std::string manifest(const std::string& bytes, const std::string& version = "0.2.0") {
  return R"({"schema":1,"version":")" + version + R"(","appimage":{"url":"Quelt-0.2.0.AppImage","size":)" +
         std::to_string(bytes.size()) + R"(,"sha256":")" + util::sha256_hex(bytes) + "\"}}";
}

// Repeatable content without a random source: the first bytes are 7, 138 and 18 (269 % 251). The
// pattern repeats after 251 bytes, which does not divide the chunk sizes used here, so chunks put
// together in the wrong order change the hash.
std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

// No automatic check during a test unless it asks for one.
constexpr Schedule kQuiet{std::chrono::hours(1), std::chrono::hours(6), 20ms};

// The owner on this thread's default main context, over a real facade talking to the fake service's
// feed, with a fake AppImage in a temporary folder (`dir` when given: a folder the test controls).
struct OwnerWorld {
  // Declared before dir and target because their initializers use it. It also holds the session's
  // data, which therefore stays writable when a test makes the AppImage's folder read-only.
  test::TempDir temp;
  fs::path dir;
  fs::path target;
  test::FakeService service;
  std::shared_ptr<ffi::QueltDesktop> desktop;
  // The states handed to the callback of start(), in order. The tests compare this history as well
  // as the current state, which shows extra or missing callbacks.
  std::vector<mu::UpdateState> seen;

  explicit OwnerWorld(std::optional<fs::path> folder = std::nullopt)
      : dir(folder.value_or(temp.path() / "app")), target(dir / "Quelt_Desktop.AppImage") {
    fs::create_directories(dir);
    // A recognizable content: the install tests read it back to tell whether the running file was
    // replaced.
    test::write_bytes(target, "running");
    ffi::Options options;
    auto store = std::make_shared<keychain::MemoryKeychain>();
    options.session = session::SessionConfig::make(temp.path() / "data", store);
    net::Settings settings;
    // Requests must reach the local fake service directly.
    settings.proxy = net::ProxyMode::None{};
    options.session.network = net::Network::with(temp.path() / "data", settings, store);
    options.live_events = false;
    auto created = ffi::QueltDesktop::with_options(
        std::move(options), ffi::make_owned<test::QuietListener>(), ui::main_thread());
    // The ASSERT macros return from the enclosing function and cannot be used in a constructor, so
    // failure is thrown.
    if (!created) throw std::runtime_error("no facade");
    desktop = std::make_shared<ffi::QueltDesktop>(std::move(*created));
  }
  // The facade goes first, then the main context is run until nothing is pending, for 2 s at most.
  // Work already queued thus runs while the service, the folder and seen still exist, and does not
  // leak into the next test on the same context.
  ~OwnerWorld() {
    desktop.reset();
    test::spin_until([] { return !g_main_context_pending(nullptr); }, 2s);
  }

  // Serves the manifest and the whole file at once. Tests that need to observe the download in
  // progress set a streaming route instead.
  void offer(const std::string& bytes) {
    service.route("GET", kFeed, Response::json(200, manifest(bytes)));
    service.route("GET", kAppImage, Response::text(200, bytes, "application/octet-stream"));
  }
  std::shared_ptr<Updates> start(Schedule schedule = kQuiet) {
    // The running version is 0.1.3, so a manifest for 0.2.0 offers an update and one for 0.1.3
    // does not.
    auto updater = *Updater::create(target, service.url(kFeed), *Version::parse("0.1.3"));
    // The callback captures this world by address: the world has to outlive the owner and stay
    // where it is. The tests declare it before their updates variable, so it is destroyed after
    // it.
    return Updates::start(
        desktop, updater, [this](const mu::UpdateState& state) { seen.push_back(state); }, schedule);
  }
  // A check begins by fetching the manifest, so this count tells how many checks reached the feed.
  std::size_t manifests() const { return service.requests_to("GET", kFeed).size(); }
  // Also true before a first check has begun. After ask() it can be waited for directly, since
  // ask() marks the check as running before returning; with timers it has to be combined with a
  // count of manifests.
  static bool settled(const Updates& updates) { return !updates.checks().running; }
};

// The percentages an asked download showed between Checking and Ready: each state once, rising.
std::vector<int> walk_percentages(const std::vector<mu::UpdateState>& seen) {
  // A broken walk gives a single negative number that says which rule failed: -1 for wrong ends,
  // -2 for a state in between that is not a download of 0.2.0, -3 for a percentage that did not
  // rise. Callers print the vector on failure.
  std::vector<int> percents;
  // The size is tested first because front() and back() need a non-empty vector.
  if (seen.size() < 2 || seen.front() != mu::UpdateState(mu::Checking{}) ||
      seen.back() != mu::UpdateState(mu::Ready{"0.2.0"})) {
    return {-1};
  }
  // Skips Checking at the front and Ready at the back. Written as i + 1 < size() to avoid
  // subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    const auto* downloading = std::get_if<mu::Downloading>(&seen[i]);
    if (!downloading || downloading->version != "0.2.0") return {-2};
    if (!percents.empty() && downloading->percent <= percents.back()) return {-3};
    percents.push_back(downloading->percent);
  }
  return percents;
}

// Accepts further values and any order, because a sampled download may show percentages the test
// did not plan.
bool contains(const std::vector<int>& values, std::initializer_list<int> wanted) {
  for (int w : wanted) {
    if (std::find(values.begin(), values.end(), w) == values.end()) return false;
  }
  return true;
}

// Compares neighbours only: a state may come back later, as Checking does after a failure. Zero or
// one state passes.
bool no_repeats(const std::vector<mu::UpdateState>& seen) {
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (seen[i] == seen[i - 1]) return false;
  }
  return true;
}

TEST(UpdatesTest, WithoutAnAppImageThereIsNoOwnerAndNoRequest) {
  // With the variable unset, start() without an updater has no AppImage to work on and returns
  // null.
  test::ScopedEnv appimage("APPIMAGE", std::nullopt);
  OwnerWorld world;
  world.offer(payload(100));
  int calls = 0;
  auto updates = Updates::start(world.desktop, [&calls](const mu::UpdateState&) { ++calls; });
  EXPECT_EQ(updates, nullptr);
  // The same with an explicit null updater. The 1 ms periods would make a timer started by mistake
  // fire during the frames below.
  EXPECT_EQ(
      Updates::start(
          world.desktop, nullptr, [&calls](const mu::UpdateState&) { ++calls; }, Schedule{1ms, 1ms, 1ms}),
      nullptr);
  test::spin_frames(3);
  EXPECT_EQ(world.service.request_count(), 0u);
  EXPECT_EQ(calls, 0);
}

TEST(UpdatesTest, AnAskedCheckWalksCheckingDownloadingAndReady) {
  OwnerWorld world;
  // 409600 bytes, so a quarter is 102400 and each one moves the percentage by exactly 25.
  const std::string bytes = payload(400 * 1024);
  world.service.route("GET", kFeed, Response::json(200, manifest(bytes)));
  world.service.route("GET", kAppImage, Response::streaming(200, "application/octet-stream"));
  auto updates = world.start();
  ASSERT_TRUE(updates);

  updates->ask();
  updates->ask();  // a second ask while the first runs starts nothing
  // The state changes inside ask() itself, before the main loop has turned.
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Checking{}));
  ASSERT_TRUE(test::spin_until([&] { return world.service.stream_count() > 0; }));
  auto stream = world.service.wait_for_stream(0, 20s);
  ASSERT_TRUE(stream);
  const std::size_t quarter = bytes.size() / 4;
  for (int part = 1; part <= 3; ++part) {
    stream->send(bytes.substr((part - 1) * quarter, quarter));
    // Each percentage is awaited before the next quarter is sent; sent in one go, the follower
    // could miss 25 or 50. Part 3 expects 75, and the last quarter is not checked this way because
    // Ready may follow it at once.
    const mu::UpdateState expected = mu::Downloading{"0.2.0", static_cast<std::uint8_t>(25 * part)};
    ASSERT_TRUE(test::spin_until([&] { return updates->state() == expected; })) << part;
  }
  stream->send(bytes.substr(3 * quarter));
  stream->finish();
  ASSERT_TRUE(test::spin_until([&] { return OwnerWorld::settled(*updates); }));

  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Ready{"0.2.0"}));
  EXPECT_EQ(mu::restart_label(updates->state()), "Redémarrer pour mettre à jour (0.2.0)");
  EXPECT_EQ(world.manifests(), 1u);
  EXPECT_TRUE(no_repeats(world.seen));
  // The follower may also catch the start (0 %) and the last chunk before verification (100 %).
  const auto percents = walk_percentages(world.seen);
  EXPECT_TRUE(contains(percents, {25, 50, 75})) << testing::PrintToString(percents);
  // Only its length is used below, to show that forget() and a new ask() in the Ready state call
  // nothing back.
  const auto walk = world.seen;
  EXPECT_TRUE(fs::exists(world.dir / ".Quelt_Desktop.AppImage.update-0.2.0"));

  // Ready stays: the preferences closing, asking again.
  updates->forget();
  updates->ask();
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Ready{"0.2.0"}));
  EXPECT_EQ(world.seen.size(), walk.size());
}

TEST(UpdatesTest, ALargeAskedDownloadCallsBackOncePerShownPercentage) {
  OwnerWorld world;
  // One mebibyte is 1/64 of the file, about 1.56 %, so some percentages are necessarily skipped.
  // That is why this test checks bounds and order and not a list of values.
  constexpr std::size_t kChunk = 1 << 20;
  const std::string bytes = payload(64 * kChunk);
  world.service.route("GET", kFeed, Response::json(200, manifest(bytes)));
  world.service.route("GET", kAppImage, Response::streaming(200, "application/octet-stream"));
  auto updates = world.start();
  updates->ask();
  ASSERT_TRUE(test::spin_until([&] { return world.service.stream_count() > 0; }));
  auto stream = world.service.wait_for_stream(0, 20s);
  ASSERT_TRUE(stream);
  // Throttled: each mebibyte goes out once the previous one has been taken.
  for (std::size_t sent = 0; sent < bytes.size(); sent += kChunk) {
    stream->send(bytes.substr(sent, kChunk));
    ASSERT_TRUE(test::spin_until([&] {
      // An absent progress also ends the wait: if the download has stopped, the test goes on to
      // the state check below and fails there instead of timing out here.
      auto progress = updates->updater()->progress();
      return !progress || progress->received >= sent + kChunk;
    }));
  }
  stream->finish();
  ASSERT_TRUE(test::spin_until([&] { return OwnerWorld::settled(*updates); }));
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Ready{"0.2.0"}));
  EXPECT_TRUE(no_repeats(world.seen));
  const auto percents = walk_percentages(world.seen);
  ASSERT_FALSE(percents.empty());
  EXPECT_GE(percents.front(), 0) << testing::PrintToString(percents);
  // The upper bound is Checking, the 101 values from 0 to 100, and Ready. A callback per received
  // chunk or per tick that repeated a percentage would already fail no_repeats.
  EXPECT_LE(world.seen.size(), 1u + 101u + 1u);
  std::printf("64 MiB asked download: %zu change callbacks (%zu percentages)\n", world.seen.size(),
              percents.size());

  // Once it has ended nothing calls back any more.
  const auto calls = world.seen.size();
  int ticks = 0;
  // A second timer on the same main loop. Its five ticks of 20 ms prove that the loop really ran
  // for a while, so the unchanged count is not just the result of an idle loop.
  guint witness = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  ASSERT_TRUE(test::spin_until([&] { return ticks >= 5; }));
  // The source holds the address of the local ticks and has to be removed before the test returns.
  g_source_remove(witness);
  EXPECT_EQ(world.seen.size(), calls);
}

TEST(UpdatesTest, TheTimersCheckQuietlyAndShowOnlyAReadyUpdate) {
  OwnerWorld world;
  world.offer(payload(64 * 1024));
  // The first check comes after 10 ms and the repeats every 30 ms, short enough to see several
  // within one test.
  auto updates = world.start(Schedule{10ms, 30ms, 20ms});
  ASSERT_TRUE(updates);
  // The first check, then at least one repeat.
  ASSERT_TRUE(test::spin_until([&] { return world.manifests() >= 2 && OwnerWorld::settled(*updates); }));
  // One callback for at least two checks: the automatic ones show neither Checking nor
  // Downloading, and finding the same update again does not report it twice.
  EXPECT_EQ(world.seen, std::vector<mu::UpdateState>{mu::Ready{"0.2.0"}});

  // The feed no longer offers it: the staged file goes, the block still shows Ready.
  world.service.route("GET", kFeed, Response::json(200, manifest("x", "0.1.3")));
  // Read after the route has changed, so later requests get the new manifest. Waiting for two more
  // of them, and for the check to settle, leaves time for the first to have been fully handled.
  const auto before = world.manifests();
  ASSERT_TRUE(
      test::spin_until([&] { return world.manifests() > before + 1 && OwnerWorld::settled(*updates); }));
  EXPECT_FALSE(fs::exists(world.dir / ".Quelt_Desktop.AppImage.update-0.2.0"));
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Ready{"0.2.0"}));
  EXPECT_EQ(world.seen.size(), 1u);

  // Dropping the owner stops its timers.
  std::weak_ptr<Updates> weak = updates;
  updates.reset();
  // A repeating timer that owned a strong reference would keep the object alive and this wait
  // would time out.
  ASSERT_TRUE(test::spin_until([&] { return weak.expired(); }));
}

TEST(UpdatesTest, AnAutomaticCheckThatFindsNothingOrFailsShowsNothing) {
  OwnerWorld world;
  test::LogCapture logs;
  // The automatic failure has to be found in the log, since nothing is shown for it.
  world.service.route("GET", kFeed, Response::empty(503));
  auto updates = world.start(Schedule{10ms, 30ms, 20ms});
  ASSERT_TRUE(test::spin_until([&] { return world.manifests() >= 2 && OwnerWorld::settled(*updates); }));
  EXPECT_TRUE(world.seen.empty());
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Idle{}));
  bool logged = false;
  // One matching line is enough: several checks fail during the wait and the number of log lines
  // depends on timing.
  for (const auto& line : logs.lines()) logged |= line == "updates: serveur des mises à jour : HTTP 503";
  EXPECT_TRUE(logged);
}

TEST(UpdatesTest, AskingDuringAnAutomaticDownloadShowsCheckingThenThePercentage) {
  OwnerWorld world;
  const std::string bytes = payload(200 * 1024);
  world.service.route("GET", kFeed, Response::json(200, manifest(bytes)));
  world.service.route("GET", kAppImage, Response::streaming(200, "application/octet-stream"));
  auto updates = world.start();
  // Started by hand, because the first automatic check of kQuiet is an hour away.
  updates->auto_check();
  ASSERT_TRUE(test::spin_until([&] { return world.service.stream_count() > 0; }));
  auto stream = world.service.wait_for_stream(0, 20s);
  ASSERT_TRUE(stream);
  stream->send(bytes.substr(0, bytes.size() / 2));
  ASSERT_TRUE(test::spin_until([&] {
    auto progress = updates->updater()->progress();
    // Exactly half, 102400 of 204800 bytes, must have arrived before the user asks, so that the
    // first percentage shown can be predicted.
    return progress && progress->received == bytes.size() / 2;
  }));
  EXPECT_TRUE(world.seen.empty());

  // The ask joins the check in progress: it makes it visible without a second manifest request, as
  // the count at the end confirms.
  updates->ask();
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Checking{}));
  ASSERT_TRUE(test::spin_until([&] {
    return updates->state() == mu::UpdateState(mu::Downloading{"0.2.0", 50});
  }));
  stream->send(bytes.substr(bytes.size() / 2));
  stream->finish();
  ASSERT_TRUE(test::spin_until([&] { return OwnerWorld::settled(*updates); }));
  const auto percents = walk_percentages(world.seen);
  // The first percentage is 50, not 0, because the walk starts from what the download has already
  // received. contains() stands on the left so that front() is not called on an empty vector.
  EXPECT_TRUE(contains(percents, {50}) && percents.front() == 50) << testing::PrintToString(percents);
  EXPECT_EQ(world.manifests(), 1u);
}

TEST(UpdatesTest, AnAskedCheckShowsItsLineUntilForgotten) {
  OwnerWorld world;
  auto updates = world.start();

  // Nothing newer.
  world.service.route("GET", kFeed, Response::json(200, manifest("x", "0.1.3")));
  // Equal versions are not an update. No route serves an AppImage in this test, so the check has
  // to end on the manifest alone.
  updates->ask();
  ASSERT_TRUE(test::spin_until([&] { return OwnerWorld::settled(*updates); }));
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::UpToDate{"0.1.3"}));
  updates->forget();
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Idle{}));

  // A failure; asking again from its "Réessayer" button.
  world.service.route("GET", kFeed, Response::empty(502));
  updates->ask();
  ASSERT_TRUE(test::spin_until([&] { return OwnerWorld::settled(*updates); }));
  const mu::UpdateState failed =
      mu::Failed{"Le serveur des mises à jour ne répond pas (HTTP 502) : réessayez plus tard."};
  EXPECT_EQ(updates->state(), failed);
  updates->ask();
  // Asking again replaces the failure directly, without passing through Idle; the expected walk
  // below relies on that.
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Checking{}));
  ASSERT_TRUE(test::spin_until([&] { return OwnerWorld::settled(*updates); }));
  updates->forget();
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Idle{}));

  // Three asks and two forgets: each ask gives Checking and its result, each forget gives Idle.
  // The two failures are equal but not adjacent, so both are reported.
  const std::vector<mu::UpdateState> walk = {
      mu::Checking{}, mu::UpToDate{"0.1.3"}, mu::Idle{}, mu::Checking{},
      failed,         mu::Checking{},        failed,     mu::Idle{}};
  EXPECT_EQ(world.seen, walk);
  EXPECT_EQ(world.manifests(), 3u);
}

TEST(UpdatesTest, AFolderThatCannotBeWrittenBlocksTheChecks) {
  test::TempDir mount_dir;
  // Declared after mount_dir and so destroyed before it: the mount is gone when the temporary
  // folder is removed, including after a failed ASSERT. MNT_DETACH works even while something
  // still uses the mount.
  struct Unmount {
    fs::path at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{mount_dir.path()};
  // Root ignores permission bits, so mode 0555 would block nothing. A read-only file system stops
  // root as well.
  const bool root = ::geteuid() == 0;
  if (root) {
    // Even root may lack the right to mount, in a container for instance; the case cannot be
    // produced there and is skipped.
    if (::mount("tmpfs", mount_dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0)
      GTEST_SKIP() << "no tmpfs mount here";
    unmount.mounted = true;
  }
  // Has to come before the folder turns read-only, because the constructor writes the fake
  // AppImage into it.
  OwnerWorld world(mount_dir.path());
  world.offer(payload(1000));
  if (root) {
    // A remount replaces the options, so MS_NOSUID and MS_NODEV are given again next to the new
    // MS_RDONLY.
    ASSERT_EQ(::mount("tmpfs", mount_dir.path().c_str(), "tmpfs",
                      MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
              0);
  } else {
    fs::permissions(mount_dir.path(), fs::perms(0555));
  }
  // Gives the folder its write permission back before mount_dir tries to delete what it contains.
  // With root there is no mode to restore, since unmounting does the work.
  struct Restore {
    fs::path at;
    bool root;
    ~Restore() {
      if (!root) fs::permissions(at, fs::perms(0755));
    }
  } restore{mount_dir.path(), root};

  test::LogCapture logs;
  auto updates = world.start(Schedule{10ms, 20ms, 20ms});
  // One request is expected even here: the feed is read before the folder is found to be
  // unwritable.
  ASSERT_TRUE(test::spin_until([&] { return world.manifests() >= 1 && OwnerWorld::settled(*updates); }));
  const mu::UpdateState blocked =
      mu::Blocked{"Mise à jour impossible : le dossier de l'application n'est pas modifiable"};
  EXPECT_EQ(updates->state(), blocked);
  EXPECT_EQ(world.seen, std::vector<mu::UpdateState>{blocked});
  // A blocked folder is shown to the user and not logged by the check. rfind with position 0
  // matches at the start of the line only, so other log lines may appear.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.rfind("updates:", 0), std::string::npos) << line;

  // Neither the timer nor the user starts another check: wait out several of the timer's periods.
  updates->ask();
  // An accepted ask would already have marked the check as running at this point.
  EXPECT_FALSE(updates->checks().running);
  int ticks = 0;
  guint witness = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  // Six ticks of 20 ms cover about six of the owner's own 20 ms periods, enough for a timer that
  // was still active to show up in the request count.
  ASSERT_TRUE(test::spin_until([&] { return ticks >= 6; }));
  g_source_remove(witness);
  EXPECT_EQ(world.manifests(), 1u);
  EXPECT_EQ(updates->state(), blocked);
  EXPECT_EQ(world.seen.size(), 1u);
}

TEST(UpdatesTest, UpdateErrorsBecomeFailures) {
  using F = mu::Failure;
  // The text of the transport error is dropped: the shown failure says only that the network was
  // at fault, while an HTTP error keeps its code.
  EXPECT_EQ(failure(UpdateError::Network{
                error::TransportError::make(error::TransportError::Kind::Connect, "refusée")}),
            F(F::Network{}));
  EXPECT_EQ(failure(UpdateError::Http{404}), F(F::Http{404}));
  // An unreadable manifest and a refused file end in the same failure, without the detail given
  // here.
  EXPECT_EQ(failure(UpdateError::manifest("json")), F(F::Invalid{}));
  EXPECT_EQ(failure(UpdateError::rejected("taille")), F(F::Invalid{}));
  EXPECT_EQ(failure(UpdateError::NotWritable{}), F(F::NotSaved{}));
  // A check cut short by the facade going away answers "interrompu", a File error.
  EXPECT_EQ(failure(UpdateError::file("interrompu")), F(F::NotSaved{}));
}

}  // namespace
}  // namespace quelt::update

namespace quelt::update {
namespace {

// An owner with 0.2.0 staged through an asked check against the fake service.
std::shared_ptr<Updates> staged(OwnerWorld& world, const std::string& bytes) {
  // Returns null when a step fails, because ASSERT cannot be used in a function that returns a
  // value; callers have to assert the result.
  world.offer(bytes);
  auto updates = world.start();
  updates->ask();
  if (!test::spin_until([&] { return OwnerWorld::settled(*updates); })) return nullptr;
  if (updates->state() != mu::UpdateState(mu::Ready{"0.2.0"})) return nullptr;
  // Forgets the states of the staging, so that the tests see just what the installation reports.
  world.seen.clear();
  return updates;
}

TEST(UpdatesInstallTest, QuittingInstallsTheReadyUpdateAndRestartingRecordsTheRelaunch) {
  // Both ways of installing go through the same checks, each with a fresh world; they must differ
  // only in the recorded relaunch.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart);
    OwnerWorld world;
    // A mode unlike the expected 0755, to show that the installed file does not take over the
    // permissions of the one it replaces.
    fs::permissions(world.target, fs::perms(0700));
    const std::string bytes = payload(200'000);
    auto updates = staged(world, bytes);
    ASSERT_TRUE(updates);
    test::LogCapture logs;
    EXPECT_TRUE(restart ? updates->apply_for_restart({"--background"}) : updates->apply());
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"updates: 0.2.0 installed"});
    EXPECT_EQ(test::read_bytes(world.target), bytes);
    EXPECT_EQ(fs::status(world.target).permissions(), fs::perms(0755));
    // A single entry remains, the AppImage itself: neither the staged file nor a temporary one is
    // left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(world.dir), fs::directory_iterator()), 1);
    // RESTART is shared by the whole process. take() empties it, so a record from this round
    // cannot be mistaken for one made by the next round or test.
    auto recorded = RESTART.take();
    EXPECT_EQ(recorded.has_value(), restart);
    if (recorded) {
      // The update takes the place of the old file, so the path to relaunch is the unchanged
      // target.
      EXPECT_EQ(recorded->program, world.target);
      EXPECT_EQ(recorded->args, std::vector<std::string>{"--background"});
    }
    // The quit that follows the restart finds nothing staged: nothing changes, nothing logged.
    logs.clear();
    EXPECT_FALSE(updates->apply());
    EXPECT_FALSE(updates->apply_for_restart({}));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{});
    EXPECT_EQ(RESTART.take().has_value(), false);
    // A successful installation calls nothing back.
    EXPECT_EQ(world.seen, std::vector<mu::UpdateState>{});
  }
}

TEST(UpdatesInstallTest, AnAlteredStagedFileIsDeletedAndShowsIdle) {
  OwnerWorld world;
  const std::string bytes = payload(200'000);
  auto updates = staged(world, bytes);
  ASSERT_TRUE(updates);
  const fs::path kept = world.dir / ".Quelt_Desktop.AppImage.update-0.2.0";
  std::string altered = bytes;
  // One flipped bit: byte 10 goes from 62 to 63 and the size stays 200000. A size check would
  // accept the file, so the rejection proves that the hash is computed again at install time.
  altered[10] ^= 1;
  test::write_bytes(kept, altered);
  test::LogCapture logs;
  EXPECT_FALSE(updates->apply_for_restart({}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "updates: not applied (fichier de mise à jour refusé : sha256 différent)"});
  EXPECT_FALSE(fs::exists(kept));
  // The staged file is verified before the running one is touched, so a refusal leaves the old
  // program in place.
  EXPECT_EQ(test::read_bytes(world.target), "running");
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Idle{}));
  EXPECT_EQ(world.seen, std::vector<mu::UpdateState>{mu::Idle{}});
  EXPECT_FALSE(RESTART.take().has_value());
}

TEST(UpdatesInstallTest, AFolderThatRefusesTheRenameBlocksAndRecordsNothing) {
  // A read-only mount when root (who renames anywhere), a folder of mode 0555 otherwise.
  test::TempDir mount_dir;
  // As in the blocked check above, declared after mount_dir so that the unmount comes first on
  // every way out of the test.
  struct Unmount {
    fs::path at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{mount_dir.path()};
  const bool root = ::geteuid() == 0;
  if (root) {
    if (::mount("tmpfs", mount_dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0)
      GTEST_SKIP() << "no tmpfs mount here";
    unmount.mounted = true;
  }
  OwnerWorld world(mount_dir.path());
  const std::string bytes = payload(200'000);
  // Staging writes into the folder, so it has to be finished before the folder is made read-only;
  // here the installation itself must be what fails.
  auto updates = staged(world, bytes);
  ASSERT_TRUE(updates);
  if (root) {
    ASSERT_EQ(::mount("tmpfs", mount_dir.path().c_str(), "tmpfs",
                      MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
              0);
  } else {
    fs::permissions(world.dir, fs::perms(0555));
  }
  test::LogCapture logs;
  // The result is kept and tested later, so that the mode is restored before any check and the
  // folder can be deleted whatever the outcome.
  const bool applied = updates->apply_for_restart({"--background"});
  if (!root) fs::permissions(world.dir, fs::perms(0755));
  EXPECT_FALSE(applied);
  const std::string message = "Mise à jour impossible : le dossier de l'application n'est pas modifiable";
  // Unlike a blocked check, a blocked installation is logged, with the same message that the state
  // shows.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"updates: not applied (" + message + ")"});
  EXPECT_EQ(updates->state(), mu::UpdateState(mu::Blocked{message}));
  EXPECT_EQ(world.seen, std::vector<mu::UpdateState>{mu::Blocked{message}});
  EXPECT_FALSE(RESTART.take().has_value());
  EXPECT_EQ(test::read_bytes(world.target), "running");
  // The staged file was not at fault, so it is kept whole, in contrast to the altered one, and the
  // updater still reports it as ready.
  EXPECT_EQ(test::read_bytes(world.dir / ".Quelt_Desktop.AppImage.update-0.2.0"), bytes);
  EXPECT_TRUE(updates->updater()->ready().has_value());
}

}  // namespace
}  // namespace quelt::update
