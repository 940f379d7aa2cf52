// The plain value records the facade hands the interface (ffi/convert.hpp builds them from the
// core's types). Records own all their data, are copyable and may move to any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quelt::ffi {

// A moment as milliseconds since the Unix epoch, UTC: a plain number keeps <chrono> out of the face.
using UnixMillis = std::int64_t;

// The signed-in user.
struct AccountInfo {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string api_base;

  bool operator==(const AccountInfo&) const = default;
};

// One organisation of the user: its label, else its name, else empty.
struct OrganisationInfo {
  std::string id;
  std::string name;

  bool operator==(const OrganisationInfo&) const = default;
};

// The lane of a queued action, mirrored from queue::Lane.
struct QueueLane {
  struct Chat {
    std::string channel_id;
    bool operator==(const Chat&) const = default;
  };
  struct Assistant {
    bool operator==(const Assistant&) const = default;
  };
  struct Drive {
    std::string link_id;
    bool operator==(const Drive&) const = default;
  };
  struct Notifications {
    bool operator==(const Notifications&) const = default;
  };
  struct Other {
    std::string key;  // the raw lane key
    bool operator==(const Other&) const = default;
  };

  std::variant<Chat, Assistant, Drive, Notifications, Other> value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const QueueLane&) const = default;
};

// A queued action the server refused; it waits for the user's retry or discard.
struct BlockedAction {
  std::int64_t id = 0;
  QueueLane lane;
  std::string method;  // upper case as sent
  std::string path;    // without its query
  std::optional<std::uint16_t> status;
  std::optional<std::string> error;
  UnixMillis settled_at = 0;  // 0 when the row has no such time

  bool operator==(const BlockedAction&) const = default;
};

// An action still waiting.
struct PendingAction {
  std::int64_t id = 0;
  QueueLane lane;
  std::optional<std::string> reason;  // "WAITING_FOR_HANDLER", else the last error
  std::optional<UnixMillis> failing_since;
  std::uint32_t attempts = 0;

  bool operator==(const PendingAction&) const = default;
};

// The proxy setting; the password travels beside it, never in it.
struct ProxyChoice {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct System {
    bool operator==(const System&) const = default;
  };
  struct Manual {
    std::string url;
    std::optional<std::string> username;
    bool operator==(const Manual&) const = default;
  };

  std::variant<None, System, Manual> value;

  bool operator==(const ProxyChoice&) const = default;
};

struct NetworkSettings {
  std::optional<std::uint64_t> upload_limit;    // bytes per second; none: not limited
  std::optional<std::uint64_t> download_limit;  // bytes per second; none: not limited
  ProxyChoice proxy;
  bool proxy_password_saved = false;

  bool operator==(const NetworkSettings&) const = default;
};

// A running pause of desktop notifications and its French label.
struct NotificationPause {
  std::optional<std::int64_t> until;  // seconds since the epoch; none: until resumed
  std::string label;

  bool operator==(const NotificationPause&) const = default;
};

// Where opening a notification leads inside the application.
struct NotificationTarget {
  struct Channel {
    std::string organisation_id;
    std::string channel_id;
    std::optional<std::string> message_id;
    bool operator==(const Channel&) const = default;
  };
  struct Drive {
    std::string organisation_id;
    bool operator==(const Drive&) const = default;
  };
  // Nothing inside the application: open the notification's url.
  struct Web {
    bool operator==(const Web&) const = default;
  };

  std::variant<Channel, Drive, Web> value = Web{};

  bool operator==(const NotificationTarget&) const = default;
};

// One account notification.
struct NotificationInfo {
  std::string id;
  std::string organisation_id;
  std::optional<std::string> organisation_label;
  std::optional<std::string> date;
  std::optional<std::string> kind;
  std::string title;
  std::string content;
  std::string level = "info";
  bool viewed = false;
  NotificationTarget target;
  std::string url;

  bool operator==(const NotificationInfo&) const = default;
};

// One page of account notifications, newest first.
struct NotificationPage {
  std::vector<NotificationInfo> notifications;
  bool cached = false;  // read from the local copy: the server was not usable
  bool more = false;    // more notifications follow

  bool operator==(const NotificationPage&) const = default;
};

struct NotificationCount {
  std::int64_t unread = 0;
  bool cached = false;  // the stored count: the server's answer was not available

  bool operator==(const NotificationCount&) const = default;
};

}  // namespace quelt::ffi
