/*
 * Checks a staged update and swaps it in for the AppImage through direct system calls, turning
 * their failures into UpdateError values. Updater::apply runs verify first and calls replace only
 * when that succeeds, because replace looks at neither size nor digest. The functions share no
 * state and work from the paths they are given.
 */
#include "update/files.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "util/fd.hpp"
#include "util/sha256.hpp"
#include "util/sys.hpp"

namespace quelt::update {

// After keep() or a move the path is empty and nothing is deleted. The error_code overload keeps a
// failed deletion from throwing out of the destructor.
Remove::~Remove() {
  if (!m_path) return;
  std::error_code ignored;
  std::filesystem::remove(*m_path, ignored);
}

UpdateResult<void> verify(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256) {
  // Never follows a link planted at the staged name, and a FIFO there cannot hang the check.
  auto fd = util::open_without_blocking(path);
  if (!fd) return std::unexpected(UpdateError::file(util::sys::io_error_of(fd.error())));
  // Type and size come from the open descriptor, so they describe the same file whose bytes are
  // hashed below.
  auto info = util::sys::fstat(fd->get());
  if (!info) return std::unexpected(UpdateError::file(util::sys::io_error_of(info.error())));
  if (!S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) != size)
    return std::unexpected(UpdateError::rejected("taille différente"));

  util::Sha256 hasher;
  auto block = std::make_unique_for_overwrite<char[]>(kVerifyBlock);
  for (;;) {
    auto n = util::sys::read(fd->get(), block.get(), kVerifyBlock);
    if (!n) return std::unexpected(UpdateError::file(util::sys::io_error_of(n.error())));
    if (*n == 0) break;
    hasher.update(std::string_view(block.get(), *n));
  }
  if (hasher.hex_digest() != sha256) return std::unexpected(UpdateError::rejected("sha256 différent"));
  return {};
}

UpdateResult<void> replace(const std::filesystem::path& target, const std::filesystem::path& source) {
  using util::sys::io_error_of;
  auto info = util::sys::fstatat(AT_FDCWD, target.c_str(), 0);
  if (!info) return std::unexpected(UpdateError::file(io_error_of(info.error())));
  // The mask drops the file type but also keeps the group and other write bits: a target of 0664
  // gives 0020 | 0755 = 0775.
  const mode_t mode = (info->st_mode & 07022) | 0755;
  if (auto changed = util::sys::fchmodat(AT_FDCWD, source.c_str(), mode); !changed)
    return std::unexpected(not_writable(io_error_of(changed.error())));

  {
    // Flushed before the rename, so that a crash does not leave the target's name on data that
    // never reached the disk.
    auto owned = util::sys::openat(AT_FDCWD, source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!owned) return std::unexpected(UpdateError::file(io_error_of(owned.error())));
    if (auto flushed = util::sys::fsync(owned->get()); !flushed)
      return std::unexpected(UpdateError::file(io_error_of(flushed.error())));
  }

  if (auto renamed = util::sys::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0); !renamed)
    return std::unexpected(not_writable(io_error_of(renamed.error())));

  if (target.has_parent_path()) {
    auto dir = util::sys::openat(AT_FDCWD, target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto synced = dir ? util::sys::fsync(dir->get()) : Result<void>(std::unexpected(dir.error()));
    // The rename has already taken effect, so returning an error would make Updater::apply keep a
    // staged file that has moved.
    if (!synced)
      spdlog::warn("updates: folder not synced ({})",
                   error::io_kind_name(io_error_of(synced.error()).kind()));
  }
  return {};
}

}  // namespace quelt::update
