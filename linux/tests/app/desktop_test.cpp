// test-label: gui
// The real program as a user starts it: one instance per session, the window it opens and hides,
// the launches it forwards, and what it writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/desktop_world.hpp"
#include "support/eventually.hpp"
#include "support/needs.hpp"
#include "support/tray_host.hpp"

namespace quelt::test {
namespace {

using namespace std::chrono_literals;

// A launch that forwards its command line to the running instance ends at once with status 0.
void expect_forwarded(Launch& launch) {
  auto status = launch.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the forwarded launch did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << launch.err();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << launch.err();
}

// Launching again brings the same window back and closing it hides it again; a forwarded launch
// answered after that means the closes before it were handled.
void reopen_and_close(DesktopWorld& world) {
  auto again = world.launch({});
  expect_forwarded(*again);
  auto window = world.wait_for_window();
  ASSERT_TRUE(window.has_value());
  world.close(*window);
  ASSERT_TRUE(world.wait_for_unmapped());
  auto round_trip = world.launch({"--background"});
  expect_forwarded(*round_trip);
}

TEST(Desktop, VersionNeedsNoDisplayNoBusNoSettings) {
  DesktopWorld world;
  QUELT_NEED(world.ready(), "no Xvfb");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--background", "--version"}, {"fr.queltapp.desktop:x", "--version", "--smoke-test"}}) {
    // Nothing but a path and a home without a configuration folder: nothing else is reached.
    auto launch = world.launch_bare(args, {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}});
    auto status = launch->wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << launch->err();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(std::regex_match(launch->out(),
                                 std::regex("Quelt Desktop 0\\.1\\.3 \xE2\x80\x94 desktop/0\\.1\\.3 \\([0-9a-f]{12}\\)\n")))
        << launch->out();
    EXPECT_EQ(launch->err(), "");
  }
}

TEST(Desktop, StartsOnTheSignInPageAndForwardsLaterLaunches) {
  DesktopWorld world;
  QUELT_NEED(world.ready(), "no Xvfb");
  auto first = world.launch({"--background"});
  ASSERT_TRUE(world.wait_for_name()) << first->err();
  // A forwarded launch is answered after the first command line was handled: nothing shown yet.
  auto quiet = world.launch({"--background"});
  expect_forwarded(*quiet);
  EXPECT_FALSE(world.window_mapped());

  auto second = world.launch({});
  expect_forwarded(*second);
  auto window = world.wait_for_window();
  ASSERT_TRUE(window.has_value()) << first->err();
  auto png = world.shot(*window, "desktop-start");
  EXPECT_FALSE(png.empty());

  // A later tour request only presents the running window.
  auto tour = world.launch({"--smoke-test"});
  expect_forwarded(*tour);
  EXPECT_TRUE(first->running()) << first->err();
  EXPECT_TRUE(world.window_mapped());
  EXPECT_TRUE(world.service().requests().empty());
}

TEST(Desktop, ADeepLinkWithNobodyWaitingIsLoggedAndDropped) {
  DesktopWorld world;
  QUELT_NEED(world.ready(), "no Xvfb");
  const std::string link = "fr.queltapp.desktop:callback?code=secret-code&state=s1";
  auto first = world.launch({"fr.queltapp.desktop:early", link}, {{"SPDLOG_LEVEL", "info"}});
  ASSERT_TRUE(world.wait_for_window().has_value()) << first->err();
  // The same through a forwarded launch; by its end the first one's line is written too.
  auto second = world.launch({link, "\xff\xfe--background"});
  expect_forwarded(*second);
  const std::string err = first->err();
  const std::regex line(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}[+-][0-9]{2}:[0-9]{2} info "
      "a sign-in callback came with no sign-in waiting");
  auto lines = std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator());
  EXPECT_EQ(lines, 2) << err;
  EXPECT_EQ(err.find("secret-code"), std::string::npos) << err;
  EXPECT_EQ(err.find("early"), std::string::npos) << err;
  EXPECT_TRUE(first->running());
}

