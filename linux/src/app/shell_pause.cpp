// The notification pause: the core keeps it; the shell starts it, ends it, and shows it in the main
// menu's pause section, the tray's pause line and a toast.
#include <fmt/format.h>

#include <utility>

#include "app/shell.hpp"
#include "model/pause.hpp"

namespace quelt::app {
namespace {

struct PauseOffer {
  const char* label;
  const char* target;  // the parameter of "app.notifications-pause"
};
constexpr PauseOffer kPauseOffers[] = {
    {"1 heure", "hour"},
    {"Jusqu'à demain matin", "morning"},
    {"Jusqu'à ce que je les réactive", "resumed"},
};

// "Notifications {}." around the pause's label, its first character lowered like the resume label's.
std::string pause_toast_text(const ffi::NotificationPause& pause) {
  std::string label = pause.label;
  // Only ASCII is lowered: a byte of a multi-byte character would be broken.
  if (!label.empty() && label[0] >= 'A' && label[0] <= 'Z') label[0] = static_cast<char>(label[0] - 'A' + 'a');
  return fmt::format("Notifications {}.", label);
}

// No label: the submenu that starts a pause; a label: the one item that ends the running pause.
void draw_pause_section(GMenu* section, const std::optional<std::string>& resume_label) {
  g_menu_remove_all(section);
  if (resume_label) {
    g_menu_append(section, resume_label->c_str(), "app.notifications-resume");
    return;
  }
  auto offers = util::GRef<GMenu>::adopt(g_menu_new());
  for (const auto& offer : kPauseOffers) {
    auto item = util::GRef<GMenuItem>::adopt(g_menu_item_new(offer.label, nullptr));
    g_menu_item_set_action_and_target_value(item.get(), "app.notifications-pause", g_variant_new_string(offer.target));
    g_menu_append_item(offers.get(), item.get());
  }
  g_menu_append_submenu(section, "Mettre les notifications en pause", G_MENU_MODEL(offers.get()));
}

}  // namespace

std::optional<ffi::NotificationPause> Shell::pause_now() {
  auto pause = m_ctx->core()->notifications_paused();
  std::optional<std::string> label;
  if (pause) label = model::pause::resume_label(*pause);
  // Called before every notice and every 20 s: nothing is redrawn while the label stays.
  if (m_pause_label && *m_pause_label == label) return pause;
  m_pause_label = label;
  draw_pause_section(m_pause_section.get(), label);
  if (m_tray) m_tray->set_pause(std::move(label));
  return pause;
}

void Shell::pause_notifications(pause::PauseChoice choice) {
  auto started = m_ctx->core()->notifications_pause(choice);
  if (started) {
    // libadwaita 1.2 reads a toast's title as markup.
    const std::string text = pause_toast_text(*started);
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    auto toast = util::GRef<AdwToast>::adopt(adw_toast_new(escaped));
    g_free(escaped);
    adw_toast_set_timeout(toast.get(), 5);
    adw_toast_overlay_add_toast(m_ctx->toasts(), util::GRef<AdwToast>(toast).release());
    // One pause toast at a time: the new pause's replaces the last one's.
    if (auto older = std::exchange(m_pause_toast, std::move(toast))) adw_toast_dismiss(older.get());
  } else {
    m_ctx->error(started.error());
  }
  pause_now();
}

void Shell::resume_notifications() {
  if (auto ended = m_ctx->core()->notifications_resume(); !ended) m_ctx->error(ended.error());
  if (auto toast = std::exchange(m_pause_toast, {})) adw_toast_dismiss(toast.get());
  pause_now();
}

void Shell::use_tray(platform::tray::TrayHandle tray) {
  m_tray.emplace(std::move(tray));
}

}  // namespace quelt::app
