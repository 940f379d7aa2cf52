/*
 * Checks what logging writes by running this test binary again as a child process and comparing
 * the captured standard error and standard output. run_child prepares the child's environment,
 * names the scenario in kChildVariable and re-executes the binary. In the child, the initializer
 * of kChild finds that variable, runs the scenario and exits before main, so no test runs there.
 * Every scenario thus starts in a fresh process, and the level and sinks set up by one case can't
 * leak into the next.
 */
#include "util/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"

extern char** environ;

namespace quelt::util {
namespace {

using test::read_all;

constexpr const char* kChildVariable = "QUELT_UTIL_LOG_TEST_CHILD";

// What the child process logs, as the test binary re-executed with kChildVariable set.
void run_child_scenario(std::string_view scenario) {
  // One message per level, so the lines that come out show which level was in force.
  if (scenario == "lines") {
    init_logging();
    spdlog::trace("util-test: trace");
    spdlog::debug("util-test: debug");
    spdlog::info("util-test: info {}", 3);
    spdlog::warn("util-test: settings.json unreadable: the defaults apply");
    spdlog::error("util-test: {} unreadable ({}): a new device identity replaces it", "device.json",
                  "EOF while parsing at line 1 column 0");
    spdlog::critical("util-test: \xc3\xa9t\xc3\xa9 {braces}");  // one argument: not a format string
  } else if (scenario == "sinks") {
    // One sink is added before init_logging and one after the first warning, to show that both
    // orders work and that a late sink gets no earlier events.
    std::ostringstream early;
    std::ostringstream late;
    auto early_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(early);
    early_sink->set_pattern("%l|%v");
    add_log_sink(early_sink);
    init_logging();
    init_logging();  // a second call changes nothing
    spdlog::warn("util-test: one");
    spdlog::info("util-test: filtered");
    auto late_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(late);
    late_sink->set_pattern("%l|%v");
    add_log_sink(late_sink);
    spdlog::error("util-test: two");
    // The sinks' text goes to standard output, which keeps it apart from the log lines on standard
    // error.
    std::fputs(("early:" + early.str() + "late:" + late.str()).c_str(), stdout);
    std::fflush(stdout);
  }
}

// Dynamic initialization runs before main, which is what lets the child branch off before the test
// framework starts. In a normal run the variable is unset and this is just false.
[[maybe_unused]] const bool kChild = [] {
  if (const char* scenario = std::getenv(kChildVariable)) {
    run_child_scenario(scenario);
    // _exit skips the flushing done by a normal exit, so buffered output would be lost without
    // this.
    std::fflush(nullptr);
    ::_exit(0);
  }
  return false;
}();

struct Output {
  std::string out;
  std::string err;
  // As filled in by waitpid. The initial -1 is also what a failed setup returns; WIFEXITED is
  // false for it, so the tests stop at their first assertion.
  int status = -1;
};

// Runs this test binary again as a child with `scenario`; `env` adds or (with no value) removes
// variables. Standard error is a pipe, or a raw pseudo-terminal when `tty` is true.
Output run_child(const std::string& scenario,
                 const std::vector<std::pair<std::string, std::optional<std::string>>>& env, bool tty) {
  std::vector<std::string> vars;
  // The "=" is part of the comparison, so overriding TERM leaves a variable such as TERMINAL
  // alone. Dropping the inherited entries first avoids duplicate names in the child.
  auto overridden = [&](std::string_view entry) {
    for (const auto& [name, value] : env) {
      if (entry.starts_with(name + "=")) return true;
    }
    return entry.starts_with(std::string(kChildVariable) + "=");
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) vars.emplace_back(*e);
  }
  for (const auto& [name, value] : env) {
    if (value) vars.push_back(name + "=" + *value);
  }
  vars.push_back(std::string(kChildVariable) + "=" + scenario);
  // These pointers lead into the strings of vars, so vars must be complete by now: a later
  // push_back could move the strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  int out[2];
  int err[2];
  // Close-on-exec applies to these two descriptors but not to the copies made by dup2, so the
  // child keeps its standard output across execve.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  if (tty) {
    // Raw mode turns off output processing; otherwise the terminal would turn "\n" into "\r\n" and
    // the exact comparison would fail.
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&err[0], &err[1], nullptr, &raw, nullptr) != 0) return {};
  } else if (::pipe(err) != 0) {
    return {};
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    char name[] = "log_test";
    char* argv[] = {name, nullptr};
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed its write ends by now; while it held them, the pipes would never report
  // end of file.
  Output result;
  result.err = read_all(err[0]);
  result.out = read_all(out[0]);
  ::close(out[0]);
  ::close(err[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

constexpr const char* kWarn = "util-test: settings.json unreadable: the defaults apply\n";
constexpr const char* kError =
    "util-test: device.json unreadable (EOF while parsing at line 1 column 0): a new device identity "
    "replaces it\n";
constexpr const char* kCritical = "util-test: \xc3\xa9t\xc3\xa9 {braces}\n";

TEST(LogTest, LevelFromTheEnvironmentAndLinesExactlyAsWritten) {
  // The expected texts nest: each more verbose level puts one more line in front.
  const std::string from_warn = std::string(kWarn) + kError + kCritical;
  const std::string from_info = "util-test: info 3\n" + from_warn;
  const std::string from_debug = "util-test: debug\n" + from_info;
  struct Case {
    std::optional<std::string> level;
    std::optional<std::string> no_color;
    bool tty;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, from_warn},  // default "warn"
      {"", std::nullopt, false, from_warn},
      {"warn", std::nullopt, false, from_warn},
      {"info", std::nullopt, false, from_info},
      {"debug", std::nullopt, false, from_debug},
      {"trace", std::nullopt, false, "util-test: trace\n" + from_debug},
      {"error", std::nullopt, false, std::string(kError) + kCritical},
      {"off", std::nullopt, false, ""},
      {"bogus", std::nullopt, false, from_warn},  // an unknown level name is ignored
      {"quelt=info", std::nullopt, false, from_info},
      // A terminal may get the colour sink; the lines stay exactly as written.
      {std::nullopt, std::nullopt, true, from_warn},
      {"info", "1", true, from_info},
      {"info", "", true, from_info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "SPDLOG_LEVEL=" << c.level.value_or("<unset>")
                                    << " NO_COLOR=" << c.no_color.value_or("<unset>") << " tty=" << c.tty);
    // TERM is fixed so that the result doesn't depend on the terminal the tests were started from.
    Output got = run_child(
        "lines", {{"SPDLOG_LEVEL", c.level}, {"NO_COLOR", c.no_color}, {"TERM", "xterm-256color"}}, c.tty);
    ASSERT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0) << got.status << got.err;
    EXPECT_EQ(got.err, c.expected);
  }
}

TEST(LogTest, AddedSinksReceiveTheSameEvents) {
  Output got = run_child("sinks", {{"SPDLOG_LEVEL", std::nullopt}}, false);
  ASSERT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0) << got.status << got.err;
  // Each line appears once, although init_logging ran twice.
  EXPECT_EQ(got.err, "util-test: one\nutil-test: two\n");
  EXPECT_EQ(got.out, "early:warning|util-test: one\nerror|util-test: two\nlate:error|util-test: two\n");
}

}  // namespace
}  // namespace quelt::util
