// File descriptors: a holder that closes, and the opening and reading that small files of settings,
// identities and secrets share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "result.hpp"

namespace quelt::util {

// Owns a descriptor (-1 for none) and closes it when it goes. A close() error that matters, as
// after writing, is checked by the code that finishes the file: it closes `release()`'s result.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1);

 private:
  int m_fd = -1;
};

// Opens `path` read-only without waiting and without following a final symbolic link: a FIFO or
// device planted in the file's place cannot hang the open (the caller's fstat, or
// `require_regular_file`, decides what to make of it), a link planted there cannot lead elsewhere
// (InvalidInput "a symbolic link, not a regular file"). A missing file is NotFound.
Result<Fd> open_without_blocking(const std::filesystem::path& path);

// Nothing for a regular file; for anything else an Io error that says what it is: IsADirectory for a
// directory, InvalidInput "not a regular file" for a FIFO, socket or device.
Result<void> require_regular_file(int fd);

// The error of a file over its reader's limit: InvalidData "file too large".
error::IoError file_too_large();

// Everything left to read from `fd`; more than `max_bytes` is InvalidData ("file too large").
// `size_hint`, the size fstat gave, only saves reallocations.
Result<std::string> read_to_end(int fd, std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                                std::size_t size_hint = 0);

// Writes all of `content`, again after a short write or an interrupted call.
std::expected<void, error::IoError> write_all(int fd, std::string_view content);

}  // namespace quelt::util
