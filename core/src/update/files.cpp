#include "update/files.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "util/fd.hpp"
#include "util/sha256.hpp"

namespace quelt::update {

Remove::~Remove() {
  if (!m_path) return;
  std::error_code ignored;
  std::filesystem::remove(*m_path, ignored);
}

UpdateResult<void> verify(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256) {
  // Never follows a link planted at the staged name, and a FIFO there cannot hang the check.
  auto fd = util::open_without_blocking(path);
  if (!fd) {
    const auto* io = fd.error().get<error::Io>();
    return std::unexpected(io ? UpdateError::file(io->error) : UpdateError::file(fd.error().display()));
  }
  struct stat info {};
  if (::fstat(fd->get(), &info) < 0)
    return std::unexpected(UpdateError::file(error::IoError::from_errno(errno)));
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size)
    return std::unexpected(UpdateError::rejected("taille différente"));

  util::Sha256 hasher;
  auto block = std::make_unique_for_overwrite<char[]>(kVerifyBlock);
  for (;;) {
    const ssize_t n = ::read(fd->get(), block.get(), kVerifyBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(UpdateError::file(error::IoError::from_errno(errno)));
    }
    if (n == 0) break;
    hasher.update(std::string_view(block.get(), static_cast<std::size_t>(n)));
  }
  if (hasher.hex_digest() != sha256) return std::unexpected(UpdateError::rejected("sha256 différent"));
  return {};
}

UpdateResult<void> replace(const std::filesystem::path& target, const std::filesystem::path& source) {
  using error::IoError;
  struct stat info {};
  if (::stat(target.c_str(), &info) < 0) return std::unexpected(UpdateError::file(IoError::from_errno(errno)));
  const mode_t mode = (info.st_mode & 07022) | 0755;
  if (::chmod(source.c_str(), mode) < 0) return std::unexpected(not_writable(IoError::from_errno(errno)));

  {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(UpdateError::file(IoError::from_errno(errno)));
    const util::Fd owned(fd);
    if (::fsync(owned.get()) < 0) return std::unexpected(UpdateError::file(IoError::from_errno(errno)));
  }

  if (::rename(source.c_str(), target.c_str()) < 0)
    return std::unexpected(not_writable(IoError::from_errno(errno)));

  if (target.has_parent_path()) {
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int failed = dir < 0 ? errno : (::fsync(dir) < 0 ? errno : 0);
    if (dir >= 0) ::close(dir);
    if (failed != 0)
      spdlog::warn("updates: folder not synced ({})", error::io_kind_name(error::io_kind_of_errno(failed)));
  }
  return {};
}

}  // namespace quelt::update
