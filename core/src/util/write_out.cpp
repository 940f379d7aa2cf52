#include "util/write_out.hpp"

#include <fcntl.h>

#include "util/sys.hpp"

namespace quelt::util {

void WriteOut::wrote(int fd, std::uint64_t written) {
  if (written < m_started + kStep) return;
  auto started = util::sys::sync_file_range(fd, static_cast<off_t>(m_started),
                                            static_cast<off_t>(written - m_started), SYNC_FILE_RANGE_WRITE);
  (void)started;  // a failure shows in the flush at the end
  m_started = written;
}

}  // namespace quelt::util
