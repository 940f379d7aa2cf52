// The shell's listener: each report of the core, on the core's listener thread, becomes a CoreEvent
// sent to the GTK main thread, where the shell's pump takes it. Nothing else happens here.
#pragma once

#include "ffi.hpp"
#include "ffi/reports.hpp"
#include "model/events.hpp"
#include "platform/channel.hpp"

namespace quelt::app {

class Forward final : public ffi::QueltListener {
 public:
  explicit Forward(platform::channel::Sender<model::events::CoreEvent> sender) : m_sender(std::move(sender)) {}

  void session_revoked() override;
  void chat_event(ffi::ChatEvent event) override;
  void assistant_changed() override;
  void assistant_live_changed() override;
  void queue_event(ffi::QueueEvent event) override;
  void drive_event(ffi::drive::DriveEvent event) override;
  void notification_event(std::optional<ffi::NotificationInfo> notification) override;

 private:
  // A shell that is gone has dropped the receiving end: the event is dropped with it.
  void forward(model::events::CoreEvent event) { (void)m_sender.send(std::move(event)); }

  platform::channel::Sender<model::events::CoreEvent> m_sender;
};

}  // namespace quelt::app
