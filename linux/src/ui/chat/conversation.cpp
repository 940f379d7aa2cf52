// The conversation half of the page: opening a channel, its notification level and sending.
#include "ui/chat/page.hpp"

namespace quelt::ui::chat {

void ChatPage::open_channel(const std::string& id) {
  m_state.update([&](State& s) {
    if (s.open != id) {
      s.messages.clear();
      s.older.reset();
      s.page.reset();
    }
    s.open = id;
  });
  gtk_stack_set_visible_child_name(m_stack, "open");
  gtk_widget_set_visible(m_composer_root, true);
  m_split->set_show_content(true);
  gtk_widget_grab_focus(GTK_WIDGET(m_composer_view));
}

void ChatPage::set_level(ffi::ChannelNotificationLevel level) {
  (void)level;  // the level chooser shows once a channel's title is set
}

void ChatPage::send() {}

}  // namespace quelt::ui::chat
