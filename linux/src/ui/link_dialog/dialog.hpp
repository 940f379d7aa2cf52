// The folder-linking dialog ("Ajouter un dossier"): walks an organisation's remote drive one level
// a page (organisation, the drive's top, sub-folders), then links a folder of this computer to the
// folder shown. The Drive page opens it with `open` and hears of a new link through `done`; the
// screenshot tour opens it on its own data with `open_with` and follows rows by index.
//
//   ui::link_dialog::open(ctx, std::make_shared<ui::link_dialog::Done>([page] { page->refresh(); }));
//
// Main thread only. The open dialog keeps its flow alive until it is closed; row and button
// handlers hold the flow weakly; a running step or link holds it strongly, so closing the dialog
// cancels nothing: the task finishes on the closed dialog (and may still toast and call `done`).
#pragma once

#include <adwaita.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ffi/drive_records.hpp"
#include "ffi/records.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/compat/navigation.hpp"
#include "ui/compat/widget.hpp"
#include "ui/task.hpp"

namespace quelt::ui {
class Ctx;
}

namespace quelt::ui::link_dialog {

// One place of the remote drive, or the error's display text.
using Browsed = std::expected<ffi::drive::DrivePlace, std::string>;
// Reads a place: the organisation's top without a node, else that folder's sub-folders.
using Browse =
    std::function<Task<Browsed>(std::string organisation_id, std::optional<ffi::drive::DriveNode> node)>;
using Done = std::function<void()>;
// Activates the row at an index of the page built last.
using Opener = std::function<void(std::size_t index)>;

// The rows of a page, in display order, and their list. Holding them keeps them alive.
struct Rows {
  std::vector<compat::WidgetRef> rows;
  compat::WidgetRef list;
};

// Where a row leads.
struct StepTo {
  struct Organisation {
    ffi::OrganisationInfo org;
  };
  struct Folder {
    ffi::OrganisationInfo org;
    ffi::drive::DriveNode node;
    // The names walked from the organisation's top down to this entry, included.
    std::vector<std::string> trail;
  };
  std::variant<Organisation, Folder> to;
};

// A row before it is built.
struct WalkingRow {
  std::string title;
  std::optional<std::string> icon;
  StepTo step;
};

// Whether a page takes the whole stack (no back button) or goes on top of it.
enum class Stack { Replace, Push };

// A page of the dialog: a header bar with the title and subtitle over `content` (scrolled, in a
// clamp with margins of 12), with `bottom` as its bottom bar when given.
std::shared_ptr<compat::NavigationPage> page(const std::string& title, const std::string& subtitle,
                                             GtkWidget* content, GtkWidget* bottom = nullptr);

class Flow : public std::enable_shared_from_this<Flow> {
  struct Private {};

 public:
  Flow(Private, std::shared_ptr<Ctx> ctx, std::shared_ptr<compat::Dialog> dialog,
       std::shared_ptr<compat::NavigationView> nav, std::shared_ptr<Browse> browse,
       std::shared_ptr<Done> done);
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // No organisation: the failure page; one: its drive's top, without organisation page; more: the
  // organisation page.
  static Task<void> start(std::shared_ptr<Flow> self, std::vector<ffi::OrganisationInfo> organisations);
  void loading();
  void fail(const std::string& message);
  void organisations(const std::vector<ffi::OrganisationInfo>& list);
  Rows walking_rows(const std::vector<WalkingRow>& rows);
  // Follows an activated row, unless another step is running (its list is then insensitive).
  void step(GtkWidget* list, GtkWidget* row, StepTo to);
  void show(const ffi::OrganisationInfo& org, const ffi::drive::DrivePlace& place,
            std::vector<std::string> trail, Stack stack);
  // Asks for the local folder, then links it to `node`.
  void choose_local(ffi::OrganisationInfo org, ffi::drive::DriveNode node, std::string name);
  // Activates row `index` of the page built last, as a click would; nothing past the end.
  void click(std::size_t index);

  const std::shared_ptr<Ctx>& ctx() const { return m_ctx; }
  const std::shared_ptr<compat::Dialog>& dialog() const { return m_dialog; }
  const std::shared_ptr<compat::NavigationView>& nav() const { return m_nav; }
  // The rows of the page built last; none before the first organisation or folder page.
  const std::optional<Rows>& rows() const { return m_rows; }

  static std::shared_ptr<Flow> make(std::shared_ptr<Ctx> ctx, std::shared_ptr<compat::Dialog> dialog,
                                    std::shared_ptr<compat::NavigationView> nav,
                                    std::shared_ptr<Browse> browse, std::shared_ptr<Done> done);

 private:
  static Task<void> follow(std::shared_ptr<Flow> self, compat::WidgetRef list, compat::WidgetRef row,
                           compat::WidgetRef spinner, StepTo to);
  static Task<void> link(std::shared_ptr<Flow> self, ffi::OrganisationInfo org, ffi::drive::DriveNode node,
                         std::string name);
  // Shows the page, with a button that closes the dialog at the end of its header bar.
  void place(std::shared_ptr<compat::NavigationPage> page, Stack stack);

  std::shared_ptr<Ctx> m_ctx;
  std::shared_ptr<compat::Dialog> m_dialog;
  std::shared_ptr<compat::NavigationView> m_nav;
  std::shared_ptr<Browse> m_browse;
  std::shared_ptr<Done> m_done;
  std::optional<Rows> m_rows;
};

// The dialog titled "Ajouter un dossier" (520 × 560) around a new navigation view, and its flow.
// The dialog keeps the flow until it is closed.
std::pair<std::shared_ptr<compat::Dialog>, std::shared_ptr<Flow>> create(std::shared_ptr<Ctx> ctx,
                                                                         std::shared_ptr<Browse> browse,
                                                                         std::shared_ptr<Done> done);

// Opens the dialog over the main window for the signed-in account: reads the organisations (kept in
// the context), then walks the drive through the facade.
void open(std::shared_ptr<Ctx> ctx, std::shared_ptr<Done> done);

// The same dialog on given organisations and places, `done` doing nothing. The opener holds the flow
// weakly: once the dialog is closed and freed it does nothing.
std::pair<std::shared_ptr<compat::Dialog>, std::shared_ptr<Opener>> open_with(
    std::shared_ptr<Ctx> ctx, std::vector<ffi::OrganisationInfo> organisations,
    std::shared_ptr<Browse> browse);

}  // namespace quelt::ui::link_dialog
