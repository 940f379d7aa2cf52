// The assistant area: the assistant opened for a signed-in state, its change reports to the
// listener, the questions and conversation the interface reads and acts on, the status, and the
// proposal cards read and answered straight on the server.
#include <utility>

#include "assistant.hpp"
#include "ffi/assistant_convert.hpp"
#include "ffi/facade.hpp"
#include "ffi/unix_millis.hpp"

namespace quelt::ffi {
namespace {

// #3: every change of the assistant's counter becomes one report.
asio::awaitable<void> assistant_fan_in(rt::WatchReceiver<std::uint64_t> changes, Notifier notifier) {
  // Suspends between changes. A false result from changed() is the only way out of the loop, and
  // it ends the task without a last report.
  for (;;) {
    auto changed = co_await changes.changed();
    if (!changed) co_return;
    notifier.send(Note{Note::AssistantChanged{}});
  }
}

// #4: every change of the live answer becomes one report; the interface reads the answer itself.
asio::awaitable<void> live_fan_in(rt::WatchReceiver<std::optional<assistant::Live>> changes, Notifier notifier) {
  // Same loop as assistant_fan_in, on the live answer's own receiver. The note carries no text:
  // the interface fetches the current answer through assistant_live().
  for (;;) {
    auto changed = co_await changes.changed();
    if (!changed) co_return;
    notifier.send(Note{Note::AssistantLiveChanged{}});
  }
}

// The interface has no Waiting phase: an answer still waiting is shown as Started. The other
// phases keep their names.
LivePhase phase_of(assistant::LivePhase phase) {
  switch (phase) {
    case assistant::LivePhase::Waiting:
      return LivePhase::Started;
    case assistant::LivePhase::Working:
      return LivePhase::Working;
    case assistant::LivePhase::Tool:
      return LivePhase::Tool;
    case assistant::LivePhase::Writing:
      return LivePhase::Writing;
  }
  // Reached only by a value outside the enumerators above. The switch has no default, so a
  // compiler that warns on unhandled enumerators can point out a new phase here.
  return LivePhase::Started;
}

// Complete becomes Done on the interface's side. A value outside the enumerators falls through to
// Pending, so it is never shown as finished or failed.
AssistantMessageState state_of(assistant::MessageState state) {
  switch (state) {
    case assistant::MessageState::Pending:
      return AssistantMessageState::Pending;
    case assistant::MessageState::Complete:
      return AssistantMessageState::Done;
    case assistant::MessageState::Failed:
      return AssistantMessageState::Failed;
    case assistant::MessageState::Blocked:
      return AssistantMessageState::Blocked;
  }
  return AssistantMessageState::Pending;
}

asio::awaitable<Result<AssistantStatus>> read_status(std::shared_ptr<Signed> state) {
  // The state is a by-value parameter, so the coroutine frame holds a share of it, and the
  // assistant it gives outlives the suspended request even if the account signs out meanwhile.
  auto op = state->assistant().status();
  CO_TRY(auto status, co_await std::move(op));
  co_return assistant_status_of(std::move(status));
}

asio::awaitable<Result<void>> refresh(std::shared_ptr<Signed> state) {
  auto op = state->assistant().refresh();
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::optional<ProposalInfo>>> read_card(std::shared_ptr<Signed> state, std::string id) {
  auto op = state->assistant().proposal(std::move(id));
  CO_TRY(auto card, co_await std::move(op));
  // An unknown proposal is a success holding an empty optional. Errors have already left through
  // CO_TRY, so the caller can tell "no such card" from "could not ask".
  if (!card) co_return std::optional<ProposalInfo>{};
  co_return std::optional<ProposalInfo>(proposal_of(std::move(*card)));
}

// A confirmation (version given) or a cancellation.
asio::awaitable<Result<ProposalReply>> answer_card(std::shared_ptr<Signed> state, std::string id,
                                                   std::optional<std::int64_t> version) {
  // The presence of a version picks the call, not its value: version 0 still confirms, and only an
  // empty optional cancels. The id is moved in both branches, but just one of them runs.
  auto op = version ? state->assistant().confirm(std::move(id), *version) : state->assistant().cancel(std::move(id));
  CO_TRY(auto reply, co_await std::move(op));
  co_return reply_of(std::move(reply));
}

}  // namespace

// The record is filled by position, so this list must follow the field order of AssistantMessage;
// neighbouring texts swapped by mistake could still compile. The message is taken by value so that
// its strings can be moved out.
AssistantMessage assistant_message_of(assistant::Message message) {
  return AssistantMessage{std::move(message.id),
                          std::move(message.text),
                          std::move(message.proposal_id),
                          std::move(message.error),
                          message.from_assistant ? AssistantRole::Assistant : AssistantRole::User,
                          state_of(message.state)};
}

// Filled by position like assistant_message_of. The start time crosses as an integer of
// milliseconds, since the facade's records hold plain types only.
AssistantLive assistant_live_of(assistant::Live live) {
  return AssistantLive{std::move(live.key),  std::move(live.text), std::move(live.line), std::move(live.organisation),
                       live.step,            live.of,              unix_millis(live.started), live.statuses,
                       live.tools,           phase_of(live.phase)};
}

AssistantStatus assistant_status_of(assistant::Status status) {
  std::vector<OrganisationInfo> organisations;
  organisations.reserve(status.organisations.size());
  // Moves each id and name out of the status, which is this function's own copy; the list keeps
  // the order it came in.
  for (auto& org : status.organisations) organisations.push_back({std::move(org.id), std::move(org.name)});
  return AssistantStatus{status.enabled, status.healthy,           status.demo, status.voice,
                         status.remaining_today, std::move(organisations), status.offline};
}

// The card's raw content crosses as serialised text, so the interface needs no JSON type from the
// core. The version goes with it because assistant_confirm takes one back.
ProposalInfo proposal_of(assistant::Proposal proposal) {
  return ProposalInfo{std::move(proposal.id),    std::move(proposal.kind),  std::move(proposal.state),
                      proposal.raw.dump(),       std::move(proposal.title), proposal.version};
}

ProposalReply reply_of(assistant::ProposalReply reply) {
  std::optional<ProposalInfo> card;
  if (reply.proposal) card = proposal_of(std::move(*reply.proposal));
  // Both ends count as success: 200 and 299 give ok, while 199, 300 or 409 do not. A status
  // outside the range is still an ordinary reply, with its error text and any card the server
  // sent, not a failed Result.
  const bool ok = reply.status >= 200 && reply.status <= 299;
  return ProposalReply{std::move(reply.error), std::move(card), reply.status, ok};
}

Result<Opened<assistant::Assistant>> open_assistant(const StartContext& context, const queue::Queue& queue) {
  // A failed creation returns here, before either reporting task has been spawned.
  auto assistant = TRY(assistant::Assistant::create(context.executor, context.session, queue));
  Opened<assistant::Assistant> opened{std::move(assistant), {}};
  // The receivers are taken from opened.handle because the local assistant has just been moved
  // from. The tasks travel with the handle in Opened: dropping an rt::Task aborts it, so whoever
  // receives the result must keep them for as long as changes are to be reported.
  opened.tasks.push_back(rt::spawn(context.executor, assistant_fan_in(opened.handle.changes(), context.notifier)));
  opened.tasks.push_back(rt::spawn(context.executor, live_fan_in(opened.handle.live_changes(), context.notifier)));
  return opened;
}

void QueltDesktop::assistant_conversation(Reply<std::vector<AssistantMessage>> reply) {
  // The return type is written out because TRY returns an error from the lambda while the last
  // line returns the list; deduction could not reconcile the two. A failed read therefore becomes
  // the reply's error.
  auto job = [](const std::shared_ptr<Signed>& state) -> Result<std::vector<AssistantMessage>> {
    auto messages = TRY(state->assistant().conversation());
    std::vector<AssistantMessage> out;
    out.reserve(messages.size());
    for (auto& message : messages) out.push_back(assistant_message_of(std::move(message)));
    return out;
  };
  blocking<std::vector<AssistantMessage>>(std::move(job), std::move(reply));
}

void QueltDesktop::assistant_ask(std::string question, std::vector<std::string> organisation_ids,
                                 Reply<AssistantMessage> reply) {
  // Question and organisations are owned by the closure, which runs on the blocking pool after the
  // caller's arguments are gone. The answer is the message as ask() returned it; the streamed text
  // comes separately, through assistant_live().
  auto job = [question = std::move(question), organisation_ids = std::move(organisation_ids)](
                 const std::shared_ptr<Signed>& state) -> Result<AssistantMessage> {
    return assistant_message_of(TRY(state->assistant().ask(question, organisation_ids)));
  };
  blocking<AssistantMessage>(std::move(job), std::move(reply));
}

void QueltDesktop::assistant_retry(std::string client_key, Reply<void> reply) {
  // The key is moved into the closure for the same reason, and the result of retry() is passed on
  // unchanged as the reply.
  auto job = [key = std::move(client_key)](const std::shared_ptr<Signed>& state) {
    return state->assistant().retry(key);
  };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::assistant_discard(std::string client_key, Reply<void> reply) {
  // Runs on the blocking pool as assistant_retry does; a failure of discard() reaches the reply as
  // it is.
  auto job = [key = std::move(client_key)](const std::shared_ptr<Signed>& state) {
    return state->assistant().discard(key);
  };
  blocking<void>(std::move(job), std::move(reply));
}

// Synchronous, with two ways to be empty: nobody signed in, or no answer under way. The interface
// calls it after an AssistantLiveChanged note, and the answer may have ended by then, so an empty
// result is normal.
std::optional<AssistantLive> QueltDesktop::assistant_live() const {
  auto state = m_inside->shared->current();
  if (!state) return std::nullopt;
  auto live = state->assistant().live();
  if (!live) return std::nullopt;
  return assistant_live_of(std::move(*live));
}

void QueltDesktop::assistant_status(Reply<AssistantStatus> reply) {
  // The lambda only starts read_status and is not a coroutine itself, as on() requires; the state
  // lives on in the coroutine's parameter.
  auto job = [](std::shared_ptr<Signed> state) { return read_status(std::move(state)); };
  on<AssistantStatus>(std::move(job), std::move(reply));
}

void QueltDesktop::assistant_refresh(Reply<void> reply) {
  // Here refresh is the coroutine function above, not a method. It answers only success or
  // failure; the rewritten conversation is read again through assistant_conversation().
  auto job = [](std::shared_ptr<Signed> state) { return refresh(std::move(state)); };
  on<void>(std::move(job), std::move(reply));
}

void QueltDesktop::assistant_proposal(std::string id, Reply<std::optional<ProposalInfo>> reply) {
  // The id is captured, so a coroutine lambda would read it from a closure that may already be
  // destroyed. read_card takes it by value and keeps its own copy in its frame.
  auto job = [id = std::move(id)](std::shared_ptr<Signed> state) { return read_card(std::move(state), id); };
  on<std::optional<ProposalInfo>>(std::move(job), std::move(reply));
}

void QueltDesktop::assistant_confirm(std::string id, std::int64_t version, Reply<ProposalReply> reply) {
  // Passing the version selects the confirmation in answer_card. It should be the one from the
  // card the user saw, as carried by ProposalInfo.
  auto job = [id = std::move(id), version](std::shared_ptr<Signed> state) {
    return answer_card(std::move(state), id, version);
  };
  on<ProposalReply>(std::move(job), std::move(reply));
}

void QueltDesktop::assistant_cancel(std::string id, Reply<ProposalReply> reply) {
  auto job = [id = std::move(id)](std::shared_ptr<Signed> state) {
    // Without a version answer_card takes its cancelling branch; the reply is then built the same
    // way as for a confirmation.
    return answer_card(std::move(state), id, std::nullopt);
  };
  on<ProposalReply>(std::move(job), std::move(reply));
}

}  // namespace quelt::ffi
