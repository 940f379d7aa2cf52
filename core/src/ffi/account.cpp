// The account area: who is signed in, the device's name and the user's organisations.
#include <utility>

#include "ffi/facade.hpp"
#include "ffi/organisations.hpp"

namespace quelt::ffi {

// Answers on the calling thread from whichever state is current at the call; being signed out
// gives an error, not an empty record.
Outcome<AccountInfo> QueltDesktop::account() const {
  auto state = m_inside->shared->current();
  if (!state) return std::unexpected(QueltError::not_signed_in());
  return account_info(state->session());
}

Outcome<std::string> QueltDesktop::device_name() const {
  auto state = m_inside->shared->current();
  if (!state) return std::unexpected(QueltError::not_signed_in());
  return state->session().device_name();
}

void QueltDesktop::set_device_name(std::string name, Reply<void> reply) {
  // The closure owns the name because the job runs on the blocking pool, possibly after this
  // method has returned.
  auto job = [name = std::move(name)](const std::shared_ptr<Signed>& state) {
    session::Session session = state->session();
    return session.set_device_name(name);
  };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::organisations(Reply<std::vector<OrganisationInfo>> reply) {
  // A plain lambda: the coroutine is whatever fetch_organisations returns, and it receives its own
  // share of the state.
  auto job = [](std::shared_ptr<Signed> state) { return fetch_organisations(std::move(state)); };
  on<std::vector<OrganisationInfo>>(std::move(job), std::move(reply));
}

}  // namespace quelt::ffi
