// The assistant area: the assistant opened for a signed-in state, its change reports to the
// listener, and the questions and conversation the interface reads and acts on.
#include <utility>

#include "assistant.hpp"
#include "ffi/assistant_records.hpp"
#include "ffi/facade.hpp"

namespace quelt::ffi {
namespace {

// #3: every change of the assistant's counter becomes one report.
asio::awaitable<void> assistant_fan_in(rt::WatchReceiver<std::uint64_t> changes, Notifier notifier) {
  for (;;) {
    auto changed = co_await changes.changed();
    if (!changed) co_return;
    notifier.send(Note{Note::AssistantChanged{}});
  }
}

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

}  // namespace

AssistantMessage assistant_message_of(assistant::Message message) {
  return AssistantMessage{std::move(message.id),
                          std::move(message.text),
                          std::move(message.proposal_id),
                          std::move(message.error),
                          message.from_assistant ? AssistantRole::Assistant : AssistantRole::User,
                          state_of(message.state)};
}

Result<Opened<assistant::Assistant>> open_assistant(const StartContext& context, const queue::Queue& queue) {
  auto assistant = TRY(assistant::Assistant::create(context.executor, context.session, queue));
  Opened<assistant::Assistant> opened{std::move(assistant), {}};
  opened.tasks.push_back(rt::spawn(context.executor, assistant_fan_in(opened.handle.changes(), context.notifier)));
  return opened;
}

void QueltDesktop::assistant_conversation(Reply<std::vector<AssistantMessage>> reply) {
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
  auto job = [question = std::move(question), organisation_ids = std::move(organisation_ids)](
                 const std::shared_ptr<Signed>& state) -> Result<AssistantMessage> {
    return assistant_message_of(TRY(state->assistant().ask(question, organisation_ids)));
  };
  blocking<AssistantMessage>(std::move(job), std::move(reply));
}

void QueltDesktop::assistant_retry(std::string client_key, Reply<void> reply) {
  auto job = [key = std::move(client_key)](const std::shared_ptr<Signed>& state) {
    return state->assistant().retry(key);
  };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::assistant_discard(std::string client_key, Reply<void> reply) {
  auto job = [key = std::move(client_key)](const std::shared_ptr<Signed>& state) {
    return state->assistant().discard(key);
  };
  blocking<void>(std::move(job), std::move(reply));
}

}  // namespace quelt::ffi
