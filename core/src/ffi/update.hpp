// The self-update check through the facade: the updater's check run on the core's runtime with the
// shared network's client, signed in or not. On its own so that the facade's face carries none of
// the update's types (a staged file's path, the update's errors).
//
//   ffi::update_check(facade, updater, [](ffi::UpdateCheck check) { ... });
#pragma once

#include <memory>
#include <optional>

#include "ffi.hpp"
#include "update/ready.hpp"
#include "update/update_error.hpp"

namespace quelt::update {
class Updater;
}

namespace quelt::ffi {

// What an update check gives: the staged update, none when nothing newer is offered, or why not.
using UpdateCheck = update::UpdateResult<std::optional<update::Ready>>;
using UpdateReply = Function<void(UpdateCheck)>;

// One check of the updater as a task on the runtime, once the network is ready, with its current
// client. A check that ends without a result (the runtime shut down with the facade) answers File
// "interrompu". One check at a time: the caller waits for the reply.
void update_check(const QueltDesktop& facade, std::shared_ptr<update::Updater> updater, UpdateReply reply);

}  // namespace quelt::ffi
