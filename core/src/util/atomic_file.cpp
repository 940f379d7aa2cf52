#include "util/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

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

int flock_retry(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Creates the temporary file, locked, and makes its content durable; removes it again on any
// failure. The returned descriptor holds the lock until the file is installed: a clean-up in another
// process leaves a locked temporary alone.
Result<Fd> write_temp(int dir, const std::string& temp, std::string_view content, mode_t mode) {
  Fd file;
  for (;;) {
    file = Fd(open_retry(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (file.get() < 0) return std::unexpected(IoError::from_errno(errno));  // not ours: leave it alone
    if (flock_retry(file.get(), LOCK_EX) < 0) {
      const int err = errno;
      ::unlinkat(dir, temp.c_str(), 0);
      return std::unexpected(IoError::from_errno(err));
    }
    // A clean-up may have locked and removed it between its creation and our lock: create it again.
    struct stat info {};
    if (::fstat(file.get(), &info) < 0) {
      const int err = errno;
      ::unlinkat(dir, temp.c_str(), 0);
      return std::unexpected(IoError::from_errno(err));
    }
    if (info.st_nlink > 0) break;
  }
  auto discard = [&](IoError error) -> Result<Fd> {
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(file.get(), content); !written) {
    return discard(written.error());
  }
  if (fsync_retry(file.get()) < 0) return discard(IoError::from_errno(errno));
  // close() can report a deferred write error (network file systems); a second descriptor of the
  // same open file keeps the lock.
  Fd lock(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  if (lock.get() < 0) return discard(IoError::from_errno(errno));
  if (::close(file.release()) < 0 && errno != EINTR) return discard(IoError::from_errno(errno));
  return lock;
}

bool is_hex_digits(std::string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the temporary `name` unless a save holds it. The lock is taken before the removal and held
// through it, so a save that locks its new file after us sees it gone and starts again.
void remove_if_unlocked(int dir, const char* name) {
  Fd file(open_retry(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
  if (file.get() < 0) return;
  struct stat opened {};
  if (::fstat(file.get(), &opened) < 0 || !S_ISREG(opened.st_mode)) return;
  if (flock_retry(file.get(), LOCK_EX | LOCK_NB) < 0) return;  // a save is writing it
  // Still the file we locked under that name, not one renamed into place or made since.
  struct stat named {};
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) < 0) return;
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return;
  ::unlinkat(dir, name, 0);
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

  Fd locked = TRY(write_temp(dir.get(), temp, content, mode));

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

Result<void> remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix) {
  TRY_VOID(check_plain_name(prefix));
  Fd dir(open_retry(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.get() < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  Fd listed(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (listed.get() < 0) return std::unexpected(IoError::from_errno(errno));
  DIR* entries = ::fdopendir(listed.get());
  if (entries == nullptr) return std::unexpected(IoError::from_errno(errno));
  (void)listed.release();  // closedir closes it
  std::vector<std::string> stale;
  constexpr std::string_view kSuffix = ".tmp";
  while (const dirent* entry = ::readdir(entries)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) continue;
    if (!is_hex_digits(name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size()), 32)) continue;
    stale.emplace_back(name);
  }
  ::closedir(entries);
  for (const auto& name : stale) remove_if_unlocked(dir.get(), name.c_str());
  return {};
}

Result<bool> create_file_no_replace(const std::filesystem::path& target, std::string_view content,
                                    std::string_view temp_name, mode_t mode) {
  return install(target, content, temp_name, mode, Install::NoReplace);
}

}  // namespace quelt::util
