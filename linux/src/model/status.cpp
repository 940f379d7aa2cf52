/*
 * Reduces a snapshot to the headline, details and level the tray shows. A revoked or missing
 * session returns at once; otherwise tray_state() adds up the sends and the things to settle over
 * the links and the account, then takes the first that applies of settling, offline, syncing and
 * up to date. The details are added afterwards, whichever of these won.
 */
#include "model/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace quelt::model::status {
namespace {

using State = ffi::drive::DriveLinkState;

template <class V>
bool is(const LinkSummary& link) {
  return std::holds_alternative<V>(link.state.value);
}

bool needs_settling(const LinkSummary& link) {
  return is<State::Failed>(link) || is<State::Stopped>(link);
}

std::string sends(std::uint64_t waiting, bool offline) {
  const std::string count = fmt::format("{} {}", waiting, waiting == 1 ? "envoi" : "envois");
  return offline ? fmt::format("{} en attente du réseau", count) : fmt::format("{} en cours", count);
}

}  // namespace

LinkSummary LinkSummary::from(const ffi::drive::DriveLinkInfo& link) {
  return LinkSummary{.state = link.state, .pending = link.pending};
}

TrayState tray_state(const Snapshot& snapshot) {
  if (snapshot.revoked)
    return {"Session révoquée", {"Reconnectez-vous : vos fichiers et vos envois en attente sont gardés."}, 0};
  if (!snapshot.signed_in) return {"Non connecté", {}, 0};

  const auto& links = snapshot.links;
  std::uint64_t waiting = snapshot.pending;
  for (const auto& link : links) waiting += link.pending;
  // A failed or stopped link counts once here, however many changes it holds; those are already in
  // the waiting total.
  const std::uint64_t to_settle =
      snapshot.issues + static_cast<std::uint64_t>(std::count_if(links.begin(), links.end(), needs_settling));
  // With no link, only the network says offline.
  const bool offline = !snapshot.online || (!links.empty() && std::all_of(links.begin(), links.end(),
                                                                          is<State::Offline>));
  const bool syncing = waiting > 0 || std::any_of(links.begin(), links.end(), is<State::Syncing>);

  // Offline with one issue and one failed link holding 2 changes gives "À régler : 2" at level 1,
  // yet the detail still reads "2 envois en attente du réseau".
  TrayState state;
  if (to_settle > 0) {
    state = {fmt::format("À régler : {}", to_settle), {}, 1};
  } else if (offline) {
    state = {"Hors ligne", {}, 2};
  } else if (syncing) {
    state = {"Synchronisation…", {}, 3};
  } else {
    state = {"À jour", {}, 4};
  }
  if (waiting > 0) state.details.push_back(sends(waiting, offline));
  if (snapshot.unread > 0)
    state.details.push_back(
        fmt::format("{} {}", snapshot.unread, snapshot.unread == 1 ? "message non lu" : "messages non lus"));
  return state;
}

}  // namespace quelt::model::status
