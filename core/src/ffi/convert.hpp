// The converters that build the facade's records from the core's types; a converter never fails.
#pragma once

#include <string_view>
#include <vector>

#include "ffi/records.hpp"
#include "net/network.hpp"
#include "notifications.hpp"
#include "queue/action.hpp"
#include "queue/store.hpp"

namespace quelt::session {
class Session;
}

namespace quelt::ffi {

AccountInfo account_info(const session::Session& session);
QueueLane lane_of(const queue::Lane& lane);
// The path is cut before its first "?"; the action's body and key are dropped.
BlockedAction blocked_of(queue::BlockedAction action);
std::vector<PendingAction> pending_of(std::vector<queue::PendingStatus> statuses);
ProxyChoice proxy_choice_of(const net::ProxyMode& mode);
net::ProxyMode proxy_mode_of(ProxyChoice choice);
NetworkSettings network_settings_of(const net::Snapshot& snapshot);
// The record with its in-app target (Web when none) and its web link; the document id, message id
// and link are not kept.
NotificationInfo notification_info(notifications::Notification record, std::string_view web_base);

}  // namespace quelt::ffi
