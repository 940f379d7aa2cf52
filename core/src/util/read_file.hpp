// Reading a whole small file (settings, identities, stores) into memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "result.hpp"

namespace quelt::util {

inline constexpr std::size_t kReadFileDefaultLimit = 64 * 1024 * 1024;

// The file's bytes. Refused: anything but a regular file (a directory is IsADirectory, a FIFO,
// device or symbolic link InvalidInput, so nothing blocks, reads forever or leads elsewhere), and a
// file longer than `max_bytes` (InvalidData). A missing file is NotFound.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_bytes = kReadFileDefaultLimit);

}  // namespace quelt::util
