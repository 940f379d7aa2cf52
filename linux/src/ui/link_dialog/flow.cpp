// The dialog's flow: starting, following rows, and linking the chosen local folder.
#include <adwaita.h>
#include <fmt/format.h>
#include <glib.h>

#include <filesystem>
#include <system_error>

#include "ffi.hpp"
#include "ui/compat/rows.hpp"
#include "ui/confirm.hpp"
#include "ui/ctx.hpp"
#include "ui/drive.hpp"
#include "ui/link_dialog/dialog.hpp"
#include "util/glib.hpp"

namespace quelt::ui::link_dialog {
namespace {

namespace fs = std::filesystem;

// Whether the folder can be listed and holds anything, hidden and unreadable entries included;
// none when it cannot be listed.
std::optional<bool> holds_anything(const fs::path& folder) {
  std::error_code failed;
  // The error code form reports a missing or forbidden folder as a value instead of throwing
  // through the coroutine that asks.
  fs::directory_iterator listing(folder, failed);
  if (failed) return std::nullopt;
  // The listing leaves out "." and "..", so it equals the end iterator only for an empty folder. A
  // folder holding just ".cache" gives true.
  return listing != fs::directory_iterator();
}

}  // namespace

// `std::make_shared` needs a public constructor. The `Private` tag steers callers to `make`, so
// that a flow has a shared owner, which `shared_from_this` in `step` and `choose_local` requires.
Flow::Flow(Private, std::shared_ptr<Ctx> ctx, std::shared_ptr<compat::Dialog> dialog,
           std::shared_ptr<compat::NavigationView> nav, std::shared_ptr<Browse> browse,
           std::shared_ptr<Done> done)
    : m_ctx(std::move(ctx)),
      m_dialog(std::move(dialog)),
      m_nav(std::move(nav)),
      m_browse(std::move(browse)),
      m_done(std::move(done)) {}

std::shared_ptr<Flow> Flow::make(std::shared_ptr<Ctx> ctx, std::shared_ptr<compat::Dialog> dialog,
                                 std::shared_ptr<compat::NavigationView> nav, std::shared_ptr<Browse> browse,
                                 std::shared_ptr<Done> done) {
  return std::make_shared<Flow>(Private{}, std::move(ctx), std::move(dialog), std::move(nav),
                                std::move(browse), std::move(done));
}

// The arguments are taken by value so that they live in the coroutine's frame while it waits for
// the drive.
Task<void> Flow::start(std::shared_ptr<Flow> self, std::vector<ffi::OrganisationInfo> organisations) {
  if (organisations.empty()) {
    self->fail("Aucune organisation n'est accessible à Quelt Desktop.");
    co_return;
  }
  if (organisations.size() > 1) {
    self->organisations(organisations);
    co_return;
  }
  // One organisation: straight to its drive's top, no organisation page.
  const ffi::OrganisationInfo org = organisations.front();
  auto browsing = (*self->m_browse)(org.id, std::nullopt);
  Browsed top = co_await browsing;
  if (!top) {
    // There is no earlier page to go back to here, so the error gets a page of its own, whereas
    // `follow` only shows a toast.
    self->fail(top.error());
    co_return;
  }
  // The trail is empty because the top of the drive is not itself a folder walked into. Replacing
  // the stack keeps the back button from leading to the loading page.
  self->show(org, *top, {}, Stack::Replace);
}

// Pages go through here to get their close button before they are shown. A page without a header
// bar is shown as it is.
void Flow::place(std::shared_ptr<compat::NavigationPage> page, Stack stack) {
  // The dialog's own close button, where a header bar of the newer toolkit puts it; the main
  // window's buttons have no place in a dialog.
  if (GtkWidget* header = compat::find_descendant(page->widget(), ADW_TYPE_HEADER_BAR)) {
    adw_header_bar_set_show_start_title_buttons(ADW_HEADER_BAR(header), false);
    adw_header_bar_set_show_end_title_buttons(ADW_HEADER_BAR(header), false);
    GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic");
    gtk_widget_set_tooltip_text(close, "Fermer");
    gtk_widget_add_css_class(close, "flat");
    // The button sits inside the dialog, so holding the dialog strongly from its handler would
    // keep both alive for good.
    compat::connect_weak(close, "clicked", m_dialog, [](GtkButton*, gpointer data) {
      if (auto dialog = compat::lock<compat::Dialog>(data)) dialog->close();
    });
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), close);
  }
  if (stack == Stack::Replace) {
    m_nav->replace({std::move(page)});
  } else {
    m_nav->push(std::move(page));
  }
}

