/*
 * Prepares a saved session and network settings on disk, then creates an application shell over
 * the notification world and the fake service. The constructor's order counts: routes, files and
 * the service address are in place before the shell exists. sign_in then restores that session
 * through the shell's core.
 */
#include "support/events_world.hpp"

#include <chrono>
#include <stdexcept>

#include "datadir.hpp"
#include "keychain.hpp"
#include "net/settings.hpp"
#include "platform/notify.hpp"
#include "support/gui.hpp"
#include "support/sign_in.hpp"

namespace quelt::test {

using namespace std::chrono_literals;

EventsWorld::EventsWorld() {
  if (!m_notify.ready()) return;
  m_service.route("GET", "/v1/me/events", Response::event_stream());
  m_service.route("POST", "/oauth/token", Response::json(200, token_json(jwt_for("u1"), "r2")));
  // Kept in the session file, as chosen when no keychain answers (none runs on this bus).
  const auto entry = keychain::entry_for(m_service.base_url());
  if (!entry) throw std::runtime_error("no keychain entry");
  keychain::Sessions sessions{
      {*entry, keychain::StoredSession{m_service.base_url(), "u1", "r1", jwt_for("u1"), 1'900'000'000}}};
  if (!keychain::FileStore::write(*keychain::default_session_file(), sessions))
    throw std::runtime_error("session file not written");
  net::Settings settings;
  settings.proxy = net::ProxyMode::None{};
  settings.session_file = true;
  if (!settings.save(datadir::default_data_root())) throw std::runtime_error("network settings not saved");

  m_api.emplace(app::kApiVariable, m_service.base_url());
  m_shell = app::Shell::create(ADW_APPLICATION(m_notify.application()));
}

// The window is destroyed before the shell is released, and the two frames let GTK finish its
// pending work while the display and bus still exist.
EventsWorld::~EventsWorld() {
  if (m_shell) gtk_window_destroy(m_shell->window());
  m_shell.reset();
  if (m_notify.ready()) spin_frames(2);
}

bool EventsWorld::sign_in(bool tell_window) {
  // Two layers: the optional says whether the core has answered at all, the outcome inside whether
  // it succeeded.
  std::optional<ffi::Outcome<ffi::AccountInfo>> restored;
  m_shell->ctx()->core()->restore(m_service.base_url(),
                                  [&](ffi::Outcome<ffi::AccountInfo> account) { restored = std::move(account); });
  if (!spin_until([&] { return restored.has_value(); }, 60s) || !*restored) return false;
  if (tell_window) m_shell->ctx()->account.set(**restored);
  return true;
}

}  // namespace quelt::test
