// The live event stream of a signed-in state and its revoked watcher.
#include <utility>

#include "ffi/facade.hpp"

namespace quelt::ffi {
namespace {

// The live stream's revocation, told once.
asio::awaitable<void> revoked_watcher(rt::BroadcastReceiver<events::Signal> signals, RevokedFlag revoked,
                                      Notifier notifier) {
  for (;;) {
    auto got = co_await signals.recv();
    if (got) {
      if (got->get<events::Signal::Revoked>()) {
        revoked_once(revoked, notifier);
        co_return;
      }
    } else if (got.error().is_closed()) {
      co_return;
    }
  }
}

}  // namespace

Opened<std::optional<events::Events>> open_events(const StartContext& context) {
  Opened<std::optional<events::Events>> opened;
  if (!context.live_events) return opened;
  auto& events = opened.handle.emplace(
      events::Events::start_with(context.executor, context.session, context.backoff_min, context.backoff_max));
  opened.tasks.push_back(
      rt::spawn(context.executor, revoked_watcher(events.subscribe(), context.revoked, context.notifier)));
  return opened;
}

}  // namespace quelt::ffi