// The program starts its tray item, so closing the window sends no notice: the tray brings it back.
// (Without a tray item the first close tells the user once; the shell's own tests check that.)
TEST(Desktop, ClosingHidesTheWindowAndTheProgramRunsOnBehindItsTrayItem) {
  DesktopWorld world({.notification_daemon = true});
  QUELT_NEED(world.ready(), "no Xvfb or no notification daemon");
  auto first = world.launch({});
  auto window = world.wait_for_window();
  ASSERT_TRUE(window.has_value()) << first->err();

  world.close(*window);
  ASSERT_TRUE(world.wait_for_unmapped());
  EXPECT_TRUE(first->running()) << first->err();

  ASSERT_NO_FATAL_FAILURE(reopen_and_close(world));
  EXPECT_TRUE(world.notified().empty());
  EXPECT_TRUE(first->running()) << first->err();
  EXPECT_FALSE(world.window_mapped());
}

// Without a tray item the first close says once that the program goes on, whenever the watcher's
// refusal comes: before the start, between the window's first appearance and the close, or after
// the close. The window is closed as soon as it shows.
enum class Refusal { BeforeTheStart, BeforeTheClose, AfterTheClose };

class TheFirstCloseWithoutATrayItem : public testing::TestWithParam<Refusal> {};

TEST_P(TheFirstCloseWithoutATrayItem, TellsOnce) {
  const Refusal refusal = GetParam();
  const std::vector<std::string> told{"Quelt Desktop continue en arrière-plan"};
  DesktopWorld world({.notification_daemon = true});
  QUELT_NEED(world.ready(), "no Xvfb or no notification daemon");
  std::optional<FakeWatcher> watcher;
  if (refusal == Refusal::BeforeTheStart) watcher.emplace(world.bus().address(), WatcherOptions{.refuse = true});
  auto first = world.launch({});
  // The item the program started registers with the watcher that comes now; the refusal is on its
  // way to the program's main loop once the tray has logged it.
  auto refuse = [&] {
    watcher.emplace(world.bus().address(), WatcherOptions{.refuse = true});
    return eventually(
        [&] { return first->err().find("tray: the StatusNotifierWatcher refused the item") != std::string::npos; },
        120s);
  };
  auto window = world.wait_for_window();
  ASSERT_TRUE(window.has_value()) << first->err();
  if (refusal == Refusal::BeforeTheClose) {
    ASSERT_TRUE(refuse()) << first->err();
  }
  world.close(*window);
  ASSERT_TRUE(world.wait_for_unmapped());
  if (refusal == Refusal::AfterTheClose) {
    ASSERT_TRUE(refuse()) << first->err();
  }
  EXPECT_TRUE(eventually([&] { return world.notified() == told; }, 120s)) << first->err();

  // Brought back and closed again: nothing more is said.
  ASSERT_NO_FATAL_FAILURE(reopen_and_close(world));
  EXPECT_EQ(world.notified(), told);
  EXPECT_TRUE(first->running()) << first->err();
}

INSTANTIATE_TEST_SUITE_P(Desktop, TheFirstCloseWithoutATrayItem,
                         testing::Values(Refusal::BeforeTheStart, Refusal::BeforeTheClose, Refusal::AfterTheClose),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           switch (info.param) {
                             case Refusal::BeforeTheStart:
                               return "RefusedBeforeTheStart";
                             case Refusal::BeforeTheClose:
                               return "RefusedBeforeTheClose";
                             case Refusal::AfterTheClose:
                               return "RefusedAfterTheClose";
                           }
                           return "Unknown";
                         });

TEST(Desktop, TheCrashTestEndsTheProgramWithItsFatalError) {
  DesktopWorld world;
  QUELT_NEED(world.ready(), "no Xvfb");
  auto launch = world.launch({"--background"}, {{"QUELT_DESKTOP_CRASH_TEST", "1"}});
  auto status = launch->wait_exit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status)) << *status << "\n" << launch->err();
  EXPECT_EQ(WTERMSIG(*status), SIGABRT);
  EXPECT_NE(launch->err().find("Plantage de test de Quelt Desktop (QUELT_DESKTOP_CRASH_TEST=1)"), std::string::npos)
      << launch->err();
}

