// Where the core keeps its files: one per-user data root, one directory per server and account
// below it, and the account's state database, which every component opens through open_state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "sqlite.hpp"

namespace quelt::datadir {

// The facts the data root is decided from.
struct DataRootFacts {
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME, when set
  std::optional<std::string> home;           // HOME, when set
  std::optional<std::string> user_home;      // the user's home in the password database
};

// The XDG data directory joined with "Quelt Desktop": XDG_DATA_HOME when absolute, else the home
// directory's ".local/share", else the current directory. Pure.
std::filesystem::path data_root_from(const DataRootFacts& facts);

// data_root_from over this process's environment and password database entry. Never fails.
std::filesystem::path default_data_root();

// The directory name of a server: its host (and a port other than the scheme's default) in lower
// case, with every character other than a letter, digit, "." or "-" written "_".
Result<std::string> host_dir(std::string_view api_base);

// data_root / host_dir(api_base) / account_id, created when missing. The account id is checked
// before anything is created.
Result<std::filesystem::path> account_dir(const std::filesystem::path& data_root, std::string_view api_base,
                                          std::string_view account_id);

// A new connection to the account's "state.sqlite" (created when missing) with the shared settings
// (10 s busy timeout, write-ahead log, full synchronous writes, foreign keys) and the schema brought
// to the current version. The only way any component opens that file.
Result<sqlite::Connection> open_state(const std::filesystem::path& account_dir);

}  // namespace quelt::datadir
