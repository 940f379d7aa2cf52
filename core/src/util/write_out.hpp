// Starting the disk's writing of a file while it is still being written.
#pragma once

#include <cstdint>

namespace quelt::util {

// Tracks how much of a file being appended to the disk has been asked to write. Every few MiB it
// starts the write-out of what came since, never waiting for it (a busy disk would hold the writer
// back), so that the flush at the end finds little left to do; a failure shows in that flush.
class WriteOut {
 public:
  static constexpr std::uint64_t kStep = 8u << 20;

  // `written`: the bytes in `fd` so far.
  void wrote(int fd, std::uint64_t written);

 private:
  std::uint64_t m_started = 0;
};

}  // namespace quelt::util
