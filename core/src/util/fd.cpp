#include "util/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quelt::util {

using error::IoError;

void Fd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

Result<Fd> open_without_blocking(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return Fd(fd);
}

Result<std::string> read_to_end(int fd, std::size_t max_bytes, std::size_t size_hint) {
  std::string content;
  content.reserve(std::min(size_hint, max_bytes));
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return content;
    // A file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_bytes - content.size()) {
      return std::unexpected(IoError::of_kind(error::IoKind::InvalidData, "file too large"));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quelt::util
