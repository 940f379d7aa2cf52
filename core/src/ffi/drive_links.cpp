// The facade's linked-folder additions and removals, on the network crossing.
#include "api.hpp"
#include "drive/runtime/links.hpp"
#include "ffi/facade.hpp"

namespace quelt::ffi {

void QueltDesktop::drive_add_link(std::string organisation_id, std::string space_id, drive::DriveTarget target,
                                  std::string local_root, Reply<drive::DriveLinkInfo> reply) const {
  // All four arguments are moved into the job, which outlives this call. The Api is built inside
  // it, from the session of the state the job receives, so no session has to be captured here.
  auto job = [organisation_id = std::move(organisation_id), space_id = std::move(space_id),
              target = std::move(target), local_root = std::move(local_root)](std::shared_ptr<Signed> state) {
    return quelt::drive::runtime::add_link(state->drive().shared(), api::Api(state->session()),
                                           organisation_id, space_id, target, local_root);
  };
  on<drive::DriveLinkInfo>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_remove_link(std::string link_id, Reply<void> reply) const {
  // Only the link id is captured. Removal gets the drive's shared state and no Api, unlike adding,
  // but takes the same crossing and answers through the reply.
  auto job = [link_id = std::move(link_id)](std::shared_ptr<Signed> state) {
    return quelt::drive::runtime::unlink(state->drive().shared(), link_id);
  };
  on<void>(std::move(job), std::move(reply));
}

}  // namespace quelt::ffi
