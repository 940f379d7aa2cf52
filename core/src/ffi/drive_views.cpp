// The drive's views and held-work actions of the facade: database and memory only, on the
// blocking pool.
#include "ffi/facade.hpp"

namespace quelt::ffi {

// With no signed-in account, blocking() answers NotSignedIn and the job never runs. Otherwise the
// job gets the state that was current at this call, even if a logout follows.
void QueltDesktop::drive_links(Reply<std::vector<drive::DriveLinkInfo>> reply) const {
  auto job = [](const std::shared_ptr<Signed>& state) { return state->drive().links(); };
  blocking<std::vector<drive::DriveLinkInfo>>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_issues(std::optional<std::string> link_id,
                                Reply<std::vector<drive::DriveIssueInfo>> reply) const {
  // The id is moved into the job, which runs on a pool thread and may outlive this call; a
  // reference to the parameter would dangle.
  auto job = [link_id = std::move(link_id)](const std::shared_ptr<Signed>& state) {
    return state->drive().issues(link_id);
  };
  blocking<std::vector<drive::DriveIssueInfo>>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_activity(Reply<drive::DriveActivity> reply) const {
  auto job = [](const std::shared_ptr<Signed>& state) { return state->drive().activity(); };
  blocking<drive::DriveActivity>(std::move(job), std::move(reply));
}

// The reply carries no value: success gives an empty outcome, and an error from the drive is
// converted to a QueltError before delivery.
void QueltDesktop::drive_retry_held(std::string link_id, Reply<void> reply) const {
  auto job = [link_id = std::move(link_id)](const std::shared_ptr<Signed>& state) {
    return state->drive().retry_held(link_id);
  };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_resume_link(std::string link_id, Reply<void> reply) const {
  auto job = [link_id = std::move(link_id)](const std::shared_ptr<Signed>& state) {
    return state->drive().resume_link(link_id);
  };
  blocking<void>(std::move(job), std::move(reply));
}

// As with the other calls here, a job that does not finish on the pool is answered with Internal.
void QueltDesktop::drive_confirm_deletions(std::string link_id, Reply<void> reply) const {
  auto job = [link_id = std::move(link_id)](const std::shared_ptr<Signed>& state) {
    return state->drive().confirm_deletions(link_id);
  };
  blocking<void>(std::move(job), std::move(reply));
}

}  // namespace quelt::ffi
