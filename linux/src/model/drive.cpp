/*
 * Turns the records of linked folders and their sync issues into French texts, tones, icon names
 * and actions. For a link, state_text decides both the wording and the tone, and link_row derives
 * its icon from that tone first, so the two agree on severity. For an issue, issue_row gathers the
 * sentence, the possible actions and the look, while separate functions word the confirmations.
 * The last two functions maintain the list of paused link ids and compare it with the links that
 * exist. Nothing is stored here; set_paused edits the caller's list.
 */
#include "model/drive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "ffi/drive_title.hpp"
#include "ffi/unix_millis.hpp"
#include "model/everything.hpp"
#include "util/utf8.hpp"

namespace quelt::model::drive {
namespace {

using ffi::drive::DriveLinkState;
using IssueKind = quelt::ffi::drive::DriveIssueKind;

// A text of white space alone counts as missing, so a drive named "  " falls back to "Drive".
bool blank(std::string_view text) {
  return util::trim_white_space(text).empty();
}

// "{n} envoi" or "{n} envois", plain digits.
std::string sends(std::uint32_t pending) {
  // Both callers check that pending is above zero first, so zero never reaches this wording.
  return fmt::format("{} {}", pending, pending == 1 ? "envoi" : "envois");
}

// The view borrows from the link's own name, so the link must outlive it.
std::string_view drive_title(const ffi::drive::DriveLinkInfo& link) {
  return blank(link.drive_name) ? std::string_view("Drive") : std::string_view(link.drive_name);
}

struct IssueLook {
  std::string_view icon;
  Tone tone;
};

// Kinds not listed, among them Refused, MassDeletion and Unsynced, get the warning look.
IssueLook look_of(IssueKind kind) {
  switch (kind) {
    case IssueKind::DeleteRestored:
      return {"dialog-information-symbolic", Tone::Plain};
    case IssueKind::ConflictKept:
      return {"edit-copy-symbolic", Tone::Plain};
    case IssueKind::NoAccess:
    case IssueKind::AccessLost:
    case IssueKind::RootMoved:
      return {"dialog-error-symbolic", Tone::Error};
    default:
      return {"dialog-warning-symbolic", Tone::Warning};
  }
}

}  // namespace

std::string_view IssueAction::label() const {
  return std::visit(
      [](const auto& a) -> std::string_view {
        using A = std::decay_t<decltype(a)>;
        // Each alternative needs its own branch, because nothing is returned after the last test.
        // A new action type must be given a label here.
        if constexpr (std::is_same_v<A, Retry> || std::is_same_v<A, RetryHeld>) return "Réessayer";
        if constexpr (std::is_same_v<A, Discard>) return "Abandonner…";
        if constexpr (std::is_same_v<A, ResumeLink>) return "Reprendre";
        if constexpr (std::is_same_v<A, ConfirmDeletions>) return "Confirmer la suppression…";
        if constexpr (std::is_same_v<A, OpenFolder>) return "Ouvrir le dossier";
      },
      value);
}

bool IssueAction::destructive() const {
  return std::holds_alternative<Discard>(value) || std::holds_alternative<ConfirmDeletions>(value);
}

std::string link_title(const ffi::drive::DriveLinkInfo& link) {
  std::string_view path = link.remote_path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With the trailing slashes gone, the last segment is the folder's name: "Projets/2024/" gives
  // "2024". A path of slashes alone leaves nothing and falls through to the drive's title.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!name.empty()) return std::string(name);
  return std::string(drive_title(link));
}

std::string short_path(std::string_view path, std::optional<std::string_view> home) {
  // An empty home would put "~" before every absolute path.
  if (!home || home->empty() || !util::is_valid_utf8(*home) || !path.starts_with(*home))
    return std::string(path);
  const std::string_view rest = path.substr(home->size());
  // The prefix must end at a path boundary. With the home "/home/ana", the path "/home/anabel/x"
  // leaves "bel/x" and is returned whole, while "/home/ana/x" becomes "~/x".
  if (!rest.empty() && rest.front() != '/') return std::string(path);
  return "~" + std::string(rest);
}

std::string remote_place(const ffi::drive::DriveLinkInfo& link) {
  std::string place(drive_title(link));
  std::string_view path = link.remote_path;
  // Walks the path one segment at a time and skips empty ones, so "/A//B/" on a drive called Drive
  // gives "Drive › A › B".
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) {
      place += " › ";
      place += segment;
    }
    // Without this exit the last segment would repeat forever: npos + 1 wraps to 0, and
    // remove_prefix would take nothing off.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return place;
}

