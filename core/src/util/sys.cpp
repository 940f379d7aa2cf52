/*
 * Turns Linux file, descriptor and notification calls into Results whose errors are built from
 * errno before other code can overwrite it. Most wrappers run the system call through again(),
 * which repeats it after EINTR, and pass a negative result to failed(). Several first announce the
 * operation to rt::expect_off_worker, ahead of the system call. Callers can take the errno back
 * out with os_error_of or rebuild the error under a prefix with in_context.
 */
#include "util/sys.hpp"

#include <linux/openat2.h>
#include <stdio.h>  // renameat2
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "rt/worker_check.hpp"

namespace quelt::util::sys {
namespace {

// errno must still be the one the failing call set, so no other call may come between that failure
// and this one.
std::unexpected<error::Error> failed() { return std::unexpected(error_of(errno)); }

// Makes `call` again while it fails with EINTR; its last return value.
template <class Call>
auto again(Call call) {
  // The call must report failure as a negative value with errno set. Its own return type is kept,
  // so a long or ssize_t result is not narrowed here.
  auto rc = call();
  while (rc < 0 && errno == EINTR) rc = call();
  return rc;
}

}  // namespace

int os_error_of(const error::Error& error) {
  const auto* io = error.get<error::Io>();
  return io != nullptr ? io->error.raw_os_error() : 0;
}

error::Error error_of(int err) { return error::IoError::from_errno(err); }

error::IoError io_error_of(const error::Error& error) {
  if (const auto* io = error.get<error::Io>()) return io->error;
  // Only the displayed text survives this conversion; os_error_of has no errno to find in an error
  // that was not Io.
  return error::IoError::other(error.display());
}

error::Error in_context(const error::Error& error, std::string_view context) {
  const int err = os_error_of(error);
  // The new error is built from the number and the new context alone, so an earlier prefix such as
  // "inotify" is not carried over.
  return err != 0 ? error::Error(error::IoError::from_errno(err, context)) : error;
}

Result<Fd> openat(int dir, const char* path, int flags, mode_t mode) {
  rt::expect_off_worker("opening a file");
  // The mode matters only when the flags can create a file (O_CREAT or O_TMPFILE), and the umask
  // still applies.
  const int fd = again([&] { return ::openat(dir, path, flags, mode); });
  if (fd < 0) return failed();
  return Fd(fd);
}

Result<Fd> openat2(int dir, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  rt::expect_off_worker("opening a file");
  // Zeroed first because the kernel reads the whole struct. Its mode stays 0, which openat2
  // requires when the flags create nothing.
  struct open_how how {};
  how.flags = flags;
  how.resolve = resolve;
  const long fd = again([&] { return ::syscall(SYS_openat2, dir, path, &how, sizeof how); });
  if (fd < 0) return failed();
  return Fd(static_cast<int>(fd));
}

Result<void> renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  rt::expect_off_worker("renaming a file");
  if (again([&] { return ::renameat2(from_dir, from, to_dir, to, flags); }) < 0) return failed();
  return {};
}

Result<void> linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  rt::expect_off_worker("linking a file");
  if (again([&] { return ::linkat(from_dir, from, to_dir, to, flags); }) < 0) return failed();
  return {};
}

Result<void> mkdirat(int dir, const char* path, mode_t mode) {
  rt::expect_off_worker("creating a folder");
  if (again([&] { return ::mkdirat(dir, path, mode); }) < 0) return failed();
  return {};
}

Result<struct stat> fstatat(int dir, const char* path, int flags) {
  rt::expect_off_worker("reading a file's metadata");
  struct stat st {};
  if (again([&] { return ::fstatat(dir, path, &st, flags); }) < 0) return failed();
  return st;
}

Result<struct stat> fstat(int fd) {
  struct stat st {};
  if (again([&] { return ::fstat(fd, &st); }) < 0) return failed();
  return st;
}

Result<struct statx> statx(int dir, const char* path, int flags, unsigned mask) {
  rt::expect_off_worker("reading a file's metadata");
  struct statx st {};
  // The kernel may fill in fewer fields than the mask asks for; stx_mask in the result tells which
  // ones are valid.
  if (again([&] { return ::statx(dir, path, flags, mask, &st); }) < 0) return failed();
  return st;
}

Result<void> unlinkat(int dir, const char* path, int flags) {
  rt::expect_off_worker("removing a file");
  if (again([&] { return ::unlinkat(dir, path, flags); }) < 0) return failed();
  return {};
}

Result<void> fsync(int fd) {
  rt::expect_off_worker("flushing a file");
  if (again([&] { return ::fsync(fd); }) < 0) return failed();
  return {};
}

Result<void> sync_file_range(int fd, off_t offset, off_t length, unsigned flags) {
  // This writes out data pages only, not the metadata needed to find them after a crash, so it
  // does not replace fsync.
  if (again([&] { return ::sync_file_range(fd, offset, length, flags); }) < 0) return failed();
  return {};
}

