// Sign-in, restore, and the switches between the signed-in and signed-out states. The core does the
// signing in and restoring; here is what the window shows for each outcome. Failures end on the
// sign-in page (or in the keychain offer), never in a toast.
#include <glib.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/shell.hpp"
#include "model/settings.hpp"
#include "platform/notify.hpp"
#include "ui/assistant/page.hpp"
#include "ui/chat/page.hpp"
#include "ui/drive/page.hpp"
#include "ui/login.hpp"
#include "ui/notifications/page.hpp"
#include "ui/preferences/general.hpp"
#include "ui/sidebar.hpp"
#include "ui/task.hpp"

namespace quelt::app {
namespace {

namespace fs = std::filesystem;
// A one-shot main-loop timer holding the shell weakly: `act` runs only if the shell still exists.
struct Later {
  std::weak_ptr<Shell> shell;
  void (*act)(Shell&);
};

void after(std::chrono::milliseconds delay, const std::shared_ptr<Shell>& shell, void (*act)(Shell&)) {
  using Data = util::GUserData<Later>;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        const Later& later = Data::of(data);
        if (auto s = later.shell.lock()) later.act(*s);
        return G_SOURCE_REMOVE;
      },
      Data::make(Later{shell, act}), Data::release);
}

std::optional<fs::path> appimage_path() {
  const char* value = g_getenv("APPIMAGE");
  if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  return fs::path(value);
}

fs::path running_executable() {
  std::error_code unreadable;
  fs::path executable = fs::read_symlink("/proc/self/exe", unreadable);
  if (unreadable) return "quelt-desktop";
  return executable;
}

model::events::Display display_of(GtkWidget* widget) {
  // By type name: the program need not be built against the Wayland backend's headers.
  GdkDisplay* display = gtk_widget_get_display(widget);
  const bool wayland = display != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
  return wayland ? model::events::Display::Wayland : model::events::Display::Other;
}

}  // namespace

void Shell::set_session_delays(std::chrono::milliseconds restore_retry, std::chrono::milliseconds notice_delay) {
  m_restore_retry = restore_retry;
  m_notice_delay = notice_delay;
}

void Shell::set_flatpak_marker(std::filesystem::path marker) {
  m_flatpak_marker = std::move(marker);
}

// ---- Signing in ----

void Shell::sign_in() {
  m_login->set_state(ui::login::Waiting{});
  ui::spawn(run_sign_in(shared_from_this()));
}

ui::Task<void> Shell::run_sign_in(std::shared_ptr<Shell> self) {
  std::string api = self->m_api;
  auto login = ui::call(self->m_ctx->core(), &ffi::QueltDesktop::login, std::move(api));
  auto account = co_await login;
  if (account) {
    self->signed_in(std::move(*account));
    self->bring_to_front();
    co_return;
  }
  auto failed = session_failed(self, std::move(account).error());
  co_await failed;
}

// The keychain flow for a keychain that refused the session; the error's text on the idle page
// otherwise. The page goes straight from its waiting state to the offer: the offer falls back to the
// idle page with the error's text itself when there is nothing to offer.
ui::Task<void> Shell::session_failed(std::shared_ptr<Shell> self, ffi::QueltError error) {
  if (error.kind() != ffi::ErrorKind::Keychain) {
    self->m_login->set_state(ui::login::Idle{error.display()});
    co_return;
  }
  auto asking = self->keychain_now();
  const auto state = co_await asking;
  self->offer_keychain(state, error.display());
}

// ---- Restoring ----

void Shell::restore() {
  restore_saying(std::nullopt);
}

void Shell::restore_saying(std::optional<std::string> sentence) {
  m_restore_pending = false;
  m_login->set_state(ui::login::Connecting{});
  gtk_stack_set_visible_child_name(m_top, "login");
  ui::spawn(run_restore(shared_from_this(), std::move(sentence)));
}

ui::Task<void> Shell::run_restore(std::shared_ptr<Shell> self, std::optional<std::string> sentence) {
  std::string api = self->m_api;
  auto restoring = ui::call(self->m_ctx->core(), &ffi::QueltDesktop::restore, std::move(api));
  auto account = co_await restoring;
  if (account) {
    // A start in the background stays there: nothing is presented.
    self->signed_in(std::move(*account));
    co_return;
  }
  switch (account.error().kind()) {
    case ffi::ErrorKind::Revoked:
      self->signed_out(std::string(kRevokedSentence));
      co_return;
    case ffi::ErrorKind::NotSignedIn: {
      const ui::login::LoginState idle = ui::login::Idle{std::move(sentence)};
      self->m_login->set_state(idle);
      auto asking = self->keychain_now();
      const auto state = co_await asking;
      // Only while the page still shows what was set above: the user may have started a sign-in.
      if (state == system_keychain::KeychainState::NoDefault && self->m_login->state() == idle)
        self->offer_keychain(state, std::nullopt);
      co_return;
    }
    case ffi::ErrorKind::Network:
      self->m_restore_pending = true;
      self->m_login->set_state(ui::login::Idle{std::string(kOfflineSentence)});
      self->retry_restore_later();
      co_return;
    default:
      break;
  }
  auto failed = session_failed(self, std::move(account).error());
  co_await failed;
}

