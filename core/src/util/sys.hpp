// The file system calls the core makes, as Results: each builds its Io error from errno here, once,
// right after the call, so no caller reads errno itself. A call interrupted by a signal is made
// again. Descriptors come back owned.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "result.hpp"
#include "util/fd.hpp"

namespace quelt::util::sys {

// `error` told with `context` before its text ("spool file : …") when it was built from an errno;
// any other error unchanged.
error::Error in_context(const error::Error& error, std::string_view context);

// The errno an Io error was built from, 0 for any other error: for the callers that take one code
// as an answer rather than a failure (EEXIST from mkdirat, ENOENT from unlinkat, ENOSYS from openat2).
int os_error_of(const error::Error& error);

// The Io error of an errno value, as every wrapper here builds it.
error::Error error_of(int err);

// The Io error a wrapper failed with (every wrapper here gives one); any other error as an Io error
// of kind other with its text, for the callers whose own errors hold an Io error.
error::IoError io_error_of(const error::Error& error);

Result<Fd> openat(int dir, const char* path, int flags, mode_t mode = 0);
// openat2 with `resolve` (RESOLVE_*); ENOSYS on a kernel without it.
Result<Fd> openat2(int dir, const char* path, std::uint64_t flags, std::uint64_t resolve);
Result<void> renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
Result<void> linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
Result<void> mkdirat(int dir, const char* path, mode_t mode);
Result<struct stat> fstatat(int dir, const char* path, int flags);
Result<struct stat> fstat(int fd);
Result<struct statx> statx(int dir, const char* path, int flags, unsigned mask);
Result<void> unlinkat(int dir, const char* path, int flags);
Result<void> fsync(int fd);
// sync_file_range() of `length` bytes at `offset` with `flags` (SYNC_FILE_RANGE_*).
Result<void> sync_file_range(int fd, off_t offset, off_t length, unsigned flags);
Result<void> fchmod(int fd, mode_t mode);
Result<void> fchmodat(int dir, const char* path, mode_t mode);
// statvfs() of a path.
Result<struct statvfs> statvfs(const char* path);
// A second descriptor of the same open file, closed on exec.
Result<Fd> dup_cloexec(int fd);
// flock(); EWOULDBLOCK for LOCK_NB on a file locked elsewhere.
Result<void> flock(int fd, int operation);
// What one read() returned, 0 at the end of the file.
Result<std::size_t> read(int fd, void* buffer, std::size_t size);
// What one pread() at `offset` returned, 0 at the end of the file.
Result<std::size_t> pread(int fd, void* buffer, std::size_t size, off_t offset);
// lseek() of `fd` to `offset` from `whence`; the new position.
Result<off_t> lseek(int fd, off_t offset, int whence);
// What one write() took, maybe less than `size`.
Result<std::size_t> write(int fd, const void* buffer, std::size_t size);
// What one writev() of `count` pieces took, maybe less than all of them.
Result<std::size_t> writev(int fd, const iovec* pieces, int count);
// close() of a descriptor after writing, when its error matters.
Result<void> close(Fd fd);
// A folder listing over `fd`, which it then owns (closed by closedir()); on failure `fd` is closed.
Result<DIR*> fdopendir(int fd);
// The next entry of `listing`, nullptr after the last.
Result<const dirent*> readdir(DIR* listing);
// The bytes of folder entries (linux_dirent64 records) one getdents64() put in `buffer`, 0 after the
// last: a listing read straight from an open folder, without the fstat() fdopendir() makes.
Result<std::size_t> getdents64(int fd, void* buffer, std::size_t size);
// How many of `fds` are ready.
Result<int> poll(pollfd* fds, nfds_t count, int timeout_ms);
// Their errors name the call ("inotify : …", "eventfd : …").
Result<Fd> inotify_init1(int flags);
Result<Fd> eventfd(unsigned initial, int flags);
// The watch descriptor.
Result<int> inotify_add_watch(int fd, const char* path, std::uint32_t mask);

}  // namespace quelt::util::sys
