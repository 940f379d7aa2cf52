#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/fd.hpp"
#include "util/sys.hpp"

namespace quelt::util {
namespace {

using error::IoError;

// A FIFO planted at the path must not block the open, nor a symbolic link create a file where it
// points; whatever is not a regular file is refused before it is locked.
Result<int> open_lock_file(const std::filesystem::path& path) {
  auto opened =
      sys::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!opened && sys::os_error_of(opened.error()) == ELOOP)
    return std::unexpected(IoError::of_kind(error::IoKind::InvalidInput, "lock file: a symbolic link, not a regular file"));
  Fd file = TRY(std::move(opened));
  const struct stat info = TRY(sys::fstat(file.get()));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(IoError::of_kind(error::IoKind::InvalidInput, "lock file: not a regular file"));
  return file.release();
}

}  // namespace

Result<FileLock> FileLock::lock(const std::filesystem::path& path) {
  FileLock held(TRY(open_lock_file(path)));
  TRY_VOID(sys::flock(held.m_fd, LOCK_EX));
  return held;
}

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& path) {
  FileLock held(TRY(open_lock_file(path)));
  auto locked = sys::flock(held.m_fd, LOCK_EX | LOCK_NB);
  if (!locked && sys::os_error_of(locked.error()) == EWOULDBLOCK) return std::optional<FileLock>();
  TRY_VOID(std::move(locked));
  return std::optional<FileLock>(std::move(held));
}

FileLock::FileLock(FileLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() noexcept {
  if (m_fd < 0) return;
  // Closing the last descriptor drops the lock too; unlocking first releases it even if a child
  // inherited the descriptor across a fork.
  ::flock(m_fd, LOCK_UN);
  ::close(m_fd);
  m_fd = -1;
}

}  // namespace quelt::util
