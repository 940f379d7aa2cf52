/*
 * Draws the update state as a row with a spinner and one button, and turns a press into an
 * application action. Creation connects the button, registers the block with the context and draws
 * it once; later drawings come through render(), which also records the action that activate()
 * reads, so a press does what was last drawn. The block lives only as long as someone holds it,
 * which keep_in() arranges for a dialog.
 */
#include "ui/about/update_block.hpp"

#include <string>
#include <utility>

#include "ui/ctx.hpp"
#include "ui/drive.hpp"

namespace quelt::ui::about {

std::shared_ptr<UpdateBlock> UpdateBlock::create(Ctx& ctx) {
  auto block = std::make_shared<UpdateBlock>(Private{}, ctx.app());
  std::weak_ptr<UpdateBlock> weak = block;
  // The block owns the button row, so a strong capture here would keep both alive for good.
  block->m_button_row->activated.connect([weak] {
    if (auto self = weak.lock()) self->activate();
  });
  ctx.update_blocks.update([&](auto& blocks) { blocks.push_back(weak); });
  // Draws at once from the current state; otherwise the block would stay blank until the next
  // change.
  block->render(ctx.update.read(
      [&](const model::update::UpdateState& state) { return model::update::view(ctx.install(), state); }));
  return block;
}

// Only the group is held by reference; the row and spinner are plain pointers that stay valid
// because the group contains them.
UpdateBlock::UpdateBlock(Private, AdwApplication* app)
    : m_app(util::GRef<AdwApplication>::share(app)),
      m_group(compat::hold(adw_preferences_group_new())),
      m_row(adw_action_row_new()),
      m_spinner(compat::spinner_new()),
      m_button_row(compat::ButtonRow::create("")) {
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(m_group.get()), "Mise à jour");
  gtk_widget_set_valign(m_spinner, GTK_ALIGN_CENTER);
  adw_action_row_add_suffix(ADW_ACTION_ROW(m_row), m_spinner);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(m_group.get()), m_row);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(m_group.get()), m_button_row->widget());
}

void UpdateBlock::render(const model::update::UpdateView& view) {
  if (view.title) {
    // Row titles and subtitles are read as Pango markup, so "<" has to become "&lt;" to show as
    // written. A missing detail clears the earlier subtitle.
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(m_row), drive::glib_escape(*view.title).c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(m_row), drive::glib_escape(view.detail.value_or("")).c_str());
  }
  gtk_widget_set_visible(m_row, view.title.has_value());
  gtk_widget_set_visible(m_spinner, view.busy);

  if (!view.button) {
    gtk_widget_set_visible(m_button_row->widget(), false);
    // Cleared with the button, so that activate() can't run an action that is no longer offered.
    m_action.reset();
    return;
  }
  // The row's label is plain text: a version holding "<" shows as written.
  m_button_row->set_title(view.button->label);
  const bool restart = view.button->action == model::update::UpdateAction::Restart;
  m_button_row->set_look(restart ? compat::ButtonLook::Suggested : compat::ButtonLook::Plain);
  m_action = view.button->action;
  gtk_widget_set_visible(m_button_row->widget(), true);
}

void UpdateBlock::activate() const {
  if (!m_action || !m_app) return;
  const char* name = *m_action == model::update::UpdateAction::Restart ? "update-restart" : "update-check";
  g_action_group_activate_action(G_ACTION_GROUP(m_app.get()), name, nullptr);
}

void keep_in(compat::Dialog& dialog, std::shared_ptr<UpdateBlock> block, std::weak_ptr<Ctx> ctx) {
  // The capture of `block` is what keeps it alive; the handler itself never uses it.
  dialog.closed.connect([block = std::move(block), ctx = std::move(ctx)] {
    auto held = ctx.lock();
    if (!held) return;
    if (auto updates = held->updates.get()) updates->forget();
  });
}

}  // namespace quelt::ui::about
