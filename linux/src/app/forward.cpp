/*
 * Wraps each listener call in its own CoreEvent alternative and passes it to the channel's sender.
 * Arguments arrive by value and are moved in; reports without arguments carry their meaning in the
 * event's type alone.
 */
#include "app/forward.hpp"

namespace quelt::app {

using model::events::CoreEvent;

void Forward::session_revoked() {
  forward(CoreEvent{CoreEvent::SessionRevoked{}});
}

void Forward::chat_event(ffi::ChatEvent event) {
  forward(CoreEvent{CoreEvent::Chat{std::move(event)}});
}

void Forward::assistant_changed() {
  forward(CoreEvent{CoreEvent::AssistantChanged{}});
}

void Forward::assistant_live_changed() {
  forward(CoreEvent{CoreEvent::AssistantLiveChanged{}});
}

void Forward::queue_event(ffi::QueueEvent event) {
  forward(CoreEvent{CoreEvent::Queue{std::move(event)}});
}

void Forward::drive_event(ffi::drive::DriveEvent event) {
  forward(CoreEvent{CoreEvent::Drive{std::move(event)}});
}

// An empty optional is sent on as it is.
void Forward::notification_event(std::optional<ffi::NotificationInfo> notification) {
  forward(CoreEvent{CoreEvent::Notification{std::move(notification)}});
}

}  // namespace quelt::app
