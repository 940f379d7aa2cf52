// Actions, menus and quitting: not built yet.
#include "app/shell.hpp"

namespace quelt::app {

std::shared_ptr<ui::compat::PreferencesDialog> Shell::open_preferences(bool) { return nullptr; }
void Shell::quit() {}
void Shell::restart_to_update() {}

}  // namespace quelt::app
