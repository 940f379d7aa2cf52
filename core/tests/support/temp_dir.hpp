// A fresh directory for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>

namespace quelt::test {

class TempDir {
 public:
  // Under /var/tmp (a disk file system) unless `base` is given.
  explicit TempDir(const std::filesystem::path& base = "/var/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return m_path / rel; }

 private:
  std::filesystem::path m_path;
};

}  // namespace quelt::test
