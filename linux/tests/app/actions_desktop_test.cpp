// test-label: gui
// The real program's actions as other processes reach them: `gdbus call` on the private session bus
// to org.gtk.Actions at the application's path, as a desktop notification's click or a script would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/desktop_world.hpp"
#include "support/files.hpp"
#include "support/needs.hpp"

namespace quelt::test {
namespace {

// One `gdbus call` to the application's actions; the reply as gdbus prints it, or "error: …".
std::string call(DesktopWorld& world, const std::string& method, const std::vector<std::string>& args) {
  // gdbus's own 25 s wait for a reply is short for a program under ASan on a loaded machine.
  std::vector<std::string> argv{"call",          "--session",           "--timeout", "120",
                                "--dest",        "fr.queltapp.Desktop", "--object-path", "/fr/queltapp/Desktop",
                                "--method",      "org.gtk.Actions." + method};
  argv.insert(argv.end(), args.begin(), args.end());
  auto gdbus = world.launch_program("/usr/bin/gdbus", argv,
                                    {{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", world.bus().address()}});
  auto status = gdbus->wait_exit(std::chrono::seconds(150));
  if (!status || !WIFEXITED(*status)) return "error: gdbus did not end";
  if (WEXITSTATUS(*status) != 0) return "error: " + gdbus->err();
  return gdbus->out();
}

std::string activate(DesktopWorld& world, const std::string& action, const std::string& parameter) {
  return call(world, "Activate", {action, parameter, "{}"});
}

std::set<std::string> listed(const std::string& reply) {
  std::set<std::string> names;
  const std::regex quoted("'([^']*)'");
  for (auto it = std::sregex_iterator(reply.begin(), reply.end(), quoted); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(DesktopActions, OtherProcessesSeeTheActionsAndCannotUpsetThem) {
  DesktopWorld world;
  QUELT_NEED(world.ready(), "no Xvfb");
  auto program = world.launch({"--background"});
  ASSERT_TRUE(world.wait_for_name()) << program->err();

  const std::string names = call(world, "List", {});
  EXPECT_EQ(listed(names),
            (std::set<std::string>{"sync", "preferences", "transfer-limits", "logout", "about", "quit",
                                   "update-restart", "update-check", "notifications-resume", "notifications-pause",
                                   "open-target"}))
      << names;
  struct Described {
    const char* action;
    const char* reply;
  };
  for (const auto& d : {Described{"notifications-pause", "((true, signature 's', @av []),)\n"},
                        Described{"open-target", "((true, signature 's', @av []),)\n"},
                        Described{"sync", "((true, signature '', @av []),)\n"}}) {
    EXPECT_EQ(call(world, "Describe", {d.action}), d.reply) << d.action;
  }

  // Parameters of the wrong type are refused by the bus layer; unknown texts are ignored.
  struct Bad {
    const char* action;
    const char* parameter;
  };
  for (const auto& bad : {Bad{"notifications-pause", "[]"}, Bad{"notifications-pause", "[<'Hour'>]"},
                          Bad{"notifications-pause", "[<'hour '>]"}, Bad{"notifications-pause", "[<42>]"},
                          Bad{"open-target", "[]"}, Bad{"open-target", "[<'nowhere'>]"},
                          Bad{"open-target", "[<'channel:'>]"}, Bad{"quit", "[<'now'>]"},
                          Bad{"update-restart", "[<true>]"}, Bad{"logout", "[]"}}) {
    activate(world, bad.action, bad.parameter);
    EXPECT_TRUE(program->running()) << bad.action << " " << bad.parameter << "\n" << program->err();
  }
  const auto settings = world.home() / ".local/share/Quelt Desktop/settings.json";
  EXPECT_FALSE(std::filesystem::exists(settings));

  // A pause for an hour lands in the core's settings file; its toast shows on the window.
  auto shown = world.launch({});
  ASSERT_TRUE(shown->wait_exit().has_value());
  auto window = world.wait_for_window();
  ASSERT_TRUE(window.has_value()) << program->err();
  EXPECT_EQ(activate(world, "notifications-pause", "[<'hour'>]"), "()\n");
  ASSERT_TRUE(std::filesystem::exists(settings));
  auto saved = nlohmann::json::parse(read_bytes(settings));
  const auto& pause = saved.at("notificationsPause");
  EXPECT_EQ(pause.at("until").get<std::int64_t>() - pause.at("since").get<std::int64_t>(), 3600) << saved.dump();
  EXPECT_FALSE(world.shot(*window, "desktop-actions-pause").empty());

  // "quit" ends the program with status 0.
  // The reply may not leave before the program does.
  activate(world, "quit", "[]");
  auto status = program->wait_exit();
  ASSERT_TRUE(status.has_value()) << program->err();
  ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << program->err();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << program->err();
}

}  // namespace
}  // namespace quelt::test
