// The assistant's records as they cross to the interface (ffi/assistant_convert.hpp builds them from
// the core's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ffi/records.hpp"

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

// The assistant's status, fetched or (offline set) the stored copy.
struct AssistantStatus {
  bool enabled = false;
  bool healthy = false;
  bool demo = false;
  bool voice = false;
  std::int64_t remaining_today = 0;  // questions left today
  std::vector<OrganisationInfo> organisations;  // those the assistant may search
  bool offline = false;  // served from the stored copy: the server could not be read
  bool operator==(const AssistantStatus&) const = default;
};

// A proposal card.
struct ProposalInfo {
  std::string id;
  std::string kind;  // empty when the card has none
  std::string state;
  std::string details;  // the whole card object as compact JSON
  std::optional<std::string> title;
  std::int64_t version = 0;  // sent back when confirming
  bool operator==(const ProposalInfo&) const = default;
};

// The server's answer to a confirmation or a cancellation, whatever its status.
struct ProposalReply {
  std::optional<std::string> error;  // at most 120 characters
  std::optional<ProposalInfo> proposal;
  std::uint16_t status = 0;
  bool ok = false;  // 200 to 299
  bool operator==(const ProposalReply&) const = default;
};

enum class LivePhase : std::uint8_t { Started = 0, Working = 1, Tool = 2, Writing = 3 };

// The answer being streamed.
struct AssistantLive {
  std::string question_key;  // the client key of the question being answered
  std::string text;          // the answer so far
  std::optional<std::string> caption;  // what the assistant is doing; cleared when text arrives
  std::optional<std::string> organisation;
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> of;  // never below step
  UnixMillis started = 0;
  std::uint32_t statuses = 0;
  std::uint32_t tools = 0;
  LivePhase phase = LivePhase::Started;
  bool operator==(const AssistantLive&) const = default;
};

}  // namespace quelt::ffi
