#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "util/fd.hpp"

namespace quelt::util {
namespace {

using error::IoError;

enum class Install { Replace, NoReplace };

Result<void> check_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::of_kind(error::IoKind::InvalidInput, "not a plain file name"));
  }
  return {};
}

int open_retry(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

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

// Creates the temporary file and makes its content durable; removes it again on any failure.
Result<void> write_temp(int dir, const std::string& temp, std::string_view content, mode_t mode) {
  Fd file(open_retry(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (file.get() < 0) return std::unexpected(IoError::from_errno(errno));  // not ours: leave it alone
  auto discard = [&](IoError error) -> Result<void> {
    if (file.get() >= 0) ::close(file.release());
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(file.get(), content); !written) {
    return discard(written.error());
  }
  if (fsync_retry(file.get()) < 0) return discard(IoError::from_errno(errno));
  // close() can report a deferred write error (network file systems).
  if (::close(file.release()) < 0 && errno != EINTR) return discard(IoError::from_errno(errno));
  return {};
}

// Links the finished temporary file under the target name unless that name exists: for file
// systems that refuse RENAME_NOREPLACE. The temporary name goes away either way.
Result<bool> install_by_link(int dir, const std::string& temp, const std::string& name) {
  int rc = ::linkat(dir, temp.c_str(), dir, name.c_str(), 0);
  int err = errno;
  ::unlinkat(dir, temp.c_str(), 0);
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  return std::unexpected(IoError::from_errno(err));
}

Result<bool> install(const std::filesystem::path& target, std::string_view content,
                     std::string_view temp_name, mode_t mode, Install how) {
  TRY_VOID(check_plain_name(temp_name));
  std::string name = target.filename().string();
  TRY_VOID(check_plain_name(name));
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp(temp_name);

  Fd dir(open_retry(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.get() < 0) return std::unexpected(IoError::from_errno(errno));

  TRY_VOID(write_temp(dir.get(), temp, content, mode));

  bool created = true;
  if (how == Install::Replace) {
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) < 0) {
      int err = errno;
      ::unlinkat(dir.get(), temp.c_str(), 0);
      return std::unexpected(IoError::from_errno(err));
    }
  } else if (::renameat2(dir.get(), temp.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) < 0) {
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      created = TRY(install_by_link(dir.get(), temp, name));
    } else {
      ::unlinkat(dir.get(), temp.c_str(), 0);
      if (err != EEXIST) return std::unexpected(IoError::from_errno(err));
      created = false;
    }
  }
  if (!created) return false;

  // The new name itself must survive a crash, not only the data. Some file systems cannot flush a
  // directory (EINVAL); the rename has happened all the same.
  if (fsync_retry(dir.get()) < 0 && errno != EINVAL) return std::unexpected(IoError::from_errno(errno));
  return true;
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& target, std::string_view content,
                          std::string_view temp_name, mode_t mode) {
  TRY_VOID(install(target, content, temp_name, mode, Install::Replace));
  return {};
}

Result<bool> create_file_no_replace(const std::filesystem::path& target, std::string_view content,
                                    std::string_view temp_name, mode_t mode) {
  return install(target, content, temp_name, mode, Install::NoReplace);
}

}  // namespace quelt::util
