/*
 * Reads a whole regular file into a string, checking kind and size on the opened descriptor so
 * that both describe the very file being read.
 */
#include "util/read_file.hpp"

#include <sys/stat.h>

#include "util/fd.hpp"
#include "util/sys.hpp"

namespace quelt::util {

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd fd = TRY(open_without_blocking(path));
  TRY_VOID(require_regular_file(fd.get()));
  const struct stat info = TRY(sys::fstat(fd.get()));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return std::unexpected(file_too_large());
  }
  return read_to_end(fd.get(), max_bytes, static_cast<std::size_t>(info.st_size));
}

}  // namespace quelt::util
