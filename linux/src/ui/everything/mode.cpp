/*
 * Two coroutines that change the sync mode, each through one core call. Both await the result,
 * report a failure and stop, or else show a toast and run the completion callback if it is set.
 * Only switch_to_chosen asks first, and a refusal ends it before the core is reached.
 */
#include "ui/everything/mode.hpp"

#include <utility>

#include "ffi.hpp"
#include "model/everything.hpp"
#include "ui/confirm.hpp"
#include "ui/ctx.hpp"

namespace quelt::ui::everything {

// The arguments are taken by value so that they live in the coroutine's frame across each
// co_await.
Task<void> switch_to_chosen(std::shared_ptr<Ctx> ctx, std::string shown_base, std::function<void()> on_cancel,
                            std::function<void()> on_done) {
  auto asking = confirm(ctx->window(), "Choisir vos dossiers ?",
                        model::everything::choose_warning(shown_base), "Choisir mes dossiers", false);
  const bool confirmed = co_await asking;
  if (!confirmed) {
    if (on_cancel) on_cancel();
    co_return;
  }
  auto choosing = call(ctx->core(), &ffi::QueltDesktop::drive_everything_choose_folders);
  auto chosen = co_await choosing;
  if (!chosen) {
    ctx->error(chosen.error());
    co_return;
  }
  ctx->toast("Liez maintenant les dossiers de votre choix.");
  if (on_done) on_done();
}

Task<void> switch_to_everything(std::shared_ptr<Ctx> ctx, std::string base, std::function<void()> on_done) {
  auto starting = call(ctx->core(), &ffi::QueltDesktop::drive_everything_start, std::move(base));
  auto started = co_await starting;
  if (!started) {
    ctx->error(started.error());
    co_return;
  }
  ctx->toast("Tout le Drive va être synchronisé.");
  if (on_done) on_done();
}

}  // namespace quelt::ui::everything
