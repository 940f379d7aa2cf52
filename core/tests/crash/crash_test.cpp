// test-label: net
#include "crash/crash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api.hpp"
#include "crash/fatal.hpp"
#include "datadir.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

// POSIX leaves this declaration to the program; run_child copies the environment from it.
extern char** environ;

namespace quelt::crash_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// These three variables carry the scenario, the endpoint and the consent from run_child to the
// child, which has no other input.
constexpr const char* kChildVariable = "QUELT_CRASH_TEST_CHILD";
constexpr const char* kDsnVariable = "QUELT_CRASH_TEST_DSN";
constexpr const char* kConsentVariable = "QUELT_CRASH_TEST_CONSENT";
// The id on the child's crash-test line when consent is off.
constexpr std::string_view kZeroId = "00000000-0000-0000-0000-000000000000";

// Unoptimised builds carry debug information; release builds may have none, and then frames have
// function names from the symbol table but no source location.
#ifdef __OPTIMIZE__
constexpr bool kDebugInfo = false;
#else
constexpr bool kDebugInfo = true;
#endif

// ---- The crashing child: this test binary run again with kChildVariable set ----

namespace child {

// Kept out of line so that the function has a stack frame of its own for the report to name. The
// address in the message must come out as "[e-mail]".
[[gnu::noinline]] void fail_with_exception() {
  throw std::runtime_error("synchronisation impossible pour alice@example.org");
}

[[gnu::noinline]] void fault() {
  // A page with no access rights: the write below raises SIGSEGV at a mapped address, and volatile
  // keeps the compiler from dropping it.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// Ends with SIGABRT as an uncaught exception does, but with no exception to describe, so the
// report's type is the signal.
[[gnu::noinline]] void abort_now() {
  std::abort();
}

// Does not return: the scenario kills the process, or it exits with 3 when no reporter started and
// 4 when the scenario did not end it. Both are normal exits, which the parent tells from death by
// a signal.
void run(std::string_view scenario) {
  const char* dsn = std::getenv(kDsnVariable);
  const char* consent = std::getenv(kConsentVariable);
  // A missing endpoint becomes an empty string, since a null pointer must not be turned into one.
  // The local keeps the reporter alive while the scenario fails.
  auto reporter = crash::start(crash::Config{dsn != nullptr ? dsn : "", "production", "linux",
                                             consent != nullptr && std::string_view(consent) == "1"});
  if (!reporter) ::_exit(3);
  crash::set_user("account-7");
  if (scenario == "terminate") fail_with_exception();
  if (scenario == "segv") fault();
  if (scenario == "abort") abort_now();
  ::_exit(4);
}

}  // namespace child

// Runs while the binary's globals are initialised, before main, so a child never gets as far as
// GoogleTest. An exception leaving this initialiser reaches std::terminate, which is what the
// "terminate" scenario relies on. In the parent the variable is unset and the lambda just returns
// false.
[[maybe_unused]] const bool kChild = [] {
  if (const char* scenario = std::getenv(kChildVariable)) child::run(scenario);
  return false;
}();

// ---- Helpers ----

struct ChildResult {
  std::string err;
  // The raw status from waitpid. If the pipe cannot be made it stays -1, which WIFSIGNALED does
  // not take for a death by signal, so the caller's assertion fails.
  int status = -1;
};

ChildResult run_child(const std::string& scenario,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  // The strings and pointers are all prepared before the fork: in a process with other threads,
  // the child may only make async-signal-safe calls until it execs, and allocating memory is not
  // one.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    // Comparing with the "=" included keeps a name from matching a longer one that starts with it.
    // Overridden entries are dropped rather than followed by a second one, because getenv may
    // return whichever comes first.
    bool overridden = entry.starts_with(std::string(kChildVariable) + "=");
    for (const auto& [name, value] : env) overridden = overridden || entry.starts_with(name + "=");
    if (!overridden) vars.emplace_back(entry);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  vars.push_back(std::string(kChildVariable) + "=" + scenario);
  // Points into the strings of vars, so vars must not grow or change from here on. execve needs
  // the closing null pointer.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  // Close-on-exec shuts both pipe ends in the new program; the copy that dup2 puts on standard
  // error lacks the flag and survives.
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    // The name is only for show: /proc/self/exe runs this same binary. A failed exec exits with
    // 127, which the caller sees as a normal exit.
    char name[] = "crash_crash_test";
    char* argv[] = {name, nullptr};
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  ChildResult result;
  // Read before waiting, or a child that fills the pipe would block while the parent waits for it.
  // The parent's own write end is closed first, since end of file needs every writer gone.
  result.err = test::read_all(err[0]);
  ::close(err[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

// The event of a request to the collector, after checking the envelope around it.
json event_of(const test::RecordedRequest& request) {
  const std::string& body = request.body;
  // An envelope is three parts split by newlines: its header, the item's header and the payload.
  // The first two newlines are therefore enough to cut it.
  auto first = body.find('\n');
  auto second = body.find('\n', first + 1);
  EXPECT_NE(second, std::string::npos);
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // above and the function leaves by hand.
  if (second == std::string::npos) return {};
  json header = json::parse(body.substr(0, first));
  json item = json::parse(body.substr(first + 1, second - first - 1));
  std::string payload = body.substr(second + 1);
  // A newline may follow the payload but is not part of the declared length.
  if (payload.ends_with("\n")) payload.pop_back();
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"].get<std::size_t>(), payload.size());
  json event = json::parse(payload);
  EXPECT_EQ(header["event_id"], event["event_id"]);
  EXPECT_TRUE(header.contains("sent_at"));
  EXPECT_TRUE(header.contains("dsn"));
  return event;
}

// Events carry 32 hex digits, the crash-test line the 8-4-4-4-12 form:
// "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef". An id of
// another length is returned unchanged and then simply fails to match.
std::string hyphenated(const std::string& id) {
  if (id.size() != 32) return id;
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20);
}

// The id in the crash-test line of a child's standard error; empty when there is no line.
std::string crash_test_id(const std::string& err) {
  const std::string prefix = "crash-test: événement ";
  auto at = err.find(prefix);
  if (at == std::string::npos) return {};
  // Without a newline, end is npos and the length below stays larger than what is left, so substr
  // takes the rest of the text.
  auto end = err.find('\n', at);
  return err.substr(at + prefix.size(), end - at - prefix.size());
}

// Matches part of the name, since reported names include namespaces. The pointer leads into frames
// and is valid only as long as that JSON value is.
const json* frame_named(const json& frames, std::string_view part) {
  for (const json& frame : frames) {
    if (frame.contains("function") && frame["function"].get<std::string>().find(part) != std::string::npos) {
      return &frame;
    }
  }
  return nullptr;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code forms make a missing folder an empty list instead of an exception; a run that
  // leaves no report may not have created it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    files.push_back(it->path());
  return files;
}

// The commit the client identification names: "desktop/0.1.3 (<12 hex digits>)".
std::string build_commit() {
  const std::string header = session::client_header();
  const auto open = header.find('(');
  // With "desktop/0.1.3 (" the bracket is at index 14 and the commit at 15. A header without a
  // bracket is returned whole, which the length check in NamesTheBuildsCommit catches.
  return open == std::string::npos ? header : header.substr(open + 1, 12);
}

// Holds only where XDG_CURRENT_DESKTOP is "ubuntu:GNOME", as the fixture and the child's
// environment set it, and on an x86_64 build.
void expect_tags(const json& event) {
  const json& tags = event["tags"];
  EXPECT_EQ(tags["app"], "linux");
  EXPECT_EQ(tags["build"], build_commit());
  EXPECT_EQ(tags["arch"], "x86_64");
  EXPECT_EQ(tags["desktop"], "ubuntu:GNOME");
  EXPECT_EQ(tags["packaging"], "dev");
  EXPECT_EQ(event["release"], "quelt-desktop@0.1.3+" + build_commit());
  EXPECT_EQ(event["environment"], "production");
}

// A collector on loopback and a data root and home of the test's own.
class CrashReports : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (m_dir.path() / "data").c_str(), 1);
    ::setenv("HOME", (m_dir.path() / "home").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    ::unsetenv("QUELT_DESKTOP_CRASH_TEST");
    util::init_logging();
    // The 42 is the project at the end of dsn(); the reporter has to derive this path from it.
    m_service.route("POST", "/api/42/envelope/", test::Response::json(200, R"({"id":"ok"})"));
  }
  // The user and the consent flag belong to the whole process, so without this reset they would
  // carry over into the next test.
  void TearDown() override {
    crash::set_user(std::nullopt);
    crash::ENABLED.store(false);
  }

  std::string dsn() const { return "http://pubkey@127.0.0.1:" + std::to_string(m_service.port()) + "/42"; }
  crash::Config config(bool consent) const { return crash::Config{dsn(), "production", "linux", consent}; }
  // Computed at each call from the data root, which SetUp has moved into the temporary folder.
  fs::path pending_dir() const { return datadir::default_data_root() / crash::fatal::kPendingFolder; }
  std::string home() const { return (m_dir.path() / "home").string(); }

  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& request : m_service.requests_to("POST", "/api/42/envelope/"))
      out.push_back(event_of(request));
    return out;
  }

  test::TempDir m_dir;
  test::FakeService m_service;
};

