// What the view's buttons and switches ask of the core.
#include <utility>

#include "ffi.hpp"
#include "ui/ctx.hpp"
#include "ui/drive.hpp"
#include "ui/everything/view.hpp"

namespace quelt::ui::everything {
namespace {

namespace fs = std::filesystem;

// Where the folder chooser opens: beside the chosen folder, else beside the home folder.
std::optional<fs::path> chooser_start(const std::optional<fs::path>& chosen) {
  std::optional<fs::path> near = chosen;
  if (!near) {
    const auto home = drive::home();
    if (!home) return std::nullopt;
    near = fs::path(*home);
  }
  return near->has_parent_path() ? near->parent_path() : *near;
}

}  // namespace

Task<void> EverythingView::run_pick(std::shared_ptr<EverythingView> self, bool start) {
  auto choosing = choose_folder(self->m_ctx->window(), "Dossier de « Tout synchroniser »", "Choisir",
                                chooser_start(self->m_chosen));
  std::optional<fs::path> picked = co_await choosing;
  if (!picked) co_return;  // cancelled
  if (picked->empty()) {
    self->m_ctx->toast("Choisissez un dossier de cet ordinateur.");
    co_return;
  }
  self->m_chosen = *picked;
  if (start) {
    auto starting = EverythingView::start(self, *picked);
    co_await starting;
  } else if (self->m_info) {
    // The choice page shows the new folder.
    const DriveEverythingInfo state = *self->m_info;
    self->render(state);
  }
}

Task<void> EverythingView::run_decide(std::shared_ptr<EverythingView> self) {
  if (gtk_check_button_get_active(GTK_CHECK_BUTTON(self->m_all_check))) {
    if (!self->m_chosen) co_return;
    auto starting = EverythingView::start(self, *self->m_chosen);
    co_await starting;
    co_return;
  }
  auto choosing = call(self->m_ctx->core(), &ffi::QueltDesktop::drive_everything_choose_folders);
  auto chosen = co_await choosing;
  if (!chosen) {
    self->m_ctx->error(chosen.error());
    co_return;
  }
  self->changed();
}

Task<void> EverythingView::start(std::shared_ptr<EverythingView> self, fs::path base) {
  auto starting =
      call(self->m_ctx->core(), &ffi::QueltDesktop::drive_everything_start, drive::path_text(base));
  auto started = co_await starting;
  if (!started) {
    self->m_ctx->error(started.error());
    co_return;
  }
  self->changed();
}

Task<void> EverythingView::run_include(std::shared_ptr<EverythingView> self, std::string org_id,
                                       bool included) {
  auto including =
      call(self->m_ctx->core(), &ffi::QueltDesktop::drive_everything_include, std::move(org_id), included);
  auto done = co_await including;
  if (!done) {
    // The switch stays where the user put it until the next state.
    self->m_ctx->error(done.error());
    co_return;
  }
  self->changed();
}

Task<void> EverythingView::run_told(std::shared_ptr<Ctx> ctx) {
  auto telling = call(ctx->core(), &ffi::QueltDesktop::drive_everything_told);
  // Unseen either way: the banner is already hidden, and comes back with the next state if need be.
  [[maybe_unused]] auto told = co_await telling;
}

}  // namespace quelt::ui::everything
