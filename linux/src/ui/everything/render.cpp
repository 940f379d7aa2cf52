// Drawing a sync-everything state into the view's widgets.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "model/drive.hpp"
#include "model/everything.hpp"
#include "ui/drive.hpp"
#include "ui/everything/view.hpp"

namespace quelt::ui::everything {
namespace {

using model::everything::CardTone;
using model::everything::DriveSyncMode;

// Indexed by the numeric value of CardTone, so the order must follow its enumerators. render_card
// also walks this list to clear the previous tone.
constexpr std::array<const char*, 3> kToneClasses = {"quelt-tone-accent", "quelt-tone-warning",
                                                     "quelt-tone-error"};

const char* tone_class(CardTone tone) {
  // at() throws std::out_of_range for a tone beyond the three entries instead of reading past the
  // array.
  return kToneClasses.at(static_cast<std::size_t>(tone));
}

// The same organisations in the same order: count and every id.
bool same_ids(const EverythingView::Switches& switches, const DriveEverythingInfo& state) {
  return std::equal(switches.begin(), switches.end(), state.organisations.begin(), state.organisations.end(),
                    [](const auto& shown, const auto& org) { return shown.first == org.org_id; });
}

}  // namespace

void EverythingView::render(const DriveEverythingInfo& state) {
  // Kept for open_base(), and for run_pick(), which renders the same state again once a folder is
  // picked.
  m_info = state;
  // Only fills an empty choice: a folder the user picked, or one taken from an earlier state, is
  // not replaced by a later state's base.
  if (!m_chosen) m_chosen = std::filesystem::path(state.base);

  const std::string shown_chosen = model::drive::short_path(drive::path_text(*m_chosen), drive::home());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(m_base_row), drive::glib_escape(shown_chosen).c_str());
  adw_action_row_set_subtitle(
      ADW_ACTION_ROW(m_all_row),
      drive::glib_escape(model::everything::everything_subtitle(shown_chosen)).c_str());

  const bool all = state.mode == DriveSyncMode::All;
  gtk_widget_set_visible(m_orgs_group.get(), all);
  // Outside mode All the card and the banner are hidden too, and the switches are left as they
  // were. The choice page's rows are already up to date at this point.
  if (!all) {
    gtk_widget_set_visible(m_card_group.get(), false);
    m_gone_banner->set_revealed(false);
    return;
  }
  const std::string description = fmt::format("Chaque organisation dans son dossier de {}.",
                                              model::everything::base_text(state, drive::home()));
  adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(m_orgs_group.get()),
                                        drive::glib_escape(description).c_str());
  render_card(state);
  render_orgs(state);

  if (auto notice = model::everything::gone_notice(state.gone)) {
    m_gone_banner->set_title(*notice);
    m_gone_banner->set_revealed(true);
  } else {
    m_gone_banner->set_revealed(false);
  }
}

void EverythingView::render_card(const DriveEverythingInfo& state) {
  const std::optional<model::everything::Card> card = model::everything::card(state);
  gtk_widget_set_visible(m_card_group.get(), card.has_value());
  // The hidden card keeps its old texts and tone; the next state that yields a card overwrites
  // them.
  if (!card) return;
  gtk_label_set_text(GTK_LABEL(m_card_title), card->title.c_str());
  gtk_label_set_text(GTK_LABEL(m_card_text), card->text.value_or("").c_str());
  gtk_widget_set_visible(m_card_text, card->text.has_value());
  gtk_widget_set_visible(m_card_spinner, card->busy);
  gtk_widget_set_visible(m_other_folder, card->other_folder);
  // The tone of the previous draw is not recorded, so all of them are removed first; otherwise a
  // card going from warning to error would carry both classes.
  for (const char* css : kToneClasses) gtk_widget_remove_css_class(m_card, css);
  gtk_widget_add_css_class(m_card, tone_class(card->tone));
}

void EverythingView::render_orgs(const DriveEverythingInfo& state) {
  // After this the switches and the organisations match one to one, so a single index serves both
  // below.
  if (!same_ids(m_switches, state)) rebuild_switches(state);
  const auto where = drive::home();
  // The rows take their titles and subtitles as written (the switch row reads no markup).
  m_updating = true;
  for (std::size_t i = 0; i < m_switches.size(); ++i) {
    const auto& org = state.organisations[i];
    GtkWidget* row = m_switches[i].second->widget();
    const auto [title, subtitle] = model::everything::org_row(org, state.started, where);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
    // If this emits active_changed, m_updating makes switched() drop it; otherwise a redraw would
    // send the core a request for a change it had just reported. An organisation that is included
    // but gone shows as off and cannot be toggled.
    m_switches[i].second->set_active(org.included && !org.gone);
    gtk_widget_set_sensitive(row, !org.gone);
  }
  m_updating = false;
}

void EverythingView::rebuild_switches(const DriveEverythingInfo& state) {
  // The widgets are reached through the entries of m_switches, so they leave the group before the
  // list is cleared.
  for (const auto& [id, row] : m_switches)
    adw_preferences_group_remove(ADW_PREFERENCES_GROUP(m_orgs_group.get()), row->widget());
  m_switches.clear();
  // The view owns the rows and the rows own their handlers, so a shared pointer captured here
  // would form a cycle and keep the view alive.
  std::weak_ptr<EverythingView> weak = weak_from_this();
  for (const auto& org : state.organisations) {
    auto row = compat::SwitchRow::create(org.name);
    // The id is copied into the handler, which outlives the state that `org` refers to.
    row->active_changed.connect([weak, id = org.org_id](bool active) {
      if (auto view = weak.lock()) view->switched(id, active);
    });
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(m_orgs_group.get()), row->widget());
    m_switches.emplace_back(org.org_id, std::move(row));
  }
}

}  // namespace quelt::ui::everything
