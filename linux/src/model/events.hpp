// What a report of the core means for the interface. The shell's listener wraps each report in a
// CoreEvent and sends it to the GTK main thread, which asks these pure functions which pages to
// re-read (refresh_for, merged and applied together a little later) and which desktop notice to send
// now (notice_for, and the notices that need data the event lacks: message_notice, answer_notice,
// signed_in_notice). Whether a notice may be sent at all is Settings::says.
//
//   pending |= model::events::refresh_for(event, chat_page.open_channel());
//   if (auto notice = model::events::notice_for(event, watching)) shell.notify(*notice);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ffi/chat_records.hpp"
#include "ffi/reports.hpp"

namespace quelt::model::events {

// One listener report, as the core gave it; movable between threads.
struct CoreEvent {
  struct SessionRevoked {
    bool operator==(const SessionRevoked&) const = default;
  };
  struct Chat {
    ffi::ChatEvent event;
    bool operator==(const Chat&) const = default;
  };
  struct AssistantChanged {
    bool operator==(const AssistantChanged&) const = default;
  };
  struct AssistantLiveChanged {
    bool operator==(const AssistantLiveChanged&) const = default;
  };
  struct Queue {
    ffi::QueueEvent event;
    bool operator==(const Queue&) const = default;
  };
  struct Drive {
    ffi::drive::DriveEvent event;
    bool operator==(const Drive&) const = default;
  };
  // With a record: a new account notification; without: the list or its count changed.
  struct Notification {
    std::optional<ffi::NotificationInfo> notification;
    bool operator==(const Notification&) const = default;
  };

  std::variant<SessionRevoked, Chat, AssistantChanged, AssistantLiveChanged, Queue, Drive, Notification>
      value;

  bool operator==(const CoreEvent&) const = default;
};

// What must be re-read. The shell merges the flags of every event and applies them together.
struct Refresh {
  bool channels = false;       // every organisation's channel list
  bool messages = false;       // the open conversation
  bool assistant = false;      // the assistant conversation and its live answer
  bool drive_full = false;     // the whole Drive page, sync-everything included
  bool drive_read = false;     // the Drive page's plain re-read
  bool notifications = false;  // the notifications page
  bool status = false;         // the status snapshot the tray shows
  bool revoked = false;        // the session was revoked; nothing acts on it

  Refresh& operator|=(const Refresh& other) {
    channels |= other.channels;
    messages |= other.messages;
    assistant |= other.assistant;
    drive_full |= other.drive_full;
    drive_read |= other.drive_read;
    notifications |= other.notifications;
    status |= other.status;
    revoked |= other.revoked;
    return *this;
  }
  friend Refresh operator|(Refresh a, const Refresh& b) { return a |= b; }
  bool operator==(const Refresh&) const = default;
};

// The page visible in the main window; Drive stands for any page but the three others.
enum class Screen : std::uint8_t { Drive = 0, Chat = 1, Assistant = 2, Notifications = 3 };

// What the user is looking at, taken by the shell just before each question.
struct Watching {
  std::optional<std::string> channel;  // the conversation open in the discussions page
  bool active = false;                 // the main window is visible and the active window
  Screen screen = Screen::Drive;

  // The user sees that page now.
  bool sees(Screen page) const { return active && screen == page; }
  // The user reads that conversation now.
  bool reads(std::string_view channel_id) const {
    return sees(Screen::Chat) && channel && *channel == channel_id;
  }
  bool operator==(const Watching&) const = default;
};

// Where activating a notice leads.
struct Target {
  struct Channel {
    std::string organisation_id;
    std::string channel_id;
    bool operator==(const Channel&) const = default;
  };
  struct Assistant {
    bool operator==(const Assistant&) const = default;
  };
  struct Drive {
    bool operator==(const Drive&) const = default;
  };
  struct SignIn {
    bool operator==(const SignIn&) const = default;
  };
  struct Home {
    bool operator==(const Home&) const = default;
  };
  // An account notification, by its id.
  struct Notification {
    std::string id;
    bool operator==(const Notification&) const = default;
  };

  std::variant<Channel, Assistant, Drive, SignIn, Home, Notification> value;

  bool operator==(const Target&) const = default;
};

// Which setting governs a notice.
enum class NoticeKind : std::uint8_t {
  Account = 0,
  Message = 1,
  Assistant = 2,
  Drive = 3,
  Session = 4,
  SignedIn = 5
};

// One desktop notification. A later notice with the same id replaces the one still shown.
struct Notice {
  std::string id;
  std::string title;
  std::string body;
  Target target;
  NoticeKind kind = NoticeKind::Account;

  bool operator==(const Notice&) const = default;
};

enum class WindowState : std::uint8_t { Inactive, Active };
enum class Display : std::uint8_t { Other, Wayland };

// The pages to re-read for one event. `open_channel` matches an event's channel byte for byte; an
// event without a channel concerns the open conversation whatever it is.
Refresh refresh_for(const CoreEvent& event, const std::optional<std::string>& open_channel);

// The notice of an event that carries all it needs: a revoked session, a refused chat message, an
// upload blocked on a drive lane, kept conflicts. None for every other event.
std::optional<Notice> notice_for(const CoreEvent& event, const Watching& watching);

// The notice of a new chat message the shell fetched: none for a deleted or own message, a channel
// that does not notify every message, or the conversation the user is reading.
std::optional<Notice> message_notice(const ffi::ChatMessage& message, std::string_view organisation_id,
                                     std::string_view channel_name, ffi::ChannelNotificationLevel level,
                                     const Watching& watching);

// The notice of the newest assistant answer, unless it was announced already (`announced`, kept by
// the shell) or the user sees the assistant page.
std::optional<Notice> answer_notice(const std::optional<std::string>& announced,
                                    const std::optional<std::string>& newest, std::string_view text,
                                    const Watching& watching);

// After an interactive sign-in: only on Wayland, where the browser keeps the focus, and only while
// the window is not active.
std::optional<Notice> signed_in_notice(WindowState window, Display display);

}  // namespace quelt::model::events
