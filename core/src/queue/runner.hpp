// The queue runner: the one background task per signed-in account that replays the offline queue,
// under the account's "queue.lock" so that no other process replays the same rows at the same time.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>

#include "queue/store.hpp"
#include "result.hpp"
#include "session.hpp"
#include "util/file_lock.hpp"

namespace quelt::queue {

inline constexpr std::string_view kLockFileName = "queue.lock";

// The account's "queue.lock", open and exclusively locked; waits (trying every 250 ms) as long as
// another process holds it. Io on failure.
asio::awaitable<Result<util::FileLock>> lock_runner(std::filesystem::path dir);

// The runner task: replays until the session is revoked or missing (then `on_revoked` is called
// once and the task ends) or the task is aborted; after any other error it waits `restart` and
// starts again.
asio::awaitable<void> run_runner(Queue queue, session::Session session, std::function<void()> on_revoked,
                                 std::chrono::milliseconds restart = std::chrono::seconds(5));

}  // namespace quelt::queue
