// The drive's facade methods: pause, resume and sync now, direct on its runtime; browsing the
// remote drive, on the network.
#include "api.hpp"
#include "drive/runtime/browse.hpp"
#include "ffi/facade.hpp"

namespace quelt::ffi {

namespace {

// Shared body of pause and resume, which differ only in the flag. It runs on the caller's thread
// and answers directly; with no signed-in state it returns that error and the drive is not
// touched.
Outcome<void> set_paused(const QueltDesktop& facade, const std::string& link_id, bool paused) {
  auto state = signed_in(facade);
  if (!state) return std::unexpected(std::move(state).error());
  return detail::converted((*state)->drive().pause(link_id, paused));
}

}  // namespace

Outcome<void> QueltDesktop::drive_pause(const std::string& link_id) const {
  return set_paused(*this, link_id, true);
}

Outcome<void> QueltDesktop::drive_resume(const std::string& link_id) const {
  return set_paused(*this, link_id, false);
}

void QueltDesktop::drive_sync_now(const std::optional<std::string>& link_id) const {
  // This call has no reply to carry an error, so the state is read directly and a request made
  // with no state is dropped.
  auto state = m_inside->shared->current();
  if (state) state->drive().sync_now(link_id);
}

void QueltDesktop::drive_open(std::string organisation_id, std::optional<drive::DriveNode> node,
                              Reply<drive::DrivePlace> reply) const {
  // The job owns the organisation id and the node, because it may run after this call has returned
  // and its parameters are gone.
  auto job = [organisation_id = std::move(organisation_id),
              node = std::move(node)](std::shared_ptr<Signed> state) {
    return quelt::drive::runtime::open_place(state->drive().shared(), api::Api(state->session()),
                                             organisation_id, node);
  };
  on<drive::DrivePlace>(std::move(job), std::move(reply));
}

}  // namespace quelt::ffi