// ---- Starting ----

TEST_F(CrashReports, NothingStartsOutsideProductionOrWithoutAnEndpoint) {
  struct Case {
    const char* name;
    std::string environment;
    std::string dsn;
    bool consent;
  };
  const std::vector<Case> cases = {
      {"staging", "staging", dsn(), true},
      {"case matters", "Production", dsn(), true},
      {"endpoint that does not parse", "production", "pubkey@127.0.0.1/42", true},
      {"no endpoint, consent off", "production", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to the opposite of the consent passed in, so that the check after start proves it was
    // written even though no reporter came back.
    crash::ENABLED.store(!c.consent);
    auto reporter = crash::start(crash::Config{c.dsn, c.environment, "linux", c.consent});
    EXPECT_FALSE(reporter.has_value());
    EXPECT_EQ(crash::ENABLED.load(), c.consent);  // stored first, whatever follows
    // Would turn into a request if start had installed anything despite returning nothing.
    spdlog::error("crash-test: nothing installed ({})", c.name);
  }
  EXPECT_EQ(m_service.request_count(), 0u);
}

TEST(CrashConfig, ForAppUsesTheBuiltInCollector) {
  // Only the values are checked. No reporter starts here, so the test sends nothing to the
  // built-in collector.
  crash::Config config = crash::Config::for_app("linux", true);
  EXPECT_EQ(config.dsn, crash::kBuiltInDsn);
  EXPECT_EQ(config.environment, "production");
  EXPECT_EQ(config.app, "linux");
  EXPECT_TRUE(config.enabled);
  EXPECT_FALSE(crash::Config::for_app("x", false).enabled);
}

TEST(CrashTags, DesktopTagReduced) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // Characters outside the accepted set are dropped one by one, then the rest is cut to 40. The
  // order shows in the row of 45 spaces and "ab": cutting first would leave only spaces. A value
  // with nothing left becomes "inconnu", and so does one that is not UTF-8, even though "GNOME"
  // could be read from it.
  const std::vector<Case> cases = {
      {"ubuntu:GNOME", "ubuntu:GNOME"},
      {"KDE Plasma", "KDEPlasma"},
      {"X-Cinnamon;GNOME", "X-CinnamonGNOME"},
      {"Ünïcödé", "ncd"},
      {"été", "t"},
      {"ÉÀÜ", "inconnu"},
      {std::string(60, 'a'), std::string(40, 'a')},
      {std::string(45, ' ') + "ab", "ab"},
      {"", "inconnu"},
      {std::string("GNOME\xff"), "inconnu"},  // not UTF-8
      {std::nullopt, "inconnu"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(crash::desktop_tag(c.value), c.expected) << c.value.value_or("<unset>");
}

TEST(CrashTags, FiveTagsInOrder) {
  ::setenv("XDG_CURRENT_DESKTOP", "KDE Plasma", 1);
  // The desktop tag is read from the environment at each call, so the later call without the
  // variable sees the change.
  auto tags = crash::tags("linux");
  std::vector<std::pair<std::string, std::string>> expected = {{"app", "linux"},
                                                               {"build", build_commit()},
                                                               {"arch", "x86_64"},
                                                               {"desktop", "KDEPlasma"},
                                                               {"packaging", "dev"}};
  EXPECT_EQ(tags, expected);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_EQ(crash::tags("x")[3].second, "inconnu");
}

// Reports name the build that made them, as the client identification does.
TEST(CrashRelease, NamesTheBuildsCommit) {
  const std::string commit = build_commit();
  EXPECT_EQ(commit.size(), 12u);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
  EXPECT_EQ(crash::release(), "quelt-desktop@0.1.3+" + commit);
  EXPECT_EQ(crash::tags("linux")[1], (std::pair<std::string, std::string>("build", commit)));
}

TEST(CrashTest, RequestedOnlyByExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"1", true},   {"true", false}, {"01", false},   {" 1", false},
      {"1 ", false}, {"", false},     {"\xff", false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A null value means the variable is absent, which setenv cannot express; an empty string is a
    // separate row.
    if (c.value) {
      ::setenv("QUELT_DESKTOP_CRASH_TEST", c.value->c_str(), 1);
    } else {
      ::unsetenv("QUELT_DESKTOP_CRASH_TEST");
    }
    EXPECT_EQ(crash::crash_test_requested(), c.expected) << c.value.value_or("<unset>");
  }
  ::unsetenv("QUELT_DESKTOP_CRASH_TEST");
}

// ---- Reports from log events ----

TEST_F(CrashReports, ErrorLogEventBecomesAScrubbedReport) {
  auto reporter = crash::start(config(true));
  ASSERT_TRUE(reporter.has_value());
  crash::set_user("account-42");
  // A warning becomes a breadcrumb of the next report, an info line is ignored, and an error makes
  // the report itself.
  spdlog::warn("sync: retrying {}/Documents/contrat.pdf", home());
  spdlog::info("sync: not a breadcrumb");
  spdlog::error("sync: upload failed for alice@example.org in {}/Documents/Factures/f.pdf", home());
  ASSERT_TRUE(m_service.wait_for_requests(1, 10s));
  // Closing the reporter first means that nothing can still be on its way when the requests are
  // counted.
  reporter.reset();

  auto requests = m_service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.get("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_key=pubkey, sentry_client=quelt-desktop-crash/0.1");
  // Searches the raw body, so a leak in a breadcrumb or any other member is caught as well as one
  // in the message.
  EXPECT_EQ(requests[0].body.find("alice@example.org"), std::string::npos);
  EXPECT_EQ(requests[0].body.find(home()), std::string::npos);

  json event = event_of(requests[0]);
  expect_tags(event);
  EXPECT_EQ(event["event_id"].get<std::string>(), crash::last_event_id());
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "quelt");
  // The home folder becomes "~", the folders between become one "…" and the file name "*" with its
  // extension kept. Two folders here and one in the breadcrumb give the same result.
  EXPECT_EQ(event["message"], "sync: upload failed for [e-mail] in ~/…/*.pdf");
  EXPECT_EQ(event["user"], json({{"id", "account-42"}}));
  EXPECT_FALSE(event.contains("server_name"));
  EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");

  // One entry: neither the info line nor the error being reported counts as a breadcrumb.
  ASSERT_EQ(event["breadcrumbs"].size(), 1u);
  EXPECT_EQ(event["breadcrumbs"][0]["message"], "sync: retrying ~/…/*.pdf");
  EXPECT_EQ(event["breadcrumbs"][0]["level"], "warning");

  const json& frames = event["threads"]["values"][0]["stacktrace"]["frames"];
  // GoogleTest makes each test a class named after it, so the test's name appears in the function
  // name of its frame.
  const json* test_frame = frame_named(frames, "ErrorLogEventBecomesAScrubbedReport");
  ASSERT_NE(test_frame, nullptr) << frames.dump(1);
  EXPECT_TRUE((*test_frame)["in_app"].get<bool>());
  if (kDebugInfo || test_frame->contains("filename")) {
    EXPECT_EQ((*test_frame)["filename"], "core/tests/crash/crash_test.cpp");
  }
  EXPECT_EQ(frame_named(frames, "spdlog::"), nullptr);  // the reporting itself is not shown
}