void Shell::retry_restore_later() {
  // Once; the network's return may have restored first, which cleared the flag.
  after(m_restore_retry, shared_from_this(), [](Shell& shell) {
    if (shell.m_restore_pending) shell.restore();
  });
}

// ---- Signed in ----

void Shell::signed_in(ffi::AccountInfo account) {
  m_sidebar->set_account(account);
  m_ctx->account.set(std::move(account));
  m_status.signed_in = true;
  m_status.revoked = false;
  gtk_stack_set_visible_child_name(m_top, "main");
  m_ctx->notices()->set_offline(!m_ctx->online.get());
  update_keychain_banner();
  offer_autostart();
  m_chat->set_organisations(m_ctx->organisations.get());
  m_chat->refresh_channels();
  m_drive->refresh();
  m_assistant->reread();
  m_notifications->refresh();
  update_status(true);
  ui::spawn(run_organisations(shared_from_this()));
}

ui::Task<void> Shell::run_organisations(std::shared_ptr<Shell> self) {
  auto reading = ui::call(self->m_ctx->core(), &ffi::QueltDesktop::organisations);
  auto organisations = co_await reading;
  if (!organisations) {
    // The organisations already held stay in use.
    spdlog::info("organisations: {}", organisations.error().code());
    co_return;
  }
  self->m_ctx->organisations.set(*organisations);
  self->m_ctx->settings.update([&](model::settings::Settings& settings) {
    settings.organisations.clear();
    for (const auto& organisation : *organisations)
      settings.organisations.push_back({organisation.id, organisation.name});
  });
  self->m_ctx->save_settings();
  self->m_chat->set_organisations(std::move(*organisations));
  self->m_chat->refresh_channels();
}

void Shell::offer_autostart() {
  if (m_ctx->settings.read([](const model::settings::Settings& s) { return s.autostart_offered; })) return;
  // Flatpak has its own way to start with the session: the offer waits for a sign-in outside it.
  if (platform::sandboxed(m_flatpak_marker)) return;
  const std::string exec = model::settings::exec_line(appimage_path(), running_executable());
  // Written by the settings writer; its outcome comes back to the main loop.
  m_ctx->write_in_order([dir = m_ctx->config_dir(), exec, main = ui::main_thread(),
                         weak = std::weak_ptr<Shell>(shared_from_this())] {
    auto written = std::make_shared<Result<void>>(model::settings::set_autostart(dir, true, exec));
    main([weak, written] {
      if (auto shell = weak.lock()) shell->autostart_offered(*written);
    });
  });
}

void Shell::autostart_offered(const Result<void>& written) {
  if (!written) spdlog::warn("autostart: {}", ui::preferences::kind_text(written.error()));
  // Offered once, even when the entry could not be written.
  m_ctx->settings.update([](model::settings::Settings& settings) {
    settings.autostart = true;
    settings.autostart_offered = true;
  });
  m_ctx->save_settings();
}

void Shell::update_keychain_banner() {
  m_ctx->notices()->refresh_keychain(*m_ctx);
}

void Shell::bring_to_front() {
  present();
  after(m_notice_delay, shared_from_this(), [](Shell& shell) { shell.signed_in_notice(); });
}

void Shell::signed_in_notice() {
  const auto window = gtk_window_is_active(m_window.get()) ? model::events::WindowState::Active
                                                           : model::events::WindowState::Inactive;
  // Sent directly: the user waits for it, whatever the switches or the pause say.
  if (auto notice = model::events::signed_in_notice(window, display_of(GTK_WIDGET(m_window.get()))))
    platform::notify::send(G_APPLICATION(m_app.get()), *notice);
}

// ---- Signed out ----

void Shell::signed_out(std::optional<std::string> sentence) {
  m_ctx->account.set(std::nullopt);
  m_sidebar->set_account(std::nullopt);
  m_status.signed_in = false;
  // Only a revoked session comes with a sentence.
  m_status.revoked = sentence.has_value();
  m_ctx->notices()->set_offline(false);
  m_ctx->notices()->refresh_keychain(*m_ctx);
  m_login->set_state(ui::login::Idle{std::move(sentence)});
  gtk_stack_set_visible_child_name(m_top, "login");
  // The window stays as it is: shown or hidden.
  update_tray();
}

}  // namespace quelt::app
