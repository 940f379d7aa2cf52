// The texts and decisions of the assistant page and its proposal dialog: the availability banner,
// whether a question may be sent and to which organisations, one conversation line's note and
// actions, the live line under the question being answered, and the proposal dialog's content.
// Plain functions over the facade's records: they never fail and may run on any thread.
//
//   if (auto text = model::assistant::availability(status, online)) show(*text);
//   auto row = model::assistant::assistant_row(message, online);
//   auto view = model::assistant::live_view(live, since, std::chrono::system_clock::now());
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ffi/assistant_records.hpp"

namespace quelt::model::assistant {

using Instant = std::chrono::system_clock::time_point;

enum class AssistantAction { Retry, Discard };

// One line of the conversation.
struct AssistantRow {
  std::string id;
  std::string text;
  std::vector<AssistantAction> actions;
  std::optional<std::string> note;
  std::optional<std::string> proposal;
  bool mine = false;

  bool operator==(const AssistantRow&) const = default;
};

// What the live line shows: the spinner line's texts, or the answer being written.
struct LiveView {
  std::string head;
  std::optional<std::string> detail;
  std::optional<std::string> elapsed;
  std::optional<std::string> answer;

  bool operator==(const LiveView&) const = default;
};

// What a live change rewrites on the live line already drawn.
enum class LiveChange {
  Nothing,  // the same live answer
  Answer,   // the answer being written alone: the rest of the line shows the same
  Line,
};

// The proposal dialog's content.
struct ProposalView {
  std::string title;
  std::optional<std::string> state_text;    // what became of a proposal that is not ready
  std::optional<std::string> offline_note;  // why a ready proposal cannot be acted on now
  bool can_act = false;

  bool operator==(const ProposalView&) const = default;
};

// The banner's text; none when it stays hidden.
std::optional<std::string> availability(const ffi::AssistantStatus& status, bool online);

// Whether the send button is sensitive: always before any status; the stored offline copy keeps
// sending possible whatever its count.
bool can_ask(const std::optional<ffi::AssistantStatus>& status);

AssistantRow assistant_row(const ffi::AssistantMessage& message, bool online);

// The chosen organisation alone when the status lists it, else every organisation of the status.
std::vector<std::string> question_organisations(const ffi::AssistantStatus& status,
                                                const std::optional<std::string>& chosen);

// The id of the question shown as being answered: the live answer's, else, online, the first
// pending question of the user's; none otherwise.
std::optional<std::string> live_key(std::span<const ffi::AssistantMessage> messages,
                                    const std::optional<ffi::AssistantLive>& live, bool online);

// The elapsed count runs from the live answer's start when there is one, else from `start`.
LiveView live_view(const std::optional<ffi::AssistantLive>& live, Instant start, Instant now);

// Going from the live answer last drawn to `after`.
LiveChange live_change(const std::optional<ffi::AssistantLive>& before, const ffi::AssistantLive& after);

ProposalView proposal_view(const ffi::ProposalInfo& proposal, bool online);

}  // namespace quelt::model::assistant
