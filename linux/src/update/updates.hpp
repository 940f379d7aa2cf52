// The desktop's owner of the self-update, on the GTK main thread: the automatic checks (a first one
// a minute after start, then every six hours), the check the user asks for with its download
// progress, and the state the update blocks show. The checks themselves run on the facade's runtime.
//
//   auto updates = update::Updates::start(core, [ctx](const model::update::UpdateState& state) {
//     ctx->update.set(state);                       // and redraw the live update blocks
//   });
//   if (updates) updates->ask();                    // the application action "update-check"
//   updates->forget();                              // the preferences dialog closed
//
// The timers and the progress followers hold the owner weakly and stop once it is gone; a running
// check holds it until its outcome is applied. Only one check runs at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi.hpp"
#include "ffi/update.hpp"
#include "model/update.hpp"
#include "ui/cell.hpp"
#include "update/update_error.hpp"
#include "update/updater.hpp"

namespace quelt::update {

// The owner's delays; tests shorten them.
struct Schedule {
  std::chrono::milliseconds first{60'000};      // from start to the first automatic check
  std::chrono::milliseconds every{21'600'000};  // between automatic checks after the first
  std::chrono::milliseconds progress{250};      // the progress follower's period
};

// The failure the user is told of for a failed check.
model::update::Failure failure(const UpdateError& error);

class Updates : public std::enable_shared_from_this<Updates> {
  struct Private {};

 public:
  // Called with each new shown state, never twice with the same one; on the main thread.
  using OnChange = std::function<void(const model::update::UpdateState&)>;

  // With the updater of the running AppImage (update::Updater::from_env): none when there is none,
  // and then nothing is scheduled. Call on the GTK main thread.
  static std::shared_ptr<Updates> start(std::shared_ptr<ffi::QueltDesktop> desktop, OnChange on_change);
  // With the given updater; none without one.
  static std::shared_ptr<Updates> start(std::shared_ptr<ffi::QueltDesktop> desktop,
                                        std::shared_ptr<Updater> updater, OnChange on_change,
                                        Schedule schedule = {});

  Updates(Private, std::shared_ptr<ffi::QueltDesktop> desktop, std::shared_ptr<Updater> updater,
          OnChange on_change, Schedule schedule);
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // A timer's check: started unless one runs or the block is Blocked; the shown state stays.
  void auto_check();
  // The user's check: Checking at once (unless Ready, Blocked or already downloading), a check unless
  // one runs, and a progress follower of its own in every case.
  void ask();
  // The preferences closed: the line of an asked check goes back to Idle.
  void forget();

  // Installs the staged update over the AppImage, at quit: true when one was installed. A failure is
  // logged and shown (Blocked when the folder cannot be written). Blocks while the file is verified.
  bool apply();
  // The same at the user's restart; after an install records the AppImage and `args` for the
  // relaunch after the main loop (update::restart_if_asked).
  bool apply_for_restart(std::vector<std::string> args);

  // Applies `f` to the bookkeeping and tells the change callback when the shown state differs.
  template <class F>
  void change(F&& f) {
    auto [before, after] = m_checks.update([&](model::update::Checks& checks) {
      auto was = checks.shown;
      f(checks);
      return std::pair{std::move(was), checks.shown};
    });
    if (before != after && m_on_change) m_on_change(after);
  }

  model::update::UpdateState state() const { return m_checks.get().shown; }
  model::update::Checks checks() const { return m_checks.get(); }
  const std::shared_ptr<Updater>& updater() const { return m_updater; }
  const std::shared_ptr<ffi::QueltDesktop>& desktop() const { return m_desktop; }

 private:
  void schedule();
  // Spawns one check; `running` is already set.
  void run();
  void follow_progress();

  std::shared_ptr<ffi::QueltDesktop> m_desktop;
  std::shared_ptr<Updater> m_updater;
  OnChange m_on_change;
  Schedule m_schedule;
  ui::Cell<model::update::Checks> m_checks;
};

}  // namespace quelt::update
