// The queue's change note, broadcast to the facade, the drive facade and the assistant.
#pragma once

#include <string>
#include <variant>

#include "api.hpp"
#include "queue/action.hpp"

namespace quelt::queue {

struct Event {
  // An action was completed and its row deleted.
  struct Done {
    Lane lane;
    ActionId id = 0;
    std::string key;
    api::ApiResponse response;
  };
  // An action was refused, kept failing to complete, or was set aside as unreadable.
  struct Blocked {
    BlockedAction action;
  };
  // An action was set to 'conflict' (409 "VERSION_CONFLICT").
  struct Conflict {
    Lane lane;
    ActionId id = 0;
    api::ApiResponse response;
  };
  // The network came back and every lane was woken.
  struct NetworkBack {};

  std::variant<Done, Blocked, Conflict, NetworkBack> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

// Room in the broadcast channel; a receiver further behind loses the oldest notes.
inline constexpr std::size_t kEventCapacity = 256;

}  // namespace quelt::queue
