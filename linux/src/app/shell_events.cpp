// Core events in the window: what must be told at once (desktop notices, a revoked session, the
// network back, a live answer), what must be re-read (flags gathered for one refresh window), and
// where a clicked notice or notification leads.
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "app/shell.hpp"
#include "model/notifications.hpp"
#include "model/settings.hpp"
#include "platform/notify.hpp"
#include "ui/assistant/page.hpp"
#include "ui/chat/page.hpp"
#include "ui/drive/page.hpp"
#include "ui/launch.hpp"
#include "ui/notifications/page.hpp"

namespace quelt::app {
namespace {

using model::events::CoreEvent;
using model::events::Refresh;
using model::events::Screen;

constexpr const char* kRevokedSentence =
    "Votre session a été révoquée (« Applications connectées » ou mot de passe changé). "
    "Reconnectez-vous : vos fichiers et vos envois en attente sont gardés.";
// Oldest entries go first: the 51st distinct notification pushes out the first, and a click on
// that one then goes through open_notification_id instead of the remembered copy.
constexpr std::size_t kRecentLimit = 50;

// Merges one lambda per alternative into a single visitor by inheriting every call operator.
// std::visit then picks by type, and an alternative that no lambda accepts does not compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using Fire = std::function<void()>;

// The window's own clock: a one-shot main-loop timeout.
void main_loop_timer(std::chrono::milliseconds delay, Fire fire) {
  // The callable travels as the source's user data. Returning G_SOURCE_REMOVE makes the timeout
  // fire once, and GLib then runs the release function given last, so the callable must not be
  // freed inside the callback.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        util::GUserData<Fire>::of(data)();
        return G_SOURCE_REMOVE;
      },
      util::GUserData<Fire>::make(std::move(fire)), util::GUserData<Fire>::release);
}

// Turns the stack's visible child name into a screen. A null name (no visible child) and any name
// not listed, "drive" included, count as Drive.
Screen screen_of(const char* name) {
  const std::string_view page = name != nullptr ? name : "";
  if (page == "chat") return Screen::Chat;
  if (page == "assistant") return Screen::Assistant;
  if (page == "notifications") return Screen::Notifications;
  return Screen::Drive;
}

// The last message the assistant wrote and finished; none when there is none yet.
const ffi::AssistantMessage* newest_answer(const std::vector<ffi::AssistantMessage>& conversation) {
  // Searched from the end, so the first match is the latest. An answer still being written is
  // passed over: with one finished and one running, the finished one is returned.
  auto found = std::find_if(conversation.rbegin(), conversation.rend(), [](const ffi::AssistantMessage& m) {
    return m.role == ffi::AssistantRole::Assistant && m.status == ffi::AssistantMessageState::Done;
  });
  // Points into the caller's vector, so it is valid only while that vector lives unchanged.
  return found != conversation.rend() ? &*found : nullptr;
}

}  // namespace

// ---- Core events ----

void Shell::on_core(CoreEvent event) {
  // Judged before the handlers below run, since they can change the state that watching() reports.
  if (auto notice = model::events::notice_for(event, watching())) notify(std::move(*notice));

  // Each handler does its immediate work and returns whether the pages must be re-read. False ends
  // the event here, leaving the pending flags and the refresh window untouched.
  const bool refresh = std::visit(
      Overloaded{
          [this](const CoreEvent::SessionRevoked&) {
            signed_out(std::string(kRevokedSentence));
            return false;
          },
          [this](const CoreEvent::Chat& chat) {
            if (const auto* created = std::get_if<ffi::ChatEvent::MessageCreated>(&chat.event.value)) {
              // Without an id there is no message to fetch for a notice, but the lists still need
              // their refresh.
              if (!created->message_id) return true;
              const bool wanted = m_ctx->settings.read(
                  [](const model::settings::Settings& s) { return s.notifications && s.notify_messages; });
              // This check spares a fetch when the channel is already being read.
              // message_notice_task asks watching() again once the text has arrived.
              if (wanted && !watching().reads(created->channel_id))
                notify_message(created->channel_id, *created->message_id, created->organisation_id);
            } else if (std::holds_alternative<ffi::ChatEvent::MessageSent>(chat.event.value)) {
              // A message that got through shows the network is back. Testing the flag first keeps
              // set_online to real changes, as for the queue events below.
              if (!m_ctx->online.get()) set_online(true);
            }
            return true;
          },
          [](const CoreEvent::AssistantChanged&) { return true; },
          [this](const CoreEvent::AssistantLiveChanged&) {
            // Live text goes straight to the page: waiting for the refresh window would hold it
            // back.
            m_assistant->on_live();
            return false;
          },
          [this](const CoreEvent::Queue& queue) {
            const auto& value = queue.event.value;
            const bool back = std::holds_alternative<ffi::QueueEvent::Done>(value) ||
                              std::holds_alternative<ffi::QueueEvent::NetworkBack>(value);
            if (back && !m_ctx->online.get()) set_online(true);
            return true;
          },
          [](const CoreEvent::Drive&) { return true; },
          [this](const CoreEvent::Notification& notification) {
            if (!notification.notification) return true;
            if (auto notice = model::notifications::notice(*notification.notification, watching())) {
              // Remembered before it is shown, so a click on the notice can find the whole
              // notification in m_recent rather than ask the core for it.
              remember(*notification.notification);
              notify(std::move(*notice));
            }
            return true;
          },
      },
      event.value);
  if (!refresh) return;

  // Flags add up until the window ends: a chat event followed by a drive event gives one apply()
  // carrying both sets.
  m_pending |= model::events::refresh_for(event, m_chat->open_id());
  arm_refresh();
}