Result<void> fchmod(int fd, mode_t mode) {
  if (again([&] { return ::fchmod(fd, mode); }) < 0) return failed();
  return {};
}

Result<void> fchmodat(int dir, const char* path, mode_t mode) {
  // With flags 0 a symbolic link is followed, so the mode changes on its target.
  if (again([&] { return ::fchmodat(dir, path, mode, 0); }) < 0) return failed();
  return {};
}

Result<Fd> dup_cloexec(int fd) {
  // The close-on-exec flag is set in the same step as the copy, leaving no moment when a
  // concurrent fork and exec could inherit it. Both descriptors share one file offset.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return failed();
  return Fd(copy);
}

Result<void> flock(int fd, int operation) {
  // The lock belongs to the open file, so a descriptor from dup_cloexec shares it and unlocking
  // through either one releases it.
  if (again([&] { return ::flock(fd, operation); }) < 0) return failed();
  return {};
}

Result<std::size_t> read(int fd, void* buffer, std::size_t size) {
  const ssize_t got = again([&] { return ::read(fd, buffer, size); });
  if (got < 0) return failed();
  return static_cast<std::size_t>(got);
}

Result<off_t> lseek(int fd, off_t offset, int whence) {
  const off_t at = ::lseek(fd, offset, whence);
  if (at < 0) return failed();
  return at;
}

Result<std::size_t> write(int fd, const void* buffer, std::size_t size) {
  // A signal arriving after some bytes were written yields their count, not EINTR, so a repeat
  // never writes them twice. The caller continues from that count: 4096 taken out of 10000 leaves
  // 5904 to write.
  const ssize_t took = again([&] { return ::write(fd, buffer, size); });
  if (took < 0) return failed();
  return static_cast<std::size_t>(took);
}

Result<std::size_t> writev(int fd, const iovec* pieces, int count) {
  const ssize_t took = again([&] { return ::writev(fd, pieces, count); });
  if (took < 0) return failed();
  return static_cast<std::size_t>(took);
}

// Ownership is released before the call so that the destructor of Fd does not close the same
// number again, which another thread may already have been given.
Result<void> close(Fd fd) {
  // Not made again after EINTR: the descriptor is gone either way on Linux.
  if (::close(fd.release()) < 0 && errno != EINTR) return failed();
  return {};
}

Result<std::size_t> pread(int fd, void* buffer, std::size_t size, off_t offset) {
  const ssize_t n = again([&] { return ::pread(fd, buffer, size, offset); });
  if (n < 0) return failed();
  return static_cast<std::size_t>(n);
}

Result<struct statvfs> statvfs(const char* path) {
  struct statvfs info {};
  if (::statvfs(path, &info) != 0) return failed();
  return info;
}

Result<DIR*> fdopendir(int fd) {
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(error_of(err));
  }
  return listing;
}

Result<const dirent*> readdir(DIR* listing) {
  // readdir() returns null both at the end and on failure, and sets errno only on failure, so
  // clearing it beforehand tells the two apart. The entry returned may be overwritten by the next
  // read of the same listing.
  errno = 0;
  const dirent* item = ::readdir(listing);
  if (item == nullptr && errno != 0) return failed();
  return item;
}

Result<std::size_t> getdents64(int fd, void* buffer, std::size_t size) {
  rt::expect_off_worker("listing a folder");
  // Records vary in length, so the caller steps through the buffer by d_reclen. A buffer too small
  // for the next record fails with EINVAL.
  const ssize_t got = again([&] { return ::getdents64(fd, buffer, size); });
  if (got < 0) return failed();
  return static_cast<std::size_t>(got);
}

Result<int> poll(pollfd* fds, nfds_t count, int timeout_ms) {
  // Each repeat after a signal waits for the full timeout again, so the total can exceed
  // timeout_ms: interrupted 400 ms into a 1000 ms wait, it may last 1400 ms.
  const int ready = again([&] { return ::poll(fds, count, timeout_ms); });
  if (ready < 0) return failed();
  return ready;
}

Result<Fd> inotify_init1(int flags) {
  const int fd = ::inotify_init1(flags);
  if (fd < 0) return std::unexpected(error::IoError::from_errno(errno, "inotify"));
  return Fd(fd);
}

Result<Fd> eventfd(unsigned initial, int flags) {
  const int fd = ::eventfd(initial, flags);
  if (fd < 0) return std::unexpected(error::IoError::from_errno(errno, "eventfd"));
  return Fd(fd);
}

Result<int> inotify_add_watch(int fd, const char* path, std::uint32_t mask) {
  // Watching a file already watched through this descriptor returns the same number and replaces
  // its mask, unless IN_MASK_ADD is given.
  const int wd = again([&] { return ::inotify_add_watch(fd, path, mask); });
  if (wd < 0) return failed();
  return wd;
}

}  // namespace quelt::util::sys
