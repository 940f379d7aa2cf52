// The Discussions page: a split view whose sidebar lists the account's channels grouped by
// organisation, with a search entry on top and the archived channels at the bottom, and whose
// content shows one conversation. The shell builds it once, gives it the organisations, and asks for
// a channel re-read after sign-in and on every coalesced refresh. Main thread only; signal handlers
// hold the page weakly, its running reads strongly; the state is borrowed for one synchronous step,
// never across a wait.
//
//   auto page = ui::chat::ChatPage::create(ctx);
//   page->set_organisations(organisations);
//   page->refresh_channels();
//   if (auto name = page->channel_name(id)) ...   // desktop notices
#pragma once

#include <adwaita.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/chat_records.hpp"
#include "ffi/records.hpp"
#include "model/chat_conversation.hpp"
#include "model/chat_list.hpp"
#include "ui/cell.hpp"
#include "ui/compat/navigation.hpp"
#include "ui/compat/widget.hpp"
#include "ui/task.hpp"

namespace quelt::ui {
class Ctx;
namespace compat {
class Banner;
class Dialog;
}  // namespace compat
}  // namespace quelt::ui

namespace quelt::ui::chat {

// The text with its first character upper-cased (Unicode, possibly into several), the rest as is.
std::string capitalised(const std::string& text);

struct State {
  std::vector<ffi::OrganisationInfo> organisations;  // in the shell's order
  std::string query;                                 // the search text as last received, untrimmed
  std::vector<ffi::FoundMessage> found;              // message search hits for `query`
  std::vector<ffi::ChatMessage> messages;            // older pages loaded, oldest first
  std::optional<std::string> open;                   // the open channel
  std::optional<std::string> older;                  // cursor of the open channel's older page
  std::optional<ffi::MessagePage> page;              // last page read for the open channel
  std::optional<std::chrono::steady_clock::time_point> presence_at;
  std::map<std::string, std::uint32_t> presence;  // members present, by organisation id
  model::chat::CachedChannels channels;           // by organisation id, each in the core's order
};

class ChatPage : public std::enable_shared_from_this<ChatPage> {
  struct Private {};

 public:
  static std::shared_ptr<ChatPage> create(std::shared_ptr<Ctx> ctx);
  ChatPage(Private, std::shared_ptr<Ctx> ctx);
  ChatPage(const ChatPage&) = delete;
  ChatPage& operator=(const ChatPage&) = delete;

  // The split view, for the shell to place.
  GtkWidget* widget() const { return m_split->widget(); }

  // Re-reads every organisation's channels, and their presence when due, then redraws the list.
  void refresh_channels();
  // Forgets the channels of organisations no longer listed; no redraw, no read.
  void set_organisations(std::vector<ffi::OrganisationInfo> organisations);
  // The tour's list: these channels and presence counts, without the core.
  void render_channels(std::vector<ffi::ChannelInfo> channels, std::map<std::string, std::uint32_t> presence);
  // Rebuilds the whole channel list from the state.
  void render_list();
  // The entry's text: filters the list at once, and searches messages from three characters on.
  void search_changed(const std::string& text);
  // The tour's search: `query` in the entry with these hits, without the core.
  void search_for(const std::string& query, std::vector<ffi::FoundMessage> found);
  // Presents the archived channels of every organisation.
  void show_archived();
  // A list row's activation, by the row's widget name.
  void activate(const std::string& name);
  // The cached channel, organisations in ascending id order.
  std::optional<ffi::ChannelInfo> channel(const std::string& id) const;
  std::optional<std::string> channel_name(const std::string& id) const;

  // The conversation: opens a channel (its per-channel state cleared when it changes) and re-reads it.
  void open_channel(const std::string& id);
  // Re-reads the open channel's newest page; a read mark goes out when the page shows in the active
  // window. Nothing when no channel is open.
  void refresh_messages();
  // Reads the page before the oldest loaded one.
  void load_older();
  // Redraws the conversation from the loaded pages, with the refused sends of `blocked`.
  void render_messages(const std::vector<ffi::BlockedAction>& blocked);
  // Changes the open channel's notification level; nothing when it already has it.
  void set_level(ffi::ChannelNotificationLevel level);
  // Shows the channel's level in the chooser and on the button.
  void update_level(const std::string& id);
  // Title, subtitle and level of the conversation header.
  void set_title(const std::string& id);
  // The composer's send action.
  void send();
  // Asks, then discards a refused send by its key.
  void ask_discard(const std::string& key);
  // The tour's conversation: this page without any core call, read mark or focus change.
  void show_page(const std::string& id, ffi::MessagePage page, std::vector<ffi::BlockedAction> blocked);

