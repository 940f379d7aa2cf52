// The Drive page: the linked folders, the sync issues that need the user ("À régler"), the transfer
// activity (a card and three sections) and, through the sync-everything view, the choice between
// linking folders one by one and syncing every organisation's drive. `render` draws the facade's
// drive records at once; rows, icons and issue rows are rebuilt only when what they stand for
// changes, so expanded rows stay expanded while transfers move.
//
//   auto page = ui::drive::DrivePage::create(ctx);
//   stack_add(page->widget());
//   page->set_on_files([tray](std::uint32_t files) { tray->set_files(files); });
//   page->render_everything(state);        // the sync-everything part only
//   page->render(links, issues, activity); // everything else
//   page->refresh();                       // or the same read from the core, then `on_read`
//   ui::drive::DrivePage::scroll(page->links_page(), true);
//
// Main thread only. Signal handlers hold the page weakly and find their link by id in the links of
// the last render: a handler whose link is gone does nothing.
#pragma once

#include <adwaita.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/drive_everything_records.hpp"
#include "ffi/drive_records.hpp"
#include "model/drive.hpp"
#include "model/read_gate.hpp"
#include "ui/cell.hpp"
#include "ui/drive/card.hpp"
#include "ui/drive/link_rows.hpp"
#include "ui/drive/section.hpp"
#include "ui/everything/view.hpp"
#include "ui/kit.hpp"
#include "ui/task.hpp"

namespace quelt::ui {
class Ctx;
}

namespace quelt::ui::drive {

using ffi::drive::DriveActivity;
using ffi::drive::DriveIssueInfo;
using ffi::drive::DriveLinkInfo;
using ffi::drive::everything::DriveEverythingInfo;

class DrivePage : public std::enable_shared_from_this<DrivePage> {
  struct Private {};

 public:
  using OnRead = std::function<void(const std::vector<DriveLinkInfo>&, const std::vector<DriveIssueInfo>&)>;
  using OnFiles = std::function<void(std::uint32_t)>;

  // Builds every widget and draws nothing: the page starts on "empty".
  static std::shared_ptr<DrivePage> create(std::shared_ptr<Ctx> ctx);
  DrivePage(Private, std::shared_ptr<Ctx> ctx);
  DrivePage(const DrivePage&) = delete;
  DrivePage& operator=(const DrivePage&) = delete;

  // The page's root, for the shell's stack.
  GtkWidget* widget() const { return m_frame.view.widget(); }

  // Run after every full read with the links and issues read.
  void set_on_read(OnRead on_read) { m_on_read.set(std::make_shared<OnRead>(std::move(on_read))); }
  // Run after every render with the files the activity still has to move.
  void set_on_files(OnFiles on_files) { m_on_files.set(std::make_shared<OnFiles>(std::move(on_files))); }

  // Draws everything but the sync-everything view, without calling the core.
  void render(const std::vector<DriveLinkInfo>& links, const std::vector<DriveIssueInfo>& issues,
              const DriveActivity& activity);
  // Keeps the state (here and in the context) and draws the sync-everything view only; the next
  // `render` follows its mode.
  void render_everything(const DriveEverythingInfo& info);
  // Scrolls the first scrolled window at or below `widget` (pre-order) to its end or its start;
  // nothing when there is none.
  static void scroll(GtkWidget* widget, bool to_bottom);

  // ---- Reads and actions ----
  // Reads come one at a time: a request while one runs queues one more (however many arrive), full
  // when any of them was.
  // A plain re-read of the drive: link failures only logged, no `on_read`.
  void read();
  // A full re-read: a failure to read the links is shown, and `on_read` follows.
  void refresh();
  // A plain re-read, for activity-only changes.
  void refresh_activity();
  // Pauses again at the core the links paused in the settings that the core runs (the core keeps
  // pauses in memory only), marks them paused in `links`, and drops from the settings the ids of
  // links that are gone.
  void restore_pauses(std::vector<DriveLinkInfo>& links);
  void toggle_pause(const DriveLinkInfo& link);
  void ask_unlink(const DriveLinkInfo& link);
  void act(const DriveIssueInfo& issue, const model::drive::IssueAction& action);
  // The "Mode de synchronisation" button and the empty page's "Tout synchroniser".
  void switch_mode();
  // The header's and the empty page's "Ajouter un dossier".
  void add_folder();
  // The header's refresh button: every link and sync-everything woken, then a toast.
  void sync_all();