TEST_F(CrashReports, AtMostFiftyBreadcrumbsTheNewestKept) {
  auto reporter = crash::start(config(true));
  ASSERT_TRUE(reporter.has_value());
  for (int i = 0; i < 60; ++i) spdlog::warn("crumbs: step {}", i);
  spdlog::error("crumbs: the report");
  ASSERT_TRUE(m_service.wait_for_requests(1, 10s));
  reporter.reset();

  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  const json& breadcrumbs = sent[0]["breadcrumbs"];
  ASSERT_EQ(breadcrumbs.size(), 50u);
  // Of steps 0 to 59 the limit of 50 leaves 10 to 59, oldest first.
  EXPECT_EQ(breadcrumbs.front()["message"], "crumbs: step 10");
  EXPECT_EQ(breadcrumbs.back()["message"], "crumbs: step 59");
}

TEST_F(CrashReports, ConsentIsReadAtEachReport) {
  auto reporter = crash::start(config(false));
  ASSERT_TRUE(reporter.has_value());  // the client runs whatever the consent
  spdlog::warn("consent: a warning without consent");
  // The same text is logged again once consent is on. Had this refused event been remembered for
  // the duplicate check, the second one would be dropped and nothing sent.
  spdlog::error("consent: refused {}", 1);
  crash::ENABLED.store(true);
  spdlog::error("consent: refused {}", 1);  // dropped before its key was kept: sent now
  crash::ENABLED.store(false);
  spdlog::error("consent: another one");
  reporter.reset();  // sends what is queued

  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message"], "consent: refused 1");
  // The warning came before consent was given, so it must not turn up in a report sent afterwards.
  EXPECT_TRUE(sent[0]["breadcrumbs"].empty());
}

