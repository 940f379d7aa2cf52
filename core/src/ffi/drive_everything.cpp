// The facade's sync-everything operations, on the blocking pool: the drive runtime keeps the
// settings (drive/runtime/everything_settings.cpp) and its runner, poked, does the network work.
#include "drive/runtime/everything.hpp"
#include "ffi/facade.hpp"

namespace quelt::ffi {

// Even this read goes through the blocking pool, so the interface's thread does not wait for the
// settings.
void QueltDesktop::drive_everything(Reply<drive::everything::DriveEverythingInfo> reply) const {
  auto job = [](const std::shared_ptr<Signed>& state) {
    // The job takes the state by reference, since it runs to its end in one call; the network jobs
    // take their own shared_ptr to hold it across waits.
    return quelt::drive::runtime::everything::info(*state->drive().shared());
  };
  blocking<drive::everything::DriveEverythingInfo>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_everything_start(std::string base, Reply<void> reply) const {
  auto job = [base = std::move(base)](const std::shared_ptr<Signed>& state) {
    // Starting amounts to setting the base folder. The reply gives the outcome of that step and
    // does not wait for files to be received.
    return quelt::drive::runtime::everything::set_base(*state->drive().shared(), base);
  };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_everything_choose_folders(Reply<void> reply) const {
  auto job = [](const std::shared_ptr<Signed>& state) {
    return quelt::drive::runtime::everything::choose_folders(*state->drive().shared());
  };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_everything_include(std::string organisation_id, bool include,
                                            Reply<void> reply) const {
  // The id is moved in and the flag copied, so the job depends on nothing from this call. One
  // method serves both ways: false excludes the organisation.
  auto job = [organisation_id = std::move(organisation_id), include](const std::shared_ptr<Signed>& state) {
    return quelt::drive::runtime::everything::include(*state->drive().shared(), organisation_id, include);
  };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_everything_told(Reply<void> reply) const {
  // Takes no names: the acknowledgement covers the drive's state as a whole, not one organisation.
  auto job = [](const std::shared_ptr<Signed>& state) {
    return quelt::drive::runtime::everything::told_gone(*state->drive().shared());
  };
  blocking<void>(std::move(job), std::move(reply));
}

}  // namespace quelt::ffi
