// Status snapshot, tray state, network state and the shell's background services.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/shell.hpp"
#include "model/update.hpp"
#include "platform/network.hpp"
#include "ui/sidebar.hpp"
#include "update/updates.hpp"

namespace quelt::app {
namespace {

using platform::tray::TrayCommand;

// The shell's one periodic wake-up: the notification pause may have run out in the core.
constexpr guint kPauseCheckSeconds = 20;

void start_pause_check(std::weak_ptr<Shell> weak) {
  using Weak = util::GUserData<std::weak_ptr<Shell>>;
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kPauseCheckSeconds,
      [](gpointer data) -> gboolean {
        auto shell = Weak::of(data).lock();
        if (!shell) return G_SOURCE_REMOVE;
        shell->pause_now();
        return G_SOURCE_CONTINUE;
      },
      Weak::make(std::move(weak)), Weak::release);
}

}  // namespace

void Shell::start() {
  std::weak_ptr<Shell> weak = weak_from_this();

  // The tray item and the pump that brings its commands here.
  auto [commands, receiver] = platform::channel::unbounded<TrayCommand>();
  m_tray = platform::tray::TrayHandle::spawn(model::status::tray_state(m_status), std::move(commands));
  std::move(receiver).listen(nullptr, [weak](TrayCommand command) {
    auto shell = weak.lock();
    if (!shell) return platform::channel::Flow::Stop;
    shell->on_tray(command);
    return platform::channel::Flow::Continue;
  });

  // The self-update schedule; none outside an updatable AppImage.
  m_ctx->updates.set(::quelt::update::Updates::start(m_ctx->core(), [weak](const model::update::UpdateState& state) {
    if (auto shell = weak.lock()) shell->update_changed(state);
  }));

  pause_now();
  start_pause_check(weak);

  const bool online = platform::network::watch([weak](bool available) {
    if (auto shell = weak.lock()) shell->set_online(available);
  });
  set_online(online);

  restore();
}

void Shell::on_tray(const TrayCommand& command) {
  std::visit(
      [this](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, TrayCommand::Open>) {
          present();
        } else if constexpr (std::is_same_v<C, TrayCommand::SyncNow>) {
          // Whatever the shell believes of the network: the user asks to try now.
          m_ctx->core()->network_back();
          m_ctx->core()->drive_sync_now(std::nullopt);
        } else if constexpr (std::is_same_v<C, TrayCommand::RestartToUpdate>) {
          restart_to_update();
        } else if constexpr (std::is_same_v<C, TrayCommand::Pause>) {
          pause_notifications(c.choice);
        } else if constexpr (std::is_same_v<C, TrayCommand::Resume>) {
          resume_notifications();
        } else if constexpr (std::is_same_v<C, TrayCommand::Quit>) {
          quit();
        } else if constexpr (std::is_same_v<C, TrayCommand::Refused>) {
          tray_refused();
        }
      },
      command.value);
}

// The watcher came after the start and refused the item: from here on the program runs as if no
// item had started. A close made before this news arrived hid the window without a word; the
// notice goes now.
void Shell::tray_refused() {
  m_tray.reset();
  tell_background();
}

void Shell::update_status(bool with_unread) {
  ui::spawn(read_status(shared_from_this(), with_unread));
}

ui::Task<void> Shell::read_status(std::shared_ptr<Shell> shell, bool with_unread) {
  // The task keeps its own reference to the core: the shell's may be all that is left of it.
  std::shared_ptr<ffi::QueltDesktop> core = shell->m_ctx->core();
  // Errors leave the fields as they were: nothing here is the user's to see.
  auto pending = co_await ui::call(core, &ffi::QueltDesktop::queue_pending_status);
  if (pending) shell->m_status.pending = model::status::outside_drive(*pending);

  if (with_unread) {
    auto unread = co_await ui::call(core, &ffi::QueltDesktop::chat_unread);
    if (unread) {
      const auto total = static_cast<std::int64_t>(std::min<std::uint64_t>(unread->total, std::numeric_limits<std::int64_t>::max()));
      shell->m_status.unread = total;
      shell->m_sidebar->set_badge("chat", total > 0 ? std::optional(std::to_string(total)) : std::nullopt);
    }
  }

  auto links = co_await ui::call(core, &ffi::QueltDesktop::drive_links);
  if (links) {
    shell->keep_links(*links);
    const std::optional<std::string> every_link;
    auto issues = co_await ui::call(core, &ffi::QueltDesktop::drive_issues, every_link);
    shell->drive_issues_counted(issues ? issues->size() : 0);
  }
  shell->update_tray();
}

void Shell::keep_links(const std::vector<ffi::drive::DriveLinkInfo>& links) {
  m_status.links.clear();
  m_status.links.reserve(links.size());
  for (const auto& link : links) m_status.links.push_back(model::status::LinkSummary::from(link));
}

void Shell::drive_issues_counted(std::size_t issues) {
  ui::spawn(count_blocked(shared_from_this(), issues));
}

ui::Task<void> Shell::count_blocked(std::shared_ptr<Shell> shell, std::size_t drive_issues) {
  std::shared_ptr<ffi::QueltDesktop> core = shell->m_ctx->core();
  auto blocked = co_await ui::call(core, &ffi::QueltDesktop::queue_blocked);
  // An unreadable list counts as empty.
  const std::uint64_t outside = blocked ? model::status::outside_drive(*blocked) : 0;
  shell->m_status.issues = outside + drive_issues;
  shell->update_tray();
}

void Shell::set_online(bool online) {
  const bool was_online = m_ctx->online.get();
  m_ctx->online.set(online);
  // The banners speak of the account's changes: nobody signed in, nothing to say.
  m_ctx->notices()->set_offline(!online && m_ctx->account.get().has_value());
  m_status.online = online;
  if (online && !was_online) {
    m_ctx->core()->network_back();
    m_ctx->core()->drive_sync_now(std::nullopt);
    if (m_restore_pending) restore();
  }
  update_tray();
}

void Shell::update_tray() {
  if (!m_tray) return;
  m_tray->update(model::status::tray_state(m_status), m_status.signed_in);
}

void Shell::update_changed(model::update::UpdateState state) {
  m_ctx->update.set(state);
  m_ctx->render_updates();
  const std::optional<std::string> label = model::update::restart_label(state);
  if (m_tray) m_tray->set_update(label);
  g_menu_remove_all(m_update_section.get());
  if (label) g_menu_append(m_update_section.get(), label->c_str(), "app.update-restart");
}

}  // namespace quelt::app