// The list's sensitivity doubles as the busy flag: it is cleared here before the task starts and
// set again by `follow` once the answer is in. `row` must be an action row, since the spinner is
// added as its suffix.
void Flow::step(GtkWidget* list, GtkWidget* row, StepTo to) {
  // Another step is running.
  if (!list || !gtk_widget_get_sensitive(list)) return;
  gtk_widget_set_sensitive(list, false);
  GtkWidget* spinner = compat::spinner_new();
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), spinner);
  // The task gets its own references to the three widgets, because the page may be gone before the
  // answer comes and `follow` still touches them afterwards.
  spawn(follow(shared_from_this(), compat::WidgetRef::share(list), compat::WidgetRef::share(row),
               compat::WidgetRef::share(spinner), std::move(to)));
}

// An organisation row leaves `node` and `trail` empty, which makes `m_browse` read the top of its
// drive. A folder row brings both: for "B" inside "A" the trail is already "A", "B", so nothing is
// appended here.
Task<void> Flow::follow(std::shared_ptr<Flow> self, compat::WidgetRef list, compat::WidgetRef row,
                        compat::WidgetRef spinner, StepTo to) {
  ffi::OrganisationInfo org;
  std::optional<ffi::drive::DriveNode> node;
  std::vector<std::string> trail;
  if (auto* organisation = std::get_if<StepTo::Organisation>(&to.to)) {
    org = organisation->org;
  } else {
    auto& folder = std::get<StepTo::Folder>(to.to);
    org = folder.org;
    node = folder.node;
    trail = folder.trail;
  }
  auto browsing = (*self->m_browse)(org.id, node);
  Browsed answer = co_await browsing;
  // The row is restored before the answer is examined. After a failure it can be tried again, and
  // after a success the page is usable when the user comes back to it.
  adw_action_row_remove(ADW_ACTION_ROW(row.get()), spinner.get());
  gtk_widget_set_sensitive(list.get(), true);
  if (!answer) {
    self->m_ctx->toast(answer.error());
    co_return;
  }
  self->show(org, *answer, std::move(trail), Stack::Push);
}

void Flow::click(std::size_t index) {
  // With three rows, indexes 0 to 2 activate one and 3 does nothing, as does any index before the
  // first rows are built.
  if (!m_rows || index >= m_rows->rows.size()) return;
  // Held: the handler may replace the rows.
  compat::WidgetRef row = m_rows->rows[index];
  g_signal_emit_by_name(row.get(), "activated");
}

void Flow::choose_local(ffi::OrganisationInfo org, ffi::drive::DriveNode node, std::string name) {
  spawn(link(shared_from_this(), std::move(org), std::move(node), std::move(name)));
}

// Runs in order: choose the folder, warn if it has content, ask the core for the link, then close
// and report. The core hears nothing until the user has passed both questions, and each early
// return leaves the dialog open on the same page for another try.
Task<void> Flow::link(std::shared_ptr<Flow> self, ffi::OrganisationInfo org, ffi::drive::DriveNode node,
                      std::string name) {
  std::optional<fs::path> home;
  if (const char* dir = g_get_home_dir()) home = fs::path(dir);
  auto choosing = choose_folder(self->m_ctx->window(),
                                fmt::format("Dossier de cet ordinateur pour « {} »", name), "Lier", home);
  std::optional<fs::path> chosen = co_await choosing;
  if (!chosen) co_return;  // cancelled
  // Unlike a cancel, this is a choice that came back without a usable path, so the user is told
  // rather than left without an answer.
  if (chosen->empty()) {
    self->m_ctx->toast("Choisissez un dossier de cet ordinateur.");
    co_return;
  }
  // A folder that cannot be listed is linked without asking: the core says what it thinks of it.
  if (holds_anything(*chosen).value_or(false)) {
    auto asking =
        confirm(self->m_ctx->window(), "Ce dossier contient déjà des fichiers",
                "Les fichiers identiques des deux côtés sont gardés tels quels ; ceux qui diffèrent "
                "sont gardés en deux versions. Rien n'est supprimé.",
                "Lier quand même", false);
    const bool confirmed = co_await asking;
    if (!confirmed) co_return;
  }
  const fs::path local(drive::path_text(*chosen));
  auto linking = call(self->m_ctx->core(), &ffi::QueltDesktop::drive_add_link, org.id, node.space_id,
                      node.target, local.native());
  auto linked = co_await linking;
  if (!linked) {
    // The core has the last word on the pair of folders; its refusal is shown as it words it, and
    // `m_done` is not called.
    self->m_ctx->toast(linked.error().display());
    co_return;
  }
  // Closing makes the dialog drop its hold on the flow, so from here on `self` may be the only
  // thing keeping it alive.
  self->m_dialog->close();
  self->m_ctx->toast(fmt::format("« {} » est lié : la synchronisation commence.", name));
  // Both the pointer and the function are checked, since calling an empty `std::function` throws.
  // It runs last, when the link exists and the dialog has been told to close.
  if (self->m_done && *self->m_done) (*self->m_done)();
}

}  // namespace quelt::ui::link_dialog
