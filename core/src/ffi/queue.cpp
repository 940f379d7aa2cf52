// The offline queue area: the queue opened for a signed-in state, its notes to the listener, and
// the user's view of blocked and waiting actions.
#include <spdlog/spdlog.h>

#include <utility>

#include "ffi/facade.hpp"

namespace quelt::ffi {
namespace {

// The queue's notes into listener notes.
asio::awaitable<void> queue_fan_in(rt::BroadcastReceiver<queue::Event> events, Notifier notifier) {
  // A lagged receiver can still be read, so the loop goes on after it; any other receive error
  // ends the coroutine.
  for (;;) {
    auto got = co_await events.recv();
    if (got) {
      queue_notes(*got, notifier);
    } else if (got.error().is_lagged()) {
      spdlog::warn("ffi: {} queue events missed", got.error().missed());
      // The missed events cannot be rebuilt one by one, so the listener is told to read everything
      // again, and the assistant's change is sent as a note of its own.
      notifier.send(Note::resync());
      notifier.send(Note{Note::AssistantChanged{}});
    } else {
      co_return;
    }
  }
}

}  // namespace

Result<Opened<queue::Queue>> open_queue(const StartContext& context) {
  // When opening fails, TRY leaves here, before any task has been started.
  queue::Queue queue = TRY(queue::Queue::open(context.session.dir()));
  queue.set_backoff(context.backoff_min, context.backoff_max);
  Opened<queue::Queue> opened{std::move(queue), {}};
  // The subscription is taken here, as an argument, and not inside the coroutine: events raised
  // after this line are then meant for the receiver even if the task starts late. It comes from
  // opened.handle because the local queue was moved from just above.
  opened.tasks.push_back(rt::spawn(context.executor, queue_fan_in(opened.handle.subscribe(), context.notifier)));
  return opened;
}

rt::Task<void> run_queue(const StartContext& context, const queue::Queue& queue) {
  // The handler copies what it needs out of context, since the runner goes on after this call has
  // returned and context is only a reference.
  auto on_revoked = [revoked = context.revoked, notifier = context.notifier] { revoked_once(revoked, notifier); };
  return rt::spawn(context.executor, queue::run_runner(queue, context.session, std::move(on_revoked)));
}

void QueltDesktop::queue_blocked(Reply<std::vector<BlockedAction>> reply) {
  auto job = [](const std::shared_ptr<Signed>& state) -> Result<std::vector<BlockedAction>> {
    auto actions = TRY(state->queue().blocked());
    std::vector<BlockedAction> out;
    out.reserve(actions.size());
    // The rows belong to this job, so each is moved into its record and must not be read again
    // afterwards.
    for (auto& action : actions) out.push_back(blocked_of(std::move(action)));
    return out;
  };
  blocking<std::vector<BlockedAction>>(std::move(job), std::move(reply));
}

void QueltDesktop::queue_pending_status(Reply<std::vector<PendingAction>> reply) {
  auto job = [](const std::shared_ptr<Signed>& state) -> Result<std::vector<PendingAction>> {
    auto statuses = TRY(state->queue().pending_status());
    return pending_of(std::move(statuses));
  };
  blocking<std::vector<PendingAction>>(std::move(job), std::move(reply));
}

void QueltDesktop::queue_retry(std::int64_t id, Reply<void> reply) {
  auto job = [id](const std::shared_ptr<Signed>& state) { return state->queue().retry(id); };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::queue_discard(std::int64_t id, Reply<void> reply) {
  auto job = [id](const std::shared_ptr<Signed>& state) { return state->queue().discard(id); };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::network_back() {
  // Signed out, there is no queue to wake and the call does nothing. Otherwise state holds the
  // signed-in state for the length of the call.
  if (auto state = m_inside->shared->current()) state->queue().network_back();
}

}  // namespace quelt::ffi
