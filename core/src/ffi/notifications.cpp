// The account notifications area: the component opened for a signed-in state, the fan-in of its
// changes, its pages, count and view marks, and the record the interface gets.
#include <utility>

#include "ffi/facade.hpp"

namespace quelt::ffi {
namespace {

// Takes the target by value so that its strings can be moved into the result. A record that leads
// nowhere in the application becomes Web.
NotificationTarget target_info(std::optional<notifications::Target> target) {
  if (!target) return NotificationTarget{NotificationTarget::Web{}};
  if (auto* channel = std::get_if<notifications::Target::Channel>(&target->value))
    return NotificationTarget{NotificationTarget::Channel{std::move(channel->organisation_id),
                                                          std::move(channel->channel_id),
                                                          std::move(channel->message_id)}};
  // Whatever is not a Channel is taken for a Drive; std::get would throw on a third kind, which
  // needs its own branch first.
  auto& drive = std::get<notifications::Target::Drive>(target->value);
  return NotificationTarget{NotificationTarget::Drive{std::move(drive.organisation_id)}};
}

// Changes into notification notes; a record is converted here, never on the listener thread.
asio::awaitable<void> notification_fan_in(rt::BroadcastReceiver<notifications::NotificationChange> changes,
                                          std::string web_base, Notifier notifier) {
  // Runs until the receiver reports an error other than a lag. Neither a change without a record
  // nor a lag ends it.
  for (;;) {
    auto got = co_await changes.recv();
    if (got) {
      std::optional<NotificationInfo> info;
      // A change that names no record leaves `info` empty, and the listener then gets a
      // notification event without details.
      if (got->notification) info = notification_info(std::move(*got->notification), web_base);
      notifier.send(Note{Note::Notification{std::move(info)}});
    } else if (got.error().is_lagged()) {
      // After a lag the missed changes are unknown, so one empty note stands for them all. Several
      // in a row cost little: the mailbox drops an empty notification note while another one
      // waits.
      notifier.send(Note{Note::Notification{}});
    } else {
      co_return;
    }
  }
}

// The page is taken by value so that its records can be moved out. `cached` and `more` pass
// through unchanged.
NotificationPage page_info(notifications::Page page, const std::string& web_base) {
  NotificationPage out{.notifications = {}, .cached = page.cached, .more = page.more};
  out.notifications.reserve(page.items.size());
  for (auto& item : page.items) out.notifications.push_back(notification_info(std::move(item), web_base));
  return out;
}

// The state is held by value so that it stays alive across the await. If list() fails, CO_TRY ends
// the coroutine with that error and no page is built.
asio::awaitable<Result<NotificationPage>> read_page(std::shared_ptr<Signed> state, std::uint32_t offset) {
  CO_TRY(auto page, co_await state->notifications().list(offset));
  co_return page_info(std::move(page), state->web_base());
}

// Works like read_page; `cached` travels with the number, so the interface can tell a count read
// from the cache.
asio::awaitable<Result<NotificationCount>> read_count(std::shared_ptr<Signed> state) {
  CO_TRY(auto unread, co_await state->notifications().unread());
  co_return NotificationCount{.unread = unread.count, .cached = unread.cached};
}

}  // namespace

// The address and the target are worked out first, because both read the record whole and the
// initialiser below moves its strings away. Turning this order round would build them from emptied
// fields.
NotificationInfo notification_info(notifications::Notification record, std::string_view web_base) {
  std::string url = notifications::web_url(web_base, record);
  NotificationTarget target = target_info(notifications::target_of(record));
  return NotificationInfo{.id = std::move(record.id),
                          .organisation_id = std::move(record.organisation_id),
                          .organisation_label = std::move(record.organisation_label),
                          .date = std::move(record.date),
                          .kind = std::move(record.kind),
                          .title = std::move(record.title),
                          .content = std::move(record.content),
                          .level = std::move(record.level),
                          .viewed = record.viewed,
                          .target = std::move(target),
                          .url = std::move(url)};
}

Result<Opened<notifications::Notifications>> open_notifications(const StartContext& context,
                                                                 const queue::Queue& queue, std::string web_base) {
  // If opening fails, TRY returns the error here, before any task exists.
  Opened<notifications::Notifications> opened{TRY(notifications::Notifications::open(context.session, queue)), {}};
  // The receiver is taken here, as an argument, and not when the task first runs. The task is kept
  // in `opened.tasks`, next to the handle it reads from, so the caller gets both together.
  opened.tasks.push_back(rt::spawn(
      context.executor, notification_fan_in(opened.handle.changes(), std::move(web_base), context.notifier)));
  return opened;
}

void QueltDesktop::notifications(std::uint32_t offset, Reply<NotificationPage> reply) {
  // The offset is copied into the job, which may run after this call has returned. The same holds
  // for the id in notification_view.
  auto job = [offset](std::shared_ptr<Signed> state) { return read_page(std::move(state), offset); };
  on<NotificationPage>(std::move(job), std::move(reply));
}

void QueltDesktop::notification_count(Reply<NotificationCount> reply) {
  auto job = [](std::shared_ptr<Signed> state) { return read_count(std::move(state)); };
  on<NotificationCount>(std::move(job), std::move(reply));
}

void QueltDesktop::notification_view(std::string id, Reply<void> reply) {
  // A plain function, not a coroutine as in the two reads above, hence blocking() instead of on().
  // The Result of mark_viewed is what the reply receives.
  auto job = [id = std::move(id)](const std::shared_ptr<Signed>& state) {
    return state->notifications().mark_viewed(id);
  };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::notification_view_all(Reply<void> reply) {
  auto job = [](const std::shared_ptr<Signed>& state) { return state->notifications().mark_all_viewed(); };
  blocking<void>(std::move(job), std::move(reply));
}

}  // namespace quelt::ffi
