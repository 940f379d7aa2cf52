// Status snapshot, tray state, network state and background services: not built yet.
#include "app/shell.hpp"

namespace quelt::app {

void Shell::start() {
  restore();
}
void Shell::update_status(bool) {}
void Shell::drive_issues_counted(std::size_t) {}
void Shell::set_online(bool) {}
void Shell::update_tray() {}
void Shell::update_changed(model::update::UpdateState) {}

}  // namespace quelt::app