std::pair<std::string, Tone> state_text(const ffi::drive::DriveLinkInfo& link, time::Instant now) {
  const auto* stopped = std::get_if<DriveLinkState::Stopped>(&link.state.value);
  // Apart from Stopped, a pause hides the underlying state: an offline or failed link reads "En
  // pause", with its waiting uploads counted when there are some.
  if (link.paused) {
    // A stopped link stays stopped whether paused or not: that is what the user must see.
    if (stopped) return {stopped->message, Tone::Error};
    if (link.pending > 0) return {fmt::format("En pause · {} en cours", sends(link.pending)), Tone::Plain};
    return {"En pause", Tone::Plain};
  }
  if (stopped) return {stopped->message, Tone::Error};

  // Only links that are neither paused nor stopped get here, so the suffix about suspended
  // reception below never joins those two texts.
  auto [text, tone] = std::visit(
      [&](const auto& s) -> std::pair<std::string, Tone> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, DriveLinkState::Waiting>) {
          return {"En attente de synchronisation", Tone::Plain};
        } else if constexpr (std::is_same_v<S, DriveLinkState::Syncing>) {
          return {"Synchronisation…", Tone::Busy};
        } else if constexpr (std::is_same_v<S, DriveLinkState::Synced>) {
          // Waiting uploads take precedence over a synced state: with 3 pending the line reads "3
          // envois en cours" and is busy, not up to date.
          if (link.pending > 0) return {fmt::format("{} en cours", sends(link.pending)), Tone::Busy};
          if (!link.synced_at) return {"À jour", Tone::Plain};
          return {"À jour · " + time::ago(ffi::wall_time(*link.synced_at), now), Tone::Plain};
        } else if constexpr (std::is_same_v<S, DriveLinkState::Offline>) {
          if (link.pending > 0)
            return {fmt::format("Hors ligne · {} {} en attente du réseau", link.pending,
                                link.pending == 1 ? "changement" : "changements"),
                    Tone::Plain};
          return {"Hors ligne", Tone::Plain};
        } else if constexpr (std::is_same_v<S, DriveLinkState::Failed>) {
          return {s.message, Tone::Warning};
        } else {
          return {s.message, Tone::Error};  // Stopped, handled above
        }
      },
      link.state.value);
  // The suspension keeps the state's text but replaces its tone, so even a synced link turns to
  // Warning, and link_row then shows the warning icon.
  if (link.receive_suspended) return {text + " · réception suspendue, voir « À régler »", Tone::Warning};
  return {std::move(text), tone};
}

LinkRow link_row(const ffi::drive::DriveLinkInfo& link, time::Instant now) {
  LinkRow row;
  row.title = link_title(link);
  row.tone = state_text(link, now).second;
  // The order of these tests sets the priority. A paused link that is stopped has the Error tone
  // and keeps the warning icon, and a paused link that is offline shows the pause icon, not the
  // network one.
  if (row.tone == Tone::Warning || row.tone == Tone::Error) {
    row.icon = "dialog-warning-symbolic";
  } else if (row.tone == Tone::Busy) {
    row.icon = "view-refresh-symbolic";
  } else if (link.paused) {
    row.icon = "media-playback-pause-symbolic";
  } else if (std::holds_alternative<DriveLinkState::Offline>(link.state.value)) {
    row.icon = "network-offline-symbolic";
  } else {
    row.icon = "folder-remote-symbolic";
  }
  return row;
}

std::pair<std::string_view, std::string_view> pause_toggle(bool paused) {
  if (paused) return {"media-playback-start-symbolic", "Reprendre la synchronisation"};
  return {"media-playback-pause-symbolic", "Mettre en pause"};
}

std::string capitalised(std::string_view text) {
  if (text.empty()) return {};
  std::string out = everything::capitalized(text);
  // The endings are strings, not characters, because "»" takes more than one byte in UTF-8.
  static constexpr std::string_view kEnds[] = {"!", ")", ".", "?", "»"};
  if (std::none_of(std::begin(kEnds), std::end(kEnds),
                   [&](std::string_view end) { return out.ends_with(end); }))
    out += '.';
  return out;
}

