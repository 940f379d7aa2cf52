// The notification pause: not built yet.
#include "app/shell.hpp"

namespace quelt::app {

std::optional<ffi::NotificationPause> Shell::pause_now() { return std::nullopt; }
void Shell::pause_notifications(pause::PauseChoice) {}
void Shell::resume_notifications() {}

}  // namespace quelt::app
