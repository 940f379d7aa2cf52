/*
 * Opens, checks, reads and writes files through raw descriptors, reporting failures as error
 * values. A careful read runs in order: open without waiting, require a regular file on that same
 * descriptor, then read up to a limit.
 */
#include "util/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "util/sys.hpp"

namespace quelt::util {

using error::IoError;
using error::IoKind;

namespace {
constexpr std::string_view kSymbolicLink = "a symbolic link, not a regular file";
}  // namespace

std::expected<void, IoError> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Fd::reset(int fd) {
  // The old descriptor is closed first, so `fd` must not be the one already held.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

Result<Fd> open_without_blocking(const std::filesystem::path& path) {
  auto fd = sys::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  // With O_NOFOLLOW, a symbolic link as the last path component fails with ELOOP.
  if (!fd && sys::os_error_of(fd.error()) == ELOOP)
    return std::unexpected(IoError::of_kind(IoKind::InvalidInput, kSymbolicLink));
  return fd;
}

Result<void> require_regular_file(int fd) {
  const struct stat info = TRY(sys::fstat(fd));
  if (S_ISREG(info.st_mode)) return {};
  if (S_ISDIR(info.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "not a regular file"));
}

error::IoError file_too_large() {
  return IoError::of_kind(error::IoKind::InvalidData, "file too large");
}

Result<std::string> read_to_end(int fd, std::size_t max_bytes, std::size_t size_hint) {
  std::string content;
  // Capped so that a huge hint cannot reserve more than the limit allows.
  content.reserve(std::min(size_hint, max_bytes));
  char buffer[16384];
  for (;;) {
    const std::size_t n = TRY(sys::read(fd, buffer, sizeof buffer));
    if (n == 0) return content;
    // A file may grow while it is read.
    if (n > max_bytes - content.size()) {
      return std::unexpected(file_too_large());
    }
    // The check above keeps the content within `max_bytes`, so its subtraction cannot wrap. With a
    // limit of 20000, a first read of 16384 leaves room for 3616.
    content.append(buffer, n);
  }
}

}  // namespace quelt::util