  State state() const { return m_state.get(); }
  // The channel open in the conversation, for the shell's notices.
  std::optional<std::string> open_id() const {
    return m_state.read([](const State& s) { return s.open; });
  }

  // The widgets, for the shell's tour and the tests.
  const std::shared_ptr<compat::NavigationSplitView>& split() const { return m_split; }
  GtkWidget* search() const { return m_search; }
  GtkWidget* list() const { return m_list; }
  GtkWidget* archived_button() const { return m_archived; }
  const std::shared_ptr<compat::NavigationPage>& content() const { return m_content; }
  AdwWindowTitle* title() const { return m_title; }
  GtkWidget* level_button() const { return m_level_button; }
  const std::vector<std::pair<ffi::ChannelNotificationLevel, GtkWidget*>>& levels() const { return m_levels; }
  const std::shared_ptr<compat::Banner>& banner() const { return m_banner; }
  GtkWidget* message_box() const { return m_message_box; }
  GtkWidget* scroller() const { return m_scroller; }
  GtkTextView* composer_view() const { return m_composer_view; }
  GtkWidget* composer_root() const { return m_composer_root; }
  GtkStack* stack() const { return m_stack; }
  // The archived-channels dialog last presented, if any.
  std::shared_ptr<compat::Dialog> archived_dialog() const { return m_archived_dialog.lock(); }

 private:
  void build();
  void set_empty_state();
  static Task<void> run_refresh(std::shared_ptr<ChatPage> self, std::vector<std::string> ids);
  GtkWidget* message_widget(const model::chat::MessageRow& row, bool same);
  GtkWidget* retry_button(std::int64_t id);
  static Task<void> run_messages(std::shared_ptr<ChatPage> self, std::string channel);
  static Task<void> run_older(std::shared_ptr<ChatPage> self, std::string channel, std::string cursor);
  static Task<void> run_send(std::shared_ptr<ChatPage> self, std::string channel, std::string body);
  static Task<void> run_retry(std::shared_ptr<ChatPage> self, std::int64_t id);
  static Task<void> run_discard(std::shared_ptr<ChatPage> self, std::string key);
  static Task<void> run_level(std::shared_ptr<ChatPage> self, std::string channel,
                              ffi::ChannelNotificationLevel level);
  static Task<void> run_search(std::shared_ptr<ChatPage> self, std::string text);
  static Task<void> run_archived(std::shared_ptr<ChatPage> self,
                                 std::vector<ffi::OrganisationInfo> organisations,
                                 std::shared_ptr<compat::Dialog> dialog, compat::WidgetRef box);

  std::shared_ptr<Ctx> m_ctx;
  std::shared_ptr<compat::NavigationSplitView> m_split;
  GtkWidget* m_search = nullptr;
  GtkWidget* m_list = nullptr;
  GtkWidget* m_archived = nullptr;
  std::shared_ptr<compat::NavigationPage> m_content;
  AdwWindowTitle* m_title = nullptr;
  GtkWidget* m_level_button = nullptr;
  std::vector<std::pair<ffi::ChannelNotificationLevel, GtkWidget*>> m_levels;
  std::shared_ptr<compat::Banner> m_banner;
  GtkWidget* m_message_box = nullptr;
  GtkWidget* m_scroller = nullptr;
  GtkTextView* m_composer_view = nullptr;
  GtkWidget* m_composer_root = nullptr;
  GtkStack* m_stack = nullptr;
  std::weak_ptr<compat::Dialog> m_archived_dialog;

  Cell<State> m_state;
  Cell<bool> m_updating_levels{false};
};

}  // namespace quelt::ui::chat