  // ---- The widgets, for the shell's tour and the tests ----
  GtkStack* stack() const { return GTK_STACK(m_stack); }
  GtkWidget* links_page() const { return m_links_page; }
  GtkWidget* empty_page() const { return m_empty_page; }
  const Card& card() const { return m_card; }
  const Section& running() const { return m_running; }
  const Section& queued() const { return m_queued; }
  const Section& finished() const { return m_finished; }
  const std::shared_ptr<everything::EverythingView>& everything() const { return m_everything; }
  GtkWidget* add_button() const { return m_add_button; }
  GtkWidget* refresh_button() const { return m_refresh_button; }
  GtkWidget* links_group() const { return m_links_group; }
  GtkWidget* mode_group() const { return m_mode_group; }
  GtkWidget* mode_row() const { return m_mode_row; }
  GtkWidget* mode_button() const { return m_mode_button; }
  GtkWidget* empty_add_button() const { return m_empty_add_button; }
  GtkWidget* empty_everything_button() const { return m_empty_everything_button; }
  GtkWidget* issues_group() const { return m_issues_group; }
  // One per linked folder, in the order of the links.
  const std::vector<LinkWidgets>& link_widgets() const { return m_link_widgets; }
  const std::vector<GtkWidget*>& issue_rows() const { return m_issue_rows; }
  std::vector<DriveLinkInfo> links() const { return m_links.get(); }
  std::optional<DriveEverythingInfo> everything_info() const { return m_everything_info.get(); }
  // Whether a read runs now.
  bool reading() const { return m_reads.reading(); }

 private:
  void build();
  void build_empty_page();
  void build_links_page();
  void connect_handlers();
  // The link of the last render with this id; none once it is gone.
  std::optional<DriveLinkInfo> link_by_id(const std::string& id) const;
  LinkHandlers link_handlers();

  void render_mode(const std::optional<DriveEverythingInfo>& info, bool links_shown);
  void render_links(const std::vector<DriveLinkInfo>& links, const DriveActivity& activity);
  void render_issues(const std::vector<DriveIssueInfo>& issues);

  static Task<void> run_read(std::shared_ptr<DrivePage> page, model::read_gate::Read read);
  static Task<void> run_action(std::shared_ptr<DrivePage> page, DriveIssueInfo issue,
                               model::drive::IssueAction action);
  static Task<void> run_unlink(std::shared_ptr<DrivePage> page, DriveLinkInfo link);
  void open_issue_folder(const DriveIssueInfo& issue) const;

  std::shared_ptr<Ctx> m_ctx;
  Section m_running = Section::open("En cours");
  Section m_queued = Section::folded("En attente", "document-send-symbolic");
  Section m_finished = Section::folded("Terminés récemment", "object-select-symbolic");
  Card m_card;
  std::shared_ptr<everything::EverythingView> m_everything;
  PageFrame m_frame;
  GtkWidget* m_stack = nullptr;
  GtkWidget* m_links_page = nullptr;
  GtkWidget* m_empty_page = nullptr;
  GtkWidget* m_add_button = nullptr;
  GtkWidget* m_refresh_button = nullptr;
  GtkWidget* m_links_group = nullptr;
  GtkWidget* m_mode_group = nullptr;
  GtkWidget* m_mode_row = nullptr;
  GtkWidget* m_mode_button = nullptr;
  GtkWidget* m_empty_add_button = nullptr;
  GtkWidget* m_empty_everything_button = nullptr;
  GtkWidget* m_issues_group = nullptr;

  // Changed only by the renders.
  std::vector<LinkWidgets> m_link_widgets;
  std::vector<GtkWidget*> m_issue_rows;
  std::optional<std::vector<DriveIssueInfo>> m_shown_issues;
  Cell<std::vector<DriveLinkInfo>> m_links;
  Cell<std::optional<DriveEverythingInfo>> m_everything_info;

  Cell<std::shared_ptr<OnRead>> m_on_read;
  Cell<std::shared_ptr<OnFiles>> m_on_files;
  model::read_gate::Gate m_reads;
};

}  // namespace quelt::ui::drive
