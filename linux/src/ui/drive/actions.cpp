// How the Drive page reads the drive and what its buttons start. Reads and actions are interface
// tasks holding the page; the facade calls that only change the core's memory (pausing, resuming,
// waking a link) are made at once on the main thread.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <utility>
#include <variant>

#include "ffi.hpp"
#include "ui/confirm.hpp"
#include "ui/ctx.hpp"
#include "ui/drive.hpp"
#include "ui/drive/page.hpp"
#include "ui/everything/mode.hpp"
#include "ui/launch.hpp"
#include "ui/link_dialog/dialog.hpp"

namespace quelt::ui::drive {
namespace {

using model::drive::IssueAction;
using model::read_gate::Read;
using ffi::drive::everything::DriveSyncMode;

// What the read shows when the activity cannot be read: nothing moving, nothing queued.
const DriveActivity kNoActivity{};

}  // namespace

// ---- Reads ----

void DrivePage::read() {
  // The gate decides whether a read may start now; when it gives nothing, no task is spawned.
  if (auto now = m_reads.ask(Read::Plain)) spawn(run_read(shared_from_this(), *now));
}

void DrivePage::refresh() {
  // Same gate as the plain read, but a full one also shows a failed link read to the user and
  // calls the read listener.
  if (auto now = m_reads.ask(Read::Full)) spawn(run_read(shared_from_this(), *now));
}

void DrivePage::refresh_activity() { read(); }

// Reads links, then the sync-everything state, issues and activity, one after the other, and draws
// the result. The task works through its own shared pointer, so the page stays alive across each
// suspension. Only a failed link read gives up the drawing; the other three failures leave their
// part out.
Task<void> DrivePage::run_read(std::shared_ptr<DrivePage> page, Read read) {
  const bool full = read == Read::Full;
  const std::shared_ptr<ffi::QueltDesktop> core = page->m_ctx->core();

  auto reading_links = call(core, &ffi::QueltDesktop::drive_links);
  auto links = co_await reading_links;
  if (!links) {
    // A plain read runs on every core event: a failure there would toast again and again.
    if (full) {
      page->m_ctx->error(links.error());
    } else {
      spdlog::info("drive: {}", links.error().code());
    }
  } else {
    // Done before anything is drawn, and it edits the list in place, so the links rendered below
    // already carry the restored pauses.
    page->restore_pauses(*links);

    auto reading_everything = call(core, &ffi::QueltDesktop::drive_everything);
    auto everything = co_await reading_everything;
    if (everything) {
      // Drawn as soon as it is known; on failure the earlier drawing is left as it was.
      page->render_everything(*everything);
    } else {
      spdlog::info("everything: {}", everything.error().code());
    }

    // An empty option: the issues are not narrowed to one link.
    const std::optional<std::string> every_link;
    auto reading_issues = call(core, &ffi::QueltDesktop::drive_issues, every_link);
    auto issues = co_await reading_issues;
    std::vector<DriveIssueInfo> listed;
    // A failed issue read leaves the list empty, so the page is drawn without issues.
    if (issues) listed = std::move(*issues);

    auto reading_activity = call(core, &ffi::QueltDesktop::drive_activity);
    auto activity = co_await reading_activity;
    if (!activity) spdlog::info("activity: {}", activity.error().code());

    page->render(*links, listed, activity ? *activity : kNoActivity);
    if (full) {
      // The listener is optional, and gets the same links and issues the page has just drawn.
      if (auto on_read = page->m_on_read.get()) (*on_read)(*links, listed);
    }
  }

  // Success and failure both arrive here, since nothing above returns early. Skipping this call
  // would leave the gate believing a read is still running. A read it hands back starts as a new
  // task.
  if (auto next = page->m_reads.end()) spawn(run_read(page, *next));
}

// ---- Pauses ----

void DrivePage::restore_pauses(std::vector<DriveLinkInfo>& links) {
  // Works on a copy, so the settings cell is not being read while the core is called and the
  // settings are updated below.
  const std::vector<std::string> saved =
      m_ctx->settings.read([](const model::settings::Settings& s) { return s.paused_links; });
  const model::drive::Restore restore = model::drive::pauses_to_restore(saved, links);
  // Brings the core in line with the pauses saved in the settings. A failure on one link does not
  // stop the others.
  for (const std::string& id : restore.to_pause) {
    const ffi::Outcome<void> paused = m_ctx->core()->drive_pause(id);
    if (!paused) {
      // The id stays in the settings: the next read tries again.
      spdlog::warn("drive: pause not restored ({})", paused.error().code());
      continue;
    }
    // The list was read before the pause was asked for, so its flag is corrected here instead of
    // reading the links again.
    for (DriveLinkInfo& link : links)
      if (link.id == id) link.paused = true;
  }
  // Written only when the kept ids differ from the saved ones: plain reads are frequent, and most
  // need no file write.
  if (restore.kept != saved) {
    m_ctx->settings.update([&](model::settings::Settings& s) { s.paused_links = restore.kept; });
    m_ctx->save_settings();
  }
}

// The direction comes from the link as it was passed in: with paused false, the core is asked to
// pause and the id is then recorded as paused. The settings change only after the core has agreed,
// so a refused change is not restored later.
void DrivePage::toggle_pause(const DriveLinkInfo& link) {
  const ffi::Outcome<void> done =
      link.paused ? m_ctx->core()->drive_resume(link.id) : m_ctx->core()->drive_pause(link.id);
  if (done) {
    m_ctx->settings.update([&](model::settings::Settings& s) {
      model::drive::set_paused(s.paused_links, link.id, !link.paused);
    });
    m_ctx->save_settings();
  } else {
    m_ctx->error(done.error());
  }
  // Also after a failure, so the page shows the state the core really has.
  refresh();
}

// ---- Issue actions ----

void DrivePage::act(const DriveIssueInfo& issue, const IssueAction& action) {
  // Opening a folder needs no core call and no new read, so it is done directly, without a task.
  if (std::holds_alternative<IssueAction::OpenFolder>(action.value)) {
    open_issue_folder(issue);
    return;
  }
  // The issue and the action are passed by value: the task may outlive the row whose button
  // started it.
  spawn(run_action(shared_from_this(), issue, action));
}

void DrivePage::open_issue_folder(const DriveIssueInfo& issue) const {
  // The issue carries only the link's id; if the page no longer knows that link, nothing is
  // opened.
  const std::optional<DriveLinkInfo> link = link_by_id(issue.link_id);
  if (!link) return;
  const std::filesystem::path root(link->local_root);
  // Starts from the link's root and narrows to the folder holding the file. With root
  // "/data/docs", an issue on "a/b.txt" opens "/data/docs/a", and one on "b.txt" opens the root,
  // its parent path being empty.
  std::filesystem::path folder = root;
  const std::filesystem::path parent = std::filesystem::path(issue.path).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    const std::filesystem::path under = root / parent;
    // Moved or deleted since the issue was noted: the link's own folder still helps.
    if (std::filesystem::is_directory(under, error)) folder = under;
  }
  open_folder(m_ctx->window(), folder);
}

