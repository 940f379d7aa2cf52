// The self-update block ("Mise à jour"): a group that shows the update state and offers its one
// action, checking now or restarting into a ready version. The About dialog and the first page of
// the preferences each show one; the interface context keeps them weakly and redraws every live
// one whenever the update state changes (Ctx::render_updates).
//
//   auto block = ui::about::UpdateBlock::create(*ctx);   // registered and drawn
//   adw_preferences_page_add(page, ADW_PREFERENCES_GROUP(block->group()));
//   ui::about::keep_in(*dialog, block, ctx);             // the dialog keeps it while it lives
//
// Main thread only. The button's handler holds the block weakly.
#pragma once

#include <adwaita.h>

#include <memory>
#include <optional>

#include "model/update.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/compat/rows.hpp"
#include "ui/compat/widget.hpp"
#include "util/glib.hpp"

namespace quelt::ui {
class Ctx;
}

namespace quelt::ui::about {

class UpdateBlock : public std::enable_shared_from_this<UpdateBlock> {
  struct Private {};

 public:
  // Builds the group, registers the block in `ctx.update_blocks` and draws the current view.
  static std::shared_ptr<UpdateBlock> create(Ctx& ctx);
  UpdateBlock(Private, AdwApplication* app);
  UpdateBlock(const UpdateBlock&) = delete;
  UpdateBlock& operator=(const UpdateBlock&) = delete;

  // Draws the view and records what the button now does.
  void render(const model::update::UpdateView& view);
  // What a press of the button does: the application action of the last drawn button, nothing
  // while none is drawn.
  void activate() const;

  // The root widget, titled "Mise à jour", for the caller's page.
  GtkWidget* group() const { return m_group.get(); }
  // The state line, its spinner and the action button, for the tests and the screenshot tour.
  GtkWidget* row() const { return m_row; }
  GtkWidget* spinner() const { return m_spinner; }
  GtkWidget* button_row() const { return m_button_row->widget(); }
  std::optional<model::update::UpdateAction> action() const { return m_action; }

 private:
  util::GRef<AdwApplication> m_app;
  compat::WidgetRef m_group;
  GtkWidget* m_row = nullptr;
  GtkWidget* m_spinner = nullptr;
  std::shared_ptr<compat::ButtonRow> m_button_row;
  std::optional<model::update::UpdateAction> m_action;
};

// The dialog keeps `block` as long as the dialog lives. When it closes, a shown check outcome is
// forgotten, if the context still exists and has an update owner. Holds nothing of the dialog.
void keep_in(compat::Dialog& dialog, std::shared_ptr<UpdateBlock> block, std::weak_ptr<Ctx> ctx);

}  // namespace quelt::ui::about
