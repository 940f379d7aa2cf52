// A core listener that hears nothing: for facades whose reports the test does not read. Derive
// from it to hear only the reports a test waits for.
//
//   auto created = ffi::QueltDesktop::with_options(options, ffi::make_owned<test::QuietListener>(), main);
#pragma once

#include <optional>

#include "ffi/reports.hpp"

namespace quelt::test {

class QuietListener : public ffi::QueltListener {
 public:
  void session_revoked() override {}
  void chat_event(ffi::ChatEvent) override {}
  void assistant_changed() override {}
  void assistant_live_changed() override {}
  void queue_event(ffi::QueueEvent) override {}
  void drive_event(ffi::drive::DriveEvent) override {}
  void notification_event(std::optional<ffi::NotificationInfo>) override {}
};

}  // namespace quelt::test
