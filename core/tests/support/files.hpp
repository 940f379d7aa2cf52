// Whole files and pipes in one call, for setting up what the code under test reads and checking
// what it left behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quelt::test {

// The file's bytes; empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);

// Replaces the file's content with `bytes`, creating it when missing.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// What `fd` gives until its end, or until an error (EIO on a pty master once the child has gone).
std::string read_all(int fd);

}  // namespace quelt::test
