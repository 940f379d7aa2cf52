// An exclusive advisory lock on a file, held across processes of the same user (flock).
#pragma once

#include <filesystem>
#include <optional>

#include "result.hpp"

namespace quelt::util {

class FileLock {
 public:
  // Waits until the lock is free (call it on the blocking pool). The file is created, mode 0600,
  // when missing: only its owner can open it, so no other user can take the lock and block us.
  static Result<FileLock> lock(const std::filesystem::path& path);

  // Takes the lock if it is free; none when another holder has it.
  static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // unlocks and closes

 private:
  explicit FileLock(int fd) : m_fd(fd) {}
  void release() noexcept;

  int m_fd = -1;
};

}  // namespace quelt::util
