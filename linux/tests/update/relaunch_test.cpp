// test-label: unit
#include "update/relaunch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kill_child.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

// posix_spawnp takes the environment as an argument, so spawn() needs the process's own table to
// pass on.
extern char** environ;  // NOLINT

namespace quelt::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This name is both the switch and the data: the parent test sets it to its temporary folder for
// the child it starts, and without it the child test skips itself.
constexpr const char* kChildDir = "QUELT_TEST_RELAUNCH_DIR";

// A stand-in AppImage: writes its arguments and environment beside itself, then renames the file
// into place so that the reader never sees half of it.
constexpr const char* kScript =
    "#!/bin/sh\n"
    "{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; env; } > \"$0.tmp\"\n"
    "mv \"$0.tmp\" \"$0.out\"\n";

// Splits on '\n'. A final newline adds no empty element, but an empty line in the middle is kept:
// "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    // Without a further newline, end is npos; npos - at is still larger than what remains, so
    // substr stops at the end of the text.
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

bool has(const std::vector<std::string>& all, const std::string& line) {
  return std::find(all.begin(), all.end(), line) != all.end();
}
// The '=' is part of the match, so looking for APPDIR does not accept a longer name that starts
// the same way.
bool has_name(const std::vector<std::string>& all, const std::string& name) {
  return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(name + "="); });
}

// Takes args by value because argv points into those strings, which must stay alive and writable
// during the call. Returns -1 when the program cannot be started; otherwise the caller has to reap
// the child.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The "p" variant looks the name up in PATH, which lets the tests pass a bare "sleep" or "true".
  // It returns an error number, not -1, hence the comparison with 0.
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The child's side: a process that ran from an AppImage mount, with a relaunch recorded.
TEST(RelaunchChild, RestartsTheRecordedProgram) {
  const char* dir = std::getenv(kChildDir);
  if (!dir) GTEST_SKIP() << "run by RelaunchTest only";
  ::setenv("APPDIR", "/tmp/.mount_x", 1);
  ::setenv("APPIMAGE", (std::string(dir) + "/Quelt.AppImage").c_str(), 1);
  ::setenv("OWD", dir, 1);
  ::setenv("ARGV0", "Quelt.AppImage", 1);
  ::setenv("PATH", "/tmp/.mount_x/usr/bin:/usr/bin:/bin", 1);
  ::setenv("LD_LIBRARY_PATH", "/tmp/.mount_x/usr/lib:/tmp/.mount_x/lib", 1);
  ::setenv("QUELT_TEST_RAW", "\xff/tmp/.mount_x/raw", 1);
  // A descriptor this process holds open: the relaunched program must not inherit it.
  const int held = ::open(dir, O_RDONLY | O_DIRECTORY);
  // Descriptors 0 to 2 are exempt from the marking, so a lower number here would make the check
  // below meaningless.
  ASSERT_GE(held, 3);
  RESTART.set(Relaunch{fs::path(dir) / "Quelt.AppImage", {"--background"}});
  restart_if_asked();
  // This process is still running after the restart call, so it can inspect its own descriptor and
  // report through the exit code: 0 when marked, 5 when not. The sign test comes first because a
  // failed fcntl gives -1, which has the FD_CLOEXEC bit set too.
  const int flags = ::fcntl(held, F_GETFD);
  std::_Exit(flags >= 0 && (flags & FD_CLOEXEC) != 0 ? 0 : 5);
}

