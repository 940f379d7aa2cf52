/*
 * Checks read_file against a temporary directory holding regular files, a folder, a FIFO and a
 * symbolic link, comparing either the bytes read or the kind of Io error.
 */
#include "util/read_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace quelt::util {
namespace {

TEST(ReadFileTest, ReadsRegularFilesAndRefusesTheRest) {
  test::TempDir dir;
  // Each stream is a temporary, closed at the end of its statement, so the contents are on file
  // before the first read.
  std::ofstream(dir / "empty");
  // The length is explicit because the text holds a NUL byte, where a plain C string would end
  // after 5 of the 8 bytes.
  std::ofstream(dir / "settings.json", std::ios::binary) << std::string("{\"a\":\0\xff}", 8);
  std::ofstream(dir / "four", std::ios::binary) << "1234";
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "four", dir / "link");

  struct Case {
    const char* name;
    // Inclusive: four bytes pass with a limit of 4 and fail with 3.
    std::size_t max;
    bool ok;
    std::string content;
    // Compared only when ok is false.
    error::IoKind kind;
  };
  const Case cases[] = {
      {"empty", kReadFileDefaultLimit, true, "", {}},
      {"settings.json", kReadFileDefaultLimit, true, std::string("{\"a\":\0\xff}", 8), {}},
      {"four", 4, true, "1234", {}},
      {"four", 3, false, "", error::IoKind::InvalidData},
      {"missing", kReadFileDefaultLimit, false, "", error::IoKind::NotFound},
      {"folder", kReadFileDefaultLimit, false, "", error::IoKind::IsADirectory},
      {"fifo", kReadFileDefaultLimit, false, "", error::IoKind::InvalidInput},  // and does not hang
      {"link", kReadFileDefaultLimit, false, "", error::IoKind::InvalidInput},  // leads nowhere else
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_file(dir / c.name, c.max);
    ASSERT_EQ(read.has_value(), c.ok) << (read ? std::string("read") : read.error().debug());
    if (c.ok) {
      EXPECT_EQ(*read, c.content);
    } else {
      const auto* io = read.error().get<error::Io>();
      ASSERT_NE(io, nullptr);
      EXPECT_EQ(io->error.kind(), c.kind);
    }
  }
}

}  // namespace
}  // namespace quelt::util
