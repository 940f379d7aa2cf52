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
#include "util/sys.hpp"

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

// Creates the temporary file, locked, and makes its content durable; removes it again on any
// failure. The returned descriptor holds the lock until the file is installed: a clean-up in another
// process leaves a locked temporary alone.
Result<Fd> write_temp(int dir, const std::string& temp, std::string_view content, mode_t mode) {
  // A failed removal of our own temporary leaves it to the next clean-up; the error to report is
  // the one that made us remove it.
  auto discard = [&](error::Error error) -> Result<Fd> {
    (void)sys::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  Fd file;
  for (;;) {
    // Not ours when it cannot be created: leave it alone.
    file = TRY(sys::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (auto locked = sys::flock(file.get(), LOCK_EX); !locked) return discard(std::move(locked).error());
    // A clean-up may have locked and removed it between its creation and our lock: create it again.
    auto info = sys::fstat(file.get());
    if (!info) return discard(std::move(info).error());
    if (info->st_nlink > 0) break;
  }
  if (auto written = write_all(file.get(), content); !written) {
    return discard(written.error());
  }
  if (auto synced = sys::fsync(file.get()); !synced) return discard(std::move(synced).error());
  // close() can report a deferred write error (network file systems); a second descriptor of the
  // same open file keeps the lock.
  auto lock = sys::dup_cloexec(file.get());
  if (!lock) return discard(std::move(lock).error());
  if (auto closed = sys::close(std::move(file)); !closed) return discard(std::move(closed).error());
  return lock;
}

bool is_hex_digits(std::string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the temporary `name` unless a save holds it. The lock is taken before the removal and held
// through it, so a save that locks its new file after us sees it gone and starts again. Any failure
// leaves the file for a later clean-up.
void remove_if_unlocked(int dir, const char* name) {
  auto file = sys::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) return;
  auto opened = sys::fstat(file->get());
  if (!opened || !S_ISREG(opened->st_mode)) return;
  if (!sys::flock(file->get(), LOCK_EX | LOCK_NB)) return;  // a save is writing it
  // Still the file we locked under that name, not one renamed into place or made since.
  auto named = sys::fstatat(dir, name, AT_SYMLINK_NOFOLLOW);
  if (!named) return;
  if (named->st_dev != opened->st_dev || named->st_ino != opened->st_ino) return;
  (void)sys::unlinkat(dir, name, 0);  // gone or not, the next clean-up looks again
}

// Links the finished temporary file under the target name unless that name exists: for file
// systems that refuse RENAME_NOREPLACE. The temporary name goes away either way.
Result<bool> install_by_link(int dir, const std::string& temp, const std::string& name) {
  auto linked = sys::linkat(dir, temp.c_str(), dir, name.c_str(), 0);
  (void)sys::unlinkat(dir, temp.c_str(), 0);  // a leftover temporary is the next clean-up's
  if (linked) return true;
  if (sys::os_error_of(linked.error()) == EEXIST) return false;
  return std::unexpected(std::move(linked).error());
}

Result<bool> install(const std::filesystem::path& target, std::string_view content,
                     std::string_view temp_name, mode_t mode, Install how) {
  TRY_VOID(check_plain_name(temp_name));
  std::string name = target.filename().string();
  TRY_VOID(check_plain_name(name));
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp(temp_name);

  const Fd dir = TRY(sys::openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  Fd locked = TRY(write_temp(dir.get(), temp, content, mode));

  bool created = true;
  auto renamed = sys::renameat2(dir.get(), temp.c_str(), dir.get(), name.c_str(),
                                how == Install::Replace ? 0 : RENAME_NOREPLACE);
  if (!renamed) {
    const int err = sys::os_error_of(renamed.error());
    if (how == Install::NoReplace && (err == EINVAL || err == ENOSYS)) {
      created = TRY(install_by_link(dir.get(), temp, name));
    } else {
      (void)sys::unlinkat(dir.get(), temp.c_str(), 0);  // a leftover temporary is the next clean-up's
      if (how == Install::Replace || err != EEXIST) return std::unexpected(std::move(renamed).error());
      created = false;
    }
  }
  if (!created) return false;

  // The new name itself must survive a crash, not only the data. Some file systems cannot flush a
  // directory (EINVAL); the rename has happened all the same.
  auto synced = sys::fsync(dir.get());
  if (!synced && sys::os_error_of(synced.error()) != EINVAL) return std::unexpected(std::move(synced).error());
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
  auto dir = sys::openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) {
    if (sys::os_error_of(dir.error()) == ENOENT) return {};
    return std::unexpected(std::move(dir).error());
  }
  Fd listed = TRY(sys::dup_cloexec(dir->get()));
  DIR* entries = TRY(sys::fdopendir(listed.release()));  // closedir closes it
  std::vector<std::string> stale;
  constexpr std::string_view kSuffix = ".tmp";
  while (const dirent* entry = ::readdir(entries)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) continue;
    if (!is_hex_digits(name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size()), 32)) continue;
    stale.emplace_back(name);
  }
  ::closedir(entries);
  for (const auto& name : stale) remove_if_unlocked(dir->get(), name.c_str());
  return {};
}

Result<bool> create_file_no_replace(const std::filesystem::path& target, std::string_view content,
                                    std::string_view temp_name, mode_t mode) {
  return install(target, content, temp_name, mode, Install::NoReplace);
}

}  // namespace quelt::util
