// The converters that build the assistant's records from the core's; a converter never fails.
#pragma once

#include "ffi/assistant_records.hpp"

namespace quelt::assistant {
struct Live;
struct Message;
struct Status;
struct Proposal;
struct ProposalReply;
}  // namespace quelt::assistant

namespace quelt::ffi {

AssistantMessage assistant_message_of(assistant::Message message);
AssistantLive assistant_live_of(assistant::Live live);
AssistantStatus assistant_status_of(assistant::Status status);
ProposalInfo proposal_of(assistant::Proposal proposal);
ProposalReply reply_of(assistant::ProposalReply reply);

}  // namespace quelt::ffi
