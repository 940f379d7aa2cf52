// Actions, menus and quitting: every command from a menu, a shortcut, a page, a desktop notification
// or the tray reaches the shell through an application action, or through quit and restart.
#include <optional>
#include <string_view>
#include <utility>

#include "app/shell.hpp"
#include "platform/notify.hpp"
#include "ui/about/about.hpp"
#include "ui/drive/page.hpp"
#include "ui/preferences/dialog.hpp"

namespace quelt::app {
namespace {

constexpr const char* kRestartRefused = "La mise à jour n'a pas pu être installée : elle sera retentée plus tard.";

// The action's handler and the shell it acts on, held weakly: an action outlives the shell.
struct Handler {
  std::weak_ptr<Shell> shell;
  void (*act)(Shell&, GVariant*);
};

void add_action(GActionMap* map, const char* name, const GVariantType* parameter, std::weak_ptr<Shell> shell,
                void (*act)(Shell&, GVariant*)) {
  GSimpleAction* action = g_simple_action_new(name, parameter);
  g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* value, gpointer data) {
                          const auto& handler = util::GUserData<Handler>::of(data);
                          if (auto s = handler.shell.lock()) handler.act(*s, value);
                        }),
                        util::GUserData<Handler>::make(Handler{std::move(shell), act}),
                        util::GUserData<Handler>::release_closure, GConnectFlags(0));
  g_action_map_add_action(map, G_ACTION(action));
  g_object_unref(action);
}

// The parameter of "notifications-pause", matched byte for byte.
std::optional<pause::PauseChoice> pause_choice(std::string_view text) {
  if (text == "hour") return pause::PauseChoice::OneHour;
  if (text == "morning") return pause::PauseChoice::UntilMorning;
  if (text == "resumed") return pause::PauseChoice::UntilResumed;
  return std::nullopt;
}

// A string parameter's text; none without a parameter (GLib has already refused another type).
std::optional<std::string_view> text_of(GVariant* parameter) {
  if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string_view(g_variant_get_string(parameter, nullptr));
}

void set_accel(GtkApplication* app, const char* action, const char* accel) {
  const char* accels[] = {accel, nullptr};
  gtk_application_set_accels_for_action(app, action, accels);
}

// The logout of the menu and of the preferences: only for someone signed in.
void logout_if_signed_in(Shell& shell) {
  if (shell.ctx()->account.get().has_value()) shell.ask_logout();
}

}  // namespace

void Shell::install_actions() {
  auto* map = G_ACTION_MAP(m_app.get());
  const std::weak_ptr<Shell> weak = weak_from_this();
  add_action(map, "sync", nullptr, weak, [](Shell& s, GVariant*) {
    // Nothing awaited: the request is told whatever comes of it.
    const auto& core = s.ctx()->core();
    core->network_back();
    core->drive_sync_now(std::nullopt);
    s.ctx()->toast("Synchronisation demandée.");
  });
  add_action(map, "preferences", nullptr, weak, [](Shell& s, GVariant*) { s.open_preferences(false); });
  add_action(map, "transfer-limits", nullptr, weak, [](Shell& s, GVariant*) { s.open_preferences(true); });
  add_action(map, "logout", nullptr, weak, [](Shell& s, GVariant*) { logout_if_signed_in(s); });
  add_action(map, "about", nullptr, weak, [](Shell& s, GVariant*) { ui::about::open(s.ctx()); });
  add_action(map, "quit", nullptr, weak, [](Shell& s, GVariant*) { s.quit(); });
  add_action(map, "update-restart", nullptr, weak, [](Shell& s, GVariant*) { s.restart_to_update(); });
  add_action(map, "update-check", nullptr, weak, [](Shell& s, GVariant*) {
    if (auto updates = s.ctx()->updates.get()) updates->ask();
  });
  add_action(map, "notifications-resume", nullptr, weak, [](Shell& s, GVariant*) { s.resume_notifications(); });
  add_action(map, "notifications-pause", G_VARIANT_TYPE_STRING, weak, [](Shell& s, GVariant* parameter) {
    auto text = text_of(parameter);
    if (!text) return;
    if (auto choice = pause_choice(*text)) s.pause_notifications(*choice);
  });
  set_accel(GTK_APPLICATION(m_app.get()), "app.quit", "<Control>q");
  set_accel(GTK_APPLICATION(m_app.get()), "app.preferences", "<Control>comma");
  add_action(map, "open-target", G_VARIANT_TYPE_STRING, weak, [](Shell& s, GVariant* parameter) {
    auto text = text_of(parameter);
    if (!text) return;
    if (auto target = platform::notify::target_from_string(*text)) s.open_target(std::move(*target));
  });
}

std::shared_ptr<ui::compat::PreferencesDialog> Shell::open_preferences(bool second_page) {
  const std::weak_ptr<Shell> weak = weak_from_this();
  auto on_logout = [weak] {
    if (auto s = weak.lock()) logout_if_signed_in(*s);
  };
  auto dialog = ui::preferences::open_at(m_ctx, std::move(on_logout),
                                         second_page ? ui::preferences::Page::Network : ui::preferences::Page::General);
  // The limits may have changed what the transfers show.
  if (dialog) {
    dialog->closed.connect([weak] {
      if (auto s = weak.lock()) s->m_drive->refresh_activity();
    });
  }
  return dialog;
}

void Shell::quit() {
  // A ready update goes in place now, even without a restart: the next start runs it.
  if (auto updates = m_ctx->updates.get()) updates->apply();
  if (m_tray) m_tray->shutdown();
  // Settings still waiting for the writer reach the disk before the process ends.
  m_ctx->wait_for_writes();
  g_application_quit(G_APPLICATION(m_app.get()));
}

void Shell::restart_to_update() {
  auto updates = m_ctx->updates.get();
  if (!updates) return;
  const bool visible = gtk_widget_get_visible(GTK_WIDGET(m_window.get()));
  if (updates->apply_for_restart(model::update::restart_args(visible))) {
    quit();
    return;
  }
  m_ctx->toast(kRestartRefused);
}

}  // namespace quelt::app