// Keeps m_recent ordered from oldest to newest, with one entry per id. A notification that comes
// again replaces its old entry and moves to the end, so its latest content is what a click opens.
void Shell::remember(const ffi::NotificationInfo& notification) {
  std::erase_if(m_recent, [&](const ffi::NotificationInfo& n) { return n.id == notification.id; });
  m_recent.push_back(notification);
  // One entry is added per call, so dropping one is enough to stay within the limit.
  if (m_recent.size() > kRecentLimit) m_recent.erase(m_recent.begin());
}

// The window is measured from its first event: later ones only add their flags.
void Shell::arm_refresh() {
  if (m_refresh_armed) return;
  m_refresh_armed = true;
  // Held weakly: a pending timer does not keep the shell alive, and firing after the shell is gone
  // does nothing.
  Fire fire = [weak = weak_from_this()] {
    if (auto shell = weak.lock()) shell->refresh_window_ended();
  };
  // A timer set in m_refresh_timer takes the place of the main loop's and receives the same delay
  // and callable.
  if (m_refresh_timer) {
    m_refresh_timer(kRefreshWindow, std::move(fire));
  } else {
    main_loop_timer(kRefreshWindow, std::move(fire));
  }
}

void Shell::refresh_window_ended() {
  // Disarmed and emptied before apply() runs. An event arriving during apply() then opens a window
  // of its own; were the flag still set, arm_refresh would return early and leave those flags with
  // no timer to deliver them.
  m_refresh_armed = false;
  apply(std::exchange(m_pending, Refresh{}));
}

void Shell::apply(Refresh flags) {
  // Nothing can be read while signed out; signing in re-reads the pages itself.
  if (!m_ctx->account.read([](const auto& account) { return account.has_value(); })) return;
  update_keychain_banner();
  if (flags.channels) m_chat->refresh_channels();
  if (flags.messages) m_chat->refresh_messages();
  if (flags.assistant) assistant_changed();
  // A full refresh takes precedence: with both drive flags set, only refresh() runs.
  if (flags.drive_full) {
    m_drive->refresh();
  } else if (flags.drive_read) {
    m_drive->refresh_activity();
  }
  if (flags.notifications) m_notifications->refresh();
  if (flags.channels || flags.status) update_status(flags.channels);
}

// A snapshot of what the user has in view. Screen and channel are filled in even when the window
// is hidden or inactive, so active has to be weighed along with them. It goes stale across a
// co_await and must then be taken again.
model::events::Watching Shell::watching() const {
  model::events::Watching watching;
  GtkWidget* window = GTK_WIDGET(m_window.get());
  watching.active = gtk_widget_get_visible(window) && gtk_window_is_active(m_window.get());
  watching.screen = screen_of(gtk_stack_get_visible_child_name(m_pages));
  watching.channel = m_chat->open_id();
  return watching;
}

// ---- Desktop notices ----

void Shell::notify(model::events::Notice notice) {
  // Asked first in any case: it also brings the pause menu and the tray label up to date.
  const bool paused = pause_now().has_value();
  const bool says = m_ctx->settings.read(
      [&](const model::settings::Settings& settings) { return settings.says(notice.kind, paused); });
  if (says) platform::notify::send(G_APPLICATION(m_app.get()), notice);
}

void Shell::notify_message(std::string channel_id, std::string message_id, std::string organisation_id) {
  ui::spawn(message_notice_task(shared_from_this(), std::move(channel_id), std::move(message_id),
                                std::move(organisation_id)));
}

// Shell and strings are taken by value so that they live in the coroutine's frame: the caller
// returns at the first suspension, and references to its arguments would dangle.
ui::Task<void> Shell::message_notice_task(std::shared_ptr<Shell> shell, std::string channel_id,
                                          std::string message_id, std::string organisation_id) {
  const std::optional<std::string> newest;
  auto read = ui::call(shell->m_ctx->core(), &ffi::QueltDesktop::chat_messages, channel_id, newest);
  auto page = co_await read;
  if (!page) co_return;
  const auto& messages = page->messages;
  auto message = std::find_if(messages.begin(), messages.end(),
                              [&](const ffi::ChatMessage& m) { return m.id == message_id; });
  // A failed read or a message missing from the page that came back ends quietly, without a
  // notice.
  if (message == messages.end()) co_return;
  const std::string name = shell->m_chat->channel_name(channel_id).value_or("Discussion");
  const auto channel = shell->m_chat->channel(channel_id);
  // A channel the page does not know yet notifies every message.
  const auto level = channel ? channel->notification_level : ffi::ChannelNotificationLevel::All;
  if (auto notice = model::events::message_notice(*message, organisation_id, name, level, shell->watching()))
    shell->notify(std::move(*notice));
}