// Each branch makes at most one change in the core and stores its outcome. The two destructive
// ones, discarding and confirming deletions, ask first and leave the outcome unset when the user
// declines.
Task<void> DrivePage::run_action(std::shared_ptr<DrivePage> page, DriveIssueInfo issue, IssueAction action) {
  const std::shared_ptr<Ctx> ctx = page->m_ctx;
  const std::shared_ptr<ffi::QueltDesktop> core = ctx->core();
  // Three states: unset when nothing was asked of the core, otherwise a success or an error.
  std::optional<ffi::Outcome<void>> done;
  if (const auto* retry = std::get_if<IssueAction::Retry>(&action.value)) {
    auto retrying = call(core, &ffi::QueltDesktop::queue_retry, retry->action_id);
    done = co_await retrying;
  } else if (const auto* discard = std::get_if<IssueAction::Discard>(&action.value)) {
    const std::int64_t id = discard->action_id;
    auto asking = confirm(ctx->window(), "Abandonner cet envoi ?", model::drive::discard_warning(issue),
                          "Abandonner", true);
    if (co_await asking) {
      auto discarding = call(core, &ffi::QueltDesktop::queue_discard, id);
      done = co_await discarding;
    }
  } else if (std::holds_alternative<IssueAction::ResumeLink>(action.value)) {
    auto resuming = call(core, &ffi::QueltDesktop::drive_resume_link, issue.link_id);
    done = co_await resuming;
  } else if (std::holds_alternative<IssueAction::ConfirmDeletions>(action.value)) {
    auto asking = confirm(ctx->window(), "Confirmer la suppression ?",
                          model::drive::confirm_deletions_warning(issue), "Supprimer", true);
    if (co_await asking) {
      auto confirming = call(core, &ffi::QueltDesktop::drive_confirm_deletions, issue.link_id);
      done = co_await confirming;
    }
  } else if (std::holds_alternative<IssueAction::RetryHeld>(action.value)) {
    auto retrying = call(core, &ffi::QueltDesktop::drive_retry_held, issue.link_id);
    done = co_await retrying;
  }
  // Declined: nothing was asked of the core, so nothing to read again.
  if (!done) co_return;

  // Asked whether the action succeeded or failed, and before the page reads again.
  core->drive_sync_now(issue.link_id);
  if (*done) {
    // Only the two retries get a toast; after the other actions the refreshed page is the
    // feedback.
    if (std::holds_alternative<IssueAction::Retry>(action.value) ||
        std::holds_alternative<IssueAction::RetryHeld>(action.value))
      ctx->toast("Nouvel essai demandé.");
  } else {
    ctx->error(done->error());
  }
  // A failed action is followed by a read too, since the issue may have changed meanwhile.
  page->refresh();
}

