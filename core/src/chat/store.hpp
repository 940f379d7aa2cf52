// Writes of the Discussions cache that run on a connection the caller holds, inside the caller's
// transaction: the chat component's own connection under its lock, or the queue's connection inside
// the queue's completion transaction (the chat lane). None of them talks to the server. Their
// statements are kept prepared by the connection they run on.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "sqlite.hpp"

namespace quelt::chat {

// Pruning: sent messages beyond the newest kKeep go, and beyond the newest kRecent those older
// than kMaxAgeMs (or of unknown date).
inline constexpr std::int64_t kRecent = 200;
inline constexpr std::int64_t kKeep = 1000;
inline constexpr std::int64_t kMaxAgeMs = 2'592'000'000;
// A newest page this long may leave a gap behind it.
inline constexpr std::size_t kFullPage = 50;

// "BEGIN IMMEDIATE"; the guard rolls back unless committed, and a failed commit is rolled back too.
Result<sqlite::Transaction> immediate(sqlite::Connection& conn);

// Stores one sent message; a message without text "id" or "channelId" is skipped. A pending row of
// the same client key becomes this message (keeping its local id); a client key is never lost.
Result<void> upsert(sqlite::Connection& tx, const nlohmann::json& message);
// Drops the channel's sent messages beyond the limits above. Pending rows are never pruned.
Result<void> prune(sqlite::Connection& tx, std::string_view channel_id);
// Moves the channel's watermark forward to `date` (never back); an uncached channel is not added.
Result<void> advance(sqlite::Connection& tx, std::string_view channel_id, std::string_view date);
// Drops the channel's sent messages created before `date` (text order).
Result<void> drop_before(sqlite::Connection& tx, std::string_view channel_id, std::string_view date);
// Drops the channel's pending rows whose queue action is gone.
Result<void> drop_orphans(sqlite::Connection& tx, std::string_view channel_id);
// A read transaction ("BEGIN DEFERRED") for the channel's newest page, its orphan pending rows
// dropped first. Orphans are rare: they are looked for inside the read, and only when there are
// some is the read ended, the write made and a new read begun.
Result<sqlite::Transaction> begin_newest_read(sqlite::Connection& conn, std::string_view channel_id);
// The JSON texts of the channel's pending rows, in insertion order.
Result<std::vector<std::string>> pending_texts(sqlite::Connection& conn, std::string_view channel_id);
// The channel's watermark; none for an uncached channel or one never stored.
Result<std::optional<std::string>> synced_until(sqlite::Connection& conn, std::string_view channel_id);

}  // namespace quelt::chat