void Shell::assistant_changed() {
  ui::spawn(assistant_task(shared_from_this()));
}

ui::Task<void> Shell::assistant_task(std::shared_ptr<Shell> shell) {
  auto read = ui::call(shell->m_ctx->core(), &ffi::QueltDesktop::assistant_conversation);
  auto conversation = co_await read;
  if (!conversation) co_return;
  // The live state is read after the await, so it is current when the conversation is drawn.
  shell->m_assistant->render_with(*conversation, shell->m_ctx->core()->assistant_live());

  const ffi::AssistantMessage* newest = newest_answer(*conversation);
  std::optional<std::string> newest_id;
  if (newest != nullptr) newest_id = newest->id;
  // The new id is stored before any early return, so each run compares with the one before. From
  // none to A1 stays silent; from A1 to A2 goes on to answer_notice. A conversation without a
  // finished answer resets this to none, and the next answer is silent again.
  auto previous = std::exchange(shell->m_last_answer, newest_id);
  // The first answer seen since start, or since none was seen, is not news.
  if (!previous) co_return;
  const std::string text = newest != nullptr ? newest->text : std::string();
  if (auto notice = model::events::answer_notice(previous, newest_id, text, shell->watching()))
    shell->notify(std::move(*notice));
}

// ---- Where notices lead ----

void Shell::open_target(model::events::Target target) {
  using model::events::Target;
  // Comes first for every target, so Home needs nothing more than this.
  present();
  std::visit(Overloaded{
                 [this](const Target::Channel& channel) {
                   show_page("chat");
                   m_chat->open_channel(channel.channel_id);
                 },
                 [this](const Target::Assistant&) { show_page("assistant"); },
                 [this](const Target::Drive&) { show_page("drive"); },
                 [this](const Target::SignIn&) { gtk_stack_set_visible_child_name(m_top, "login"); },
                 [](const Target::Home&) {},
                 [this](const Target::Notification& notification) {
                   auto found = std::find_if(m_recent.begin(), m_recent.end(),
                                             [&](const ffi::NotificationInfo& n) { return n.id == notification.id; });
                   if (found != m_recent.end()) {
                     // A copy: opening may reach code that changes the list.
                     const ffi::NotificationInfo copy = *found;
                     open_notification(copy);
                   } else {
                     // Not in m_recent, for instance pushed out by newer ones: the core is asked
                     // for it.
                     open_notification_id(notification.id);
                   }
                 },
             },
             target.value);
}

void Shell::open_notification(const ffi::NotificationInfo& notification) {
  // Started without waiting, so the target opens at once. The id is copied into the task, which
  // therefore does not depend on the reference after this method returns.
  if (!notification.viewed) ui::spawn(mark_viewed_task(shared_from_this(), notification.id));
  std::visit(Overloaded{
                 [this](const ffi::NotificationTarget::Channel& channel) {
                   present();
                   show_page("chat");
                   m_chat->open_channel(channel.channel_id);
                 },
                 [this](const ffi::NotificationTarget::Drive&) {
                   present();
                   show_page("drive");
                 },
                 [&](const ffi::NotificationTarget::Web&) { ui::open_uri(m_window.get(), notification.url); },
             },
             notification.target.value);
}

ui::Task<void> Shell::mark_viewed_task(std::shared_ptr<Shell> shell, std::string id) {
  auto mark = ui::call(shell->m_ctx->core(), &ffi::QueltDesktop::notification_view, id);
  auto done = co_await mark;
  // A failure is only logged: the target has been opened regardless, and the user is not
  // interrupted.
  if (!done) spdlog::info("notification read: {}", done.error().code());
}

void Shell::open_notification_id(std::string id) {
  ui::spawn(lookup_task(shared_from_this(), std::move(id)));
}

// Looks the id up in page 0 of the core's notifications only. A failed read and an id that is not
// on that page end the same way, on the notifications list.
ui::Task<void> Shell::lookup_task(std::shared_ptr<Shell> shell, std::string id) {
  const std::uint32_t first = 0;
  auto read = ui::call(shell->m_ctx->core(), &ffi::QueltDesktop::notifications, first);
  auto page = co_await read;
  if (page) {
    const auto& items = page->notifications;
    auto found = std::find_if(items.begin(), items.end(), [&](const ffi::NotificationInfo& n) { return n.id == id; });
    if (found != items.end()) {
      // The item lives in the page held by this coroutine's frame, which outlasts the call.
      shell->open_notification(*found);
      co_return;
    }
  }
  // Not to be found: the list is the next best place.
  shell->show_page("notifications");
}

}  // namespace quelt::app
