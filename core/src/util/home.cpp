/*
 * Finds the home directory from the environment first and the password database second, and builds
 * XDG directories on top of it.
 */
#include "util/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quelt::util {

std::optional<std::string> password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small: it doubles until it reaches 1 MiB, after which the
    // error counts as no entry.
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // Copied because `pw_dir` points into `buffer`, which dies on return.
    return std::string(found->pw_dir);
  }
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  auto user_home = password_database_home();
  if (user_home && !user_home->empty()) return std::filesystem::path(*user_home);
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, std::string_view under_home) {
  const char* value = std::getenv(variable);
  // A relative value is treated as unset.
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  auto home = home_dir();
  if (!home) return std::nullopt;
  // `under_home` must be relative: an absolute path would replace the home directory.
  return *home / under_home;
}

}  // namespace quelt::util
