// The drive's views and held-work actions of the facade: database and memory only, on the
// blocking pool.
#include "drive/runtime/views.hpp"
#include "ffi/facade.hpp"

namespace quelt::ffi {

namespace {

using EngineAction = Result<void> (quelt::drive::engine::Engine::*)(std::string_view);

// The engine's change first; only a stored change wakes the link, for a round at once.
Result<void> act_then_wake(const Signed& state, EngineAction action, const std::string& link_id) {
  const auto& shared = state.drive().shared();
  TRY_VOID(((*shared->engine()).*action)(link_id));
  shared->wake(link_id);
  return {};
}

}  // namespace

void QueltDesktop::drive_links(Reply<std::vector<drive::DriveLinkInfo>> reply) const {
  auto job = [](const std::shared_ptr<Signed>& state) { return state->drive().links(); };
  blocking<std::vector<drive::DriveLinkInfo>>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_issues(std::optional<std::string> link_id,
                                Reply<std::vector<drive::DriveIssueInfo>> reply) const {
  auto job = [link_id = std::move(link_id)](const std::shared_ptr<Signed>& state) {
    return state->drive().issues(link_id);
  };
  blocking<std::vector<drive::DriveIssueInfo>>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_activity(Reply<drive::DriveActivity> reply) const {
  auto job = [](const std::shared_ptr<Signed>& state) { return state->drive().activity(); };
  blocking<drive::DriveActivity>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_retry_held(std::string link_id, Reply<void> reply) const {
  auto job = [link_id = std::move(link_id)](const std::shared_ptr<Signed>& state) {
    return act_then_wake(*state, &quelt::drive::engine::Engine::retry_held, link_id);
  };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_resume_link(std::string link_id, Reply<void> reply) const {
  auto job = [link_id = std::move(link_id)](const std::shared_ptr<Signed>& state) {
    return act_then_wake(*state, &quelt::drive::engine::Engine::resume_link, link_id);
  };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_confirm_deletions(std::string link_id, Reply<void> reply) const {
  auto job = [link_id = std::move(link_id)](const std::shared_ptr<Signed>& state) {
    return act_then_wake(*state, &quelt::drive::engine::Engine::confirm_deletions, link_id);
  };
  blocking<void>(std::move(job), std::move(reply));
}

}  // namespace quelt::ffi
