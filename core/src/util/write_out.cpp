#include "util/write_out.hpp"

#include <fcntl.h>

namespace quelt::util {

void WriteOut::wrote(int fd, std::uint64_t written) {
  if (written < m_started + kStep) return;
  (void)::sync_file_range(fd, static_cast<off_t>(m_started), static_cast<off_t>(written - m_started),
                          SYNC_FILE_RANGE_WRITE);
  m_started = written;
}

}  // namespace quelt::util
