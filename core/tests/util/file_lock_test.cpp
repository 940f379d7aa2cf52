#include "util/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace quelt::util {
namespace {

namespace fs = std::filesystem;

// What another process sees when it tries the lock now.
enum class Seen { Free, Held, Failed };

// Exit codes of the child: 0 free (and taken), 1 held by someone else, 2 error.
Seen try_in_other_process(const fs::path& path) {
  pid_t pid = ::fork();
  if (pid < 0) return Seen::Failed;
  if (pid == 0) {
    auto got = FileLock::try_lock(path);
    ::_exit(!got ? 2 : got->has_value() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return Seen::Failed;
  switch (WEXITSTATUS(status)) {
    case 0:
      return Seen::Free;
    case 1:
      return Seen::Held;
    default:
      return Seen::Failed;
  }
}

TEST(FileLockTest, ExcludesAnotherProcessUntilReleased) {
  test::TempDir dir;
  const fs::path path = dir / "queue.lock";
  {
    auto held = FileLock::lock(path);
    ASSERT_TRUE(held.has_value()) << held.error().debug();
    EXPECT_EQ(try_in_other_process(path), Seen::Held);
    // A second open in this process is a separate holder too.
    auto again = FileLock::try_lock(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
  EXPECT_EQ(try_in_other_process(path), Seen::Free);

  auto taken = FileLock::try_lock(path);
  ASSERT_TRUE(taken.has_value()) << taken.error().debug();
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ(try_in_other_process(path), Seen::Held);
}

TEST(FileLockTest, MovesKeepTheLockAndAssignmentReleasesTheOldOne) {
  test::TempDir dir;
  const fs::path first = dir / "session.lock";
  const fs::path second = dir / "queue.lock";

  std::optional<FileLock> holder;
  {
    auto taken = FileLock::lock(first);
    ASSERT_TRUE(taken.has_value());
    holder.emplace(std::move(*taken));
  }  // the moved-from lock is gone; the lock stays with `holder`
  EXPECT_EQ(try_in_other_process(first), Seen::Held);

  auto other = FileLock::lock(second);
  ASSERT_TRUE(other.has_value());
  *holder = std::move(*other);  // drops the first lock, keeps the second
  EXPECT_EQ(try_in_other_process(first), Seen::Free);
  EXPECT_EQ(try_in_other_process(second), Seen::Held);

  holder.reset();
  EXPECT_EQ(try_in_other_process(second), Seen::Free);
}

TEST(FileLockTest, BlockedWaiterProceedsWhenTheHolderDrops) {
  test::TempDir dir;
  const fs::path path = dir / "session.lock";
  auto taken = FileLock::lock(path);
  ASSERT_TRUE(taken.has_value());
  std::optional<FileLock> held(std::move(*taken));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto got = FileLock::lock(path);  // blocks until the parent drops its lock
    char mark = got ? 'L' : 'E';
    ::_exit(::write(ready[1], &mark, 1) == 1 ? 0 : 3);
  }
  ::close(ready[1]);

  // While the parent holds the lock the child cannot have it.
  EXPECT_EQ(try_in_other_process(path), Seen::Held);
  pollfd probe{ready[0], POLLIN, 0};
  EXPECT_EQ(::poll(&probe, 1, 0), 0);

  held.reset();
  char mark = 0;
  EXPECT_EQ(::read(ready[0], &mark, 1), 1);
  EXPECT_EQ(mark, 'L');
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FileLockTest, CreatesAPrivateFileAndReportsMissingFolders) {
  mode_t old = ::umask(0);
  test::TempDir dir;
  auto held = FileLock::lock(dir / "session.lock");
  ::umask(old);
  ASSERT_TRUE(held.has_value());
  struct stat info {};
  ASSERT_EQ(::stat((dir / "session.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  auto missing = FileLock::try_lock(dir / "nowhere" / "queue.lock");
  ASSERT_FALSE(missing.has_value());
  const auto* io = missing.error().get<error::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind(), error::IoKind::NotFound);
}

// What is planted at a lock file's place is refused at once: a FIFO does not block the opener, a
// symbolic link creates nothing where it points.
TEST(FileLockTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link.lock").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "fifo.lock").c_str(), (dir / "to-fifo.lock").c_str()), 0);
  fs::create_directory(dir / "folder.lock");
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"fifo.lock", "lock file: not a regular file"},
      {"link.lock", "lock file: a symbolic link, not a regular file"},
      {"to-fifo.lock", "lock file: a symbolic link, not a regular file"},
      {"folder.lock", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool waiting : {true, false}) {
      // On a thread: were the open to block, a writer opening the FIFO releases it and the test fails.
      std::promise<Result<bool>> outcome;
      auto future = outcome.get_future();
      std::thread opener([&, path = dir / c.name] {
        if (waiting) {
          auto got = FileLock::lock(path);
          outcome.set_value(got ? Result<bool>(true) : std::unexpected(got.error()));
        } else {
          auto got = FileLock::try_lock(path);
          outcome.set_value(got ? Result<bool>(got->has_value()) : std::unexpected(got.error()));
        }
      });
      if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the opener hangs";
        ::close(::open((dir / "fifo.lock").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
      opener.join();
      auto got = future.get();
      ASSERT_FALSE(got);
      const auto* io = got.error().get<error::Io>();
      ASSERT_NE(io, nullptr) << got.error().debug();
      if (!std::string_view(c.text).empty()) {
        EXPECT_EQ(io->error.message(), c.text);
      }
    }
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target")));
}

}  // namespace
}  // namespace quelt::util