TEST_F(CrashReports, ReportsStopWithTheReporter) {
  auto reporter = crash::start(config(true));
  ASSERT_TRUE(reporter.has_value());
  reporter.reset();
  spdlog::error("closed: after the reporter went");
  EXPECT_FALSE(m_service.wait_for_requests(1, 200ms));
}

// ---- Fatal failures, in a child ----

TEST_F(CrashReports, CrashTestChildReportsItsFailure) {
  struct Case {
    const char* scenario;
    bool consent;         // in the child
    bool next_consent;    // at the next start, in this process
    int signal;           // the child's end
    bool collector_down;  // for the child
    bool at_once;         // the report goes before the process ends
    const char* on_disk;  // the suffix of the report waiting for the next start, or none
    const char* type;
    const char* frame;
  };
  // An uncaught exception is reported before the process ends, or left as an ".event" file when
  // the collector is down. A signal always leaves a ".crash" file for the next start. In the last
  // row that file exists but consent has gone, so it has to be deleted unsent.
  const std::vector<Case> cases = {
      {"terminate", true, true, SIGABRT, false, true, nullptr, "std::runtime_error",
       "child::fail_with_exception"},
      {"terminate", false, true, SIGABRT, false, false, nullptr, nullptr, nullptr},
      {"terminate", true, true, SIGABRT, true, false, ".event", "std::runtime_error",
       "child::fail_with_exception"},
      {"segv", true, true, SIGSEGV, false, false, ".crash", "SIGSEGV", "child::fault"},
      {"segv", false, true, SIGSEGV, false, false, nullptr, nullptr, nullptr},
      {"abort", true, true, SIGABRT, false, false, ".crash", "SIGABRT", "child::abort_now"},
      {"abort", true, false, SIGABRT, false, false, ".crash", nullptr, nullptr},  // consent withdrawn since
  };
  std::uint16_t dead_port = 0;
  {
    // Takes a port and gives it up again, which leaves an address where no collector answers.
    test::FakeService gone;
    dead_port = gone.port();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scenario << " consent=" << c.consent << " next=" << c.next_consent
                                    << " collector down=" << c.collector_down);
    std::error_code ec;
    fs::remove_all(pending_dir(), ec);
    // The same service serves every row, so requests are counted from here on. The pending folder
    // is emptied for the same reason.
    std::size_t before = m_service.request_count();

    ChildResult child = run_child(
        c.scenario,
        {{"QUELT_DESKTOP_CRASH_TEST", "1"},
         {kDsnVariable,
          c.collector_down ? "http://pubkey@127.0.0.1:" + std::to_string(dead_port) + "/42" : dsn()},
         {kConsentVariable, c.consent ? "1" : "0"},
         {"XDG_DATA_HOME", (m_dir.path() / "data").string()},
         {"HOME", home()},
         {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}});
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status << "\n" << child.err;
    EXPECT_EQ(WTERMSIG(child.status), c.signal) << child.err;
    std::string id = crash_test_id(child.err);
    ASSERT_FALSE(id.empty()) << child.err;
    // Searches again from just past the first match.
    EXPECT_EQ(child.err.find("crash-test: événement", child.err.find("crash-test: événement") + 1),
              std::string::npos);  // one line only
    if (!c.consent) {
      EXPECT_EQ(id, kZeroId);
    }

    auto files = files_in(pending_dir());
    EXPECT_EQ(files.size(), c.on_disk != nullptr ? 1u : 0u);
    for (const auto& file : files) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      // The report may hold personal data, so only its owner may read or write it. The mask
      // removes the file type bits.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_TRUE(c.on_disk != nullptr && file.filename().string().ends_with(c.on_disk)) << file;
    }
    EXPECT_EQ(m_service.request_count() - before, c.at_once ? 1u : 0u);

    {
      auto reporter = crash::start(config(c.next_consent));
      ASSERT_TRUE(reporter.has_value());
      // Reports sent at once were counted above; only those left on disk still have to arrive.
      if (c.type != nullptr && !c.at_once) {
        EXPECT_TRUE(m_service.wait_for_requests(before + 1, 120s));  // a safety net
      }
    }  // the reporter's end waits for the pending reports
    EXPECT_TRUE(files_in(pending_dir()).empty());

    auto requests = m_service.requests();
    // The total over both processes, so a report that the child already sent must not be sent
    // again by the next start.
    ASSERT_EQ(requests.size() - before, c.type != nullptr ? 1u : 0u);
    if (c.type == nullptr) continue;
    json event = event_of(requests.back());
    EXPECT_EQ(hyphenated(event["event_id"].get<std::string>()), id);
    expect_tags(event);
    EXPECT_EQ(event["level"], "fatal");
    // This process sets no user: for a report sent at the next start, the account id must have
    // come through the file.
    EXPECT_EQ(event["user"], json({{"id", "account-7"}}));
    const json& exception = event["exception"][0];
    EXPECT_EQ(exception["type"], c.type);
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    EXPECT_EQ(requests.back().body.find("alice@example.org"), std::string::npos);
    if (std::string_view(c.scenario) == "terminate") {
      EXPECT_EQ(exception["value"], "synchronisation impossible pour [e-mail]");
    }
    const json& frames = exception["stacktrace"]["frames"];
    const json* failing = frame_named(frames, c.frame);
    ASSERT_NE(failing, nullptr) << frames.dump(1);
    EXPECT_TRUE((*failing)["in_app"].get<bool>());
  }
}