IssueRow issue_row(const ffi::drive::DriveIssueInfo& issue) {
  IssueRow row;
  row.title = issue.path.empty() ? "Ce dossier lié" : issue.path;
  row.text = capitalised(issue.detail);
  // A detail that already says "deux" is taken to mention both versions, so the sentence is not
  // added twice.
  if (issue.kind == IssueKind::ConflictKept && issue.detail.find("deux") == std::string::npos)
    row.text += " Les deux versions sont gardées.";
  if (issue.kind == IssueKind::Refused) row.text += " Le fichier local reste en place.";

  switch (issue.kind) {
    case IssueKind::MassDeletion:
      row.actions.push_back({IssueAction::ConfirmDeletions{}});
      break;
    case IssueKind::Refused:
      // Retry and Discard both need the id of the refused action. Without one, the row offers only
      // the folder.
      if (issue.action_id) {
        row.actions.push_back({IssueAction::Retry{*issue.action_id}});
        row.actions.push_back({IssueAction::Discard{*issue.action_id}});
      }
      break;
    case IssueKind::AccessLost:
    case IssueKind::RootMoved:
      row.actions.push_back({IssueAction::ResumeLink{}});
      break;
    case IssueKind::Unsynced:
      row.actions.push_back({IssueAction::RetryHeld{}});
      break;
    default:
      break;
  }
  // Added last for every kind: the list is never empty, and a more specific action, when there is
  // one, stays first as the row's button.
  row.actions.push_back({IssueAction::OpenFolder{}});
  const IssueLook look = look_of(issue.kind);
  row.icon = look.icon;
  row.tone = look.tone;
  return row;
}

std::string issues_visible(std::uint64_t count) {
  // French keeps the singular for 0 as well as 1, hence the test below 2.
  return fmt::format("{} {} votre attention.", count, count < 2 ? "point demande" : "points demandent");
}

std::string discard_warning(const ffi::drive::DriveIssueInfo& issue) {
  // An issue without a path concerns no named file, so the sentence speaks of "cette action"
  // instead of quoting an empty name.
  const std::string what =
      issue.path.empty() ? std::string("cette action") : fmt::format("« {} »", issue.path);
  return fmt::format(
      "L'envoi de {} vers le Drive sera abandonné. Le fichier reste sur cet ordinateur ; il pourra être "
      "renvoyé s'il change.",
      what);
}

std::string confirm_deletions_warning(const ffi::drive::DriveIssueInfo& issue) {
  // capitalised closes the detail with a full stop where it lacks an ending, so the fixed sentence
  // can follow after a space.
  return capitalised(issue.detail) +
         " Les fichiers supprimés iront à la corbeille (celle de Quelt, ou celle de cet ordinateur) : rien "
         "n'est effacé définitivement.";
}

std::string unlink_warning(const ffi::drive::DriveLinkInfo& link) {
  std::string body = fmt::format(
      "La synchronisation de « {} » s'arrête. Les fichiers restent sur cet ordinateur et dans le Drive.",
      link_title(link));
  if (link.pending > 0) {
    const std::string changes =
        fmt::format("{} {}", link.pending, link.pending == 1 ? "changement" : "changements");
    body += fmt::format(" {} encore en attente pour ce dossier ne partira pas : le fichier reste ici.", changes);
  }
  return body;
}

void set_paused(std::vector<std::string>& paused_links, std::string_view id, bool paused) {
  // The id must not view a string inside this list, since erasing moves or destroys the elements
  // before the id is appended. Removing first also keeps a repeated pause from adding a duplicate.
  std::erase(paused_links, id);
  if (paused) paused_links.emplace_back(id);
}

Restore pauses_to_restore(const std::vector<std::string>& saved,
                          const std::vector<ffi::drive::DriveLinkInfo>& links) {
  Restore restore;
  for (const std::string& id : saved) {
    const auto link = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.id == id; });
    // Ids of links that no longer exist are dropped from both lists. With a, b and c saved, a
    // already paused, b gone and c running, kept is a, c and to_pause is c.
    if (link == links.end()) continue;
    restore.kept.push_back(id);
    if (!link->paused) restore.to_pause.push_back(id);
  }
  return restore;
}

}  // namespace quelt::model::drive