// ---- Unlinking ----

void DrivePage::ask_unlink(const DriveLinkInfo& link) { spawn(run_unlink(shared_from_this(), link)); }

// Asks for confirmation, removes the link in the core, then reads again whatever the outcome. The
// link is held by value because the page may be redrawn while the question is open.
Task<void> DrivePage::run_unlink(std::shared_ptr<DrivePage> page, DriveLinkInfo link) {
  const std::shared_ptr<Ctx> ctx = page->m_ctx;
  auto asking =
      confirm(ctx->window(), "Délier ce dossier ?", model::drive::unlink_warning(link), "Délier", true);
  // Cancelling or closing the dialog ends here, with nothing changed.
  if (!co_await asking) co_return;
  auto removing = call(ctx->core(), &ffi::QueltDesktop::drive_remove_link, link.id);
  auto removed = co_await removing;
  if (removed) {
    ctx->toast("Dossier délié : ses fichiers restent des deux côtés.");
  } else {
    ctx->error(removed.error());
  }
  // The id stays among the paused links until this read finds the link gone.
  page->refresh();
}

// ---- Mode and folders ----

void DrivePage::switch_mode() {
  const std::optional<DriveEverythingInfo> info = m_everything_info.get();
  // Nothing to switch before the first state has been read, nor while no mode has been chosen.
  if (!info || info->mode == DriveSyncMode::Undecided) return;
  // A weak pointer, so that a switch still under way does not keep a closed page alive; its
  // callback then does nothing.
  std::weak_ptr<DrivePage> weak = weak_from_this();
  const auto reread = [weak] {
    if (auto page = weak.lock()) page->refresh();
  };
  // Undecided was excluded above, so the other branch covers the remaining modes and switches to
  // syncing everything. The base folder is shortened for this call only; the other receives it in
  // full.
  if (info->mode == DriveSyncMode::All) {
    spawn(everything::switch_to_chosen(m_ctx, model::drive::short_path(info->base, home()), {}, reread));
  } else {
    spawn(everything::switch_to_everything(m_ctx, info->base, reread));
  }
}

void DrivePage::add_folder() {
  std::weak_ptr<DrivePage> weak = weak_from_this();
  // The dialog reports back through a shared callback, which rereads the drive if the page still
  // exists.
  link_dialog::open(m_ctx, std::make_shared<link_dialog::Done>([weak] {
                      if (auto page = weak.lock()) page->refresh();
                    }));
}

}  // namespace quelt::ui::drive
