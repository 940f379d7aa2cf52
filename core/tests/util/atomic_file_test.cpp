#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quelt::util {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::read_bytes;
using test::write_bytes;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

error::IoKind io_kind(const error::Error& e) {
  const auto* io = e.get<error::Io>();
  return io == nullptr ? error::IoKind::Other : io->error.kind();
}

// Sets the umask for one test so that modes can be checked exactly.
class Umask {
 public:
  explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
  ~Umask() { ::umask(m_old); }

 private:
  mode_t m_old;
};

TEST(AtomicFileTest, ReplaceWritesContentAndModeAndLeavesNoTemporary) {
  Umask mask(0);
  test::TempDir dir;
  struct Case {
    std::string content;
    mode_t mode;
    bool existing;
  };
  const Case cases[] = {
      {"{\n  \"a\": 1\n}", 0644, false},
      {"", 0600, true},
      {std::string("bin\0ary\xff", 8), 0640, true},
      {std::string(3 * 1024 * 1024 + 17, 'x'), 0666, false},  // several write() calls
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(round);
    fs::path target = dir / ("file" + std::to_string(round++) + ".json");
    if (c.existing) write_bytes(target, "old content");
    auto written = replace_file(target, c.content, ".file.json.0123.tmp", c.mode);
    ASSERT_TRUE(written.has_value()) << written.error().debug();
    EXPECT_EQ(read_bytes(target), c.content);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_FALSE(fs::exists(dir / ".file.json.0123.tmp"));
  }
  EXPECT_EQ(names_in(dir.path()).size(), std::size(cases));
}

TEST(AtomicFileTest, ModeIsSubjectToTheUmask) {
  Umask mask(022);
  test::TempDir dir;
  ASSERT_TRUE(replace_file(dir / "settings.json", "{}", ".settings.json.1.tmp", 0666).has_value());
  struct stat info {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST(AtomicFileTest, RefusalsLeaveTargetAndOthersFilesUntouched) {
  test::TempDir dir;
  const fs::path target = dir / "device.json";
  write_bytes(target, "original");
  write_bytes(dir / "taken.tmp", "another writer's data");
  fs::create_directory(dir / "busy");
  write_bytes(dir / "busy" / "inside", "x");

  struct Case {
    const char* what;
    fs::path target;
    std::string temp_name;
    error::IoKind kind;
    bool exists_for_no_replace;  // create_file_no_replace answers false instead of failing
  };
  const Case cases[] = {
      {"temporary name already exists", target, "taken.tmp", error::IoKind::AlreadyExists, false},
      {"missing directory", dir / "nowhere" / "device.json", "x.tmp", error::IoKind::NotFound, false},
      {"temporary name with a slash", target, "../x.tmp", error::IoKind::InvalidInput, false},
      {"empty temporary name", target, "", error::IoKind::InvalidInput, false},
      {"dot-dot temporary name", target, "..", error::IoKind::InvalidInput, false},
      {"target without a file name", dir / "sub/", "x.tmp", error::IoKind::InvalidInput, false},
      // The rename fails after the temporary file was written: it must be removed again.
      {"target is a non-empty directory", dir / "busy", "busy.tmp", error::IoKind::IsADirectory, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto replaced = replace_file(c.target, "new", c.temp_name);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(io_kind(replaced.error()), c.kind) << replaced.error().debug();
    auto created = create_file_no_replace(c.target, "new", c.temp_name);
    if (c.exists_for_no_replace) {
      ASSERT_TRUE(created.has_value()) << created.error().debug();
      EXPECT_FALSE(*created);
    } else {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(io_kind(created.error()), c.kind) << created.error().debug();
    }
  }
  EXPECT_EQ(read_bytes(target), "original");
  EXPECT_EQ(read_bytes(dir / "taken.tmp"), "another writer's data");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"device.json", "taken.tmp", "busy"}));
  EXPECT_EQ(names_in(dir / "busy"), (std::set<std::string>{"inside"}));
}

TEST(AtomicFileTest, CreateNoReplaceKeepsAnExistingFile) {
  test::TempDir dir;
  const fs::path target = dir / "device.json";

  auto first = create_file_no_replace(target, "first", "device.json.a.tmp", 0600);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_TRUE(*first);
  auto second = create_file_no_replace(target, "second", "device.json.b.tmp", 0600);
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  EXPECT_FALSE(*second);

  EXPECT_EQ(read_bytes(target), "first");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"device.json"}));
}

// A racing child process and the pipe it reports on.
struct Child {
  pid_t pid;
  int out;
};

