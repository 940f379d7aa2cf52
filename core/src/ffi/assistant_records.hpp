// The assistant's records as they cross to the interface, and their converters from the core's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quelt::assistant {
struct Message;
}

namespace quelt::ffi {

enum class AssistantRole : std::uint8_t { User = 0, Assistant = 1 };
enum class AssistantMessageState : std::uint8_t { Pending = 0, Done = 1, Failed = 2, Blocked = 3 };

// One entry of the assistant conversation: a stored message, or a question not yet answered.
struct AssistantMessage {
  std::string id;  // the message id, or the question's client key
  std::string text;
  std::optional<std::string> proposal_id;
  std::optional<std::string> error;  // a question's error code
  AssistantRole role = AssistantRole::User;
  AssistantMessageState status = AssistantMessageState::Pending;
  bool operator==(const AssistantMessage&) const = default;
};

AssistantMessage assistant_message_of(assistant::Message message);

}  // namespace quelt::ffi
