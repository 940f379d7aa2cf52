#include "support/shell_world.hpp"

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

ShellWorld::ShellWorld() {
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
  stand_in_open_target();
}

ShellWorld::~ShellWorld() {
  if (m_shell) gtk_window_destroy(m_shell->window());
  m_shell.reset();
  if (m_notify.ready()) spin_frames(2);
}

bool ShellWorld::sign_in(bool tell_window) {
  std::optional<ffi::Outcome<ffi::AccountInfo>> restored;
  m_shell->ctx()->core()->restore(m_service.base_url(),
                                  [&](ffi::Outcome<ffi::AccountInfo> account) { restored = std::move(account); });
  if (!spin_until([&] { return restored.has_value(); }, 60s) || !*restored) return false;
  if (tell_window) m_shell->ctx()->account.set(**restored);
  return true;
}

void ShellWorld::stand_in_open_target() {
  GActionMap* map = G_ACTION_MAP(m_notify.application());
  if (g_action_map_lookup_action(map, "open-target") != nullptr) return;
  using Weak = std::weak_ptr<app::Shell>;
  GSimpleAction* open = g_simple_action_new("open-target", G_VARIANT_TYPE_STRING);
  g_signal_connect_data(open, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                          auto shell = static_cast<Weak*>(data)->lock();
                          auto target = platform::notify::target_from_string(g_variant_get_string(parameter, nullptr));
                          if (shell && target) shell->open_target(*target);
                        }),
                        new Weak(m_shell), +[](gpointer data, GClosure*) { delete static_cast<Weak*>(data); },
                        GConnectFlags(0));
  g_action_map_add_action(map, G_ACTION(open));
  g_object_unref(open);
}

}  // namespace quelt::test
