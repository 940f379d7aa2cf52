// A shell of the program built in this process, as the core-event tests and benchmarks need it: the
// display and a private session bus with python3-dbusmock's notification daemon (support/notify_world),
// the application "fr.queltapp.Desktop" on that bus, the fake Quelt service on 127.0.0.1 with a
// session saved for it in the session file, and a shell over all that whose facade can restore
// that session.
//
//   test::EventsWorld world;
//   QUELT_NEED(world.ready(), "no Xvfb");
//   test::FakeNotifications feed(world.service(), "u1");
//   ASSERT_TRUE(world.sign_in());
//   world.shell()->on_core(event);
//   auto calls = world.notify().wait_for_calls(1);
//
// One per process (the notification world's rule); main thread only.
#pragma once

#include <memory>
#include <optional>

#include "app/shell.hpp"
#include "support/fake_service.hpp"
#include "support/notify_world.hpp"
#include "support/scoped_env.hpp"

namespace quelt::test {

class EventsWorld {
 public:
  EventsWorld();
  ~EventsWorld();
  EventsWorld(const EventsWorld&) = delete;
  EventsWorld& operator=(const EventsWorld&) = delete;

  // The display, the daemon and the shell are up.
  bool ready() const { return m_shell != nullptr; }

  // The core restores the saved session; with `tell_window` the interface context then holds the
  // account, as the signed-in state leaves it. False when the core refused.
  bool sign_in(bool tell_window = true);

  const std::shared_ptr<app::Shell>& shell() const { return m_shell; }
  NotifyWorld& notify() { return m_notify; }
  FakeService& service() { return m_service; }

 private:
  NotifyWorld m_notify{NotifyWorld::Options{.adwaita = true}};
  FakeService m_service;
  std::optional<ScopedEnv> m_api;
  std::shared_ptr<app::Shell> m_shell;
};

}  // namespace quelt::test
