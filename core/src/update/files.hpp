// The update's files beside the AppImage: the guard that deletes an unfinished download, and the
// check of a file on disk against the size and digest the feed promised.
//
// Both block on the file system: call them on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "update/update_error.hpp"

namespace quelt::update {

// Files are read for verification in blocks of this size.
inline constexpr std::size_t kVerifyBlock = 262'144;

// Owns a path and deletes that file when it goes (errors ignored), unless keep() was called.
class Remove {
 public:
  explicit Remove(std::optional<std::filesystem::path> path) : m_path(std::move(path)) {}
  Remove(Remove&& other) noexcept : m_path(std::exchange(other.m_path, std::nullopt)) {}
  Remove& operator=(Remove&&) = delete;
  Remove(const Remove&) = delete;
  Remove& operator=(const Remove&) = delete;
  ~Remove();

  // The file stays.
  void keep() { m_path.reset(); }
  const std::optional<std::filesystem::path>& path() const { return m_path; }

 private:
  std::optional<std::filesystem::path> m_path;
};

// Nothing when the file at `path` is `size` bytes long and its SHA-256 is `sha256` (compared as
// text, byte for byte); Rejected "taille différente" or "sha256 différent" otherwise; File when it
// cannot be opened or read. A symbolic link or a special file is not opened as the file.
UpdateResult<void> verify(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256);

// Puts `source` in place of `target` by a rename in one step, never a copy: the source takes the
// target's permission bits (set-id and sticky included) plus 0755, is flushed to disk, renamed over
// the target, and the folder is flushed (a failure there is only logged). NotWritable when the
// permission change or the rename is refused or the file system is read-only, File otherwise.
UpdateResult<void> replace(const std::filesystem::path& target, const std::filesystem::path& source);

}  // namespace quelt::update
