/*
 * Drives update checks from main-loop timers and user requests, and turns their results into the
 * state shown. A check is a coroutine that asks the facade, maps the answer to an outcome and
 * applies it to the bookkeeping in `m_checks`, which also decides whether a check may start.
 * Installing is a separate step on what the updater has staged, and a relaunch is recorded only
 * after an install succeeded.
 */
#include "update/updates.hpp"

#include <glib.h>
#include <spdlog/spdlog.h>

#include <type_traits>

#include "ui/task.hpp"
#include "update/relaunch.hpp"
#include "util/glib.hpp"

namespace quelt::update {
namespace {

using model::update::Checks;
namespace outcome = model::update::outcome;

// A timeout on the thread-default main context; `tick` says whether to keep it. The source owns
// `tick` and drops it when removed.
void add_timer(std::chrono::milliseconds interval, std::function<bool()> tick) {
  GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        // The function is called in place, not moved out, because a repeating timer needs it again
        // at the next tick.
        return util::GUserData<std::function<bool()>>::of(data)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      util::GUserData<std::function<bool()>>::make(std::move(tick)), util::GUserData<std::function<bool()>>::release);
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_main_context_unref(context);
  g_source_unref(source);
}

// A successful answer without a version means up to date. A folder that cannot be written becomes
// Blocked with its own text; the other errors are logged and shown as Failed.
model::update::Outcome outcome_of(const ffi::UpdateCheck& out) {
  if (out) {
    if (*out) return outcome::Ready{(*out)->version.text()};
    return outcome::UpToDate{};
  }
  const UpdateError& error = out.error();
  if (error.is<UpdateError::NotWritable>()) return outcome::Blocked{error.display()};
  spdlog::info("updates: {}", error.display());
  return outcome::Failed{failure(error)};
}

// One check: holds the owner until its outcome is applied.
ui::Task<void> check(std::shared_ptr<Updates> self) {
  std::shared_ptr<ffi::QueltDesktop> desktop = self->desktop();
  std::shared_ptr<Updater> updater = self->updater();
  ui::Callback<ffi::UpdateCheck> answer([desktop, updater](std::function<void(ffi::UpdateCheck)> done) {
    update_check(*desktop, updater, std::move(done));
  });
  ffi::UpdateCheck out = co_await answer;
  const model::update::Outcome ended = outcome_of(out);
  // Going through `change` is what tells the callback; `self`, kept in the coroutine frame,
  // guarantees the owner still exists after the await.
  self->change([&ended](Checks& checks) { checks.finished(ended); });
}

}  // namespace

model::update::Failure failure(const UpdateError& error) {
  using model::update::Failure;
  // The status survives the mapping, so an Http error with 404 becomes Failure::Http{404}. The
  // last branch takes whatever alternatives remain, so a new error type would land there
  // unnoticed.
  return std::visit(
      [](const auto& v) -> Failure {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, UpdateError::Network>) {
          return Failure::Network{};
        } else if constexpr (std::is_same_v<V, UpdateError::Http>) {
          return Failure::Http{v.status};
        } else if constexpr (std::is_same_v<V, UpdateError::Manifest> ||
                             std::is_same_v<V, UpdateError::Rejected>) {
          return Failure::Invalid{};
        } else {
          return Failure::NotSaved{};  // NotWritable, File
        }
      },
      error.variant());
}

std::shared_ptr<Updates> Updates::start(std::shared_ptr<ffi::QueltDesktop> desktop, OnChange on_change) {
  return start(std::move(desktop), Updater::from_env(), std::move(on_change));
}

std::shared_ptr<Updates> Updates::start(std::shared_ptr<ffi::QueltDesktop> desktop,
                                        std::shared_ptr<Updater> updater, OnChange on_change,
                                        Schedule schedule) {
  // This must come before the construction, since the constructor reads the version through
  // `m_updater`.
  if (!updater || !desktop) return nullptr;
  auto updates = std::make_shared<Updates>(Private{}, std::move(desktop), std::move(updater),
                                           std::move(on_change), schedule);
  // Scheduling waits until the shared pointer exists: inside the constructor weak_from_this()
  // would be empty and the timers would stop at their first tick.
  updates->schedule();
  return updates;
}

// `m_checks` is built from `m_updater`, so it must stay declared after it in the class.
Updates::Updates(Private, std::shared_ptr<ffi::QueltDesktop> desktop, std::shared_ptr<Updater> updater,
                 OnChange on_change, Schedule schedule)
    : m_desktop(std::move(desktop)),
      m_updater(std::move(updater)),
      m_on_change(std::move(on_change)),
      m_schedule(schedule),
      m_checks(Checks::create(m_updater->current().text())) {}

void Updates::schedule() {
  std::weak_ptr<Updates> weak = weak_from_this();
  const auto every = m_schedule.every;
  // The first timer fires once and starts the repeating one. With the default delays, checks fall
  // due about 1 minute, 6 h 1 min and 12 h 1 min after the start.
  add_timer(m_schedule.first, [weak, every] {
    auto self = weak.lock();
    if (!self) return false;
    self->auto_check();
    add_timer(every, [weak] {
      auto owner = weak.lock();
      if (!owner) return false;
      owner->auto_check();
      return true;
    });
    return false;
  });
}

void Updates::auto_check() {
  // This updates the cell directly instead of through `change`, so the change callback is not
  // called.
  const bool start = m_checks.update([](Checks& checks) { return checks.automatic(); });
  if (start) run();
}

void Updates::ask() {
  bool start = false;
  // The callback hears of the new state before the check is spawned. `start` is captured because
  // `change` discards what the function returns.
  change([&start](Checks& checks) { start = checks.ask(); });
  if (start) run();
  // A follower is added even when no check was started, so one already running gets its progress
  // shown; with none running it ends at its first tick.
  follow_progress();
}

void Updates::forget() {
  change([](Checks& checks) { checks.forget(); });
}

void Updates::run() {
  ui::spawn(check(shared_from_this()));
}

void Updates::follow_progress() {
  std::weak_ptr<Updates> weak = weak_from_this();
  add_timer(m_schedule.progress, [weak] {
    auto self = weak.lock();
    if (!self || !self->m_checks.get().running) return false;
    if (auto progress = self->m_updater->progress()) {
      const std::string version = progress->version.text();
      self->change([&](Checks& checks) { checks.downloading(version, progress->received, progress->total); });
    }
    return true;
  });
}

bool Updates::apply() {
  auto installed = m_updater->apply();
  if (installed) {
    // Success without a version means nothing was installed; that is neither logged nor shown.
    if (!*installed) return false;
    spdlog::info("updates: {} installed", (*installed)->text());
    return true;
  }
  const UpdateError& error = installed.error();
  const std::string text = error.display();
  spdlog::warn("updates: not applied ({})", text);
  std::optional<std::string> message;
  // Only an unwritable folder passes its text on; for other failures `message` stays empty and the
  // text goes just to the log.
  if (error.is<UpdateError::NotWritable>()) message = text;
  change([&message](Checks& checks) { checks.not_applied(message); });
  return false;
}

bool Updates::apply_for_restart(std::vector<std::string> args) {
  if (!apply()) return false;
  // The record has no effect until the main loop has ended and restart_if_asked takes it, so the
  // caller must quit after a true result.
  RESTART.set(Relaunch{m_updater->target(), std::move(args)});
  return true;
}

}  // namespace quelt::update
