/*
 * Makes a uniquely named directory with mkdtemp when constructed and deletes the whole tree when
 * destroyed, ignoring errors so that cleanup cannot fail a test.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quelt::test {

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "quelt-test-XXXXXX").string();
  // mkdtemp replaces the six X in the buffer itself, so the pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away its own rights on the directory, and remove_all could then not
  // empty it.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(m_path, ignored);
}

}  // namespace quelt::test