// The id in the crash-test line of the program's standard error, without its hyphens.
std::string crash_test_id(const std::string& err) {
  std::smatch found;
  if (!std::regex_search(err, found, std::regex("crash-test: \xC3\xA9v\xC3\xA9nement ([0-9a-f-]{36})\n"))) return {};
  std::string id = found[1];
  std::erase(id, '-');
  return id;
}

// The envelopes the collector received that carry the event `id`.
std::size_t envelopes_with(FakeService& collector, const std::string& id) {
  std::size_t n = 0;
  for (const auto& request : collector.requests_to("POST", "/api/42/envelope/"))
    if (request.body.find("\"event_id\":\"" + id + "\"") != std::string::npos) ++n;
  return n;
}

TEST(Desktop, TheCrashTestsReportReachesTheCollector) {
  DesktopWorld world;
  QUELT_NEED(world.ready(), "no Xvfb");
  world.service().route("POST", "/api/42/envelope/", Response::json(200, R"({"id":"ok"})"));
  const std::string base = world.service().base_url();
  const std::string dsn = "http://public@" + base.substr(base.find("://") + 3) + "/42";
  const auto program = DesktopWorld::program().parent_path().parent_path() / "linux" / "tests" /
                       "quelt-desktop-with-collector";
  auto env = world.environment();
  env["QUELT_TEST_CRASH_DSN"] = dsn;
  env["QUELT_DESKTOP_CRASH_TEST"] = "1";

  auto crashed = world.launch_program(program, {"--background"}, env);
  auto status = crashed->wait_exit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status)) << *status << "\n" << crashed->err();
  const std::string id = crash_test_id(crashed->err());
  ASSERT_EQ(id.size(), 32u) << crashed->err();
  EXPECT_NE(id, std::string(32, '0'));

  // Sent before the process ended, or kept on disk and sent by the next start.
  std::unique_ptr<Launch> next;
  if (envelopes_with(world.service(), id) == 0) {
    env.erase("QUELT_DESKTOP_CRASH_TEST");
    next = world.launch_program(program, {"--background"}, env);
  }
  EXPECT_TRUE(eventually([&] { return envelopes_with(world.service(), id) > 0; }, 60s))
      << crashed->err() << (next ? next->err() : "");
  EXPECT_EQ(envelopes_with(world.service(), id), 1u);
  for (const auto& request : world.service().requests_to("POST", "/api/42/envelope/"))
    if (request.body.find(id) != std::string::npos) {
      EXPECT_NE(request.body.find("Plantage de test de Quelt Desktop (QUELT_DESKTOP_CRASH_TEST=1)"), std::string::npos);
    }
}

TEST(Desktop, NoCrashTestUnderTheTourNorForAnotherValue) {
  struct Case {
    std::vector<std::string> args;
    std::string value;
  };
  for (const Case& c : {Case{{"--smoke-test"}, "1"}, Case{{"--background"}, "yes"}, Case{{"--background"}, "1 "}}) {
    SCOPED_TRACE(c.value);
    DesktopWorld world;
    QUELT_NEED(world.ready(), "no Xvfb");
    auto first = world.launch(c.args, {{"QUELT_DESKTOP_CRASH_TEST", c.value}});
    ASSERT_TRUE(world.wait_for_name()) << first->err();
    // Showing the window and drawing it leaves the main loop idle more than once.
    auto show = world.launch({});
    expect_forwarded(*show);
    ASSERT_TRUE(world.wait_for_window().has_value()) << first->err();
    auto round_trip = world.launch({"--background"});
    expect_forwarded(*round_trip);
    EXPECT_TRUE(first->running()) << first->err();
  }
}

}  // namespace
}  // namespace quelt::test
