// The page's reads and marks: each runs as a main-context task holding the page, and touches the
// state only between its waits.
#include <spdlog/spdlog.h>

#include "model/notifications.hpp"
#include "ui/ctx.hpp"
#include "ui/notifications/page.hpp"

namespace quelt::ui::notifications {

// The task gets a strong reference, so the page stays alive until its reads have finished.
void NotificationsPage::refresh() {
  if (!m_ctx->account.get()) return;
  spawn(run_refresh(shared_from_this()));
}

Task<void> NotificationsPage::run_refresh(std::shared_ptr<NotificationsPage> self) {
  const auto core = self->m_ctx->core();
  auto count = co_await call(core, &ffi::QueltDesktop::notification_count);
  auto page = co_await call(core, &ffi::QueltDesktop::notifications, std::uint32_t{0});
  if (!page) {
    spdlog::info("notifications: {}", page.error().code());
  } else {
    // The held state is read after both waits and nothing waits between here and `render`, so an
    // older page appended during the reads takes part in the merge instead of being overwritten.
    const State s = self->m_state.get();
    auto merged = model::notifications::merge(s.items, s.has_more, *page);
    ffi::NotificationPage shown;
    shown.notifications = std::move(merged.items);
    shown.more = merged.has_more;
    shown.cached = page->cached;
    self->render(shown, count ? count->unread : 0);
  }
  // Outside the branch so that a failed page read still brings the title and the count callback up
  // to date.
  if (count) self->set_count(count->unread);
}

void NotificationsPage::load_more() {
  // The flag is raised before the task starts, so a second click during a read finds it already
  // true and does nothing.
  const bool busy = m_loading.update([](bool& loading) { return std::exchange(loading, true); });
  if (busy) return;
  spawn(run_load_more(shared_from_this()));
}

Task<void> NotificationsPage::run_load_more(std::shared_ptr<NotificationsPage> self) {
  // The offset is the number of items held, whatever the filter shows: with 40 loaded, the read
  // starts at 40.
  const auto offset = static_cast<std::uint32_t>(self->m_state.get().items.size());
  auto page = co_await call(self->m_ctx->core(), &ffi::QueltDesktop::notifications, offset);
  // Lowered before the error check, or one failed read would block every later one.
  self->m_loading.set(false);
  if (!page) {
    self->m_ctx->error(page.error());
    co_return;
  }
  self->m_state.update([&](State& s) {
    model::notifications::append_new(s.items, page->notifications);
    s.has_more = page->more;
    s.offline = s.offline || page->cached;
  });
  self->draw();
}

void NotificationsPage::mark_all_read() {
  spawn(run_mark_all_read(shared_from_this()));
}

Task<void> NotificationsPage::run_mark_all_read(std::shared_ptr<NotificationsPage> self) {
  auto done = co_await call(self->m_ctx->core(), &ffi::QueltDesktop::notification_view_all);
  if (!done) {
    self->m_ctx->error(done.error());
    co_return;
  }
  // Reached only once the core has succeeded; a failure leaves the rows and the count as they
  // were.
  self->m_state.update([](State& s) {
    for (auto& info : s.items) info.viewed = true;
  });
  self->set_count(0);
  self->draw();
  self->m_ctx->toast("Tout est marqué comme lu.");
}

}  // namespace quelt::ui::notifications