TEST(AtomicFileTest, TwoProcessesRacingToCreateAgreeOnOneWinner) {
  test::TempDir dir;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const fs::path target = dir / ("device" + std::to_string(round) + ".json");
    // Large enough that a reader would notice a file seen before it is complete.
    const std::string contents[2] = {"A" + std::string(256 * 1024, 'a'), "B" + std::string(256 * 1024, 'b')};

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    Child children[2];
    for (int i = 0; i < 2; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(out[0]);
        ::close(go[1]);
        char start;
        if (::read(go[0], &start, 1) != 1) ::_exit(3);
        auto created =
            create_file_no_replace(target, contents[i], "device.json." + std::to_string(i) + ".tmp");
        // Report: '1' won, '0' lost, 'E' failed; then what this process reads right away.
        std::string report = created ? (*created ? "1" : "0") : "E";
        report += read_bytes(target);
        const char* p = report.data();
        std::size_t left = report.size();
        while (left > 0) {
          ssize_t n = ::write(out[1], p, left);
          if (n <= 0) ::_exit(4);
          p += n;
          left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
      }
      ::close(out[1]);
      children[i] = {pid, out[0]};
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "gg", 2), 2);  // release both at once
    ::close(go[1]);

    std::string reports[2];
    for (int i = 0; i < 2; ++i) {
      reports[i] = read_all(children[i].out);
      ::close(children[i].out);
      int status = 0;
      ASSERT_EQ(::waitpid(children[i].pid, &status, 0), children[i].pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      ASSERT_FALSE(reports[i].empty());
    }
    ASSERT_NE(reports[0][0], 'E');
    ASSERT_NE(reports[1][0], 'E');
    ASSERT_EQ((reports[0][0] == '1') + (reports[1][0] == '1'), 1) << reports[0][0] << reports[1][0];
    const std::string& winner = contents[reports[0][0] == '1' ? 0 : 1];
    EXPECT_TRUE(reports[0].substr(1) == winner);
    EXPECT_TRUE(reports[1].substr(1) == winner);
    EXPECT_TRUE(read_bytes(target) == winner);
  }
  // Every temporary file is gone.
  for (const auto& name : names_in(dir.path())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// What a save killed midway leaves: its temporary, holding what it was writing.
constexpr const char* kStale = ".session-0123456789abcdef0123456789abcdef.tmp";

// A save still writing in another process: its temporary, locked.
class Writer {
 public:
  explicit Writer(const fs::path& temp) : m_fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
    EXPECT_GE(m_fd, 0);
    EXPECT_EQ(::flock(m_fd, LOCK_EX), 0);
  }
  ~Writer() { ::close(m_fd); }

 private:
  int m_fd;
};

TEST(AtomicFileTest, StaleTemporariesGoAndThoseBeingWrittenStay) {
  test::TempDir dir;
  write_bytes(dir / "session", "current");
  write_bytes(dir / kStale, "refresh_token r0");
  write_bytes(dir / ".session-ffffffffffffffffffffffffffffffff.tmp", "refresh_token r1");
  Writer writing(dir / ".session-00000000000000000000000000000001.tmp");
  // Not temporaries of this file: other names, other lengths, upper case, another suffix.
  const std::set<std::string> others = {
      ".settings.json.0123456789abcdef0123456789abcdef.tmp", ".session-0123.tmp",
      ".session-0123456789ABCDEF0123456789ABCDEF.tmp",       ".session-0123456789abcdef0123456789abcdef.tmpx",
      "session-0123456789abcdef0123456789abcdef.tmp",
  };
  for (const auto& name : others) write_bytes(dir / name, "x");
  fs::create_directory(dir / ".session-11111111111111111111111111111111.tmp");
  ::symlink("session", (dir / ".session-22222222222222222222222222222222.tmp").c_str());

  ASSERT_TRUE(remove_stale_temporaries(dir.path(), ".session-"));
  std::set<std::string> expected = others;
  expected.insert({"session", ".session-00000000000000000000000000000001.tmp",
                   ".session-11111111111111111111111111111111.tmp", ".session-22222222222222222222222222222222.tmp"});
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_bytes(dir / "session"), "current");

  EXPECT_TRUE(remove_stale_temporaries(dir / "missing", ".session-"));
  EXPECT_EQ(io_kind(remove_stale_temporaries(dir.path(), "a/b").error()), error::IoKind::InvalidInput);
}

// Clean-ups running all the time beside saves never take a temporary from under a save.
TEST(AtomicFileTest, CleaningUpNeverDisturbsASave) {
  test::TempDir dir;
  std::atomic<bool> saving{true};
  std::thread cleaner([&] {
    while (saving.load()) ASSERT_TRUE(remove_stale_temporaries(dir.path(), ".session-"));
  });
  for (int i = 0; i < 300; ++i) {
    const std::string content = "save " + std::to_string(i);
    auto saved = replace_file(dir / "session", content, fmt::format(".session-{:032x}.tmp", i), 0600);
    ASSERT_TRUE(saved) << i << ": " << saved.error().debug();
    ASSERT_EQ(read_bytes(dir / "session"), content);
  }
  saving.store(false);
  cleaner.join();
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"session"});
}

}  // namespace
}  // namespace quelt::util
