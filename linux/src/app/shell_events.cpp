// Core events, desktop notices and their targets: not built yet.
#include "app/shell.hpp"

namespace quelt::app {

void Shell::on_core(model::events::CoreEvent) {}
void Shell::apply(model::events::Refresh) {}
model::events::Watching Shell::watching() const { return {}; }
void Shell::notify(model::events::Notice) {}
void Shell::notify_message(std::string, std::string, std::string) {}
void Shell::assistant_changed() {}
void Shell::open_target(model::events::Target) {}
void Shell::open_notification(const ffi::NotificationInfo&) {}
void Shell::open_notification_id(std::string) {}

}  // namespace quelt::app