// A report cut short or not ours is removed, not sent, and does not stop the others.
TEST_F(CrashReports, UnreadablePendingReportsAreRemoved) {
  fs::create_directories(pending_dir());
  // The first has the right opening lines but ends after the signal, the second lacks them, and
  // the third is broken JSON under the suffix of a finished event.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"1-1-a.crash", "quelt-crash 1\nevent_id 0123456789abcdef0123456789abcdef\ntime 1\nsignal 11\n"},
      {"1-2-b.crash", "not a report\n"},
      {"1-3-c.event", "{not json"},
  };
  for (const auto& [name, content] : files) {
    FILE* f = std::fopen((pending_dir() / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(content.c_str(), f);
    std::fclose(f);
  }
  { auto reporter = crash::start(config(true)); }
  EXPECT_TRUE(files_in(pending_dir()).empty());
  EXPECT_EQ(m_service.request_count(), 0u);
}

// Closing the reporter right after its start: every report it has not sent stays for the next start.
TEST_F(CrashReports, ClosingSoonAfterTheStartKeepsUnsentReports) {
  fs::create_directories(pending_dir());
  // Distinct texts (digits are masked in the duplicate check), long enough to keep the sender busy.
  const char* kWords[] = {"alpha", "bravo",  "charlie", "delta", "echo",
                          "fox",   "golf",   "hotel",   "india", "juliet"};
  std::string filler;
  while (filler.size() < 64 * 1024) filler += "mot ";
  std::vector<std::pair<std::string, fs::path>> reports;
  for (int i = 0; i < 10; ++i) {
    // Pads to 32 hex digits: the first id is 28 zeros and "abc0", the last ends in "abc9".
    const std::string id = fmt::format("{:032x}", 0xabc0 + i);
    const fs::path file = pending_dir() / fmt::format("{}-1-{}.event", 1'700'000'000 + i, id);
    const json event = {{"event_id", id},
                        {"timestamp", 1'700'000'000 + i},
                        {"level", "error"},
                        {"message", std::string("échec ") + kWords[i] + " " + filler}};
    test::write_bytes(file, event.dump());
    reports.emplace_back(id, file);
  }
  { auto reporter = crash::start(config(true)); }

  std::set<std::string> delivered;
  for (const json& event : events()) delivered.insert(event["event_id"].get<std::string>());
  // The inequality acts as an exclusive or. Both true would mean a report sent again at the next
  // start, both false a report lost. How many go out before closing depends on timing, so no
  // number is expected.
  for (const auto& [id, file] : reports)
    EXPECT_TRUE(delivered.contains(id) != fs::exists(file)) << id << " delivered=" << delivered.contains(id);
}

}  // namespace
}  // namespace quelt::crash_test
