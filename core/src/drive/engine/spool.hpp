// Upload snapshots: a private copy of a local file in the account's "drive-spool" folder, hashed
// while it is copied, which the queued upload sends later, so that the bytes sent are the bytes
// hashed however the user edits the file meanwhile. The operations themselves are `Engine::send`,
// `Engine::gc_spool`, `Engine::busy_paths` and `Engine::soft` (engine.hpp); these are their parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "result.hpp"
#include "sqlite.hpp"

namespace quelt::drive::engine {

// The largest file the drive takes, in bytes (itself allowed).
inline constexpr std::uint64_t kMaxUploadSize = 5'000'000'000;
// A snapshot no stored operation names is deleted once this old, in seconds.
inline constexpr std::int64_t kSpoolMaxAge = 43'200;

inline constexpr std::string_view kTooLargeText =
    "ne peut pas être synchronisé : plus de 5 Go (la limite d'un fichier du Drive)";

// "n'a pas pu être synchronisé ({cause}) : nouvel essai au prochain passage", the cause named by
// the kind of I/O failure.
std::string unsynced_detail(error::IoKind kind);

// The snapshots the stored operations name: what Engine::gc_spool keeps.
Result<std::set<std::filesystem::path>> spool_needs(sqlite::Connection& db);
// Engine::busy_paths on a connection the caller holds, so that it joins the caller's transaction.
Result<std::vector<std::string>> busy_paths(sqlite::Connection& db, std::string_view link_id);

}  // namespace quelt::drive::engine
