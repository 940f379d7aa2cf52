// The sync-everything view: the first-run choice between "Tout synchroniser" and "Choisir mes
// dossiers", the card that says what happens before and while receiving, one switch per
// organisation, and the banner for organisations whose access was lost. It builds its widgets and
// calls the core itself; the Drive page places the widgets, hands it every new state through
// `render`, and re-reads the drive through `on_change` after each change the view made.
//
//   auto view = ui::everything::EverythingView::create(ctx, [weak_page] { ... page->refresh(); });
//   gtk_stack_add_named(stack, view->choice(), "choice");
//   gtk_box_append(groups, view->card_group());
//   gtk_box_append(groups, view->orgs_group());
//   toolbar.add_top_bar(view->gone_banner()->widget());
//   view->render(state);                    // every DriveEverythingInfo the page reads
//
// Main thread only. Signal handlers hold the view weakly and do nothing once it is gone; a running
// change holds it strongly until its core call answers. Nothing guards against overlapping clicks.
#pragma once

#include <adwaita.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/drive_everything_records.hpp"
#include "ui/compat/banner.hpp"
#include "ui/compat/rows.hpp"
#include "ui/compat/widget.hpp"
#include "ui/task.hpp"

namespace quelt::ui {
class Ctx;
}

namespace quelt::ui::everything {

using ffi::drive::everything::DriveEverythingInfo;

class EverythingView : public std::enable_shared_from_this<EverythingView> {
  struct Private {};

 public:
  using OnChange = std::function<void()>;
  // An organisation's id and its switch row, in the order of the state's organisations.
  using Switches = std::vector<std::pair<std::string, std::shared_ptr<compat::SwitchRow>>>;

  // Builds every widget; nothing shows a state before the first `render`.
  static std::shared_ptr<EverythingView> create(std::shared_ptr<Ctx> ctx, OnChange on_change);
  EverythingView(Private, std::shared_ptr<Ctx> ctx, OnChange on_change);
  EverythingView(const EverythingView&) = delete;
  EverythingView& operator=(const EverythingView&) = delete;

  // Redraws from a state. The first one fills the choice page's folder; later ones keep the folder
  // the user chose. Switch rows are rebuilt only when the organisations' ids change (count or
  // order); their changes made here never reach the core.
  void render(const DriveEverythingInfo& state);
  // Asks for a base folder; with `start`, sync-everything starts there at once, else the choice
  // page shows it.
  void pick_folder(bool start);
  // The choice page's "Continuer": sync-everything in the chosen folder, or chosen folders.
  void decide();
  // Sync-everything under `base` (as text, invalid UTF-8 replaced by U+FFFD); `on_change` once it
  // is stored, the core's refusal as a toast otherwise.
  static Task<void> start(std::shared_ptr<EverythingView> self, std::filesystem::path base);

  // The widgets the Drive page places.
  // The first-run choice page (an AdwStatusPage).
  GtkWidget* choice() const { return m_choice.get(); }
  // The card's group; hidden while there is no card.
  GtkWidget* card_group() const { return m_card_group.get(); }
  // "Tout synchroniser": one switch row per organisation; shown in mode All only.
  GtkWidget* orgs_group() const { return m_orgs_group.get(); }
  // The lost-access banner, for the page's top bars.
  const std::shared_ptr<compat::Banner>& gone_banner() const { return m_gone_banner; }

  // The inner widgets, for the screenshot tour and the tests.
  GtkWidget* all_check() const { return m_all_check; }
  GtkWidget* chosen_check() const { return m_chosen_check; }
  GtkWidget* all_row() const { return m_all_row; }
  GtkWidget* base_row() const { return m_base_row; }
  GtkWidget* change_button() const { return m_change; }
  GtkWidget* continue_button() const { return m_continue; }
  GtkWidget* open_button() const { return m_open; }
  GtkWidget* card() const { return m_card; }
  GtkWidget* card_title() const { return m_card_title; }
  GtkWidget* card_text() const { return m_card_text; }
  GtkWidget* card_spinner() const { return m_card_spinner; }
  GtkWidget* other_folder() const { return m_other_folder; }
  const Switches& switches() const { return m_switches; }
  const std::optional<std::filesystem::path>& chosen() const { return m_chosen; }
  const std::optional<DriveEverythingInfo>& info() const { return m_info; }

 private:
  void build_choice();
  void build_groups();
  void connect_handlers();
  void render_card(const DriveEverythingInfo& state);
  void render_orgs(const DriveEverythingInfo& state);
  void rebuild_switches(const DriveEverythingInfo& state);
  // An organisation's switch moved: by the user unless `render` is setting it.
  void switched(const std::string& org_id, bool included);
  void told();
  void open_base() const;
  void changed() const;

  static Task<void> run_pick(std::shared_ptr<EverythingView> self, bool start);
  static Task<void> run_decide(std::shared_ptr<EverythingView> self);
  static Task<void> run_include(std::shared_ptr<EverythingView> self, std::string org_id, bool included);
  static Task<void> run_told(std::shared_ptr<Ctx> ctx);

  std::shared_ptr<Ctx> m_ctx;
  std::shared_ptr<OnChange> m_on_change;

  compat::WidgetRef m_choice;
  GtkWidget* m_all_check = nullptr;
  GtkWidget* m_chosen_check = nullptr;
  GtkWidget* m_all_row = nullptr;
  GtkWidget* m_base_row = nullptr;
  GtkWidget* m_change = nullptr;
  GtkWidget* m_continue = nullptr;

  compat::WidgetRef m_orgs_group;
  GtkWidget* m_open = nullptr;
  compat::WidgetRef m_card_group;
  GtkWidget* m_card = nullptr;
  GtkWidget* m_card_title = nullptr;
  GtkWidget* m_card_text = nullptr;
  GtkWidget* m_card_spinner = nullptr;
  GtkWidget* m_other_folder = nullptr;
  std::shared_ptr<compat::Banner> m_gone_banner;

  std::optional<std::filesystem::path> m_chosen;
  Switches m_switches;
  std::optional<DriveEverythingInfo> m_info;
  bool m_updating = false;
};

}  // namespace quelt::ui::everything
