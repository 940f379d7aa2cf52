/*
 * Turns the outcome of a sync round into the status shown for a link. A failed round becomes
 * Offline or Failed; a finished one becomes Synced, or Stopped when its report carries a stop
 * code, whose kind also picks the text shown. Nothing here locks, so the caller must hold whatever
 * guards the status it passes.
 */
#include "drive/runtime/link_status.hpp"

#include <spdlog/spdlog.h>

#include "ffi/drive_convert.hpp"
#include "ffi/quelt_error.hpp"

namespace quelt::drive::runtime {

using quelt::drive::engine::IssueKind;

std::string_view stop_text(IssueKind kind) {
  switch (kind) {
    case IssueKind::NoAccess:
      return "Vous n'avez plus accès à ce dossier du Drive : la synchronisation est arrêtée.";
    case IssueKind::AccessLost:
      return "Ce dossier du Drive n'est plus dans vos accès : la synchronisation est arrêtée, rien n'a été "
             "supprimé.";
    case IssueKind::RootMoved:
      return "Ce dossier du Drive a été déplacé : la synchronisation est arrêtée, rien n'a été supprimé.";
    // RootUnavailable lands here with any kind that has no case above, so a new kind needing other
    // words needs its own case.
    default:
      return "Le dossier local est introuvable ou n'est plus le même (disque débranché, dossier recréé) : la "
             "synchronisation attend son retour.";
  }
}

ffi::drive::DriveLinkState stopped_state(std::string_view code) {
  const IssueKind kind = IssueKind::parse(code).value_or(IssueKind::RootUnavailable);
  return ffi::drive::DriveLinkState{
      ffi::drive::DriveLinkState::Stopped{std::string(stop_text(kind)), ffi::drive::issue_kind_of(kind)}};
}

void settle(LinkStatus& status, const Result<quelt::drive::engine::SyncReport>& result, Time now) {
  if (!result) {
    // Both failure paths return before the report is read, leaving the path lists and
    // `receive_suspended` as the last finished round set them.
    if (result.error().is<error::Network>()) {
      status.state = ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Offline{}};
      return;
    }
    const ffi::QueltError error = ffi::QueltError::from(result.error());
    spdlog::warn("ffi: a link's sync failed ({})", error.code());
    status.state = ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Failed{error.display()}};
    return;
  }
  const auto& report = *result;
  // Set before the stop test, so a stopped round refreshes these too.
  status.receive_suspended = report.refused;
  // Holders of the former lists keep them.
  status.left_out = std::make_shared<const std::vector<std::string>>(report.left_out);
  status.unreadable = std::make_shared<const std::vector<std::string>>(report.unreadable);
  if (!report.stop) {
    status.state = ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Synced{}};
    status.synced_at = now;
    return;
  }
  status.state = stopped_state(*report.stop);
}

}  // namespace quelt::drive::runtime
