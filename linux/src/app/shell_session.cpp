// Sign-in, restore, signed in and signed out: not built yet.
#include "app/shell.hpp"

namespace quelt::app {

void Shell::sign_in() {}
void Shell::restore_saying(std::optional<std::string>) {}
void Shell::restore() {}
void Shell::signed_in(ffi::AccountInfo) {}
void Shell::signed_out(std::optional<std::string>) {}
void Shell::bring_to_front() {}
void Shell::offer_autostart() {}
void Shell::update_keychain_banner() {}

}  // namespace quelt::app
