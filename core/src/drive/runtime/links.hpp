// Adding and removing linked folders while the drive runs. Neither ever deletes a file but the
// root marker of a removed link.
//
//   auto info = co_await add_link(shared, api, org, space, target, "/home/u/Compta");   // following
//   co_await unlink(shared, info->id);                     // stopped, forgotten, the files kept
//
// Both run as tasks on the core's runtime; their database steps run on the blocking pool, one
// engine-lock step at a time, none held across a wait.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "api.hpp"
#include "drive/runtime/runtime.hpp"
#include "ffi/drive_records.hpp"
#include "result.hpp"

namespace quelt::drive::runtime {

// The local folder linked to the remote folder `target` of the space: the engine checks the user's
// access and makes the link (Engine::create_link, whose refusals are answered as they are), the
// link's follow task starts and runs its first round at once, and every link is noted. Answers the
// link's record with its drive title, a fresh status and zero counts. A refusal starts and notes
// nothing.
asio::awaitable<Result<ffi::drive::DriveLinkInfo>> add_link(std::shared_ptr<Shared> shared, api::Api api,
                                                            std::string org_id, std::string space_id,
                                                            ffi::drive::DriveTarget target,
                                                            std::filesystem::path local_root);

// Stops the link's follow task and waits for its end, blocking jobs of its round included, so that
// nothing of that round lands afterwards; then the engine forgets the link with its rows and
// marker, its status goes, and every link is noted. An id without a follow task or a link still
// succeeds. The engine's failure is answered: the follow task stays stopped and the status stays.
asio::awaitable<Result<void>> unlink(std::shared_ptr<Shared> shared, std::string id);

}  // namespace quelt::drive::runtime
