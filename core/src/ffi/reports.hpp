// What the core reports to the interface unasked: the listener the interface implements and the
// events it is given (ffi/listener.hpp carries them to it on the listener thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ffi/drive_event.hpp"
#include "ffi/records.hpp"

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

}  // namespace quelt::ffi
