// Sync-everything while the drive runs: the runner that makes the managed links follow the plan,
// the guard that keeps their downloads back until the disk can take what they will receive, and
// the state the interface reads.
//
//   shared->everything().poke();                        // the runner reconciles at once
//   auto state = TRY(everything::info(*shared));        // blocking
//
// The runner is one task per drive (Runtime::open spawns it); its database steps run on the blocking
// pool, each under the engine's state lock for that step only. close_gates, try_start, info and
// tell_if_changed are blocking calls that never hold the lock while measuring a disk.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "drive/engine/engine.hpp"
#include "drive/gate.hpp"
#include "drive/runtime/runtime.hpp"
#include "ffi/drive_everything_records.hpp"
#include "result.hpp"

namespace quelt::drive::runtime::everything {

// ---- State and start (everything_state.cpp) ----

// The space kept free on a volume of `total` bytes: 5 % of it, at least 2,000,000,000 bytes.
std::uint64_t reserve_of(std::uint64_t total);

// While the mode is all and receiving has not started, every managed link's gate closes.
Result<void> close_gates(quelt::drive::engine::Engine& engine, const quelt::drive::gate::ReceiveGate& gate);

// Starts receiving once every active managed link has finished counting and the base's disk keeps
// its reserve after what they will receive: started stored, the gates opened, the links woken.
// Without a room figure it starts unchecked.
Result<void> try_start(const Shared& shared);

Result<ffi::drive::everything::DriveEverythingInfo> info(const Shared& shared);

// Notes an Everything event when the state differs from the one last told (the free space counted
// in steps of 100,000,000 bytes); the first state is only kept. Failures are dropped.
void tell_if_changed(const Shared& shared);

// "999 o", "1,2 Mo", "38 Go": decimal units, one decimal under 10.
std::string size_fr(std::uint64_t bytes);
// The first character in upper case.
std::string capitalized(std::string_view text);

// ---- The user's choices (everything_settings.cpp); blocking ----

// Sync-everything into `text`, a folder of this computer (made when missing): the base stored, the
// managed links' gates closed until the disk check, the runner poked. InvalidInput for a relative
// path or one holding or inside a folder the user linked.
Result<void> set_base(const Shared& shared, std::string_view text);
// Back to folders the user chooses: every managed link's gate opened, the runner poked (it retires
// them).
Result<void> choose_folders(const Shared& shared);
// Includes or excludes the organisation's spaces; the runner poked.
Result<void> include(const Shared& shared, std::string_view org_id, bool included);
// The gone organisations were shown to the user: forgotten, the interface told.
Result<void> told_gone(const Shared& shared);

// ---- The runner (everything_runner.cpp) ----

// Reconciles when poked, at its first turn and every 300 s; tries the start and tells the state at
// every turn; waits for a poke or 2 s. Never ends on its own.
asio::awaitable<void> run(std::shared_ptr<Shared> shared);

// One pass: the organisations and their spaces read, the planned managed links made or brought
// back, the others retired. In any mode but all, every managed link is retired.
asio::awaitable<Result<void>> reconcile(std::shared_ptr<Shared> shared);

// A managed link with queued work on its lane is marked retiring and paused (a later pass retires it
// again); otherwise it is unlinked.
asio::awaitable<Result<void>> retire(std::shared_ptr<Shared> shared, std::string link_id);

}  // namespace quelt::drive::runtime::everything
