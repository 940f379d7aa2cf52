// Reports of the core to the interface. The interface implements QueltListener; the core's tasks
// send notes through a Notifier into one mailbox; one thread, "quelt-listener", takes them out in
// order and calls the listener, one call at a time, never under the mailbox's lock.
//
//   auto notifier = ffi::start_listener(std::move(listener));   // Outcome<Notifier>
//   notifier->send(ffi::Note{ffi::Note::AssistantChanged{}});   // never waits, never fails
//
// The mailbox drops a note that adds nothing to one already waiting, and at 1024 waiting notes folds
// chat change notes into one resync; it has no hard limit. It closes when the last Notifier goes;
// the thread then delivers what still waits and ends, destroying the listener on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "ffi/drive_event.hpp"
#include "ffi/quelt_error.hpp"
#include "ffi/records.hpp"
#include "queue/event.hpp"

namespace quelt::ffi {

// A change of discussions, or a report about a chat message the queue sent or blocked.
struct ChatEvent {
  struct MessageCreated {
    std::string organisation_id;
    std::string channel_id;  // empty when the event has none
    std::optional<std::string> message_id;
    bool operator==(const MessageCreated&) const = default;
  };
  struct MessageChanged {
    std::string organisation_id;
    std::optional<std::string> channel_id;
    std::optional<std::string> message_id;
    bool operator==(const MessageChanged&) const = default;
  };
  struct ChannelRead {
    std::string channel_id;  // empty when the event has none
    bool operator==(const ChannelRead&) const = default;
  };
  struct Other {
    std::string event_type;
    std::string organisation_id;
    std::optional<std::string> channel_id;
    bool operator==(const Other&) const = default;
  };
  // Details were lost or never known: read everything again.
  struct Resync {
    bool operator==(const Resync&) const = default;
  };
  struct MessageSent {
    std::string channel_id;
    std::string client_key;  // the queued action's key
    std::optional<std::string> message_id;
    bool operator==(const MessageSent&) const = default;
  };
  struct SendBlocked {
    std::string channel_id;
    std::optional<std::string> client_key;
    std::optional<std::string> error;
    std::int64_t action_id = 0;
    bool operator==(const SendBlocked&) const = default;
  };

  std::variant<MessageCreated, MessageChanged, ChannelRead, Other, Resync, MessageSent, SendBlocked> value;

  bool operator==(const ChatEvent&) const = default;
};

// An action of the offline queue was done, blocked or in conflict, or the network came back.
struct QueueEvent {
  struct Done {
    QueueLane lane;
    std::int64_t id = 0;
    bool operator==(const Done&) const = default;
  };
  struct Blocked {
    BlockedAction action;
    bool operator==(const Blocked&) const = default;
  };
  struct Conflict {
    QueueLane lane;
    std::int64_t id = 0;
    bool operator==(const Conflict&) const = default;
  };
  struct NetworkBack {
    bool operator==(const NetworkBack&) const = default;
  };

  std::variant<Done, Blocked, Conflict, NetworkBack> value;

  bool operator==(const QueueEvent&) const = default;
};

// What the interface implements. Called only on the listener thread, one call at a time; a method
// that throws loses its note and delivery goes on.
class QueltListener {
 public:
  virtual ~QueltListener() = default;
  // The session of the signed-in state was revoked or is gone; at most once per signed-in state.
  virtual void session_revoked() = 0;
  virtual void chat_event(ChatEvent event) = 0;
  virtual void assistant_changed() = 0;
  virtual void assistant_live_changed() = 0;
  virtual void queue_event(QueueEvent event) = 0;
  virtual void drive_event(drive::DriveEvent event) = 0;
  // With a record: a new notification to announce; without: the list or count changed.
  virtual void notification_event(std::optional<NotificationInfo> notification) = 0;
};

// One report waiting in the mailbox; one variant per listener method, in the same order.
struct Note {
  struct SessionRevoked {
    bool operator==(const SessionRevoked&) const = default;
  };
  struct Chat {
    ChatEvent event;
    bool operator==(const Chat&) const = default;
  };
  struct AssistantChanged {
    bool operator==(const AssistantChanged&) const = default;
  };
  struct AssistantLiveChanged {
    bool operator==(const AssistantLiveChanged&) const = default;
  };
  struct Queue {
    QueueEvent event;
    bool operator==(const Queue&) const = default;
  };
  struct Drive {
    drive::DriveEvent event;
    bool operator==(const Drive&) const = default;
  };
  struct Notification {
    std::optional<NotificationInfo> notification;
    bool operator==(const Notification&) const = default;
  };

  std::variant<SessionRevoked, Chat, AssistantChanged, AssistantLiveChanged, Queue, Drive, Notification>
      value;

  static Note resync() { return Note{Chat{ChatEvent{ChatEvent::Resync{}}}}; }

  // Whether `added` adds nothing to `waiting`.
  static bool coalesces_with(const Note& waiting, const Note& added);

  bool operator==(const Note&) const = default;
};

// At this many waiting notes the mailbox folds chat change notes into one resync.
inline constexpr std::size_t kMailboxSoftLimit = 1024;

struct Notes {
  std::deque<Note> waiting;
  bool closed = false;
  bool behind_logged = false;
};

struct Mailbox {
  std::mutex mutex;
  Notes notes;  // under mutex
  std::condition_variable wake;
};

// Under the mailbox's lock: coalescing, the overflow rule, then the append.
void post_note(Notes& notes, Note note);

// The owner of the mailbox's sending side; its destruction closes the mailbox.
class Feed {
 public:
  explicit Feed(std::shared_ptr<Mailbox> mailbox) : m_mailbox(std::move(mailbox)) {}
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  ~Feed();

  void send(Note note) const;

 private:
  std::shared_ptr<Mailbox> m_mailbox;
};

// The handle the core's tasks send notes with; cheap to copy, empty without a listener.
class Notifier {
 public:
  Notifier() = default;
  explicit Notifier(std::shared_ptr<Feed> feed) : m_feed(std::move(feed)) {}

  // Never waits for the listener, never fails; an empty notifier drops the note.
  void send(Note note) const;
  bool empty() const { return m_feed == nullptr; }

 private:
  std::shared_ptr<Feed> m_feed;
};

// The revoked flag of one signed-in state.
using RevokedFlag = std::shared_ptr<std::atomic<bool>>;

// Sets the flag; only the caller that turned it from false sends SessionRevoked.
void revoked_once(const RevokedFlag& flag, const Notifier& notifier);

// One queue note into one or two listener notes, the chat note first.
void queue_notes(const queue::Event& event, const Notifier& notifier);

// Calls the listener method of the note's variant.
void deliver(QueltListener& listener, Note note);

// The listener thread's body: delivers until the mailbox is closed and empty.
void run_listener(std::unique_ptr<QueltListener> listener, std::shared_ptr<Mailbox> mailbox);

// Creates the mailbox and its thread "quelt-listener" (detached). Internal when the thread cannot
// be started.
Outcome<Notifier> start_listener(std::unique_ptr<QueltListener> listener);

}  // namespace quelt::ffi