TEST(RelaunchTest, RestartsTheAppImageWithItsArgumentsAndACleanedEnvironment) {
  test::TempDir temp;
  const fs::path program = temp.path() / "Quelt.AppImage";
  test::write_bytes(program, kScript);
  // The script is started as a program, so it needs the execute bits.
  fs::permissions(program, fs::perms(0755));

  const pid_t child = test::spawn_self("RelaunchChild.RestartsTheRecordedProgram", {{kChildDir, temp.path()}});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the held descriptor was marked close-on-exec

  const fs::path out = temp.path() / "Quelt.AppImage.out";
  // The relaunched script is not a child of this process and cannot be waited for, so its output
  // file is polled for.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out); }));
  const auto seen = lines(test::read_bytes(out));
  EXPECT_TRUE(has(seen, "arg=--background"));
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.starts_with("arg="); }),
            1);
  // The new program is told the pid of the process that launched it, the one wait_for_previous()
  // has to see end.
  EXPECT_TRUE(has(seen, "QUELT_DESKTOP_WAIT_PID=" + std::to_string(child)));
  // The PATH entry under APPDIR is dropped and the other two keep their order. Both
  // LD_LIBRARY_PATH entries lay under the mount, so that variable disappears altogether instead of
  // staying empty.
  EXPECT_TRUE(has(seen, "PATH=/usr/bin:/bin"));
  for (const char* gone : {"APPDIR", "APPIMAGE", "OWD", "ARGV0", "LD_LIBRARY_PATH"})
    EXPECT_FALSE(has_name(seen, gone)) << gone;
  EXPECT_TRUE(has(seen, "QUELT_TEST_RAW=\xff/tmp/.mount_x/raw"));  // not text: passed on as it is
}

TEST(RelaunchTest, NothingRecordedStartsNothingAndAFailedStartIsOnlyLogged) {
  test::LogCapture logs;
  restart_if_asked();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});

  test::TempDir temp;
  RESTART.set(Relaunch{temp.path() / "missing.AppImage", {}});
  restart_if_asked();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"updates: restart failed (NotFound)"});
  logs.clear();
  restart_if_asked();  // the record was taken
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

TEST(RelaunchTest, CloseOnExecLeavesTheStandardStreams) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  // Compared with what they were, not with a fixed value, since the test runner decides how the
  // standard streams are set up.
  int before[3];
  for (int i = 0; i < 3; ++i) before[i] = ::fcntl(i, F_GETFD);
  close_on_exec();
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(::fcntl(i, F_GETFD), before[i]) << i;
  ::close(fd);
}

TEST(RelaunchTest, WaitsForARunningPreviousProcess) {
  const pid_t previous = spawn({"sleep", "0.3"});
  ASSERT_GT(previous, 0);
  // A single leading '+' is accepted as part of the number; the next test shows that two are not.
  test::ScopedEnv wait(kWaitPidVariable, "+" + std::to_string(previous));
  const auto start = std::chrono::steady_clock::now();
  wait_for_previous();
  const auto waited = std::chrono::steady_clock::now() - start;
  // It had ended (a zombie of ours now) when the wait returned.
  int status = 0;
  // With WNOHANG, waitpid returns 0 for a child that is still running, so getting the pid back
  // proves that the wait lasted until its end.
  EXPECT_EQ(::waitpid(previous, &status, WNOHANG), previous);
  // Below the full 20 s wait, so giving up at the limit cannot pass for noticing the end.
  EXPECT_LT(waited, 15s);
  EXPECT_EQ(std::getenv(kWaitPidVariable), nullptr);
}

TEST(RelaunchTest, AZombieOrAnUnparsableValueIsNotWaitedFor) {
  const pid_t zombie = spawn({"true"});
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  // WNOWAIT blocks until the child has ended but leaves it unreaped. A plain wait would free the
  // pid and there would be no zombie to test.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  {
    test::ScopedEnv wait(kWaitPidVariable, std::to_string(zombie));
    const auto start = std::chrono::steady_clock::now();
    wait_for_previous();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(std::getenv(kWaitPidVariable), nullptr);
  }
  ::waitpid(zombie, nullptr, 0);

  // Each of these returns at once and stays set (this process itself would otherwise be waited
  // for the full 20 s).
  const std::string self = std::to_string(::getpid());
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits. The last three values hold this
  // process's own pid with one stray character, so a lenient parser would find a live process to
  // wait for.
  for (const std::string& value : {std::string("abc"), std::string("-1"), std::string("4294967296"),
                                  std::string(""), std::string("+"), "++" + self, self + "x", " " + self}) {
    test::ScopedEnv wait(kWaitPidVariable, value);
    const auto start = std::chrono::steady_clock::now();
    wait_for_previous();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << value;
    const char* left = std::getenv(kWaitPidVariable);
    // Must stop the test on null, because the next line builds a std::string from the pointer.
    ASSERT_NE(left, nullptr) << value;
    EXPECT_EQ(std::string(left), value);
  }
}

}  // namespace
}  // namespace quelt::update
