// Keychain offer and repair, logout and support: not built yet.
#include "app/shell.hpp"

namespace quelt::app {

ui::Task<system_keychain::KeychainState> Shell::keychain_now() { co_return system_keychain::KeychainState::Absent; }
void Shell::offer_keychain(system_keychain::KeychainState, std::optional<std::string>) {}
void Shell::fix_keychain(model::keychain::Fix) {}
void Shell::keychain_page_again(bool) {}
void Shell::keychain_failed(model::keychain::Fix, std::optional<ffi::QueltError>) {}
void Shell::keep_session() {}
void Shell::ask_logout() {}
void Shell::contact_support() {}

}  // namespace quelt::app
