/*
 * Translates the core's session, queue and network values into the interface's plain records, and
 * a chosen proxy back into the core's type. The functions share no state: each result depends on
 * the arguments alone. Larger conversions rest on smaller ones, so a change to lane_of shows in
 * both blocked and pending actions, and one to proxy_choice_of in the network settings. Arguments
 * taken by value give up their strings to the result.
 */
#include "ffi/convert.hpp"

#include <utility>

#include "session.hpp"
#include "ffi/unix_millis.hpp"

namespace quelt::ffi {

AccountInfo account_info(const session::Session& session) {
  const auto& account = session.account();
  return AccountInfo{account.id, account.first_name, account.last_name, account.email, session.api_base()};
}

QueueLane lane_of(const queue::Lane& lane) {
  // Without a default label, a compiler can warn when a new kind is left out. Other leaves the
  // switch for the return below, which also takes a value outside the listed kinds.
  switch (lane.kind()) {
    case queue::Lane::Kind::Chat:
      return QueueLane{QueueLane::Chat{lane.id()}};
    case queue::Lane::Kind::Assistant:
      return QueueLane{QueueLane::Assistant{}};
    case queue::Lane::Kind::Drive:
      return QueueLane{QueueLane::Drive{lane.id()}};
    case queue::Lane::Kind::Notifications:
      return QueueLane{QueueLane::Notifications{}};
    case queue::Lane::Kind::Other:
      break;
  }
  return QueueLane{QueueLane::Other{lane.id()}};
}

BlockedAction blocked_of(queue::BlockedAction action) {
  std::string path = std::move(action.action.path);
  // Cuts at the first '?': "/a/b?x=1&y=2" becomes "/a/b". A path with no '?' stays whole.
  if (const auto query = path.find('?'); query != std::string::npos) path.erase(query);
  return BlockedAction{
      .id = action.id,
      .lane = lane_of(action.lane),
      .method = action.action.method.name(),
      .path = std::move(path),
      .status = action.status,
      .error = std::move(action.error),
      .settled_at = unix_millis(action.settled),
  };
}

std::vector<PendingAction> pending_of(std::vector<queue::PendingStatus> statuses) {
  std::vector<PendingAction> out;
  out.reserve(statuses.size());
  // Keeps the order and number of the statuses; the reference is not const so that reason can be
  // moved out.
  for (auto& status : statuses)
    out.push_back(PendingAction{
        .id = status.id,
        .lane = lane_of(status.lane),
        .reason = std::move(status.reason),
        .failing_since = unix_millis(status.first_failure),
        .attempts = status.attempts,
    });
  return out;
}

ProxyChoice proxy_choice_of(const net::ProxyMode& mode) {
  if (mode.is<net::ProxyMode::None>()) return ProxyChoice{ProxyChoice::None{}};
  if (const auto* manual = mode.get<net::ProxyMode::Manual>())
    return ProxyChoice{ProxyChoice::Manual{manual->url, manual->username}};
  // Whatever is neither None nor Manual is shown as the system's proxy; proxy_mode_of falls back
  // the same way.
  return ProxyChoice{ProxyChoice::System{}};
}

net::ProxyMode proxy_mode_of(ProxyChoice choice) {
  if (std::holds_alternative<ProxyChoice::None>(choice.value)) return net::ProxyMode::None{};
  if (auto* manual = std::get_if<ProxyChoice::Manual>(&choice.value))
    return net::ProxyMode::Manual{std::move(manual->url), std::move(manual->username)};
  return net::ProxyMode::System{};
}

NetworkSettings network_settings_of(const net::Snapshot& snapshot) {
  // A password may be held while another proxy mode is chosen. It is reported only for Manual:
  // has_password true with System gives false.
  const bool manual = snapshot.settings.proxy.is<net::ProxyMode::Manual>();
  return NetworkSettings{
      .upload_limit = snapshot.settings.upload_limit,
      .download_limit = snapshot.settings.download_limit,
      .proxy = proxy_choice_of(snapshot.settings.proxy),
      .proxy_password_saved = manual && snapshot.has_password,
  };
}

}  // namespace quelt::ffi
