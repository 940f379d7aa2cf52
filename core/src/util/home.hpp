// The user's home directory and the XDG base directories below it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::util {

// The home directory of this process's user in the password database (possibly empty); none when
// the user has no entry.
std::optional<std::string> password_database_home();

// HOME when set and not empty, else the password database's home when not empty.
std::optional<std::filesystem::path> home_dir();

// The XDG base directory named by `variable` ("XDG_DATA_HOME") when it holds an absolute path, else
// `under_home` (".local/share") in the home directory; none without a home directory.
std::optional<std::filesystem::path> xdg_dir(const char* variable, std::string_view under_home);

}  // namespace quelt::util
