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

#include "ffi/quelt_error.hpp"
#include "ffi/convert.hpp"
#include "ffi/reports.hpp"
#include "queue/event.hpp"

namespace quelt::ffi {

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
