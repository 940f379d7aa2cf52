// The assistant QueltAI of one signed-in account: the user's questions, kept in the account's state
// database and sent through the offline queue on the lane "assistant"; the conversation the
// assistant page shows; and the change counter the facade turns into listener reports.
//
//   auto assistant = TRY(assistant::Assistant::create(executor, session, queue));
//   auto entry = TRY(assistant.ask("Où en est le devis ?", {"org-1"}));   // queued, Pending
//   auto messages = TRY(assistant.conversation());                        // stored, then questions
//   auto rx = assistant.changes();                                        // wakes at every change
//
// Threading: ask, retry, discard and conversation are synchronous and touch the database: call them
// on the blocking pool. They may run at the same time as one another and as the listen task; each
// statement takes the assistant's connection lock for one step only. Dropping the last handle
// aborts the listen task; the stored rows outlive it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/live.hpp"
#include "assistant/wire.hpp"
#include "queue.hpp"
#include "result.hpp"
#include "rt/watch.hpp"
#include "session.hpp"

namespace quelt::assistant {

// Where every question is sent.
inline constexpr std::string_view kQuestionPath = "/v1/me/assistant/conversation/messages";
// The code of a pending question whose action vanished from the queue.
inline constexpr std::string_view kQuestionLost = "ASSISTANT_QUESTION_LOST";

enum class MessageState : std::uint8_t { Pending = 0, Complete = 1, Failed = 2, Blocked = 3 };

// One entry of the conversation: a stored message, or a question not yet turned into messages.
struct Message {
  std::string id;  // the message id, or the question's client key
  std::string text;
  std::optional<std::string> proposal_id;
  std::optional<std::string> error;  // a question's code, when Complete, Failed or Blocked
  bool from_assistant = false;
  MessageState state = MessageState::Pending;

  bool operator==(const Message&) const = default;
};

// The client keys of the lane's actions in the queue.
struct QueuedKeys {
  std::vector<std::string> pending;
  std::vector<std::string> blocked;
};

// POST kQuestionPath with {"clientKey", "organisationIds", "question"} (keys sorted), keyed by a fresh
// idempotency key that is also the body's "clientKey".
queue::Action question_action(std::string question, const std::vector<std::string>& organisation_ids);

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();

struct Inner;

class Assistant {
 public:
  // Opens the assistant's connection, reconciles the stored questions with the queue and starts the
  // listen task on `executor`, which must be a running runtime's (InvalidInput otherwise).
  static Result<Assistant> create(const asio::any_io_executor& executor, session::Session session,
                                  queue::Queue queue);

  // Stores the trimmed question with its queued action; the entry is Pending.
  Result<Message> ask(std::string_view question, const std::vector<std::string>& organisation_ids) const;
  // Sends a failed question again under a new client key.
  Result<void> retry(std::string_view client_key) const;
  // Drops a failed question, or a question whose action is blocked with that action.
  Result<void> discard(std::string_view client_key) const;
  // The stored messages in display order, then the questions in the order asked.
  Result<std::vector<Message>> conversation() const;

  // The assistant's status from the server, stored whole; the stored copy (offline set) when the
  // server cannot be reached or fails (5xx); Offline when nothing is stored either.
  asio::awaitable<Result<Status>> status() const;
  // Rewrites the stored messages from the server's newest page; Offline without the network.
  asio::awaitable<Result<void>> refresh() const;
  // Proposal cards, straight on the server. A card the server does not know is none.
  asio::awaitable<Result<std::optional<Proposal>>> proposal(std::string id) const;
  // Any HTTP status is a reply.
  asio::awaitable<Result<ProposalReply>> confirm(std::string id, std::int64_t version) const;
  asio::awaitable<Result<ProposalReply>> cancel(std::string id) const;

  // A receiver of the change counter that counts the current value as seen.
  rt::WatchReceiver<std::uint64_t> changes() const;
  // A copy of the answer being streamed, if any.
  std::optional<Live> live() const;
  // A receiver of the live answer that counts the current value as seen.
  rt::WatchReceiver<std::optional<Live>> live_changes() const;

  // The shared state, for the facade and the lane (assistant/inner.hpp).
  const std::shared_ptr<Inner>& inner() const { return m_inner; }

 private:
  explicit Assistant(std::shared_ptr<Inner> inner) : m_inner(std::move(inner)) {}
  std::shared_ptr<Inner> m_inner;
};

}  // namespace quelt::assistant
