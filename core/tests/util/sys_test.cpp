// test-label: unit
#include "util/sys.hpp"

#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <stdio.h>  // RENAME_NOREPLACE
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace quelt::util::sys {
namespace {

using error::IoKind;

// The error of a failed call, as its caller receives it.
template <class T>
error::Error error_of_call(const Result<T>& result) {
  // Stands in for an error when the call unexpectedly succeeds. It carries no system code, so the
  // comparison with the expected errno fails instead of error() being read from a good result.
  if (result) return error::Error(error::IoError::other("the call succeeded"));
  return result.error();
}

TEST(SysTest, EachCallBuildsItsIoErrorFromErrno) {
  test::TempDir temp;
  const std::string dir = temp.path().string();
  const std::string file = dir + "/file";
  const std::string link = dir + "/link";
  const std::string folder = dir + "/folder";
  std::ofstream(file) << "x";
  // The target is relative to the link's own directory. O_NOFOLLOW makes opening it fail with
  // ELOOP even though the target exists.
  ASSERT_EQ(::symlink("file", link.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Keeps the folder from being empty, which the AT_REMOVEDIR case needs to get ENOTEMPTY.
  std::ofstream(folder + "/inside") << "y";
  // O_PATH is enough for a base directory of the *at calls, but such a descriptor can't be read:
  // that is why reading the folder gives EBADF here and not EISDIR.
  const int root = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  const int inotify = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(inotify, 0);
  // A valid descriptor open for writing, so that writev with a count of -1 is refused for the
  // count (EINVAL) and not for the descriptor (EBADF).
  const int writable = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writable, 0);

  struct Case {
    const char* call;
    // Deferred so that the call runs inside the loop, under its own trace. The lambdas capture the
    // descriptors and paths by reference, so these must stay open and alive until the loop ends.
    std::function<error::Error()> fail;
    int err;
    IoKind kind;
  };
  // Unqualified names find the wrappers of this namespace, while "::" reaches the system's own
  // functions. Null pointers are passed only along with a bad descriptor or count, which is the
  // refusal the case expects.
  const Case cases[] = {
      {"openat missing", [&] { return error_of_call(openat(root, "missing", O_RDONLY)); }, ENOENT,
       IoKind::NotFound},
      {"openat through a link", [&] { return error_of_call(openat(root, "link", O_RDONLY | O_NOFOLLOW)); },
       ELOOP, IoKind::Other},
      {"openat exclusive", [&] { return error_of_call(openat(root, "file", O_WRONLY | O_CREAT | O_EXCL, 0600)); },
       EEXIST, IoKind::AlreadyExists},
      {"openat a folder for writing", [&] { return error_of_call(openat(root, "folder", O_WRONLY)); }, EISDIR,
       IoKind::IsADirectory},
      {"openat2 above its root",
       [&] { return error_of_call(openat2(root, "../x", O_RDONLY, RESOLVE_BENEATH)); }, EXDEV,
       IoKind::CrossesDevices},
      {"renameat2 onto a name taken",
       [&] { return error_of_call(renameat2(root, "folder", root, "file", RENAME_NOREPLACE)); }, EEXIST,
       IoKind::AlreadyExists},
      {"linkat onto a name taken", [&] { return error_of_call(linkat(root, "file", root, "folder", 0)); },
       EEXIST, IoKind::AlreadyExists},
      {"mkdirat existing", [&] { return error_of_call(mkdirat(root, "folder", 0700)); }, EEXIST,
       IoKind::AlreadyExists},
      {"fstatat through a file", [&] { return error_of_call(fstatat(root, "file/x", 0)); }, ENOTDIR,
       IoKind::NotADirectory},
      {"fstat closed", [&] { return error_of_call(fstat(-1)); }, EBADF, IoKind::Other},
      {"statx missing", [&] { return error_of_call(statx(root, "missing", 0, STATX_BASIC_STATS)); }, ENOENT,
       IoKind::NotFound},
      {"unlinkat missing", [&] { return error_of_call(unlinkat(root, "missing", 0)); }, ENOENT,
       IoKind::NotFound},
      {"unlinkat a full folder", [&] { return error_of_call(unlinkat(root, "folder", AT_REMOVEDIR)); }, ENOTEMPTY,
       IoKind::DirectoryNotEmpty},
      {"fsync closed", [&] { return error_of_call(fsync(-1)); }, EBADF, IoKind::Other},
      {"fchmod closed", [&] { return error_of_call(fchmod(-1, 0600)); }, EBADF, IoKind::Other},
      {"fchmodat missing", [&] { return error_of_call(fchmodat(root, "missing", 0600)); }, ENOENT,
       IoKind::NotFound},
      {"read a folder", [&] { return error_of_call(read(root, nullptr, 0)); }, EBADF, IoKind::Other},
      {"write closed", [&] { return error_of_call(write(-1, "x", 1)); }, EBADF, IoKind::Other},
      {"writev closed", [&] { return error_of_call(writev(-1, nullptr, 0)); }, EBADF, IoKind::Other},
      {"writev too many pieces", [&] { return error_of_call(writev(writable, nullptr, -1)); }, EINVAL,
       IoKind::InvalidInput},
      {"dup closed", [&] { return error_of_call(dup_cloexec(-1)); }, EBADF, IoKind::Other},
      {"flock closed", [&] { return error_of_call(flock(-1, LOCK_EX)); }, EBADF, IoKind::Other},
      {"fdopendir a file", [&] { return error_of_call(fdopendir(::open(file.c_str(), O_RDONLY))); }, ENOTDIR,
       IoKind::NotADirectory},
      {"poll with too many", [&] { return error_of_call(poll(nullptr, 1U << 30, 0)); }, EINVAL,
       IoKind::InvalidInput},
      {"inotify_add_watch missing",
       [&] { return error_of_call(inotify_add_watch(inotify, (dir + "/missing").c_str(), IN_CREATE)); }, ENOENT,
       IoKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const error::Error failed = c.fail();
    const auto* io = failed.get<error::Io>();
    // Has to stop the test, since the lines below dereference io.
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.raw_os_error(), c.err);
    // The code must be the same whether read from the Io error or through os_error_of.
    EXPECT_EQ(os_error_of(failed), c.err);
    EXPECT_EQ(io->error.kind(), c.kind);
    // The system's own words, as every other Io error of the core shows them.
    EXPECT_EQ(io->error.message(), std::string(std::strerror(c.err)) + " (os error " + std::to_string(c.err) + ")");
  }
  ::close(writable);
  ::close(inotify);
  ::close(root);
}

TEST(SysTest, TheWatchesNameTheirCall) {
  // -1 sets all flag bits, including undefined ones, which the kernel refuses with EINVAL. The
  // message then starts with the name of the call, unlike those in the table above.
  auto inotify = inotify_init1(-1);
  ASSERT_FALSE(inotify);
  EXPECT_EQ(inotify.error().get<error::Io>()->error.message(), "inotify : Invalid argument (os error 22)");
  auto wake = eventfd(0, -1);
  ASSERT_FALSE(wake);
  EXPECT_EQ(wake.error().get<error::Io>()->error.message(), "eventfd : Invalid argument (os error 22)");
}

TEST(SysTest, AnErrorNotFromTheSystemHasNoCode) {
  // 0 stands for "no system code", both for an Io error made from text and for an error of another
  // type.
  EXPECT_EQ(os_error_of(error::Error(error::IoError::other("made up"))), 0);
  EXPECT_EQ(os_error_of(error::Error(error::NotSignedIn{})), 0);
}

TEST(SysTest, TheIoErrorOfAFailureIsItsOwnOrItsText) {
  const error::IoError from_call = io_error_of(error_of_call(fsync(-1)));
  EXPECT_EQ(from_call.raw_os_error(), EBADF);
  EXPECT_EQ(from_call.message(), "Bad file descriptor (os error 9)");
  // An error that isn't an Io error becomes one of kind Other, with the displayed text as its
  // message and no system code.
  const error::IoError other = io_error_of(error::Error::invalid_input("pas un nombre"));
  EXPECT_EQ(other.raw_os_error(), 0);
  EXPECT_EQ(other.kind(), IoKind::Other);
  EXPECT_EQ(other.message(), error::Error::invalid_input("pas un nombre").display());
}

TEST(SysTest, SuccessesHandBackTheirValues) {
  test::TempDir temp;
  const int root = ::open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  ASSERT_TRUE(mkdirat(root, "sub", 0700));
  // The umask is applied to this mode; a common one such as 022 takes nothing away from 0640, as
  // the check of st_mode below expects.
  auto made = openat(root, "sub/f", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  ASSERT_TRUE(made);
  auto wrote = write(made->get(), "a", 1);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 1U);
  const iovec pieces[] = {{const_cast<char*>("b"), 1}, {const_cast<char*>("c"), 1}};
  // Qualified because iovec is a global type: argument-dependent lookup would otherwise bring in
  // ::writev as well.
  auto gathered = sys::writev(made->get(), pieces, 2);
  ASSERT_TRUE(gathered);
  EXPECT_EQ(*gathered, 2U);
  ASSERT_TRUE(fsync(made->get()));
  auto st = fstatat(root, "sub/f", AT_SYMLINK_NOFOLLOW);
  ASSERT_TRUE(st);
  // One byte from write and two from writev.
  EXPECT_EQ(st->st_size, 3);
  EXPECT_EQ(st->st_mode & 0777, 0640U);
  auto sx = statx(root, "sub/f", 0, STATX_BASIC_STATS);
  ASSERT_TRUE(sx);
  EXPECT_EQ(sx->stx_size, 3U);
  char buffer[8];
  // The writes left the offset at 3, so a read without this would return 0 bytes.
  ASSERT_EQ(::lseek(made->get(), 0, SEEK_SET), 0);
  auto got = read(made->get(), buffer, sizeof buffer);
  ASSERT_TRUE(got);
  // The buffer isn't NUL-terminated, so the count returned by read gives the length.
  EXPECT_EQ(std::string(buffer, *got), "abc");
  // Ownership of the descriptor passes to close, so made must not be used for calls after this.
  ASSERT_TRUE(close(std::move(*made)));
  // The order matters from here: the new name must still be free for RENAME_NOREPLACE, and the
  // folder must be empty before AT_REMOVEDIR can remove it.
  ASSERT_TRUE(renameat2(root, "sub/f", root, "sub/g", RENAME_NOREPLACE));
  ASSERT_TRUE(unlinkat(root, "sub/g", 0));
  ASSERT_TRUE(unlinkat(root, "sub", AT_REMOVEDIR));
  ::close(root);
}

}  // namespace
}  // namespace quelt::util::sys
