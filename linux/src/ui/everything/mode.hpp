// The two changes of sync mode that the Drive page and the preferences offer outside the choice
// page. Each is an interface task for the caller to spawn; a failed core call reaches the user
// through Ctx::error and runs neither callback.
//
//   // Drive page, mode All: asks first, then re-reads the page.
//   ui::spawn(ui::everything::switch_to_chosen(ctx, model::drive::short_path(state.base, home), [] {},
//                                              [weak_page] { if (auto p = weak_page.lock()) p->refresh();
//                                              }));
//   // Drive page, mode Chosen: at once.
//   ui::spawn(ui::everything::switch_to_everything(ctx, state.base, [weak_page] { ... }));
//
// Main thread only. The tasks hold the context, not the caller: callbacks that reach a page should
// hold it weakly.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/task.hpp"

namespace quelt::ui {
class Ctx;
}

namespace quelt::ui::everything {

// Asks "Choisir vos dossiers ?" over the main window, its body naming `shown_base` (the base folder
// as shown, "~/Quelt"). Declined or dismissed: `on_cancel`. Confirmed: chosen folders at the core,
// the toast "Liez maintenant les dossiers de votre choix.", then `on_done`.
Task<void> switch_to_chosen(std::shared_ptr<Ctx> ctx, std::string shown_base, std::function<void()> on_cancel,
                            std::function<void()> on_done);

// Sync-everything under `base` (the state's base folder, as text) without asking: the toast
// "Tout le Drive va être synchronisé.", then `on_done`.
Task<void> switch_to_everything(std::shared_ptr<Ctx> ctx, std::string base, std::function<void()> on_done);

}  // namespace quelt::ui::everything
