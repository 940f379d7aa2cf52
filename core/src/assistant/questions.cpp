// The component's construction, the question operations (ask, retry, discard) and the conversation.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "assistant.hpp"
#include "assistant/inner.hpp"
#include "assistant/lane.hpp"
#include "datadir.hpp"
#include "rt/runtime.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace quelt::assistant {

namespace {

constexpr std::string_view kNotOnRuntime = "QueltAI : l'assistant ne peut démarrer que dans le moteur asynchrone";
constexpr std::string_view kEmptyQuestion = "QueltAI : la question est vide";
constexpr std::string_view kNoOrganisation = "QueltAI : choisissez au moins une organisation";
constexpr std::string_view kOutsideAssistant = "QueltAI : organisation hors de QueltAI";
constexpr std::string_view kNoFailedQuestion = "QueltAI : aucune question en échec de ce numéro";
constexpr std::string_view kNothingToDiscard = "QueltAI : aucune question à abandonner de ce numéro";

error::Error refusal(std::string_view text) { return error::Error::invalid_input(std::string(text)); }

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The stored organisations: a JSON array of strings.
Result<std::vector<std::string>> organisations_of(std::string_view text) {
  // One bad entry fails the whole list, so retry cannot send a question to fewer organisations
  // than were stored.
  auto value = TRY(util::parse_strict(text));
  if (!value.is_array()) return std::unexpected(error::Error(error::JsonError("organisation ids: not an array")));
  std::vector<std::string> ids;
  ids.reserve(value.size());
  for (const auto& id : value) {
    if (!id.is_string())
      return std::unexpected(error::Error(error::JsonError("organisation ids: not an array of strings")));
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace

// ask and retry both build their action here, so a retried question gets an action and a key of
// its own; both store that key as the row's client_key.
queue::Action question_action(std::string question, const std::vector<std::string>& organisation_ids) {
  nlohmann::json body = nlohmann::json::object();
  body["question"] = std::move(question);
  body["organisationIds"] = organisation_ids;
  // Keyed on an object: cannot fail.
  auto action = queue::Action::json_keyed(queue::Method::post(), std::string(kQuestionPath), std::move(body),
                                          "clientKey");
  return std::move(*action);
}

std::int64_t now_ms() { return queue::millis(std::chrono::system_clock::now()); }

// ---- Inner ----

Inner::~Inner() {
  // Moved out under the lock and aborted after its release, so abort does not run with
  // listen_mutex held. The task has only a weak reference to this object while it waits for an
  // event, so it does not keep the object alive.
  std::optional<rt::Task<void>> task;
  {
    std::lock_guard lock(listen_mutex);
    task = std::move(listen_task);
  }
  if (task) task->abort();
}

void Inner::touch() const {
  change_counter.send_modify([](std::uint64_t& n) { ++n; });
}

Result<QueuedKeys> Inner::queued_keys() const {
  // The queue is read twice, so an action that becomes blocked between the reads can be in both
  // lists; conversation and reconcile look in pending first.
  QueuedKeys keys;
  auto pending = TRY(queue.pending_rows());
  for (auto& row : pending) {
    if (row.lane.kind() == queue::Lane::Kind::Assistant) keys.pending.push_back(std::move(row.action.key));
  }
  auto blocked = TRY(queue.blocked());
  for (auto& action : blocked) {
    if (action.lane.kind() == queue::Lane::Kind::Assistant) keys.blocked.push_back(std::move(action.action.key));
  }
  return keys;
}

// ---- Assistant ----

Result<Assistant> Assistant::create(const asio::any_io_executor& executor, session::Session session,
                                    queue::Queue queue) {
  // Refused before anything is opened, subscribed or registered, so a refusal leaves nothing
  // behind.
  if (!rt::detail::context_owner(executor)) return std::unexpected(refusal(kNotOnRuntime));
  auto conn = TRY(datadir::open_state(session.dir()));
  // Subscribed before reconciliation, so no event after it is lost.
  auto events = queue.subscribe();
  rt::Mutex serial;
  // Shared by the lane, which writes the answer as it streams, and by Inner, which hands it to
  // readers. The serial lock is likewise given to both.
  auto live_state = std::make_shared<LiveState>(std::nullopt);
  // From here questions are sent; the handler stays registered even if the creation fails below.
  queue.set_handler(queue::Lane::assistant(), std::make_shared<AssistantLane>(serial, live_state));
  auto inner = std::make_shared<Inner>(std::move(conn), std::move(session), std::move(serial), std::move(live_state),
                                       std::move(queue));
  // Rows are repaired before the listen task starts, so it begins from rows brought in line with
  // the queue; events that arrive meanwhile wait in the receiver.
  TRY_VOID(inner->reconcile());
  // A weak pointer, because Inner owns this task: a strong one held by the task would keep Inner
  // from being destroyed.
  auto task = rt::spawn(executor, listen(std::move(events), std::weak_ptr<Inner>(inner)));
  {
    std::lock_guard lock(inner->listen_mutex);
    inner->listen_task.emplace(std::move(task));
  }
  return Assistant(std::move(inner));
}

Result<Message> Assistant::ask(std::string_view question, const std::vector<std::string>& organisation_ids) const {
  const std::string text(util::trim_white_space(question));
  if (text.empty()) return std::unexpected(refusal(kEmptyQuestion));
  if (organisation_ids.empty()) return std::unexpected(refusal(kNoOrganisation));
  // Checked only against a status read from the server during this signed-in state.
  if (m_inner->status_fresh.load()) {
    auto stored = TRY(m_inner->stored_status());
    // Without a stored status the organisations go unchecked, just as when the status is not
    // fresh.
    if (stored) {
      std::unordered_set<std::string> known;
      for (const auto& org : stored->organisations) known.insert(org.id);
      for (const auto& id : organisation_ids) {
        if (!known.contains(id)) return std::unexpected(refusal(kOutsideAssistant));
      }
    }
  }

  auto action = question_action(text, organisation_ids);
  const std::string key = action.key;
  const std::string organisations = TRY(queue::to_json_text(nlohmann::json(organisation_ids)));
  const std::int64_t asked_at = queue::millis(action.created);
  // Runs inside the queue's transaction, so the row and its action are stored together or not at
  // all. A pending row without an action would be marked failed by the next reconciliation.
  auto insert = [&](sqlite::Connection& tx) -> Result<void> {
    TRY_VOID(tx.execute(
        "INSERT INTO assistant_question (client_key, question, organisation_ids, asked_at) VALUES (?1, ?2, ?3, ?4)",
        key, text, organisations, asked_at));
    return {};
  };
  TRY_VOID(m_inner->queue.enqueue_with(queue::Lane::assistant(), std::move(action), insert));
  // After the enqueue has succeeded, so a reader woken by it finds the new row.
  m_inner->touch();
  return Message{key, text, std::nullopt, std::nullopt, false, MessageState::Pending};
}

Result<void> Assistant::retry(std::string_view client_key) const {
  std::optional<std::tuple<std::string, std::string>> row;
  {
    // The guard ends with this block, so the assistant's connection is not locked while the queue
    // writes.
    auto conn = m_inner->conn();
    row = TRY((conn->query_optional<std::string, std::string>(
        "SELECT question, organisation_ids FROM assistant_question WHERE client_key = ?1 AND state = 'failed'",
        client_key)));
  }
  if (!row) return std::unexpected(refusal(kNoFailedQuestion));
  auto& [question, stored_organisations] = *row;
  auto organisations = TRY(organisations_of(stored_organisations));

  auto action = question_action(std::move(question), organisations);
  const std::string key = action.key;
  auto update = [&](sqlite::Connection& tx) -> Result<void> {
    // The row moves to the new action's key, by which later lookups match the two, and its count
    // of unavailable retries starts again. asked_at stays, so the question keeps its place among
    // the others, while its age in the lane's lookup runs from the new action's creation.
    auto changed = TRY(tx.execute(
        "UPDATE assistant_question SET client_key = ?2, state = 'pending', error = NULL, answered_at = NULL, "
        "unavailable_retries = 0 WHERE client_key = ?1 AND state = 'failed'",
        client_key, key));
    // It stopped being failed meanwhile: the whole transaction rolls back.
    if (changed == 0) return std::unexpected(refusal(kNoFailedQuestion));
    return {};
  };
  TRY_VOID(m_inner->queue.enqueue_with(queue::Lane::assistant(), std::move(action), update));
  m_inner->touch();
  return {};
}

Result<void> Assistant::discard(std::string_view client_key) const {
  // Two kinds of question can go: one whose action is blocked in the queue, and one whose row is
  // failed, where only the row is deleted. A question that is still pending is refused, as its
  // action may yet be sent.
  auto blocked = TRY(m_inner->queue.blocked());
  auto found = std::find_if(blocked.begin(), blocked.end(), [&](const queue::BlockedAction& b) {
    return b.lane.kind() == queue::Lane::Kind::Assistant && b.action.key == client_key;
  });
  if (found != blocked.end()) {
    // Two separate writes: the action first, then the row whatever its state.
    TRY_VOID(m_inner->queue.discard(found->id));
    auto conn = m_inner->conn();
    TRY_VOID(conn->execute("DELETE FROM assistant_question WHERE client_key = ?1", client_key));
  } else {
    auto conn = m_inner->conn();
    const bool failed = TRY(conn->query_one<bool>(
        "SELECT EXISTS (SELECT 1 FROM assistant_question WHERE client_key = ?1 AND state = 'failed')", client_key));
    if (!failed) return std::unexpected(refusal(kNothingToDiscard));
    TRY_VOID(conn->execute("DELETE FROM assistant_question WHERE client_key = ?1", client_key));
  }
  m_inner->touch();
  return {};
}

Result<std::vector<Message>> Assistant::conversation() const {
  // Read before the connection is locked, so its other users do not wait for the queue's reads.
  const auto keys = TRY(m_inner->queued_keys());
  std::vector<Message> out;
  auto conn = m_inner->conn();
  {
    auto stmt = TRY(conn->prepare("SELECT id, role, text, state, proposal_id FROM assistant_message ORDER BY seq, rowid"));
    TRY_VOID(stmt.bind_all());
    while (TRY(stmt.step())) {
      auto [id, role, text, state, proposal] =
          TRY((stmt.row<std::string, std::string, std::string, std::optional<std::string>, std::optional<std::string>>()));
      if (role != "assistant" && role != "user") continue;
      // A missing state counts as complete, anything but 'complete' as failed.
      const auto shown = !state || *state == "complete" ? MessageState::Complete : MessageState::Failed;
      out.push_back(Message{std::move(id), std::move(text), std::move(proposal), std::nullopt, role == "assistant", shown});
    }
  }
  auto stmt = TRY(conn->prepare("SELECT client_key, question, state, error FROM assistant_question ORDER BY asked_at, rowid"));
  TRY_VOID(stmt.bind_all());
  while (TRY(stmt.step())) {
    auto [key, question, state, error] =
        TRY((stmt.row<std::string, std::string, std::string, std::optional<std::string>>()));
    // The queue's keys outrank the stored state, which may lag until an event is handled: a row
    // still 'blocked' whose action is pending again shows as Pending, without its old error.
    MessageState shown = MessageState::Pending;
    if (contains(keys.pending, key)) {
      error.reset();
    } else if (contains(keys.blocked, key)) {
      shown = MessageState::Blocked;
    } else if (state == "failed") {
      shown = MessageState::Failed;
    } else if (state == "answered") {
      shown = MessageState::Complete;
    } else if (state == "blocked") {
      continue;  // its action is gone; the next reconciliation deletes the row
    } else {
      // A row still 'pending' whose key is in neither list stays Pending here; reconcile, not this
      // reader, marks it failed.
      error.reset();
    }
    out.push_back(Message{std::move(key), std::move(question), std::nullopt, std::move(error), false, shown});
  }
  return out;
}

rt::WatchReceiver<std::uint64_t> Assistant::changes() const { return m_inner->change_counter.subscribe(); }

// Returned by value, so the caller holds a snapshot that the lane's further writes do not change;
// live_changes is the way to follow them.
std::optional<Live> Assistant::live() const { return m_inner->live_state->borrow(); }

rt::WatchReceiver<std::optional<Live>> Assistant::live_changes() const { return m_inner->live_state->subscribe(); }

}  // namespace quelt::assistant
