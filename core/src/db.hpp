// The schema of the account's state database and its migrations. The schema version is SQLite's
// user_version: version N means the first N steps have been applied.
#pragma once

#include <cstdint>

#include "result.hpp"
#include "sqlite.hpp"

namespace quelt::db {

inline constexpr std::int64_t kSchemaVersion = 13;

// Brings the database to kSchemaVersion, one step per "BEGIN IMMEDIATE" transaction that reads the
// version inside itself, so that concurrent openers apply each step exactly once. A database from a
// newer version is refused (InvalidInput) and left untouched. Called by datadir::open_state only.
Result<void> migrate(sqlite::Connection& conn);

// The same, stopping at `target` (at most kSchemaVersion): builds older databases in tests.
Result<void> migrate_to(sqlite::Connection& conn, std::int64_t target);

}  // namespace quelt::db
